// Checks the terminal harness itself against /bin/sh, so a failing end-to-end test of tez can be
// trusted to point at tez rather than at the harness.
#include "terminal.h"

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

namespace {

namespace fs = std::filesystem;

// Each test builds a TermOptions around a short shell script, adjusts what it is about (preamble,
// size, folder, redirection, time limit), passes it to RunInTerminal and compares the returned
// TermRun with values worked out by hand. A TermRun carries the exit code, the raw bytes read and
// a screen of cells with a cursor, so a test can check what was sent as well as how it was drawn.
// Tables of rows hold the variants of a test, and SCOPED_TRACE names the row that failed. The
// fixture supplies a private folder for redirected output and pid files. ProcessGone backs the
// timeout test, which must also show that helper processes died.
constexpr int kShellTimeoutMs = 10000;

TermOptions Shell(const std::string& script) {
  TermOptions options;
  // The script is a single argument, so only /bin/sh interprets it. An escape written as "\\033"
  // here arrives as a backslash and digits, and the shell's printf turns it into ESC.
  options.argv = {"/bin/sh", "-c", script};
  options.timeoutMs = kShellTimeoutMs;
  return options;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened yields an empty string, the same as an empty file, so callers
  // notice a missing file only because they compare with the text they expect.
  text << in.rdbuf();
  return text.str();
}

// A preamble of `lines` lines, each ending in CR LF, so the cursor starts at column 0 of row
// `lines`.
std::string NumberedLines(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += 'p';
    text += std::to_string(i);
    text += "\r\n";
  }
  return text;
}

class TerminalHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string, and it
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tez-terminal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Symbolic links in the temporary path are resolved here, because one test compares dir_ with
    // the output of "pwd -P", which resolves them too.
    dir_ = fs::canonical(pattern);
  }

  // The folder only ever holds the files a test redirected output into.
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion. dir_ is still empty then, and
    // iterating over an empty path would throw.
    if (dir_.empty()) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    fs::remove(dir_);
  }

  fs::path dir_;
};

TEST_F(TerminalHarness, ColoursAtTheCursorMapToPcPalette) {
  struct Row {
    const char* sgr;
    int fore;
    int back;
  };
  // In an SGR digit red is bit 0 and blue is bit 2; the expected index has them the other way
  // round. So 31 (digit 1) becomes 4, and 36 (digit 6, binary 110) becomes 3. The 90s and 100s add
  // 8: 94 becomes 1 + 8 = 9. A -1 means that side keeps the default colour.
  static const Row kRows[] = {
      {"30", 0, -1},
      {"31", 4, -1},
      {"32", 2, -1},
      {"33", 6, -1},
      {"34", 1, -1},
      {"35", 5, -1},
      {"36", 3, -1},
      {"37", 7, -1},
      {"90", 8, -1},
      {"91", 12, -1},
      {"92", 10, -1},
      {"93", 14, -1},
      {"94", 9, -1},
      {"95", 13, -1},
      {"96", 11, -1},
      {"97", 15, -1},
      {"40", -1, 0},
      {"41", -1, 4},
      {"43", -1, 6},
      {"44", -1, 1},
      {"46", -1, 3},
      {"47", -1, 7},
      {"101", -1, 12},
      {"104", -1, 9},
      {"31;44", 4, 1},
      {"97;41", 15, 4},
      {"39;49", -1, -1},
      // Bold alone does not brighten: a command wanting bright red has to ask for it.
      {"1;31", 4, -1},
      {"38;5;196", 196, -1},
      {"38;2;1;2;3", kRgbColour, -1},
  };
  const std::string prompt = "prompt$ ";
  const std::string marks = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // marks[i] is indexed by table row below, so a table that outgrows the 36 marks must stop the
  // test here.
  ASSERT_LE(std::size(kRows), marks.size());
  std::string script = "printf '";
  std::string letters;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const char letter = marks[i];
    // Every mark is followed by a reset, so a row is judged by its own sequence and not by colours
    // left over from the row before.
    script += std::string("\\033[") + kRows[i].sgr + "m" + letter + "\\033[0m";
    letters += letter;
  }
  script += "' > /dev/tty";
  TermOptions options = Shell(script);
  options.preamble = prompt;
  const TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), prompt + letters) << RunDump(run);
  EXPECT_EQ(run.screen.cursorRow, 0);
  EXPECT_EQ(run.screen.cursorCol, static_cast<int>(prompt.size() + letters.size()));
  const std::vector<TermCell>& cells = run.screen.cells[0];
  for (size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(std::string("SGR ") + kRows[i].sgr);
    // The prompt takes columns 0 to 7, so the mark of row i stands in column 8 + i.
    const TermCell& cell = cells[prompt.size() + i];
    EXPECT_EQ(cell.ch, static_cast<char32_t>(letters[i]));
    EXPECT_EQ(cell.fore, kRows[i].fore) << ColourName(cell.fore);
    EXPECT_EQ(cell.back, kRows[i].back) << ColourName(cell.back);
  }
  // The cell under the cursor was never written. It must be a blank in default colours, which
  // shows that the last colour did not spill over.
  const TermCell& after = cells[prompt.size() + letters.size()];
  EXPECT_EQ(after.ch, U' ');
  EXPECT_EQ(after.fore, kDefaultColour);
  EXPECT_EQ(after.back, kDefaultColour);
}

