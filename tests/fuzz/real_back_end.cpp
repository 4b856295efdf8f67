#include "real_back_end.h"

#include <csetjmp>

// The back end itself, unchanged; everything it keeps is reachable from here.
#include "front/front.h"
#include "platform/platform_linux.cpp"
#include "removal/removal.h"

namespace {

std::jmp_buf RunEnd;
bool RunUnderWay = false;
int RunExitCode = 0;

}  // namespace

// Every call of _exit in the program lands here (the link wraps it). A run under way comes back to
// RunToExit; any other exit is the process's own.
extern "C" [[noreturn]] void __real__exit(int code);
extern "C" [[noreturn]] void __wrap__exit(int code) {
  if (!RunUnderWay) __real__exit(code);
  RunUnderWay = false;
  RunExitCode = code;
  std::longjmp(RunEnd, 1);
}

namespace real {

// The back end keeps its state in one struct per section, and a struct set back to {} is as a
// fresh process has it. The limit on open files is left as it is: the back end raises it once per
// process, and later runs that run out of descriptors take the other way, giving them back.
void ResetBackEnd(int consoleFd) {
  Records = RecordedDirs{};
  Current = CurrentDir{};
  Target = TargetTree{};
  Search = SearchState{};
  Console = ConsoleState{.fd = consoleFd};
  Walked = FirstWalk{};
  Ahead = DeletingAhead{};
  // The command's own: the rest of its state is set afresh by every run.
  AllRemoved = 1;
}

int RunToExit(int argc, const char* const* argv) {
  if (setjmp(RunEnd) == 0) {
    RunUnderWay = true;
    RunCommand(argc, argv);
  }
  return RunExitCode;
}

}  // namespace real
