// The built tez on real trees in a pseudo-terminal: what the screen shows, the exit code, and
// what is left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

const std::vector<Line> USAGE_LINES = {
    BANNER_LINE,
    {{"Usage: TEZ directory", GREY}},
    {{" Deletes all files and directories under and including given", GREY}},
    {{" directory. No prompting is done and read-only or other protected", GREY}},
    {{" files are also deleted.", GREY}},
};

// A message in light red, then Terminate's two blanks on the same row.
std::vector<Line> FatalLines(const std::string& message) {
  return {BANNER_LINE, {{message, RED}, {"  ", GREY}}};
}

// The success line in yellow, then the two blanks on the same row.
std::vector<Line> DoneLines(const std::string& argument) {
  return {BANNER_LINE, {{Text(Deleted(argument), ""), YELLOW}, {"  ", GREY}}};
}

struct RunCase {
  const char* name;
  std::vector<std::string> tree;
  std::vector<std::string> args;
  const char* cwd;                // below the test's folder
  std::vector<Message> messages;  // below the banner; the usage lines where there are none
  int exitCode;
  std::vector<std::string> kept;  // must still exist afterwards
  std::vector<std::string> gone;  // must not
};

const std::vector<std::string> FULL_TREE = {
    "f OLD/a",
    "r OLD/read-only",
    "f OLD/.profile",
    "d OLD/.config/app",
    "f OLD/.config/app/settings",
    "f OLD/EMPTY/inside",
    "f OLD/A/A1/deep",
    "d OLD/B/B1",
    "p OLD/B/fifo",
    "f bait/keep",
    "l OLD/out -> ../bait",
    "l OLD/A/file-out -> ../../bait/keep",
    "l OLD/A/dangling -> nowhere",
};

const RunCase RUNS[] = {
    {"NoArgument", {"f keep"}, {}, "", {}, 1, {"keep"}, {}},
    {"EmptyArgumentIsNoArgument", {"f keep"}, {""}, "", {}, 1, {"keep"}, {}},
    {"DriveLetter", {"d x"}, {"C:\\x"}, "", {DriveLetters()}, 15, {"x"}, {}},
    {"DriveLetterOnly", {"d x"}, {"x:"}, "", {DriveLetters()}, 15, {"x"}, {}},
    {"ColonSecondAfterDigit", {}, {"1:"}, "", {DriveLetters()}, 15, {}, {}},
    {"ColonFurtherOnPasses", {}, {"ab:c"}, "", {NotFound("ab:c")}, 19, {}, {}},
    {"NotFound", {}, {"missing"}, "", {NotFound("missing")}, 19, {}, {}},
    {"UnderAFileIsNotFound",
     {"f file"},
     {"file/sub"},
     "",
     {NotFound("file/sub")},
     19,
     {"file"},
     {}},
    {"FileTarget", {"f file"}, {"file"}, "", {CannotChange("file")}, 10, {"file"}, {}},
    {"LinkTargetIsLeftAlone",
     {"f real/x", "l link -> real"},
     {"link"},
     "",
     {CannotChange("link")},
     10,
     {"real/x", "link"},
     {}},
    {"LinkTargetWithSlash",
     {"f real/x", "l link -> real"},
     {"link/"},
     "",
     {CannotChange("link/")},
     10,
     {"real/x", "link"},
     {}},
    {"EmptyTargetAtOnce", {"d E", "f keep"}, {"E"}, "", {Deleted("E")}, 20, {"keep"}, {"E"}},
    {"WholeTree", FULL_TREE, {"OLD"}, "", {Deleted("OLD")}, 20, {"bait/keep"}, {"OLD"}},
    {"DotSlashRelative", {"f OLD/x"}, {"./OLD"}, "", {Deleted("./OLD")}, 20, {}, {"OLD"}},
    {"TrailingSlash", {"f OLD/x"}, {"OLD/"}, "", {Deleted("OLD/")}, 20, {}, {"OLD"}},
    {"BackslashSeparates",
     {"f sub/OLD/x", "f sub/keep"},
     {"sub\\OLD"},
     "",
     {Deleted("sub\\OLD")},
     20,
     {"sub/keep"},
     {"sub/OLD"}},
    {"FromInsideASubfolder", {"f w/OLD/x"}, {"OLD"}, "w", {Deleted("OLD")}, 20, {"w"}, {"w/OLD"}},
    {"SecondArgumentIgnored",
     {"f OLD/x", "f other/y"},
     {"OLD", "other"},
     "",
     {Deleted("OLD")},
     20,
     {"other/y"},
     {"OLD"}},
    {"DotDotInTheText",
     {"f OLD/x", "d OLD/INNER"},
     {"OLD/INNER/.."},
     "",
     {Deleted("OLD/INNER/..")},
     20,
     {},
     {"OLD"}},
    // The kernel reads lnk/../x as real/x; the text alone, as x. Where the two differ, nothing is
    // removed, not even an empty directory by the first removal attempt.
    {"DotDotAfterALinkIsRefused",
     {"f real/sub/keep", "f real/x/inside", "f x/decoy", "l lnk -> real/sub"},
     {"lnk/../x"},
     "",
     {CannotChange("lnk/../x")},
     10,
     {"real/x/inside", "x/decoy", "lnk"},
     {}},
    {"DotDotAfterALinkToEmptyDirectories",
     {"d real/sub", "d real/x", "d x", "l lnk -> real/sub"},
     {"lnk/../x"},
     "",
     {CannotChange("lnk/../x")},
     10,
     {"real/x", "x"},
     {}},
    // Where the kernel's reading leads nowhere, the path is taken as written.
    {"DotDotThroughANameThatDoesNotExist",
     {"f x/inside", "f keep"},
     {"gone/../x"},
     "",
     {Deleted("gone/../x")},
     20,
     {"keep"},
     {"x"}},
    // Only ".." climbs: ".a" is a name like any other, and holder/t2/.a does not exist.
    {"DotAndALetterIsAName",
     {"f holder/t2/keep", "f holder/other"},
     {"holder/t2/.a"},
     "",
     {NotFound("holder/t2/.a")},
     19,
     {"holder/t2/keep", "holder/other"},
     {}},
    {"DotDotAfterALinkWhereTheTextLeadsNowhere",
     {"f real/x/inside", "d real/sub", "l lnk -> real/sub"},
     {"lnk/../x"},
     "",
     {CannotChange("lnk/../x")},
     10,
     {"real/x/inside"},
     {}},
    {"StartedInsideTheTree",
     {"f T/x", "d T/inner/deeper"},
     {".."},
     "T/inner",
     {Deleted("..")},
     20,
     {},
     {"T"}},
};

