/*
 * Bounded text copying that measures before it writes, so a refusal changes nothing.
 */
#include "paths/paths.h"

#include <cstring>

int32_t CopyText(char* dst, const char* src) {
  const size_t length = strlen(src);
  if (length >= PATH_SLOT_SIZE) return 1;
  memcpy(dst, src, length + 1);
  return 0;
}

int32_t AppendText(char* dst, const char* src) {
  const size_t used = strlen(dst);
  const size_t length = strlen(src);
  // With 200 characters used, 55 more fit; a 56th would displace the zero.
  if (used + length >= PATH_SLOT_SIZE) return 1;
  memcpy(dst + used, src, length + 1);
  return 0;
}
