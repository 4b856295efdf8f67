// Path slots: the one form that every path of the command takes, shared by the entry and the
// walk, and the bounded copy and append that fill them. A text that does not fit is refused,
// never cut: a cut path could name another directory.
#pragma once

#include <cstdint>

constexpr int32_t PATH_SLOT_SIZE = 256;

// One path text: at most 255 characters and the terminating zero, backslash as the separator.
struct PathSlot {
  char text[PATH_SLOT_SIZE];
};

// Copies src into the slot text dst. Returns 0; when src does not fit, returns 1 and leaves dst
// as it was.
int32_t CopyText(char* dst, const char* src);

// Appends src to the slot text dst. Returns 0; when the result does not fit, returns 1 and leaves
// dst as it was.
int32_t AppendText(char* dst, const char* src);