class Run : public testing::TestWithParam<RunCase> {};

TEST_P(Run, AsTheScreenAndDiskShow) {
  const RunCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), c.tree), "");
  const TermRun run = RunOnScreen({.args = c.args, .cwd = dir / c.cwd});
  if (c.messages.empty()) {
    ExpectLines(run, 0, USAGE_LINES);
    EXPECT_EQ(run.exitCode, c.exitCode);
  } else {
    ExpectEnd(run, dir.Path(), c.exitCode, c.messages);
  }
  for (const std::string& path : c.kept) EXPECT_TRUE(Exists(dir / path)) << path;
  for (const std::string& path : c.gone) EXPECT_FALSE(Exists(dir / path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Command, Run, testing::ValuesIn(RUNS), RowName());

// A leading slash roots a path as a leading backslash does. The decoy stands where the path read
// relative to the current directory would lead.
struct RootedCase {
  const char* name;
  bool slashes;
};

const RootedCase ROOTED[] = {{"ByBackslashes", false}, {"BySlashes", true}};

class RootedArgument : public testing::TestWithParam<RootedCase> {};

TEST_P(RootedArgument, NamesThePathFromTheRoot) {
  const RootedCase& row = GetParam();
  TempDir dir;
  const std::string linuxPath = dir / "OLD";  // /tmp/tez-test-…/OLD
  ASSERT_EQ(BuildTree(dir.Path(), {"f OLD/x", "f elsewhere" + linuxPath + "/decoy"}), "");
  const std::string rooted = row.slashes ? linuxPath : DosPath(linuxPath).substr(2);
  const TermRun run = RunOnScreen({.args = {rooted}, .cwd = dir / "elsewhere"});
  ExpectLines(run, 0, DoneLines(rooted));
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_FALSE(Exists(dir / "OLD"));
  EXPECT_TRUE(Exists(dir / ("elsewhere" + linuxPath + "/decoy")));
}

INSTANTIATE_TEST_SUITE_P(Command, RootedArgument, testing::ValuesIn(ROOTED), RowName());

// A device path (\\?\... or \\.\..., slashes either way) reaches every drive of a Windows host:
// refused as a drive letter is, on Linux too, where it would name the rest of its path from the
// root. The rest names the test's OLD by its path from the root; nothing is touched.
struct DevicePathCase {
  const char* name;
  const char* prefix;
  char separator;  // between the names of the path that follows the prefix; 0: none follows
};

const DevicePathCase DEVICE_PATHS[] = {
    {"Literal", "\\\\?\\", '\\'},
    {"Local", "\\\\.\\", '\\'},
    {"LiteralWithSlashes", "//?/", '/'},
    {"LocalWithSlashes", "//./", '/'},
    {"LocalWithMixedSeparators", "/\\.\\", '\\'},
    {"LiteralWithMixedSeparators", "\\/?/", '/'},
    {"LiteralNamespaceItself", "\\\\?", 0},
    {"LocalNamespaceItself", "\\\\.", 0},
    {"LocalNamespaceItselfWithSlashes", "//.", 0},
};

class DevicePath : public testing::TestWithParam<DevicePathCase> {};

TEST_P(DevicePath, IsRefusedAndNothingIsTouched) {
  const DevicePathCase& row = GetParam();
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f OLD/x", "f OLD/sub/y", "f keep"}), "");
  std::string rest = row.separator == 0 ? "" : (dir / "OLD").substr(1);
  for (char& c : rest) c = c == '/' ? row.separator : c;
  const Snapshot before = Take(dir.Path());
  ExpectRun({.args = {row.prefix + rest}, .cwd = dir.Path()}, dir.Path(), EXIT_DRIVE,
            {DriveLetters()});
  EXPECT_EQ(Diff(before, Take(dir.Path())), "");
}

INSTANTIATE_TEST_SUITE_P(Command, DevicePath, testing::ValuesIn(DEVICE_PATHS), RowName());

// The refusal of the directory T<below> of the test's folder, in light red.
Line Refused(const TempDir& dir, const std::string& below) {
  return {{Text(CannotRemove("T" + below), dir.Path()), RED}};
}

// A file that stays makes its directory and every ancestor refused, deepest first; other
// branches still go.
TEST(Command, UndeletableFileKeepsItsAncestors) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f T/C/gone", "f T/A/B/other"}), "");
  if (const std::string refused = BuildTree(dir.Path(), {"i T/A/B/stuck"}); !refused.empty()) {
    GTEST_SKIP() << "cannot make an immutable file: " << refused;
  }
  const TermRun run = RunOnScreen({.args = {"T"}, .cwd = dir.Path()});
  ExpectLines(run, 0,
              {BANNER_LINE,
               {{Text(CannotDelete("stuck"), dir.Path()), RED}},
               Refused(dir, "/A/B"),
               Refused(dir, "/A"),
               Refused(dir, ""),
               {{"  ", GREY}}});
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_TRUE(Exists(dir / "T/A/B/stuck"));
  EXPECT_FALSE(Exists(dir / "T/A/B/other"));
  EXPECT_FALSE(Exists(dir / "T/C"));
}

