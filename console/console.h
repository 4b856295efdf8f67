// The command's only way of showing text: coloured texts written at the console cursor, followed
// by line breaks, and the one message line buffer that callers format their messages into.
#pragma once

#include <cstdint>

constexpr int32_t COLOR_BLACK = 0;
constexpr int32_t COLOR_CYAN = 3;
constexpr int32_t COLOR_LIGHT_GREY = 7;
constexpr int32_t COLOR_LIGHT_RED = 12;
constexpr int32_t COLOR_YELLOW = 14;

constexpr int32_t MSG_BUF_SIZE = 256;

// The message line buffer: at most 255 characters and the terminating zero.
extern char MsgBuf[MSG_BUF_SIZE];

// Chooses the colour numbers `fore` and `back` of what later WriteColor calls write. No range
// test. Returns 0.
int32_t SetColor(int32_t fore, int32_t back);

// Writes `text` in the current colours at the cursor, leaves the cursor right behind it on the
// same row, then emits `newlines` line breaks (none when `newlines` is 0 or negative). Returns 0.
int32_t WriteColor(const char* text, int32_t newlines);

// Formats `format` into MsgBuf, with `arg` in place of its one "%s" (a format without one is
// copied as it is). A message longer than 255 characters is cut there. Returns MsgBuf.
const char* FormatMsg(const char* format, const char* arg);

// Appends `text` to the message in MsgBuf, cut where MsgBuf is full. Returns MsgBuf.
const char* AppendMsg(const char* text);

// Writes a message the way every caller does: SetColor(`fore`, 0), `format` and `arg` into
// MsgBuf as FormatMsg does, then WriteColor with `newlines`. The colour stays `fore`. Returns 0.
int32_t ShowMessage(int32_t fore, const char* format, const char* arg, int32_t newlines);
