// Checks the terminal harness itself against /bin/sh, so a failing end-to-end test of tez can be
// trusted to point at tez rather than at the harness.
#include "tests/support/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/disk.h"
#include "tests/support/table.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

namespace fs = std::filesystem;

// Half the default of TermOptions, so a script that hangs fails sooner.
constexpr int SHELL_TIMEOUT_MS = 10000;

// The script is a single argument to sh -c. A backslash in the tables is read twice: "\\033" in
// C++ reaches the shell's printf as \033, which printf turns into the ESC byte.
TermOptions Shell(const std::string& script) {
  TermOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.timeoutMs = SHELL_TIMEOUT_MS;
  return options;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A preamble of `lines` lines, each ending in CR LF, so the cursor starts at column 0 of row
// `lines`.
std::string NumberedLines(int lines) {
  std::string text;
  // Counting from 1 puts "p1" in row 0 and "p24" in row 23.
  for (int i = 1; i <= lines; ++i) {
    text += 'p';
    text += std::to_string(i);
    text += "\r\n";
  }
  return text;
}

// Each test has a folder of its own (the disk library's TempDir), which only ever holds the files
// a test redirected output into.
class TerminalHarness : public ::testing::Test {
 protected:
  // Has to stay above dir_, which is initialised from it: members are initialised in the order
  // they are declared.
  TempDir folder_{"terminal"};
  const fs::path dir_ = folder_.Path();
};

// A table of the harness's runs, each row with its own folder.
template <typename Row>
class HarnessTable : public ::testing::TestWithParam<Row> {
 protected:
  // Declared before dir_ for the same reason as in TerminalHarness. The classes built on this
  // template are not templates themselves, so their tests can name dir_ without this->.
  TempDir folder_{"terminal"};
  const fs::path dir_ = folder_.Path();
};

// sgr holds the parameters between ESC [ and m; fore and back are what ColourOf should make of
// them, with -1 where the row leaves the default.
struct ColourCase {
  const char* name;
  const char* sgr;
  int fore;
  int back;
};

// The codes run in ANSI order and the expected numbers in PC order, so red and blue change places:
// 31 gives 4 and 34 gives 1. Code 93 is ANSI colour 11, which gives 6 + 8 = 14.
const ColourCase COLOURS[] = {
    {"Black", "30", 0, -1},
    {"Red", "31", 4, -1},
    {"Green", "32", 2, -1},
    {"Brown", "33", 6, -1},
    {"Blue", "34", 1, -1},
    {"Magenta", "35", 5, -1},
    {"Cyan", "36", 3, -1},
    {"LightGrey", "37", 7, -1},
    {"DarkGrey", "90", 8, -1},
    {"BrightRed", "91", 12, -1},
    {"BrightGreen", "92", 10, -1},
    {"Yellow", "93", 14, -1},
    {"BrightBlue", "94", 9, -1},
    {"BrightMagenta", "95", 13, -1},
    {"BrightCyan", "96", 11, -1},
    {"White", "97", 15, -1},
    {"OnBlack", "40", -1, 0},
    {"OnRed", "41", -1, 4},
    {"OnBrown", "43", -1, 6},
    {"OnBlue", "44", -1, 1},
    {"OnCyan", "46", -1, 3},
    {"OnLightGrey", "47", -1, 7},
    {"OnBrightRed", "101", -1, 12},
    {"OnBrightBlue", "104", -1, 9},
    {"RedOnBlue", "31;44", 4, 1},
    {"WhiteOnRed", "97;41", 15, 4},
    {"DefaultOnDefault", "39;49", -1, -1},
    // Bold alone does not brighten: a command wanting bright red has to ask for it.
    {"BoldRedIsNotBright", "1;31", 4, -1},
    {"XtermIndex", "38;5;196", 196, -1},
    {"DirectRgb", "38;2;1;2;3", RGB_COLOUR, -1},
};

class ColourAtTheCursor : public ::testing::TestWithParam<ColourCase> {};

// Writes one coloured letter after a prompt and then resets, so the cell after it shows whether
// the colour stops where it should.
TEST_P(ColourAtTheCursor, MapsToPcPalette) {
  const ColourCase& row = GetParam();
  const std::string prompt = "prompt$ ";
  // For the row Red the shell runs printf '\033[31mA\033[0m' with its output sent to /dev/tty.
  TermOptions options = Shell(std::string("printf '\\033[") + row.sgr + "mA\\033[0m' > /dev/tty");
  options.preamble = prompt;
  const TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), prompt + "A") << RunDump(run);
  EXPECT_EQ(run.screen.cursorRow, 0);
  // The prompt has 8 characters, so the A lands in column 8 and the cursor in column 9.
  EXPECT_EQ(run.screen.cursorCol, static_cast<int>(prompt.size() + 1));
  const std::vector<TermCell>& cells = run.screen.cells[0];
  const TermCell& cell = cells[prompt.size()];
  EXPECT_EQ(cell.ch, U'A');
  EXPECT_EQ(cell.fore, row.fore) << ColourName(cell.fore);
  EXPECT_EQ(cell.back, row.back) << ColourName(cell.back);
  const TermCell& after = cells[prompt.size() + 1];
  EXPECT_EQ(after.ch, U' ');
  EXPECT_EQ(after.fore, DEFAULT_COLOUR);
  EXPECT_EQ(after.back, DEFAULT_COLOUR);
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, ColourAtTheCursor, testing::ValuesIn(COLOURS), RowName());