// A name that holds terminal control sequences is shown with visible substitutes: the screen is
// not cleared and the window not retitled.
TEST(Command, ControlCharactersInNamesAreNotSentToTheTerminal) {
  TempDir dir;
  const std::string name = "\x1b[2J\x1b]0;owned\x07z";
  if (const std::string refused = BuildTree(dir.Path(), {"d T", "i T/" + name}); !refused.empty()) {
    GTEST_SKIP() << "cannot make an immutable file: " << refused;
  }
  const TermRun run = RunOnScreen({.args = {"T"}, .cwd = dir.Path(), .preamble = "before\r\n"});
  EXPECT_EQ(run.screen.Row(0), "before");
  EXPECT_EQ(run.screen.Row(2), Text(CannotDelete("?[2J?]0;owned?z"), dir.Path()));
  EXPECT_EQ(run.rawOutput.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(run.rawOutput.find("\x1b]"), std::string::npos);
}

// Exactly 500 subdirectories, at any depth, are removed; the 501st ends the run when it is found,
// before any file is deleted, so that the tree is left whole rather than half removed.
struct LimitCase {
  const char* name;
  int tops, perTop;  // tops directories below the target, each holding perTop more
  int exitCode;
  bool tooLong = false;  // the target holds one more whose path does not fit a slot: it takes no
                         // record, and only the walk that deletes reports it
};

const LimitCase LIMITS[] = {
    {"FiveHundredFlat", 500, 0, 20},
    {"FiveHundredNested", 20, 24, 20},
    {"FiveHundredOneFlat", 501, 0, 11},
    {"FiveHundredOneNested", 21, 23, 11},
    {"SixHundredTenNested", 10, 60, 11},
    {"FiveHundredFlatAndOneTooLong", 500, 0, 20, true},
    {"FiveHundredOneFlatAndOneTooLong", 501, 0, 11, true},
};

class Subdirectories : public testing::TestWithParam<LimitCase> {};

TEST_P(Subdirectories, FiveHundredAtMost) {
  const LimitCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> tree = {"f T/top-file"};
  for (int t = 0; t < c.tops; t++) {
    tree.push_back("f T/d" + std::to_string(t) + "/file");
    for (int s = 0; s < c.perTop; s++) {
      tree.push_back("f T/d" + std::to_string(t) + "/s" + std::to_string(s) + "/file");
    }
  }
  ASSERT_EQ(BuildTree(dir.Path(), tree), "");
  std::string tooLong;
  if (c.tooLong) {
    tooLong.resize(255 - DosPath(dir / "T").size(), 'L');  // one more than fits
    MakeDir(dir / ("T/" + tooLong));
  }
  const Snapshot before = Take(dir / "T");
  const TermRun run = RunOnScreen({.args = {"T"}, .cwd = dir.Path()});
  EXPECT_EQ(run.exitCode, c.exitCode) << RunDump(run);
  if (c.exitCode == 20 && c.tooLong) {
    ExpectEnd(run, dir.Path(), 20, {TooLong("T/" + tooLong), CannotRemove("T")});
    EXPECT_EQ(Take(dir / "T").size(), 2u) << "more than the long directory stayed";
    return;
  }
  if (c.exitCode == 20) {
    ExpectLines(run, 0, DoneLines("T"));
    EXPECT_FALSE(Exists(dir / "T"));
    return;
  }
  // The message names the path being recorded; nothing is deleted or removed.
  EXPECT_EQ(Diff(before, Take(dir / "T")), "");
  const std::string start = Text(OutOfStack("T/d"), dir.Path());
  EXPECT_EQ(run.screen.Row(1).rfind(start.substr(0, start.size() - 1), 0), 0u) << RunDump(run);
  EXPECT_EQ(run.screen.Row(2), "");
  EXPECT_EQ(run.screen.cursorRow, 3);
  // It is one of the tree's directories, in light red, with a line break before the blanks.
  const std::string message = run.screen.Row(1);
  const std::string prefix = Text(OutOfStack("T/"), dir.Path());
  const std::string named = message.substr(prefix.size() - 1, message.size() - prefix.size());
  ASSERT_EQ(Text(OutOfStack("T/" + named), dir.Path()), message) << RunDump(run);
  std::string path = named;
  for (char& letter : path) letter = letter == '\\' ? '/' : letter;
  EXPECT_TRUE(Exists(dir / ("T/" + path))) << path;
  ExpectLines(run, 0, {BANNER_LINE, {{message, RED}}, {{"  ", GREY}}});
  EXPECT_TRUE(Exists(dir / "T/d0"));
  if (c.perTop == 0) {
    EXPECT_TRUE(Exists(dir / "T/top-file"));
  }
}

INSTANTIATE_TEST_SUITE_P(Command, Subdirectories, testing::ValuesIn(LIMITS), RowName());

TEST(Command, RedirectedOutputStaysEmpty) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f OLD/x", "d out"}), "");
  TermOptions options = TerminalOptions({.args = {"OLD"}, .cwd = dir.Path()});
  options.stdoutFile = dir / "out/stdout";
  options.stderrFile = dir / "out/stderr";
  const TermRun run = RunInTerminal(options);
  ExpectLines(run, 0, DoneLines("OLD"));
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_EQ(std::filesystem::file_size(options.stdoutFile), 0u);
  EXPECT_EQ(std::filesystem::file_size(options.stderrFile), 0u);
}

