#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/console/fake_screen.h"
#include "tests/support/table.h"

namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

struct WriteCase {
  const char* name;
  uint16_t row, col;
  int32_t fore, back;
  const char* text;
  int32_t newlines;
  uint16_t endRow, endCol;
  int textRow;  // where the text stands afterwards (it moves up when the screen scrolled)
  uint8_t attr;
};

// Expected attributes follow background * 16 + foreground, cut to eight bits: 1 and 3 give 0x13,
// while background 17 gives 272, of which 0x10 remains.
const WriteCase WRITES[] = {
    {"TextLeavesCursorBehindIt", 0, 0, 12, 0, "abc", 0, 0, 3, 0, 0x0C},
    {"StartsAtTheCursorColumn", 2, 7, 14, 0, "ok", 0, 2, 9, 2, 0x0E},
    {"LineBreakGoesToNextRowStart", 1, 4, 7, 0, "line", 1, 2, 0, 1, 0x07},
    {"TwoLineBreaks", 0, 0, 3, 0, "x", 2, 2, 0, 0, 0x03},
    {"NegativeCountWritesNoBreak", 3, 0, 7, 0, "x", -3, 3, 1, 3, 0x07},
    {"EmptyTextOnlyBreaks", 1, 5, 7, 0, "", 1, 2, 0, 1, 0x07},
    {"LastRowScrollsUp", 4, 0, 12, 0, "bottom", 1, 4, 0, 3, 0x0C},
    {"BackgroundInHighBits", 0, 0, 3, 1, "a", 0, 0, 1, 0, 0x13},
    {"ForegroundSpillsIntoBackground", 0, 0, 16, 0, "a", 0, 0, 1, 0, 0x10},
    {"AttributeKeepsLowEightBits", 0, 0, 0, 17, "a", 0, 0, 1, 0, 0x10},
};

class Write : public testing::TestWithParam<WriteCase> {};

TEST_P(Write, CursorTextAndAttribute) {
  const WriteCase& c = GetParam();
  ResetScreen(c.row, c.col);
  SetColor(c.fore, c.back);
  EXPECT_EQ(WriteColor(c.text, c.newlines), 0);
  EXPECT_EQ(Screen.row, c.endRow);
  EXPECT_EQ(Screen.col, c.endCol);
  if (c.text[0] == '\0') {
    EXPECT_EQ(RowText(c.textRow), "");
    return;
  }
  EXPECT_EQ(RowText(c.textRow), std::string(c.col, ' ') + c.text);
  EXPECT_EQ(Screen.cells[c.textRow][c.col].attr, c.attr);
}

INSTANTIATE_TEST_SUITE_P(WriteColor, Write, testing::ValuesIn(WRITES), support::RowName());

TEST(WriteColor, NextTextContinuesTheRowInTheSameColour) {
  ResetScreen(0, 0);
  SetColor(12, 0);
  WriteColor("TEZ: x", 0);
  WriteColor("  ", 1);
  EXPECT_EQ(RowText(0), "TEZ: x");
  // RowText cuts trailing blanks, so the attribute of column 7, the second blank, is what proves
  // the blanks were written; an untouched cell would hold 0x07.
  EXPECT_EQ(Screen.cells[0][7].attr, 0x0C);
  EXPECT_EQ(Screen.row, 1);
  EXPECT_EQ(Screen.col, 0);
}

TEST(WriteColor, BlackOnBlackBeforeAnyColourIsSet) {
  // The colour state starts at 0 on 0 only in a fresh process, which this style starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ResetScreen(0, 0);
        WriteColor("x", 0);
        std::exit(Screen.cells[0][0].attr == 0x00 && Screen.cells[0][0].ch == 'x' ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

struct FormatCase {
  const char* name;
  const char* format;
  std::string arg;
  std::string expected;
};

const std::string LONG_ARG(300, 'n');

const FormatCase FORMATS[] = {
    {"NoDirective", "Usage: TEZ directory", "", "Usage: TEZ directory"},
    {"OneDirective", "TEZ: Cannot delete '%s'.", "a b", "TEZ: Cannot delete 'a b'."},
    {"EmptyArgument", "%s", "", ""},
    {"OnlyTheFirstDirective", "x %s y %s", "1", "x 1 y %s"},
    {"DirectivesInTheArgumentStay", "TEZ: Cannot delete '%s'.", "%s%d",
     "TEZ: Cannot delete '%s%d'."},
    {"CutAtTheBufferBound", "TEZ: Cannot delete '%s'.", LONG_ARG,
     ("TEZ: Cannot delete '" + LONG_ARG).substr(0, 255)},
    {"LonePercent", "100%", "", "100%"},
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, OneDirectiveAndTheBufferBound) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(std::string(FormatMsg(c.format, c.arg.c_str())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(FormatMsg, Format, testing::ValuesIn(FORMATS), support::RowName());

// With 250 characters in place, five of the nine appended ones fit.
TEST(FormatMsg, AppendStopsAtTheBufferEnd) {
  FormatMsg("%s", std::string(250, 'a').c_str());
  AppendMsg("bcdefghij");
  EXPECT_EQ(std::string(MsgBuf), std::string(250, 'a') + "bcdef");
}

}  // namespace