TEST_F(TerminalHarness, LineBreaksAndWrapping) {
  struct Row {
    const char* name;
    const char* output;  // a printf format
    std::vector<std::string> rows;
    int cursorRow;
    int cursorCol;
  };
  // The 85 zeros fill the 80 columns of row 0 and put 5 on row 1. With exactly 80 the wrap stays
  // pending: the cursor remains on column 79, and the empty second row confirms that nothing moved
  // down.
  static const Row kRows[] = {
      {"CR LF", "one\\r\\ntwo\\r\\nthree", {"one", "two", "three"}, 2, 5},
      {"CR alone returns to column 0", "abc\\rX", {"Xbc"}, 0, 1},
      // The pty keeps its default output translation, as a login terminal would.
      {"LF alone gains a CR on the way", "a\\nb", {"a", "b"}, 1, 1},
      {"a long line wraps", "%085d", {std::string(80, '0'), "00000"}, 1, 5},
      {"a full line leaves the cursor on its last column",
       "%080d",
       {std::string(80, '0'), ""},
       0,
       79},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The 0 after the format is the operand for "%085d" and "%080d"; the other formats have no
    // conversion that would use it.
    const TermRun run =
        RunInTerminal(Shell(std::string("printf '") + row.output + "' 0 >/dev/tty"));
    ASSERT_EQ(run.exitCode, 0) << RunDump(run);
    for (size_t r = 0; r < row.rows.size(); ++r) {
      EXPECT_EQ(run.screen.Row(static_cast<int>(r)), row.rows[r]) << RunDump(run);
    }
    EXPECT_EQ(run.screen.cursorRow, row.cursorRow) << RunDump(run);
    EXPECT_EQ(run.screen.cursorCol, row.cursorCol) << RunDump(run);
  }
}