TEST(Command, RunsTheSameWithoutATerminal) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f OLD/x", "r OLD/y/z", "d out"}), "");
  TermOptions options = TerminalOptions({.args = {"OLD"}, .cwd = dir.Path()});
  options.noControllingTerminal = true;
  options.stdoutFile = dir / "out/stdout";
  options.stderrFile = dir / "out/stderr";
  const TermRun run = RunInTerminal(options);
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_FALSE(Exists(dir / "OLD"));
  EXPECT_EQ(std::filesystem::file_size(options.stdoutFile), 0u);
  EXPECT_EQ(std::filesystem::file_size(options.stderrFile), 0u);
}

TEST(Command, LineBreakOnTheLastRowScrolls) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f OLD/x"}), "");
  std::string preamble;
  for (int i = 0; i < 24; i++) preamble += "line " + std::to_string(i) + "\r\n";
  // A PC console's 25 rows of 80 columns, the cursor on the last row.
  const TermRun run = RunOnScreen(
      {.args = {"OLD"}, .cwd = dir.Path(), .preamble = preamble, .rows = 25, .cols = 80});
  EXPECT_EQ(run.screen.Row(0), "line 2");
  ExpectLines(run, 22, DoneLines("OLD"));
}

// A relative target needs the starting directory named as it is, or nothing is done; an
// absolute one does not depend on it, and is removed from wherever the run starts.
struct StartCase {
  const char* name;
  std::string cwd;
  bool gone;      // the starting directory is removed just before tez starts in it
  bool absolute;  // the target is named from the root
};

