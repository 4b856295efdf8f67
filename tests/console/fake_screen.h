// A small screen of character cells standing in for the console, for tests of the writer.
#pragma once

#include <cstdint>
#include <string>

constexpr int FAKE_ROWS = 5;
constexpr int FAKE_COLS = 20;

struct FakeCell {
  char ch;
  uint8_t attr;
};

struct FakeScreen {
  FakeCell cells[FAKE_ROWS][FAKE_COLS];
  uint16_t row, col;
};

extern FakeScreen Screen;

// Blanks every cell (attribute 0x07) and puts the cursor at row, col.
void ResetScreen(uint16_t row, uint16_t col);
// The characters of one row, trailing blanks cut.
std::string RowText(int row);
