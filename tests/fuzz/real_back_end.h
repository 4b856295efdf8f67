// The Linux back end as the fuzz target of the real back end runs it: again and again in one
// process. The back end ends every run with _exit; the link (-Wl,--wrap=_exit) turns the exit of a
// run under way into a jump back to the fuzz loop, and the back end's own reset hook
// (platform/testing_linux.h) sets its state back to how a fresh process has it.
#pragma once

namespace real {

// Sets the back end's state and the command's back to their values at process start, but for the
// limit on open files, and makes `consoleFd` the terminal that the console writes to. Closes no
// descriptor: the caller closes what a run left open.
void ResetBackEnd(int consoleFd);

// Runs the command on `argv` (`argc` counts the program's name) until it exits, and returns the
// code it exited with.
int RunToExit(int argc, const char* const* argv);

}  // namespace real
