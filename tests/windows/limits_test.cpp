// The limits of the command's paths and tables: files whatever the length of their paths, the
// starting directory and the subdirectories that a slot holds, and the 500 subdirectories that
// a tree may hold.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// ---- Limits -------------------------------------------------------------------------------------

// A tree may hold 500 subdirectories in all: one of exactly 500 goes whole, one of 501 ends the run
// when its first walk finds the 501st, before anything is deleted.
TEST(TezLimits, FiveHundredSubdirectoriesGoAndTheFiveHundredAndFirstEndsTheRun) {
  struct Row {
    int subdirectories;  // d000, d001, ... in old, each holding f.txt
    DWORD exitCode;
    std::vector<const char*> screen;
  };
  static const Row ROWS[] = {
      {500, 20, {DONE_OLD}},
      {501, 11, {"{C}TEZ: Out of stack space! dir '%D\\old\\d500'", "{7}  "}},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.subdirectories);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    for (int i = 0; i < row.subdirectories; i++) {
      char name[8];
      std::snprintf(name, sizeof name, "d%03d", i);
      ASSERT_NO_FATAL_FAILURE(MakeDir(old + "\\" + name));
      ASSERT_NO_FATAL_FAILURE(MakeFile(old + "\\" + name + "\\f.txt"));
    }
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder.Path(), "old"), row.exitCode);
    ExpectScreen(row.screen, folder.Path());
    EXPECT_EQ(Exists(old + "\\d000\\f.txt"), row.exitCode != 20);
    EXPECT_EQ(Exists(old), row.exitCode != 20);
  }
}

// ---- Long paths ---------------------------------------------------------------------------------

// Files are deleted whatever the length of their full path, in a directory whose own path fits a
// slot (at most 255 characters, reached from 257 on).
TEST(TezLongPath, FilesGoWhateverTheLengthOfTheirPath) {
  static const size_t LENGTHS[] = {254, 255, 256, 257, 258, 259, 260, 261, 300, 400, 510};
  for (const size_t length : LENGTHS) {
    SCOPED_TRACE(length);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    const size_t dirLength = std::min<size_t>(length - 2, 255);
    const std::string dir = old + "\\" + std::string(dirLength - old.size() - 1, 'd');
    const std::string file = dir + "\\" + std::string(length - dir.size() - 1, 'f');
    ASSERT_EQ(file.size(), length);
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    ASSERT_NO_FATAL_FAILURE(MakeDir(dir));
    ASSERT_NO_FATAL_FAILURE(MakeFile(file));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
    ExpectScreen({DONE_OLD}, folder.Path());
    EXPECT_FALSE(Exists(old));
  }
}

// The starting directory fills a slot of 255 characters at most; joined to it, a relative
// argument must fit one too. A message is cut where the message buffer ends.
TEST(TezLongPath, StartingDirectoryFitsASlot) {
  struct Row {
    size_t length;  // of the starting directory
    DWORD exitCode;
    const char* message;  // "%S" the starting directory
  };
  static const Row ROWS[] = {
      {253, 19, "TEZ: Directory '%S\\x' not found."},
      {254, 17, "TEZ: Path too long: 'x'."},
      {255, 17, "TEZ: Path too long: 'x'."},
      {256, 16, "TEZ: Cannot read the current directory as a path."},
      {258, 16, "TEZ: Cannot read the current directory as a path."},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.length);
    CaseFolder folder;
    const std::string start =
        folder.Path() + "\\" + std::string(row.length - folder.Path().size() - 1, 's');
    ASSERT_NO_FATAL_FAILURE(MakeDir(start));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(300));
    EXPECT_EQ(RunTez(start, "x"), row.exitCode);
    std::string message = row.message;
    const size_t mark = message.find("%S");
    if (mark != std::string::npos) message.replace(mark, 2, start);
    const std::string screen = "{C}" + message.substr(0, 255) + "{7}  ";
    ExpectScreen({screen.c_str()}, folder.Path());
  }
}

// A subdirectory whose path does not fit a slot is reported, never entered, and stays with its
// ancestors; the message is cut where the message buffer ends.
TEST(TezLongPath, DirectoryBeyondASlotIsReportedAndLeft) {
  static const size_t LENGTHS[] = {256, 257, 260, 300};
  for (const size_t length : LENGTHS) {
    SCOPED_TRACE(length);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    const std::string holder = old + "\\" + std::string(100 - old.size() - 1, 'h');
    const std::string deep = holder + "\\" + std::string(length - holder.size() - 1, 'd');
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    ASSERT_NO_FATAL_FAILURE(MakeDir(holder));
    ASSERT_NO_FATAL_FAILURE(MakeFile(holder + "\\f.txt"));
    ASSERT_NO_FATAL_FAILURE(MakeDir(deep));
    ASSERT_NO_FATAL_FAILURE(MakeFile(deep + "\\keep.txt"));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(600));
    EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
    const std::string rows[] = {
        "{C}" + ("TEZ: Path too long: '" + deep + "'.").substr(0, 255),
        "{C}TEZ: Cannot remove directory: '" + holder + "' (Permission denied).",
        "{C}TEZ: Cannot remove directory: '" + old + "' (Permission denied).", "{7}  "};
    ExpectScreen({rows[0].c_str(), rows[1].c_str(), rows[2].c_str(), rows[3].c_str()},
                 folder.Path());
    EXPECT_TRUE(Exists(deep + "\\keep.txt"));
    EXPECT_FALSE(Exists(holder + "\\f.txt"));
  }
}

}  // namespace
}  // namespace support