TEST_F(TerminalHarness, LineFeedOnTheLastRowScrolls) {
  struct Row {
    const char* name;
    const char* output;
    const char* top;
    const char* secondLast;
    const char* last;
  };
  static const Row kRows[] = {
      {"nothing written", "", "p1", "p24", ""},
      {"text without a line break stays on the last row", "last", "p1", "p24", "last"},
      {"CR LF after the text scrolls one line", "last\\r\\n", "p2", "last", ""},
      {"two line breaks scroll two lines", "a\\r\\nb\\r\\n", "p3", "b", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TermOptions options = Shell(std::string("printf '") + row.output + "' >/dev/tty");
    // Puts p1 to p24 on rows 0 to 23 and leaves the cursor on row 24, the last one, so the first
    // line feed of the script has to scroll. After "last\r\n" p1 is gone, p2 is on top and "last"
    // has moved up to row 23.
    options.preamble = NumberedLines(24);
    const TermRun run = RunInTerminal(options);
    ASSERT_EQ(run.exitCode, 0) << RunDump(run);
    EXPECT_EQ(run.screen.Row(0), row.top) << RunDump(run);
    EXPECT_EQ(run.screen.Row(23), row.secondLast) << RunDump(run);
    EXPECT_EQ(run.screen.Row(24), row.last) << RunDump(run);
    EXPECT_EQ(run.screen.cursorRow, 24);
  }
}

// Far more than the pty buffers, so the tail is still queued when the child exits.
TEST_F(TerminalHarness, OutputIsReadToTheEndAfterTheChildExits) {
  const TermRun run = RunInTerminal(
      Shell("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done; printf end"));
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(23), "line 2999") << RunDump(run);
  EXPECT_EQ(run.screen.Row(24), "end") << RunDump(run);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    expected += "line ";
    expected += std::to_string(i);
    // echo writes a bare LF; the pty's output translation adds the CR, and the raw output is
    // captured after that.
    expected += "\r\n";
  }
  expected += "end";
  // Comparing inside EXPECT_TRUE keeps a failure to two byte counts instead of printing both texts
  // of about 32,000 bytes.
  EXPECT_TRUE(run.rawOutput == expected)
      << "read " << run.rawOutput.size() << " of " << expected.size() << " bytes";
}

TEST_F(TerminalHarness, ChildSeesThePtyAsItsTerminal) {
  struct Row {
    int rows;
    int cols;
    const char* size;
  };
  static const Row kRows[] = {{25, 80, "25 80"}, {10, 40, "10 40"}, {50, 132, "50 132"}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.size);
    // Exit code 3 means that a standard stream is no terminal, 4 that the shell does not lead its
    // session: the sixth field of /proc/PID/stat is the session id, which equals the leader's pid.
    // "stty size" then prints rows before columns, as the pty reports them.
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
    EXPECT_EQ(run.screen.cells.size(), static_cast<size_t>(row.rows));
    EXPECT_EQ(run.screen.cells[0].size(), static_cast<size_t>(row.cols));
  }
}

