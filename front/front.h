// Where every run begins and every orderly run ends: the program entry and Terminate, with the
// exit codes that tell how a run went.
#pragma once

#include <cstdint>

constexpr int32_t EXIT_USAGE = 1;      // no argument (or an empty one)
constexpr int32_t EXIT_CHDIR = 10;     // a directory of the tree cannot be made current
constexpr int32_t EXIT_STACK = 11;     // the tree holds more subdirectories than can be recorded
constexpr int32_t EXIT_DRIVE = 15;     // a drive letter, or the root of the drive, as the target
constexpr int32_t EXIT_CURDIR = 16;    // the current directory cannot be read or written as a path
constexpr int32_t EXIT_TOOLONG = 17;   // the target path does not fit its slot
constexpr int32_t EXIT_NOTFOUND = 19;  // the target directory does not exist
constexpr int32_t EXIT_DONE = 20;      // the run went to its end, whether or not all was removed

// Runs the command on its arguments (`argc` counts the program's name; only `argv[1]` is used).
// Never returns.
[[noreturn]] void RunCommand(int32_t argc, const char* const* argv);

// Makes the starting directory current again, writes the closing two blanks and a line break in
// light grey and ends the process with `code`. Never returns.
[[noreturn]] void Terminate(int32_t code);
