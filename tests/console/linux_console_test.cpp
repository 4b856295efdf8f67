// The Linux back end's console on a real terminal emulator: the cursor it keeps from what it
// writes, the moves it makes relative to where the program began, and what of a text reaches the
// terminal. The writer's own arithmetic is tested against a small screen in console_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/table.h"
#include "tests/support/terminal.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

TermRun Drive(const std::vector<std::string>& script, const std::string& preamble = "") {
  TermOptions options;
  options.argv = {VIO_DRIVER};
  options.argv.insert(options.argv.end(), script.begin(), script.end());
  options.preamble = preamble;
  return RunInTerminal(options);
}

// Moves down, right, up and left, each relative to the cursor the program found: the terminal's
// cursor starts on row 1 here, so every row of the program's own count lands one lower.
TEST(LinuxConsole, CursorMovesAreRelativeToWhereTheProgramBegan) {
  const TermRun run = Drive({"w", "0",   "0",  "7", "abc", "m",  "0",  "3",                  //
                             "m", "3",   "10", "w", "3",   "10", "12", "X", "m", "3", "11",  //
                             "m", "1",   "2",  "w", "1",   "2",  "14", "Y", "m", "1", "3",   //
                             "t", "\r\n"},
                            "start\r\n");
  SCOPED_TRACE(RunDump(run));
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.screen.Row(0), "start");
  EXPECT_EQ(run.screen.Row(1), "abc");
  EXPECT_EQ(run.screen.Row(2), "  Y");
  EXPECT_EQ(run.screen.Row(4), "          X");
  EXPECT_EQ(run.screen.cells[4][10].fore, 12);
  EXPECT_EQ(run.screen.cells[2][2].fore, 14);
  EXPECT_EQ(run.screen.cursorRow, 3);
  EXPECT_EQ(run.screen.cursorCol, 0);
}

// A text whose next write comes right behind it leaves the cursor where the terminal put it; one
// written elsewhere is followed by the cursor put back where the program keeps it.
TEST(LinuxConsole, CursorReturnsAfterAWriteElsewhere) {
  const TermRun run = Drive({"w", "0", "0", "7",  "one", "m", "0", "3",  //
                             "w", "2", "5", "12", "far", "w", "0", "3", "7", "two", "m", "0", "6"});
  SCOPED_TRACE(RunDump(run));
  EXPECT_EQ(run.screen.Row(0), "onetwo");
  EXPECT_EQ(run.screen.Row(2), "     far");
  EXPECT_EQ(run.screen.cursorRow, 0);
  EXPECT_EQ(run.screen.cursorCol, 6);
}

struct TextCase {
  std::string name;
  std::string bytes;
  std::string shown;
};

// Every byte that does not belong to a printable character shows as "?": control characters,
// bidirectional controls, and sequences that are cut short, overlong, surrogates or beyond
// U+10FFFF. Printable characters of every length pass as they are.
const TextCase TEXTS[] = {
    {"Ascii", "plain", "plain"},
    {"TwoBytes", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    {"ThreeBytes", "\xe4\xb8\xad", "\xe4\xb8\xad"},
    {"FourBytes", "a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
    {"Escape", "\x1b[2J", "?[2J"},
    {"Delete", "a\x7f", "a?"},
    {"C1Control",
     "\xc2\x9b"
     "1m",
     "??1m"},
    {"OverlongTwo", "\xc0\xaf", "??"},
    {"OverlongThree", "\xe0\x80\xaf", "???"},
    {"OverlongFour", "\xf0\x80\x80\xaf", "????"},
    {"OverlongThreeOfALetter", "\xe0\x83\xa9", "???"},
    {"OverlongFourOfALetter", "\xf0\x84\xb8\xad", "????"},
    {"Surrogate", "\xed\xa0\x80", "???"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "????"},
    {"CutShortAtTheEnd", "x\xe4\xb8", "x??"},
    {"CutShortByAnotherCharacter", "\xf0\x9f\x98z", "???z"},
    {"RightToLeftOverride",
     "a\xe2\x80\xae"
     "b",
     "a???b"},
    {"LeftToRightEmbedding", "\xe2\x80\xaa", "???"},
    {"PopDirectionalFormatting", "\xe2\x80\xac", "???"},
    {"RightToLeftIsolate", "\xe2\x81\xa7", "???"},
    {"PopDirectionalIsolate", "\xe2\x81\xa9", "???"},
    {"LeftToRightMark", "\xe2\x80\x8e", "???"},
    {"RightToLeftMark", "\xe2\x80\x8f", "???"},
    {"ArabicLetterMark", "\xd8\x9c", "??"},
    {"ZeroWidthJoinerStays",
     "a\xe2\x80\x8d"
     "b",
     "a\xe2\x80\x8d"
     "b"},
};

// Every C1 control character, U+0080 to U+009F, each on its own: its two bytes show as "??".
std::vector<TextCase> WithEveryC1Control() {
  std::vector<TextCase> rows(std::begin(TEXTS), std::end(TEXTS));
  for (int code = 0x80; code <= 0x9F; code++) {
    char name[32];
    snprintf(name, sizeof name, "C1ControlU%04X", code);
    const std::string bytes = {'\xc2', static_cast<char>(code), 'x'};
    rows.push_back({name, bytes, "??x"});
  }
  return rows;
}

class PrintableText : public testing::TestWithParam<TextCase> {};

TEST_P(PrintableText, OnlyPrintableCharactersReachTheTerminal) {
  const TextCase& c = GetParam();
  const TermRun run = Drive({"w", "0", "0", "7", c.bytes, "t", "\r\n"});
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  std::string written = run.rawOutput;
  // What went to the terminal between the colour and the reset is the text as shown.
  const size_t from = written.find('m') + 1;
  EXPECT_EQ(written.substr(from, written.find("\x1b[0m", from) - from), c.shown) << RunDump(run);
}

INSTANTIATE_TEST_SUITE_P(LinuxConsole, PrintableText, testing::ValuesIn(WithEveryC1Control()),
                         RowName());

}  // namespace
}  // namespace support
