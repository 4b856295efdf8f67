// The console operations over FakeScreen: cells written without moving the cursor, clipped at the
// row's end; teletype CR, LF and scrolling at the last row.
#include "tests/console/fake_screen.h"

#include <cstring>

#include "platform/platform.h"

FakeScreen Screen;

void ResetScreen(uint16_t row, uint16_t col) {
  for (auto& line : Screen.cells) {
    for (auto& cell : line) cell = FakeCell{' ', 0x07};
  }
  Screen.row = row;
  Screen.col = col;
}

std::string RowText(int row) {
  std::string text;
  for (const FakeCell& cell : Screen.cells[row]) text += cell.ch;
  // On a blank row find_last_not_of returns npos, and adding 1 wraps it to 0, which gives an empty
  // string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = Screen.row;
  *col = Screen.col;
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  // Text past the last column is dropped, not wrapped: five characters from column 18 fill two
  // cells.
  for (int i = 0; i < len && col + i < FAKE_COLS && row < FAKE_ROWS; i++) {
    Screen.cells[row][col + i] = FakeCell{str[i], *attr};
  }
  return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t) {
  Screen.row = row;
  Screen.col = col;
  return 0;
}

// Handles line control alone: other characters neither draw nor move the cursor. LF keeps the
// column, so reaching the start of the next row takes CR as well.
uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  for (int i = 0; i < len; i++) {
    if (str[i] == '\r') Screen.col = 0;
    if (str[i] != '\n') continue;
    if (Screen.row + 1 < FAKE_ROWS) {
      Screen.row++;
      continue;
    }
    // The cursor stays on the last row while the rows below the top one move up by one; source and
    // destination overlap, hence memmove.
    memmove(Screen.cells[0], Screen.cells[1], sizeof Screen.cells[0] * (FAKE_ROWS - 1));
    for (auto& cell : Screen.cells[FAKE_ROWS - 1]) cell = FakeCell{' ', 0x07};
  }
  return 0;
}