// The format is run with the single argument 0, which the rows with %d pad to the width they need.
// It stands between single quotes in the script, so it must not contain one.
struct BreakCase {
  const char* name;
  const char* output;  // a printf format
  std::vector<std::string> rows;
  int cursorRow;
  int cursorCol;
};

// At 80 columns, 85 zeros fill row 0 and put five in row 1, with the cursor in column 5. Exactly
// 80 leave the cursor in column 79 and row 1 blank, because the wrap waits for one more character.
const BreakCase BREAKS[] = {
    {"CarriageReturnLineFeed", "one\\r\\ntwo\\r\\nthree", {"one", "two", "three"}, 2, 5},
    {"CarriageReturnAloneReturnsToColumnZero", "abc\\rX", {"Xbc"}, 0, 1},
    // The pty keeps its default output translation, as a login terminal would.
    {"LineFeedAloneGainsACarriageReturnOnTheWay", "a\\nb", {"a", "b"}, 1, 1},
    {"LongLineWraps", "%085d", {std::string(80, '0'), "00000"}, 1, 5},
    {"FullLineLeavesTheCursorOnItsLastColumn", "%080d", {std::string(80, '0'), ""}, 0, 79},
};

class LineBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(LineBreaks, AndWrapping) {
  const BreakCase& row = GetParam();
  const TermRun run = RunInTerminal(Shell(std::string("printf '") + row.output + "' 0 >/dev/tty"));
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  // Only the rows listed are compared; an empty string in the list checks that the row stayed
  // blank.
  for (size_t r = 0; r < row.rows.size(); ++r) {
    EXPECT_EQ(run.screen.Row(static_cast<int>(r)), row.rows[r]) << RunDump(run);
  }
  EXPECT_EQ(run.screen.cursorRow, row.cursorRow) << RunDump(run);
  EXPECT_EQ(run.screen.cursorCol, row.cursorCol) << RunDump(run);
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, LineBreaks, testing::ValuesIn(BREAKS), RowName());

// top, secondLast and last are the texts expected in rows 0, 23 and 24 of the default 25-row
// screen.
struct ScrollCase {
  const char* name;
  const char* output;
  const char* top;
  const char* secondLast;
  const char* last;
};

// The preamble fills rows 0..23 with p1..p24. Each line break on row 24 scrolls by one, so "a" and
// "b" with a break after each leave p3 at the top, "b" in row 23 and the last row blank.
const ScrollCase SCROLLS[] = {
    {"NothingWritten", "", "p1", "p24", ""},
    {"TextWithoutALineBreakStaysOnTheLastRow", "last", "p1", "p24", "last"},
    {"LineBreakAfterTheTextScrollsOneLine", "last\\r\\n", "p2", "last", ""},
    {"TwoLineBreaksScrollTwoLines", "a\\r\\nb\\r\\n", "p3", "b", ""},
};

class LineFeedOnTheLastRow : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(LineFeedOnTheLastRow, Scrolls) {
  const ScrollCase& row = GetParam();
  TermOptions options = Shell(std::string("printf '") + row.output + "' >/dev/tty");
  // 24 lines put the cursor in column 0 of row 24, the last one, before the child writes anything.
  options.preamble = NumberedLines(24);
  const TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), row.top) << RunDump(run);
  EXPECT_EQ(run.screen.Row(23), row.secondLast) << RunDump(run);
  EXPECT_EQ(run.screen.Row(24), row.last) << RunDump(run);
  EXPECT_EQ(run.screen.cursorRow, 24);
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, LineFeedOnTheLastRow, testing::ValuesIn(SCROLLS),
                         RowName());

