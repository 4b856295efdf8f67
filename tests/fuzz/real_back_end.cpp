#include "real_back_end.h"

#include <csetjmp>

#include "front/front.h"
#include "platform/testing_linux.h"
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

// The back end sets its own state back through the hook it offers for this; the command's own
// state is set afresh by every run but for AllRemoved.
void ResetBackEnd(int consoleFd) {
  ResetLinuxBackEnd(consoleFd);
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
