#include "platform/shared.h"

#include <cstring>

#include "platform/platform.h"

// ---- Recorded directories ----------------------------------------------------------------------

uint32_t HashText(const char* text) {
  uint32_t hash = 2166136261u;
  for (; *text != '\0'; text++) hash = (hash ^ static_cast<unsigned char>(*text)) * 16777619u;
  return hash;
}

int32_t SlotOf(const RecordTable& table, const char* path) {
  const uint32_t hash = HashText(path);
  for (int32_t probe = 0; probe < RECORD_SLOTS; probe++) {
    const int32_t i = static_cast<int32_t>((hash + static_cast<uint32_t>(probe)) % RECORD_SLOTS);
    if (!table.used[i] || strcmp(RecordedPath(table, i), path) == 0) return i;
  }
  return -1;
}

int32_t FindRecorded(const RecordTable& table, const char* path) {
  const int32_t i = SlotOf(table, path);
  return i >= 0 && table.used[i] ? i : -1;
}

bool FillSlot(RecordTable& table, int32_t slot, const char* path) {
  const int32_t length = static_cast<int32_t>(strlen(path)) + 1;
  if (length > PATH_SLOT_SIZE ||
      table.poolUsed + length > static_cast<int32_t>(sizeof table.pool)) {
    return false;
  }
  memcpy(table.pool + table.poolUsed, path, static_cast<size_t>(length));
  table.pathAt[slot] = table.poolUsed;
  table.poolUsed += length;
  table.used[slot] = true;
  return true;
}

bool IsRecorded(const RecordTable& table, int32_t slot) { return table.used[slot]; }

const char* RecordedPath(const RecordTable& table, int32_t slot) {
  return table.pool + table.pathAt[slot];
}

// ---- Searches ----------------------------------------------------------------------------------

bool SearchAdmits(uint32_t attribute, uint32_t attributes) {
  const uint32_t mayHave = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
  return (attributes & mayHave & ~attribute) == 0;
}

// ---- Console -----------------------------------------------------------------------------------

// A bidirectional control can make a terminal show a line's characters in another order than
// they stand.
static bool IsBidiControl(uint32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

bool IsShownAsSubstitute(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || IsBidiControl(code);
}

int32_t ShownLength(const unsigned char* text, int32_t left) {
  const unsigned char c = text[0];
  if (c >= 0x20 && c < 0x7F) return 1;
  int32_t length = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  if (length > left) return 0;
  for (int32_t i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3Fu);
  }
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return IsShownAsSubstitute(code) ? 0 : length;
}