// Far more than the pty buffers, so the tail is still queued when the child exits.
TEST_F(TerminalHarness, OutputIsReadToTheEndAfterTheChildExits) {
  // The final printf has no line break, so "end" stays on the last row with the last numbered line
  // above it.
  const TermRun run = RunInTerminal(
      Shell("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done; printf end"));
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(23), "line 2999") << RunDump(run);
  EXPECT_EQ(run.screen.Row(24), "end") << RunDump(run);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    expected += "line ";
    expected += std::to_string(i);
    // echo writes LF alone; the pty's output translation adds the CR, so the master reads both.
    expected += "\r\n";
  }
  expected += "end";
  // Compared through EXPECT_TRUE so that a failure prints two sizes and not both long strings.
  EXPECT_TRUE(run.rawOutput == expected)
      << "read " << run.rawOutput.size() << " of " << expected.size() << " bytes";
}

// size is what stty size prints: rows first, then columns.
struct SizeCase {
  const char* name;
  int rows;
  int cols;
  const char* size;
};

const SizeCase SIZES[] = {
    {"PcConsole", 25, 80, "25 80"}, {"Small", 10, 40, "10 40"}, {"Wide", 50, 132, "50 132"}};

class PtyOfTheChild : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PtyOfTheChild, IsItsTerminal) {
  const SizeCase& row = GetParam();
  // Exit 3 means that a standard stream is not a terminal, exit 4 that the shell does not lead its
  // session. The sixth field of /proc/PID/stat is the session id, which for a leader equals its
  // own pid.
  TermOptions options = Shell(
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] || exit 3; read -r _ _ _ _ _ sid _ < /proc/$$/stat;"
      "[ \"$sid\" = $$ ] || exit 4; stty size");
  options.rows = row.rows;
  options.cols = row.cols;
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), row.size) << RunDump(run);
  EXPECT_EQ(run.screen.rows, row.rows);
  EXPECT_EQ(run.screen.cols, row.cols);
  // The grid has its full size even where nothing was written, unlike the text, whose trailing
  // blanks are trimmed.
  EXPECT_EQ(run.screen.cells.size(), static_cast<size_t>(row.rows));
  EXPECT_EQ(run.screen.cells[0].size(), static_cast<size_t>(row.cols));
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, PtyOfTheChild, testing::ValuesIn(SIZES), RowName());

// screen is what is left on the pty. "tty" is in each row because /dev/tty names the controlling
// terminal wherever stdout and stderr point.
struct OutputCase {
  const char* name;
  bool stdoutToFile;
  bool stderrToFile;
  const char* screen;
};

const OutputCase OUTPUTS[] = {
    {"BothToFiles", true, true, "tty"},
    {"StdoutToAFile", true, false, "errtty"},
    {"StderrToAFile", false, true, "outtty"},
    {"BothOnThePty", false, false, "outerrtty"},
};

class StdoutAndStderr : public HarnessTable<OutputCase> {};

TEST_P(StdoutAndStderr, GoWhereAsked) {
  const OutputCase& row = GetParam();
  // The three writes run one after the other, so with nothing redirected the row reads
  // "outerrtty".
  TermOptions options = Shell("printf out; printf err >&2; printf tty >/dev/tty");
  // An empty path means the pty, so a path is set only where the row asks for a file.
  if (row.stdoutToFile) options.stdoutFile = (dir_ / "stdout").string();
  if (row.stderrToFile) options.stderrFile = (dir_ / "stderr").string();
  const TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), row.screen) << RunDump(run);
  if (row.stdoutToFile) {
    EXPECT_EQ(ReadFile(options.stdoutFile), "out");
  }
  if (row.stderrToFile) {
    EXPECT_EQ(ReadFile(options.stderrFile), "err");
  }
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, StdoutAndStderr, testing::ValuesIn(OUTPUTS), RowName());

TEST_F(TerminalHarness, ChildWithoutControllingTerminal) {
  // Opening /dev/tty fails when there is no controlling terminal. The subshell keeps that failed
  // redirection from ending the script and lets its message be thrown away. The later read meets
  // the end of /dev/null at once, hence "stdin 1".
  TermOptions options = Shell(
      "if (: >/dev/tty) 2>/dev/null; then echo has-tty; else echo no-tty; fi;"
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = $$ ] && echo leader;"
      "read -r line; echo \"stdin $?\"; printf err >&2; exit 5");
  options.noControllingTerminal = true;
  options.preamble = "before";
  options.stdoutFile = (dir_ / "stdout").string();
  options.stderrFile = (dir_ / "stderr").string();
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, 5) << RunDump(run);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(ReadFile(options.stdoutFile), "no-tty\nleader\nstdin 1\n");
  EXPECT_EQ(ReadFile(options.stderrFile), "err");
  EXPECT_EQ(run.rawOutput, "");
  EXPECT_EQ(run.screen.Row(0), "before");
  EXPECT_EQ(run.screen.Row(1), "");
}