const std::string LONG_START =
    std::string(100, 'n') + "/" + std::string(100, 'n') + "/" + std::string(100, 'n');

const StartCase STARTS[] = {
    {"TooLongRelativeTarget", LONG_START, false, false},
    {"TooLongAbsoluteTarget", LONG_START, false, true},
    {"HoldsABackslashRelativeTarget", "back\\slash", false, false},
    {"HoldsABackslashAbsoluteTarget", "back\\slash", false, true},
    {"RemovedRelativeTarget", "gone", true, false},
    {"RemovedAbsoluteTarget", "gone", true, true},
};

class StartingDirectoryThatCannotBeNamed : public testing::TestWithParam<StartCase> {};

TEST_P(StartingDirectoryThatCannotBeNamed, RefusesOnlyARelativeTarget) {
  const StartCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f " + c.cwd + "/OLD/x", "f T/y"}), "");
  const std::string target = c.absolute ? dir / "T" : "OLD";
  Invocation run = {.args = {target}, .cwd = dir / c.cwd};
  if (c.gone) {
    run = {.args = {"-c", "rm -r \"$PWD\" && exec \"$0\" \"$1\"", TezProgram(), target},
           .cwd = dir / c.cwd,
           .program = "sh"};
  }
  const TermRun tez = RunOnScreen(run);
  if (c.absolute) {
    ExpectLines(tez, 0, DoneLines(target));
    EXPECT_EQ(tez.exitCode, 20);
    EXPECT_FALSE(Exists(dir / "T"));
  } else {
    ExpectLines(tez, 0, FatalLines(Text(CurrentDirUnreadable(), dir.Path())));
    EXPECT_EQ(tez.exitCode, 16);
    EXPECT_TRUE(c.gone || Exists(dir / (c.cwd + "/OLD/x")));
  }
}

INSTANTIATE_TEST_SUITE_P(Command, StartingDirectoryThatCannotBeNamed, testing::ValuesIn(STARTS),
                         RowName());

// Every path in a message is written with the drive and backslashes, however the argument was
// typed; the success line alone names the argument as typed. The unprivileged user meets root's
// directory X, closed to others, below T.
struct NotationCase {
  const char* name;
  bool rooted;
  char separator;
};

const NotationCase NOTATIONS[] = {
    {"RootedBySlashes", true, '/'},
    {"RootedByBackslashes", true, '\\'},
    {"RelativeWithSlashes", false, '/'},
    {"RelativeWithBackslashes", false, '\\'},
};

