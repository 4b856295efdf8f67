/*
 * Formats messages into one shared buffer and writes them in colour at the console cursor.
 * SetColor only stores two numbers, which WriteColor packs into one attribute byte; PutMsg adds
 * text at MsgLength. FormatMsg starts the buffer over, and AppendMsg goes on from where it ended.
 */
#include "console/console.h"

#include "platform/platform.h"

char MsgBuf[MSG_BUF_SIZE];

static int32_t CurFore = 0;
static int32_t CurBack = 0;

static const uint16_t VIO_HANDLE = 0;

int32_t SetColor(int32_t fore, int32_t back) {
  CurFore = fore;
  CurBack = back;
  return 0;
}

int32_t WriteColor(const char* text, int32_t newlines) {
  // Background in the high four bits, foreground in the low four; wider numbers spill over.
  const uint8_t attr = static_cast<uint8_t>((CurBack * 16 + CurFore) & 0xFF);
  uint16_t row = 0;
  uint16_t col = 0;
  VioGetCurPos(&row, &col, VIO_HANDLE);
  uint32_t length = 0;
  while (text[length] != '\0') length++;
  VioWrtCharStrAtt(text, static_cast<uint16_t>(length), row, col, &attr, VIO_HANDLE);
  VioSetCurPos(row, static_cast<uint16_t>(col + length), VIO_HANDLE);
  for (int32_t i = 0; i < newlines; i++) VioWrtTTY("\r\n", 2, VIO_HANDLE);
  return 0;
}

static int32_t MsgLength = 0;

// Appends `count` characters of `text` (all of it when `count` is negative) to MsgBuf, cut where
// full.
static void PutMsg(const char* text, int32_t count) {
  // A count of -1 never equals i, so the whole text goes in.
  for (int32_t i = 0; text[i] != '\0' && i != count && MsgLength < MSG_BUF_SIZE - 1; i++) {
    MsgBuf[MsgLength++] = text[i];
  }
  MsgBuf[MsgLength] = '\0';
}

const char* FormatMsg(const char* format, const char* arg) {
  // Neither format nor arg may point into MsgBuf, which is overwritten from its start while they
  // are read.
  MsgLength = 0;
  int32_t directive = 0;
  while (format[directive] != '\0' && !(format[directive] == '%' && format[directive + 1] == 's')) {
    directive++;
  }
  PutMsg(format, directive);
  // With "a%sb" directive is 1, so the rest starts at index 3; a second "%s" there is copied as
  // text.
  if (format[directive] != '\0') {
    PutMsg(arg, -1);
    PutMsg(format + directive + 2, -1);
  }
  return MsgBuf;
}

const char* AppendMsg(const char* text) {
  PutMsg(text, -1);
  return MsgBuf;
}

int32_t ShowMessage(int32_t fore, const char* format, const char* arg, int32_t newlines) {
  SetColor(fore, COLOR_BLACK);
  WriteColor(FormatMsg(format, arg), newlines);
  return 0;
}