TEST_F(TerminalHarness, StdoutAndStderrGoWhereAsked) {
  struct Row {
    const char* name;
    bool stdoutToFile;
    bool stderrToFile;
    const char* screen;
  };
  static const Row kRows[] = {
      {"both to files", true, true, "tty"},
      {"stdout to a file", true, false, "errtty"},
      {"stderr to a file", false, true, "outtty"},
      {"both on the pty", false, false, "outerrtty"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The three writes come in a fixed order, so the expected screen is "outerrtty" with the
    // redirected parts left out.
    TermOptions options = Shell("printf out; printf err >&2; printf tty >/dev/tty");
    if (row.stdoutToFile) options.stdoutFile = (dir_ / "stdout").string();
    if (row.stderrToFile) options.stderrFile = (dir_ / "stderr").string();
    const TermRun run = RunInTerminal(options);
    ASSERT_EQ(run.exitCode, 0) << RunDump(run);
    EXPECT_EQ(run.screen.Row(0), row.screen) << RunDump(run);
    if (row.stdoutToFile) {
      // Two rows send stdout to this same file, so the exact match also rules out that a run
      // appends to what is already there.
      EXPECT_EQ(ReadFile(options.stdoutFile), "out");
    }
    if (row.stderrToFile) {
      EXPECT_EQ(ReadFile(options.stderrFile), "err");
    }
  }
}

TEST_F(TerminalHarness, ChildWithoutControllingTerminal) {
  // The subshell contains the failed open of /dev/tty, which could otherwise end the whole script.
  // "stdin 1" is the status of read at end of file, so the child must get an empty input rather
  // than one that blocks.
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
  // The preamble is drawn on the screen but does not count as output read from the child.
  EXPECT_EQ(run.rawOutput, "");
  EXPECT_EQ(run.screen.Row(0), "before");
  EXPECT_EQ(run.screen.Row(1), "");
}

TEST_F(TerminalHarness, CursorPositionQueryIsAnswered) {
  struct Row {
    const char* preamble;
    const char* reply;
  };
  // Replies count from 1 and are taken after "ab" is printed: from the top left the cursor is at
  // row 0, column 2, reported as 1;3. From 9;70 it moves on to 9;72.
  static const Row kRows[] = {
      {"", "\033[1;3R"}, {"xyz\r\n", "\033[2;3R"}, {"\033[9;70H", "\033[9;72R"}};
  for (const Row& row : kRows) {
    const std::string reply = row.reply;
    SCOPED_TRACE(reply.substr(1));
    // Raw mode has to be set before the query: the reply has no line end, so line-buffered input
    // would hold it back, and echo would put it on the screen. head reads exactly as many bytes as
    // the expected reply, since no end of file follows it.
    TermOptions options =
        Shell("exec </dev/tty; stty raw -echo; printf 'ab\\033[6n' >/dev/tty; head -c " +
              std::to_string(reply.size()) + "; stty sane");
    options.preamble = row.preamble;
    options.stdoutFile = (dir_ / "reply").string();
    const TermRun run = RunInTerminal(options);
    ASSERT_EQ(run.exitCode, 0) << RunDump(run);
    EXPECT_EQ(ReadFile(options.stdoutFile), row.reply) << RunDump(run);
  }
}

TEST_F(TerminalHarness, Utf8AndWideCharacters) {
  const TermRun run = RunInTerminal(Shell("printf '\303\251\346\274\242x' >/dev/tty"));
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), "\303\251\346\274\242x");
  const std::vector<TermCell>& cells = run.screen.cells[0];
  // The first character takes one column and the second takes two, columns 1 and 2, where column 2
  // holds U+0000 as the right half. So x stands in column 3 and the cursor in column 4.
  EXPECT_EQ(cells[0].ch, U'\u00E9');
  EXPECT_EQ(cells[1].ch, U'\u6F22');
  EXPECT_EQ(cells[2].ch, U'\0');
  EXPECT_EQ(cells[3].ch, U'x');
  EXPECT_EQ(run.screen.Cells(0, 0, 1), "\303\251");
  // Three columns give only two characters, because the right half of a wide character adds no
  // text.
  EXPECT_EQ(run.screen.Cells(0, 1, 3), "\346\274\242x");
  EXPECT_EQ(run.screen.Cells(0, 78, 5), "  ");  // two columns left on the row
  EXPECT_EQ(run.screen.cursorCol, 4);
}

TEST_F(TerminalHarness, ExitStatusPassesThrough) {
  struct Row {
    const char* script;
    int exitCode;
  };
  // A child killed by a signal reports -1, which no normal exit status can equal.
  static const Row kRows[] = {{"exit 0", 0},
                              {"exit 7", 7},
                              {"exit 255", 255},
                              {"kill -KILL $$", -1},
                              {"kill -TERM $$", -1}};
  for (const bool detached : {false, true}) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.script) + (detached ? " without a terminal" : " on the pty"));
      TermOptions options = Shell(row.script);
      options.noControllingTerminal = detached;
      const TermRun run = RunInTerminal(options);
      EXPECT_EQ(run.exitCode, row.exitCode) << RunDump(run);
      EXPECT_FALSE(run.timedOut);
    }
  }
}

TEST_F(TerminalHarness, ProgramThatCannotStartReportsOnTheScreen) {
  TermOptions options;
  // The program is started without a shell, so the 127 and the message on the screen come from the
  // failed start itself.
  options.argv = {(dir_ / "missing").string()};
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, 127);
  EXPECT_NE(run.screen.Row(0).find("No such file or directory"), std::string::npos) << RunDump(run);
}