class EveryPathInAMessage : public testing::TestWithParam<NotationCase> {};

TEST_P(EveryPathInAMessage, IsWrittenInOneNotation) {
  const NotationCase& row = GetParam();
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f w/T/y", "f w/T/X/z"}), "");
  ChownTree(dir / "w", NOBODY);
  ASSERT_EQ(chown((dir / "w/T/X").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((dir / "w/T/X").c_str(), 0700), 0);
  std::string target = row.rooted ? dir / "w/T" : "w/T";
  for (char& c : target) c = c == '/' ? row.separator : c;
  const TermRun run = RunOnScreen({.args = {target}, .cwd = dir.Path(), .unprivileged = true});
  ExpectLines(run, 0, FatalLines(Text(CannotChange("w/T/X"), dir.Path())));
  EXPECT_EQ(run.exitCode, 10);
  EXPECT_TRUE(Exists(dir / "w/T/y"));
}

INSTANTIATE_TEST_SUITE_P(Command, EveryPathInAMessage, testing::ValuesIn(NOTATIONS), RowName());

// A terminal that wants no colour, or that cannot move its cursor, shows the same run on the same
// rows with the same exit code: without colours where NO_COLOR is set to anything, without any
// escape sequence where TERM is dumb or unset.
struct TerminalCase {
  const char* name;
  std::vector<std::string> env;
  bool colours;
  bool escapes;
};

const TerminalCase TERMINALS[] = {
    {"NoColor", {"NO_COLOR=1"}, false, true},
    {"NoColorOfAnyText", {"NO_COLOR=no"}, false, true},
    {"NoColorEmptyKeepsTheColours", {"NO_COLOR="}, true, true},
    {"DumbTerminal", {"TERM=dumb"}, false, false},
    {"NoTerm", {"TERM"}, false, false},
    {"EmptyTerm", {"TERM="}, false, false},
};

class TerminalsWithoutColourOrCursorMoves : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalsWithoutColourOrCursorMoves, ShowTheSameRun) {
  const TerminalCase& row = GetParam();
  const std::string name(120, 'd');
  std::vector<TermRun> runs;
  for (const bool plain : {true, false}) {
    TempDir dir;
    ASSERT_EQ(BuildTree(dir.Path(), {"f T/" + name + "/" + name + "/x", "f T/other/y"}), "");
    TermOptions options = TerminalOptions({.args = {"T"}, .cwd = dir.Path()});
    if (!plain) options.env = row.env;
    runs.push_back(RunInTerminal(options));
    EXPECT_EQ(runs.back().exitCode, 20) << RunDump(runs.back());
    EXPECT_TRUE(Exists(dir / ("T/" + name + "/" + name + "/x")));
    EXPECT_FALSE(Exists(dir / "T/other"));
  }
  const TermRun& plain = runs[0];
  const TermRun& run = runs[1];
  ASSERT_GE(MessageRows(plain).size(), 3u) << RunDump(plain);
  // The paths differ by the test folder's name: the rows are compared by their shape.
  EXPECT_EQ(MessageRows(run).size(), MessageRows(plain).size()) << RunDump(run);
  EXPECT_EQ(run.screen.Row(0), BANNER) << RunDump(run);
  EXPECT_EQ(run.screen.cursorRow, plain.screen.cursorRow);
  EXPECT_EQ(run.screen.cursorCol, plain.screen.cursorCol);
  const bool escapes = run.rawOutput.find('\x1b') != std::string::npos;
  EXPECT_EQ(escapes, row.escapes) << RunDump(run);
  const bool coloured = run.rawOutput.find("\x1b[0;") != std::string::npos;
  EXPECT_EQ(coloured, row.colours) << RunDump(run);
  EXPECT_EQ(run.screen.cells[0][0].fore, row.colours ? CYAN : -1) << RunDump(run);
}

INSTANTIATE_TEST_SUITE_P(Command, TerminalsWithoutColourOrCursorMoves, testing::ValuesIn(TERMINALS),
                         RowName());

// The starting directory, written as C:\ and its Linux path, fills a slot of 255 characters at
// most; joined to it, the relative target x must fit one too. Rows by the Linux path's length.
struct EdgeCase {
  const char* name;
  size_t length;
  int exitCode;
  Message message;  // its path below the starting directory
};