// reply is the exact sequence the child should read back after it has written "ab" and asked for
// the cursor position.
struct QueryCase {
  const char* name;
  const char* preamble;
  const char* reply;
};

// A report counts rows and columns from 1, and "ab" moves the cursor two columns on. From the
// start that gives row 1, column 3; from column 70 it gives 72.
const QueryCase QUERIES[] = {{"AtTheStart", "", "\033[1;3R"},
                             {"AfterALine", "xyz\r\n", "\033[2;3R"},
                             {"AfterAMove", "\033[9;70H", "\033[9;72R"}};

class CursorPositionQuery : public HarnessTable<QueryCase> {};

TEST_P(CursorPositionQuery, IsAnswered) {
  const QueryCase& row = GetParam();
  const std::string reply = row.reply;
  // Raw mode is needed because the reply has no line end, so head would get nothing in line mode;
  // echo is off so that the reply does not show on the screen. head takes exactly the reply's
  // length, and a shorter reply would leave it waiting until the timeout.
  TermOptions options =
      Shell("exec </dev/tty; stty raw -echo; printf 'ab\\033[6n' >/dev/tty; head -c " +
            std::to_string(reply.size()) + "; stty sane");
  options.preamble = row.preamble;
  options.stdoutFile = (dir_ / "reply").string();
  const TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(ReadFile(options.stdoutFile), row.reply) << RunDump(run);
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, CursorPositionQuery, testing::ValuesIn(QUERIES),
                         RowName());

TEST_F(TerminalHarness, Utf8AndWideCharacters) {
  // Two bytes for U+00E9 in one column, three for U+6F22 in two columns, then x: four columns in
  // all, which is where the cursor ends up.
  const TermRun run = RunInTerminal(Shell("printf '\303\251\346\274\242x' >/dev/tty"));
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), "\303\251\346\274\242x");
  const std::vector<TermCell>& cells = run.screen.cells[0];
  EXPECT_EQ(cells[0].ch, U'\u00E9');
  EXPECT_EQ(cells[1].ch, U'\u6F22');
  EXPECT_EQ(cells[2].ch, U'\0');
  EXPECT_EQ(cells[3].ch, U'x');
  EXPECT_EQ(run.screen.Cells(0, 0, 1), "\303\251");
  // Three cells but two characters, since the right half in column 2 adds nothing.
  EXPECT_EQ(run.screen.Cells(0, 1, 3), "\346\274\242x");
  EXPECT_EQ(run.screen.Cells(0, 78, 5), "  ");  // two columns left on the row
  EXPECT_EQ(run.screen.cursorCol, 4);
}

struct ExitCase {
  const char* name;
  const char* script;
  bool detached;  // without a terminal
  int exitCode;
};

// The statuses are run both ways because RunOnPty and RunDetached wait for the child in loops of
// their own. $$ is the shell itself, so the signal ends the direct child and the exit code is -1;
// 255 is the highest status a process can pass on.
const ExitCase EXITS[] = {
    {"ZeroOnThePty", "exit 0", false, 0},
    {"SevenOnThePty", "exit 7", false, 7},
    {"HighestOnThePty", "exit 255", false, 255},
    {"KilledOnThePty", "kill -KILL $$", false, -1},
    {"TerminatedOnThePty", "kill -TERM $$", false, -1},
    {"ZeroWithoutATerminal", "exit 0", true, 0},
    {"SevenWithoutATerminal", "exit 7", true, 7},
    {"HighestWithoutATerminal", "exit 255", true, 255},
    {"KilledWithoutATerminal", "kill -KILL $$", true, -1},
    {"TerminatedWithoutATerminal", "kill -TERM $$", true, -1},
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, PassesThrough) {
  const ExitCase& row = GetParam();
  TermOptions options = Shell(row.script);
  options.noControllingTerminal = row.detached;
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, row.exitCode) << RunDump(run);
  // -1 also stands for a timeout, so this tells a child killed by a signal from one that ran too
  // long.
  EXPECT_FALSE(run.timedOut);
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, ExitStatus, testing::ValuesIn(EXITS), RowName());

TEST_F(TerminalHarness, ProgramThatCannotStartReportsOnTheScreen) {
  TermOptions options;
  // Nothing creates this path, so execve fails in the child after the fork. The error therefore
  // arrives as text on the pty and as exit status 127, not as an exception in the test.
  options.argv = {(dir_ / "missing").string()};
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, 127);
  EXPECT_NE(run.screen.Row(0).find("No such file or directory"), std::string::npos) << RunDump(run);
}