TEST_F(TerminalHarness, ChildRunsInTheGivenFolderWithTheGivenEnvironment) {
  TermOptions options = Shell("pwd -P; printf '%s %s' \"$TERM\" \"$TEZ_HARNESS_PROBE\"");
  options.cwd = dir_.string();
  // Wide enough that a long temporary path does not wrap, which would split it over rows 0 and 1.
  options.cols = 200;
  options.env = {"TEZ_HARNESS_PROBE=seen"};
  TermRun run = RunInTerminal(options);
  ASSERT_EQ(run.exitCode, 0) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), dir_.string());
  EXPECT_EQ(run.screen.Row(1), "xterm-256color seen");

  // This replaces the whole list, so the probe variable is no longer set by it. An entry for TERM
  // takes the place of the xterm-256color seen above.
  options.env = {"TERM=dumb"};
  run = RunInTerminal(options);
  EXPECT_EQ(run.screen.Row(1), "dumb") << RunDump(run);
}

// A process that is gone or only waiting to be reaped no longer holds anything open. SIGKILL
// lands asynchronously, so allow the process a moment to die.
bool ProcessGone(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string ignored, state;
    // The stat file disappears once the process is reaped, so a failed read counts as gone. The
    // third word is the state, provided the program name has no blank in it, as with "(sleep)"; Z
    // is a process waiting to be reaped.
    if (!(stat >> ignored >> ignored >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST_F(TerminalHarness, TimeoutKillsTheProcessGroup) {
  struct Row {
    const char* name;
    const char* script;
    bool detached;
    const char* screen;
  };
  static const Row kRows[] = {
      {"child sleeps on the pty", "printf started; exec sleep 30", false, "started"},
      {"child lets go of the pty but keeps running",
       "printf started; exec sleep 30 </dev/null >/dev/null 2>&1", false, "started"},
      // The helper shrugs off the hangup, so only the kill of the group ends it.
      {"child waits on a helper",
       "(trap '' HUP; exec sleep 30) & echo $! >pid; printf started; wait", false, "started"},
      {"child sleeps without a terminal", "sleep 30 & echo $! >pid; wait", true, ""},
  };
  constexpr int kTimeoutMs = 300;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TermOptions options = Shell(row.script);
    // The scripts write "pid" by a relative name, so they have to run in the test's folder for the
    // check below to find it.
    options.cwd = dir_.string();
    options.noControllingTerminal = row.detached;
    options.timeoutMs = kTimeoutMs;
    const auto start = std::chrono::steady_clock::now();
    const TermRun run = RunInTerminal(options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.timedOut) << RunDump(run);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.screen.Row(0), row.screen) << RunDump(run);
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs));
    // The scripts sleep for 30 seconds, so ending within 5 shows that the run was cut short and
    // did not wait for a sleeper to finish.
    EXPECT_LT(took, std::chrono::seconds(5));
    if (fs::exists(dir_ / "pid")) {
      const std::string helper = ReadFile(dir_ / "pid");
      // echo ends the pid with a line feed, which must be cut off before the pid becomes part of a
      // /proc path.
      EXPECT_TRUE(ProcessGone(helper.substr(0, helper.find('\n')))) << "helper " << helper;
      // Whether the file exists decides if a helper is checked, so it must not carry over into the
      // next row.
      fs::remove(dir_ / "pid");
    }
  }
}

TEST_F(TerminalHarness, ScreenDumpNamesColours) {
  const TermRun run = RunInTerminal(Shell("printf 'ok \\033[91;44mbad\\033[0m' >/dev/tty"));
  const std::string dump = ScreenDump(run.screen);
  // The line below the text has one sign per column: dots for the three cells in default colours,
  // then the letter a for the three coloured ones, which the legend explains.
  EXPECT_NE(dump.find("|ok bad|\n    ...aaa\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("a = bright red on blue"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cursor at row 0 col 6"), std::string::npos) << dump;
}

}  // namespace
