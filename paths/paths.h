// Path slots and the rules of the command's path text: the one form that every path of the
// command takes, shared by the entry, the walk and the back ends, with the bounded copy, append
// and join that fill it. A text that does not fit is refused, never cut: a cut path could name
// another directory.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t PATH_SLOT_SIZE = 256;

// The separator that the command writes between names.
constexpr char PATH_SEPARATOR = '\\';

// One path text: at most 255 characters and the terminating zero, backslash as the separator.
struct PathSlot {
  char text[PATH_SLOT_SIZE];
};

// Copies `src` into the slot text `dst`. Returns 0; when `src` does not fit, returns 1 and leaves
// `dst` as it was.
int32_t CopyText(char* dst, const char* src);

// Appends `src` to the slot text `dst`. Returns 0; when the result does not fit, returns 1 and
// leaves `dst` as it was.
int32_t AppendText(char* dst, const char* src);

// Whether `c` separates names in a path as it is typed: the backslash, and the slash, which every
// tool of the host reads as one.
bool IsSeparator(char c);

// `path` without its drive prefix ("C:"), where it has one.
const char* AfterDrive(const char* path);

// 1 when the `length` characters at `name` are ".", 2 when they are "..", 0 for any other name.
// Those two name the directory itself and its parent, never an entry of it.
int32_t DotsOf(const char* name, size_t length);

// Whether the zero-terminated `name` is "." or "..".
bool IsDotName(const char* name);

// Whether a path of the command's can name the entry `name`: a backslash in it would be read as a
// separator.
bool IsNameOfPath(const char* name);

// The separator that the directory `dir` puts before the name of an entry: none after the root
// "\", a backslash after any other path.
const char* ChildSeparator(const char* dir);

// Whether the path of the entry `name` of the directory `dir` (`dir`, ChildSeparator(`dir`),
// `name`) fits a slot. The walk records a subdirectory, and a back end lets it be entered, only
// when it does.
bool ChildPathFits(const char* dir, const char* name);

// Writes the path of the entry `name` of the directory `dir` into the slot text `dst`. Returns 0;
// when it does not fit (ChildPathFits), returns 1 and leaves `dst` as it was.
int32_t JoinChildPath(char* dst, const char* dir, const char* name);
