// Calls the console operations of the platform back end in the order its arguments give, so that
// a test can watch what a real terminal makes of them:
//   w ROW COL ATTR TEXT   the attributed write (ATTR in decimal)
//   m ROW COL             the cursor move
//   t TEXT                the teletype write
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

static uint16_t Number(const char* text) { return static_cast<uint16_t>(atoi(text)); }

static uint16_t Length(const char* text) { return static_cast<uint16_t>(strlen(text)); }

int main(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    const char* op = argv[i];
    if (strcmp(op, "w") == 0 && i + 4 < argc) {
      const auto attr = static_cast<uint8_t>(atoi(argv[i + 3]));
      VioWrtCharStrAtt(argv[i + 4], Length(argv[i + 4]), Number(argv[i + 1]), Number(argv[i + 2]),
                       &attr, 0);
      i += 5;
    } else if (strcmp(op, "m") == 0 && i + 2 < argc) {
      VioSetCurPos(Number(argv[i + 1]), Number(argv[i + 2]), 0);
      i += 3;
    } else if (strcmp(op, "t") == 0 && i + 1 < argc) {
      VioWrtTTY(argv[i + 1], Length(argv[i + 1]), 0);
      i += 2;
    } else {
      return 2;
    }
  }
  return 0;
}
