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

// Each variable of the back end is set here or listed as left alone; a CTest test
// (check_reset.cmake) fails when the back end gains one that is neither. Left alone: PathPool,
// SearchBuf, OutBuf, raised. The first three hold only what PathPoolUsed, SearchLen and OutLen
// cover; "raised", RaiseDescriptorLimit's own, cannot be reached: the limit is raised once per
// process, and later runs that run out of descriptors take the other way, giving them back.
void ResetBackEnd(int consoleFd) {
  for (KnownDir& dir : Known) dir = KnownDir{};
  PathPoolUsed = 0;
  CurIndex = -1;
  CurFd = -1;
  CurPathLength = 0;
  CurPathIsRoot = false;
  TargetPath[0] = '\0';
  TreeCountsSubdirs = false;
  SearchLen = 0;
  SearchPos = 0;
  SearchReads = 0;
  SearchEnd = false;
  SearchFd = -1;
  SearchMask = 0;
  TtyFd = consoleFd;
  Colored = true;
  CursorMoves = true;
  CursorRow = 0;
  CursorCol = 0;
  RestorePending = false;
  TextEndCol = 0;
  OutLen = 0;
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
