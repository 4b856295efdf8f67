// Runs of tez.exe as a user makes them, each a row of a table: the tree, the argument, the exit
// code, the screen, and what stays and what goes; the arguments that name no directory of the
// tree; relative arguments from a directory below the case folder; and the code page of the
// suite's Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// ---- Cases --------------------------------------------------------------------------------------

struct Case {
  const char* name;
  std::vector<Entry> tree;
  const char* argument;  // null: no argument at all
  DWORD exitCode;
  std::vector<const char*> screen;  // the rows below the banner
  std::vector<const char*> kept;    // entries still there afterwards
  std::vector<const char*> gone;    // entries removed
  const char* locked;               // a file held open without delete sharing during the run
};

static const Case CASES[] = {
    {"NoArgument",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     nullptr,
     1,
     USAGE_SCREEN,
     {"old\\f.txt"},
     {},
     nullptr},
    {"DriveLetter",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "C:\\x",
     15,
     {"{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    {"DriveLetterOfTheTree",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%D\\old",
     15,
     {"{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    {"NotFound",
     {{"old\\", 0}},
     "missing",
     19,
     {"{C}TEZ: Directory '%D\\missing' not found.{7}  "},
     {"old"},
     {},
     nullptr},
    {"NotFoundBelowAFile",
     {{"file.txt", 0}},
     "file.txt\\sub",
     19,
     {"{C}TEZ: Directory '%D\\file.txt\\sub' not found.{7}  "},
     {"file.txt"},
     {},
     nullptr},
    {"FileAsTarget",
     {{"file.txt", 0}},
     "file.txt",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\file.txt'.{7}  "},
     {"file.txt"},
     {},
     nullptr},
    {"EmptyTarget", {{"old\\", 0}}, "old", 20, {DONE_OLD}, {}, {"old"}, nullptr},
    {"RootedTarget",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%R\\old",
     20,
     {"{E}Directory '%R\\old' has been deleted.{7}  "},
     {},
     {"old"},
     nullptr},
    {"RootedBySlashes",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%S/old",
     20,
     {"{E}Directory '%S/old' has been deleted.{7}  "},
     {},
     {"old"},
     nullptr},
    {"ReadOnlyFileAfterTheRetry",
     {{"old\\", 0}, {"old\\ro.txt", RO}, {"old\\plain.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"HiddenAndSystemFiles",
     {{"old\\", 0},
      {"old\\hidden.txt", HIDDEN},
      {"old\\system.sys", SYSTEM},
      {"old\\all.dat", HIDDEN | SYSTEM | RO}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"NestedTree",
     {{"old\\", 0},
      {"old\\f.txt", 0},
      {"old\\a\\", 0},
      {"old\\a\\f.txt", RO},
      {"old\\a\\a1\\", 0},
      {"old\\a\\a1\\f.txt", 0},
      {"old\\b\\", 0},
      {"old\\b\\b1\\", 0},
      {"old\\b\\b1\\b2\\", 0},
      {"old\\b\\b1\\b2\\f.txt", 0},
      {"old\\EMPTY\\", 0},
      {"old\\.dot\\", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"HiddenSubdirectoryStaysWithItsParents",
     {{"old\\", 0},
      {"old\\a\\", 0},
      {"old\\a\\f.txt", 0},
      {"old\\a\\h\\", HIDDEN},
      {"old\\a\\h\\keep.txt", 0},
      {"old\\b\\", 0},
      {"old\\b\\f.txt", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old\\a' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\h\\keep.txt"},
     {"old\\a\\f.txt", "old\\b"},
     nullptr},
    {"SystemSubdirectoryStaysWithItsParents",
     {{"old\\", 0}, {"old\\s\\", SYSTEM}, {"old\\s\\keep.txt", 0}, {"old\\f.txt", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\s\\keep.txt"},
     {"old\\f.txt"},
     nullptr},
    {"FileInUseStays",
     {{"old\\", 0}, {"old\\a\\", 0}, {"old\\a\\locked.txt", 0}, {"old\\b\\", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot delete 'locked.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old\\a' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\locked.txt"},
     {"old\\b"},
     "old\\a\\locked.txt"},
    // Each name is used as written, never as the one Windows would make of it.
    {"NamesWindowsWouldChange",
     {{"old\\", 0},
      {"old\\nul.txt", 0},
      {"old\\dot.", 0},
      {"old\\blank ", 0},
      {"old\\con\\", 0},
      {"old\\con\\f.txt", 0},
      {"old\\dots.. \\", 0},
      {"old\\dots.. \\f.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old\\nul.txt", "old\\dot.", "old\\blank ", "old\\con", "old\\dots.. ", "old"},
     nullptr},
    // Names of dots and blanks only, which Windows would take for no name, name directories too.
    {"NamesOfDotsAndBlanksOnly",
     {{"old\\", 0},
      {"old\\...\\", 0},
      {"old\\...\\f.txt", 0},
      {"old\\. \\", 0},
      {"old\\. \\f.txt", 0},
      {"old\\.. \\", 0},
      {"old\\.. \\....\\", 0},
      {"old\\.. \\....\\f.", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"NamesOutsideTheCodePage",
     {{"\xC3\x84lt\\", 0},
      {"\xC3\x84lt\\\xC3\xA9t\xC3\xA9.txt", 0},
      {"\xC3\x84lt\\\xE4\xB8\xAD.txt", 0}},
     "\xC3\x84lt",
     20,
     {"{E}Directory '\xC3\x84lt' has been deleted.{7}  "},
     {},
     {"\xC3\x84lt"},
     nullptr},
    {"ControlCharacterShownAsSubstitute",
     {},
     "bad\tname",
     19,
     {"{C}TEZ: Directory '%D\\bad?name' not found.{7}  "},
     {},
     {},
     nullptr},
    {"BidirectionalControlsShownAsSubstitutes",
     {},
     "a\u202Eb\u2066c\u200Fd\u061Ce\u202Af",
     19,
     {"{C}TEZ: Directory '%D\\a?b?c?d?e?f' not found.{7}  "},
     {},
     {},
     nullptr},
    // Names in many scripts, with characters beyond 16 bits and combining marks.
    {"NamesInManyScripts",
     {{"old\\", 0},
      {"old\\日本語.txt", 0},
      {"old\\Привет.txt", RO},
      {"old\\😀.dat", 0},
      {"old\\Cafe\u0301.txt", HIDDEN},
      {"old\\日本\\", 0},
      {"old\\日本\\語.txt", 0},
      {"old\\Каталог\\", 0},
      {"old\\Каталог\\файл.txt", 0},
      {"old\\😀🎉\\", 0},
      {"old\\😀🎉\\𝄞.txt", 0},
      {"old\\n\u0303o\u0308\\", 0},
      {"old\\n\u0303o\u0308\\a\u030A.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"TargetInJapanese",
     {{"日本語\\", 0}, {"日本語\\子\\", 0}, {"日本語\\子\\f.txt", 0}},
     "日本語",
     20,
     {"{E}Directory '日本語' has been deleted.{7}  "},
     {},
     {"日本語"},
     nullptr},
    {"TargetInCyrillic",
     {{"Старый\\", 0}, {"Старый\\Папка\\", 0}, {"Старый\\Папка\\файл.txt", 0}},
     "Старый",
     20,
     {"{E}Directory 'Старый' has been deleted.{7}  "},
     {},
     {"Старый"},
     nullptr},
    {"TargetWithCharactersBeyondSixteenBits",
     {{"😀old\\", 0}, {"😀old\\🎉\\", 0}, {"😀old\\🎉\\f.txt", 0}},
     "😀old",
     20,
     {"{E}Directory '😀old' has been deleted.{7}  "},
     {},
     {"😀old"},
     nullptr},
    {"TargetWithCombiningMarks",
     {{"Cafe\u0301\\", 0}, {"Cafe\u0301\\s\u0327\\", 0}, {"Cafe\u0301\\s\u0327\\f.txt", 0}},
     "Cafe\u0301",
     20,
     {"{E}Directory 'Cafe\u0301' has been deleted.{7}  "},
     {},
     {"Cafe\u0301"},
     nullptr},
    // Look-alikes: the code page would show each as the other.
    {"FullwidthLookAlikeOfTheTarget",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"ｏｌｄ\\", 0}, {"ｏｌｄ\\f.txt", 0}},
     "ｏｌｄ",
     20,
     {"{E}Directory 'ｏｌｄ' has been deleted.{7}  "},
     {"old\\f.txt"},
     {"ｏｌｄ"},
     nullptr},
    {"AccentedLookAlikeOfTheTarget",
     {{"Archive\\", 0}, {"Archive\\f.txt", 0}, {"Ārchive\\", 0}, {"Ārchive\\f.txt", 0}},
     "Ārchive",
     20,
     {"{E}Directory 'Ārchive' has been deleted.{7}  "},
     {"Archive\\f.txt"},
     {"Ārchive"},
     nullptr},
    // A fullwidth backslash is a character of the name, no separator: a\b stays in its hidden
    // directory, and the bait beside the tree stays.
    {"FullwidthBackslashInAName",
     {{"old\\", 0}, {"old\\a\\", HIDDEN}, {"old\\a\\b", 0}, {"old\\a＼b", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\b"},
     {"old\\a＼b"},
     nullptr},
    {"FullwidthBackslashReachingOutOfTheTree",
     {{"bait.txt", 0}, {"old\\", 0}, {"old\\..＼bait.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {"bait.txt"},
     {"old"},
     nullptr},
    // Trailing blanks and dots are part of the name typed.
    {"TrailingBlankNamesNoOtherDirectory",
     {{"old2\\", 0}, {"old2\\f.txt", 0}},
     "old2 ",
     19,
     {"{C}TEZ: Directory '%D\\old2 ' not found.{7}  "},
     {"old2\\f.txt"},
     {},
     nullptr},
    {"TrailingDotAndBlankNameNoOtherDirectory",
     {{"old5\\", 0}, {"old5\\f.txt", 0}},
     "old5. ",
     19,
     {"{C}TEZ: Directory '%D\\old5. ' not found.{7}  "},
     {"old5\\f.txt"},
     {},
     nullptr},
    {"TargetWithATrailingBlankGoesWhole",
     {{"old2\\", 0},
      {"old2\\f.txt", 0},
      {"old2 \\", 0},
      {"old2 \\f.txt", 0},
      {"old2 \\b\\", 0},
      {"old2 \\b\\f.txt", 0}},
     "old2 ",
     20,
     {"{E}Directory 'old2 ' has been deleted.{7}  "},
     {"old2\\f.txt"},
     {"old2 "},
     nullptr},
    {"DirectoryNamedLikeADevice",
     {{"con\\", 0}, {"con\\f.txt", 0}, {"con\\aux\\", 0}, {"con\\aux\\nul", 0}},
     "con",
     20,
     {"{E}Directory 'con' has been deleted.{7}  "},
     {},
     {"con"},
     nullptr},
    {"WildcardsAreNotExpanded",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "o*",
     19,
     {"{C}TEZ: Directory '%D\\o*' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // A share is no path of the current drive: it names nothing there.
    {"ShareNamesNothingOnTheDrive",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "\\\\tez-no-server\\share\\old",
     19,
     {"{C}TEZ: Directory '\\\\tez-no-server\\share\\old' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // A share is no path of the current drive even where the drive's own folder of that path
    // exists: the case folder's old, which the share's path would name from the root, stays.
    {"ShareOfTheCaseFolderNamesNothingOnTheDrive",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "\\%R\\old",
     19,
     {"{C}TEZ: Directory '\\%R\\old' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // DEL is a control character like the others below 32.
    {"DeleteShownAsSubstitute",
     {},
     "bad\x7Fname",
     19,
     {"{C}TEZ: Directory '%D\\bad?name' not found.{7}  "},
     {},
     {},
     nullptr},
    // A file beside the target with a name that reads like the target's own is no directory of
    // its path: the tree goes whole.
    {"FileNamedLikeTheTargetsTwin",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"old.", 0}},
     "old",
     20,
     {DONE_OLD},
     {"old."},
     {"old"},
     nullptr},
    // The starting directory itself is a tree like any other; the run leaves it before removing it.
    {"DotIsTheStartingDirectory",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"f.txt", 0}},
     ".",
     20,
     {"{E}Directory '.' has been deleted.{7}  "},
     {},
     {"old", "f.txt"},
     nullptr},
};

class TezRun : public testing::TestWithParam<Case> {};

TEST_P(TezRun, LeavesScreenExitCodeAndDisk) {
  const Case& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), c.tree));
  HANDLE lock = INVALID_HANDLE_VALUE;
  if (c.locked != nullptr) {
    lock = CreateFileW(Literal(folder.Path() + "\\" + c.locked).c_str(), GENERIC_READ,
                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  }
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  const std::string argument = c.argument != nullptr ? Expand(c.argument, folder.Path()) : "";
  const DWORD code = RunTez(folder.Path(), c.argument != nullptr ? argument.c_str() : nullptr);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  EXPECT_EQ(code, c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : c.kept) EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Cases, TezRun, testing::ValuesIn(CASES), RowName());

// ---- Arguments that name no directory of the tree -----------------------------------------------

const std::vector<const char*> DRIVE_SCREEN = {
    "{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "};

struct ArgumentCase {
  const char* name;
  const char* argument;
  DWORD exitCode;
  std::vector<const char*> screen;
};

static const ArgumentCase ARGUMENT_CASES[] = {
    // Blanks and dots that Windows drops from the end of a name leave no name: the usage case,
    // as for an empty argument, rather than the starting directory.
    {"Blank", " ", 1, USAGE_SCREEN},
    {"Blanks", "   ", 1, USAGE_SCREEN},
    {"Dots", "...", 1, USAGE_SCREEN},
    {"DotAndBlank", ". ", 1, USAGE_SCREEN},
    {"BlankDotBlank", " . ", 1, USAGE_SCREEN},
    {"DotDotBlank", ".. ", 1, USAGE_SCREEN},
    // Device paths reach every drive of the host: refused as a drive letter is.
    {"LiteralDevicePath", "\\\\?\\%D\\old", 15, DRIVE_SCREEN},
    {"LocalDevicePath", "\\\\.\\%D\\old", 15, DRIVE_SCREEN},
    {"DevicePathWithSlashes", "//?/%D/old", 15, DRIVE_SCREEN},
    {"DevicePathWithMixedSeparators", "/\\.\\%D\\old", 15, DRIVE_SCREEN},
    {"DevicePathOfAVolume", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\old", 15,
     DRIVE_SCREEN},
    {"DevicePathOfAShare", "\\\\?\\UNC\\tez-no-server\\share", 15, DRIVE_SCREEN},
    {"DeviceNamespaceItself", "\\\\.", 15, DRIVE_SCREEN},
    // A device name is no directory, and no root either: the target cannot be entered.
    {"Console", "con", 10, {"{C}TEZ: Cannot change to directory '%D\\con'.{7}  "}},
    {"Null", "nul", 10, {"{C}TEZ: Cannot change to directory '%D\\nul'.{7}  "}},
    {"SerialPort", "com1", 10, {"{C}TEZ: Cannot change to directory '%D\\com1'.{7}  "}},
    {"PrinterInCapitals", "PRN", 10, {"{C}TEZ: Cannot change to directory '%D\\PRN'.{7}  "}},
    {"DeviceWithAnExtension",
     "aux.txt",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\aux.txt'.{7}  "}},
    {"ConsoleOutput", "CONOUT$", 10, {"{C}TEZ: Cannot change to directory '%D\\CONOUT$'.{7}  "}},
    {"DeviceBelowTheTarget",
     "old\\lpt1.log",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\lpt1.log'.{7}  "}},
};

class TezArgument : public testing::TestWithParam<ArgumentCase> {};

TEST_P(TezArgument, LeavesTheTreeWhole) {
  const ArgumentCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(
      MakeTree(folder.Path(), {{"old\\", 0}, {"old\\f.txt", 0}, {"old\\sub\\", 0}, {"f.txt", 0}}));
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), Expand(c.argument, folder.Path()).c_str()), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : {"old\\f.txt", "old\\sub", "f.txt"}) {
    EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(Arguments, TezArgument, testing::ValuesIn(ARGUMENT_CASES), RowName());

// ---- Arguments relative to a directory below the case folder ---------------------------------

// Runs of tez.exe started in a directory below the case folder, with an argument given in UTF-16,
// which can hold what no UTF-8 text holds.
struct BelowCase {
  const char* name;
  std::vector<Entry> tree;
  const char* start;  // below the case folder
  std::wstring argument;
  DWORD exitCode;
  std::vector<const char*> screen;  // "%D" the case folder
  std::vector<const char*> kept;
  std::vector<const char*> gone;
};

static const BelowCase BELOW_CASES[] = {
    // ".." names the parent of the starting directory, which goes with the starting directory.
    {"DotDotIsTheParent",
     {{"parent\\", 0}, {"parent\\f.txt", 0}, {"parent\\start\\", 0}, {"keep.txt", 0}},
     "parent\\start",
     L"..",
     20,
     {"{E}Directory '..' has been deleted.{7}  "},
     {"keep.txt"},
     {"parent"}},
    // A lone surrogate names no directory: it is no part of any name, and never joined with the
    // character after it into one that another name holds.
    {"LoneSurrogateNamesNoDirectory",
     {{"x\uFFFDy\\", 0}, {"x\uFFFDy\\f.txt", 0}},
     "",
     L"x\xD800y",
     19,
     {"{C}TEZ: Directory '%D\\x?y' not found.{7}  "},
     {"x\uFFFDy\\f.txt"},
     {}},
};

class TezBelow : public testing::TestWithParam<BelowCase> {};

TEST_P(TezBelow, LeavesScreenExitCodeAndDisk) {
  const BelowCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), c.tree));
  const std::string start = folder.Path() + (c.start[0] != '\0' ? "\\" : "") + c.start;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(EndOf(StartTez(start, &c.argument, StartOptions{})), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : c.kept) EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Below, TezBelow, testing::ValuesIn(BELOW_CASES), RowName());

// The suite runs with the ANSI code page that most Windows machines have, so that the names
// outside it are tried as users meet them.
TEST(TezLocale, AnsiCodePageIsThatOfAnEnglishWindows) { EXPECT_EQ(GetACP(), 1252u); }

}  // namespace
}  // namespace support
