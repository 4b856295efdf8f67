/*
 * Measures path texts before writing them into fixed slots, so a refused write changes nothing.
 * JoinChildPath has the full length tested first, which is why it can ignore what CopyText and
 * AppendText return.
 */
#include "paths/paths.h"

#include <cstring>

int32_t CopyText(char* dst, const char* src) {
  const size_t length = strlen(src);
  // The zero needs a byte too: 255 characters fit, 256 do not.
  if (length >= PATH_SLOT_SIZE) return 1;
  memcpy(dst, src, length + 1);
  return 0;
}

int32_t AppendText(char* dst, const char* src) {
  const size_t used = strlen(dst);
  const size_t length = strlen(src);
  if (used + length >= PATH_SLOT_SIZE) return 1;
  memcpy(dst + used, src, length + 1);
  return 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const char* AfterDrive(const char* path) {
  // The first test keeps path[1] from being read past the end of an empty path.
  return path[0] != '\0' && path[1] == ':' ? path + 2 : path;
}

int32_t DotsOf(const char* name, size_t length) {
  if (length == 1 && name[0] == '.') return 1;
  if (length == 2 && name[0] == '.' && name[1] == '.') return 2;
  return 0;
}

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsNameOfPath(const char* name) { return strchr(name, PATH_SEPARATOR) == nullptr; }

const char* ChildSeparator(const char* dir) { return strcmp(dir, "\\") == 0 ? "" : "\\"; }

bool ChildPathFits(const char* dir, const char* name) {
  const size_t length = strlen(dir) + strlen(ChildSeparator(dir)) + strlen(name);
  return length < static_cast<size_t>(PATH_SLOT_SIZE);
}

int32_t JoinChildPath(char* dst, const char* dir, const char* name) {
  if (!ChildPathFits(dir, name)) return 1;
  // A path may grow in place, with dst equal to dir; memcpy must not get overlapping ranges.
  if (dst != dir) CopyText(dst, dir);
  AppendText(dst, ChildSeparator(dir));
  AppendText(dst, name);
  return 0;
}