TEST_F(TerminalHarness, ChildRunsInTheGivenFolderWithTheGivenEnvironment) {
  TermOptions options = Shell("pwd -P; printf '%s %s' \"$TERM\" \"$TEZ_HARNESS_PROBE\"");
  options.cwd = dir_.string();
  // Wide enough for a long folder path; at 80 columns it could wrap, and row 0 would hold only its
  // beginning.
  options.cols = 200;
  options.env = {"TEZ_HARNESS_PROBE=seen"};
  TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), dir_.string());
  EXPECT_EQ(run.screen.Row(1), "xterm-256color seen");

  // Replaces the whole list, so the probe is no longer set by the test. What is printed after
  // "dumb" is then only a blank, which the screen trims.
  options.env = {"TERM=dumb"};
  run = RunInTerminal(options);
  EXPECT_EQ(run.screen.Row(1), "dumb") << RunDump(run);
}

// A process that is gone or only waiting to be reaped no longer holds anything open. SIGKILL
// lands asynchronously, so allow the process a moment to die.
bool ProcessGone(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    // The third field is the state, so the first two reads are thrown away. If the process has no
    // stat file the read fails, which counts as gone.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string ignored, state;
    if (!(stat >> ignored >> ignored >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// screen is the first row expected after the kill, which shows that output written before the
// timeout is kept.
struct TimeoutCase {
  const char* name;
  const char* script;
  bool detached;
  const char* screen;
};

// The sleeps last far longer than the timeout and the test's upper bound, so a run that merely
// waits for them fails. The second row closes the pty while the child lives on, which takes
// RunOnPty through its branch without Pump. The rows with a helper write its pid to a file in cwd.
const TimeoutCase TIMEOUTS[] = {
    {"ChildSleepsOnThePty", "printf started; exec sleep 30", false, "started"},
    {"ChildLetsGoOfThePtyButKeepsRunning",
     "printf started; exec sleep 30 </dev/null >/dev/null 2>&1", false, "started"},
    // The helper shrugs off the hangup, so only the kill of the group ends it.
    {"ChildWaitsOnAHelper", "(trap '' HUP; exec sleep 30) & echo $! >pid; printf started; wait",
     false, "started"},
    {"ChildSleepsWithoutATerminal", "sleep 30 & echo $! >pid; wait", true, ""},
};

class Timeout : public HarnessTable<TimeoutCase> {};

TEST_P(Timeout, KillsTheProcessGroup) {
  const TimeoutCase& row = GetParam();
  // Long enough for the shell to print and start its helper, yet short beside the bounds checked
  // below.
  constexpr int TIMEOUT_MS = 300;
  TermOptions options = Shell(row.script);
  options.cwd = dir_.string();
  options.noControllingTerminal = row.detached;
  options.timeoutMs = TIMEOUT_MS;
  const auto start = std::chrono::steady_clock::now();
  const TermRun run = RunInTerminal(options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.timedOut) << RunDump(run);
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(run.screen.Row(0), row.screen) << RunDump(run);
  EXPECT_GE(took, std::chrono::milliseconds(TIMEOUT_MS));
  // Leaves room for the drain after the kill but stays far below the 30 seconds of the sleeps.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Only the rows that start a helper leave this file; the others have no second process to look
  // for.
  if (fs::exists(dir_ / "pid")) {
    const std::string helper = ReadFile(dir_ / "pid");
    // echo ends the pid with a line break, which must be cut off before the pid goes into a path
    // under /proc.
    EXPECT_TRUE(ProcessGone(helper.substr(0, helper.find('\n')))) << "helper " << helper;
    fs::remove(dir_ / "pid");
  }
}

INSTANTIATE_TEST_SUITE_P(TerminalHarness, Timeout, testing::ValuesIn(TIMEOUTS), RowName());

TEST_F(TerminalHarness, ScreenDumpNamesColours) {
  // The first three cells keep the default colours and show as dots. Bright red on blue is the
  // first other pair the legend meets, so it gets the letter a, and six characters leave the
  // cursor in column 6.
  const TermRun run = RunInTerminal(Shell("printf 'ok \\033[91;44mbad\\033[0m' >/dev/tty"));
  const std::string dump = ScreenDump(run.screen);
  EXPECT_NE(dump.find("|ok bad|\n    ...aaa\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("a = bright red on blue"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cursor at row 0 col 6"), std::string::npos) << dump;
}

}  // namespace
}  // namespace support