const EdgeCase EDGES[] = {
    {"OneCharacterTargetStillFits", 251, 19, NotFound("x")},
    {"NoTargetFitsBeside252", 252, 17, TooLongArgument("x")},
    {"NoTargetFitsBeside253", 253, 17, TooLongArgument("x")},
    {"TooLongToRead", 254, 16, CurrentDirUnreadable()},
};

class StartingDirectoryAtTheEdgeOfASlot : public testing::TestWithParam<EdgeCase> {};

TEST_P(StartingDirectoryAtTheEdgeOfASlot, LeavesRoomForTheTargetOrNone) {
  const EdgeCase& row = GetParam();
  TempDir dir;
  const std::string start = dir.Path() + "/" + std::string(row.length - dir.Path().size() - 1, 's');
  ASSERT_EQ(BuildTree(dir.Path(), {"d " + start.substr(dir.Path().size() + 1)}), "");
  const TermRun run = RunOnScreen({.args = {"x"}, .cwd = start});
  EXPECT_EQ(run.exitCode, row.exitCode) << RunDump(run);
  // A message is cut where the message buffer ends.
  ExpectLines(run, 0, FatalLines(Text(row.message, start)));
}

INSTANTIATE_TEST_SUITE_P(Command, StartingDirectoryAtTheEdgeOfASlot, testing::ValuesIn(EDGES),
                         RowName());

// A path that does not fit its slot is refused, never cut: a cut path could name another
// directory.
TEST(Command, PathsThatDoNotFitAreRefused) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"d keep"}), "");
  const std::string argument(300, 'k');
  const TermRun run = RunOnScreen({.args = {argument}, .cwd = dir.Path()});
  EXPECT_EQ(run.exitCode, 17);
  EXPECT_EQ(run.screen.Row(1).rfind(Opening(TooLongArgument("")) + "kkk", 0), 0u) << RunDump(run);
  ExpectLines(run, 0, FatalLines(Text(TooLongArgument(argument), dir.Path())));
  EXPECT_TRUE(Exists(dir / "keep"));
}

TEST(Command, DeepChildPathIsReportedAndItsAncestorsStay) {
  TempDir dir;
  const std::string name(120, 'd');
  ASSERT_EQ(BuildTree(dir.Path(), {"f T/" + name + "/" + name + "/inner/x", "f T/other/y"}), "");
  const TermRun run = RunOnScreen({.args = {"T"}, .cwd = dir.Path()});
  EXPECT_EQ(run.exitCode, 20);
  EXPECT_NE(run.rawOutput.find(Opening(TooLong(""))), std::string::npos) << RunDump(run);
  EXPECT_TRUE(Exists(dir / ("T/" + name + "/" + name + "/inner/x")));
  EXPECT_FALSE(Exists(dir / "T/other"));
  EXPECT_EQ(run.rawOutput.find(Closing(Deleted(""))), std::string::npos);
  // The message is cut where the message buffer ends, at 255 characters.
  ExpectLines(run, 0,
              {BANNER_LINE,
               {{Text(TooLong("T/" + name + "/" + name), dir.Path()), RED}},
               Refused(dir, "/" + name),
               Refused(dir, ""),
               {{"  ", GREY}}});
}

// A directory that vanishes after its walk, before its removal, is reported in light red on a
// row of its own; the rest still goes, and no success line follows.
TEST(Command, DirectoryGoneBeforeItsRemovalIsReported) {
  TempDir dir;
  ASSERT_EQ(BuildTree(dir.Path(), {"f T/A/x", "f T/y"}), "");
  Paused tez(HeldAt({.args = {"T"}, .cwd = dir.Path()}, "rmdir", "A"), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the removal of T/A";
  ASSERT_EQ(rmdir((dir / "T/A").c_str()), 0);
  tez.Resume();
  EXPECT_EQ(tez.Finish(), 20);
  ExpectLines(tez.Screen(), 0,
              {BANNER_LINE, {{Text(NotFound("T/A"), dir.Path()), RED}}, {{"  ", GREY}}});
  EXPECT_FALSE(Exists(dir / "T"));
}

}  // namespace
}  // namespace support
