// Other processes at work on the tree while tez.exe runs: a target renamed during its removal,
// and files deleted ahead of tez.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// ---- A target renamed while tez.exe runs --------------------------------------------------------

// While the recorded directories are removed, none is held open, so another process may rename
// the target and put a new empty directory in its place, under its name or another case of it.
// The removal of the target must not take that one for it. The tree is a chain of directories,
// removed deepest first: when the deepest is gone, the target is renamed.
struct RaceCase {
  const char* name;
  const char* placed;  // the directory put in the target's place
};

static const RaceCase RACE_CASES[] = {{"SameName", "old"}, {"OtherCase", "OLD"}};

class TezRace : public testing::TestWithParam<RaceCase> {};

// Makes old\a\a...\a (depth directories) below folder and returns the deepest.
std::string MakeChain(const std::string& folder, int depth) {
  std::string dir = folder + "\\old";
  MakeDir(dir);
  for (int i = 0; i < depth; i++) MakeDir(dir += "\\a");
  MakeFile(dir + "\\f.txt");
  return dir;
}

// Renames the target old of folder once the directory deepest is gone, while tez.exe runs in
// process. Returns false when tez.exe ended first.
bool RenameWhenGone(const std::string& folder, const std::string& deepest, HANDLE process) {
  const std::wstring old = Literal(folder + "\\old");
  const std::wstring moved = Literal(folder + "\\moved");
  while (Exists(deepest)) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
  }
  while (MoveFileW(old.c_str(), moved.c_str()) == 0) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
  }
  return true;
}

TEST_P(TezRace, TargetRenamedDuringTheRemovalIsNotTakenForTheDirectoryInItsPlace) {
  const RaceCase& c = GetParam();
  for (int tries = 1;; tries++) {
    CaseFolder folder;
    const std::string deepest = MakeChain(folder.Path(), 100);
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    const HANDLE process = StartTez(folder.Path(), "old");
    ASSERT_NE(process, nullptr);
    const bool renamed = RenameWhenGone(folder.Path(), deepest, process);
    if (renamed) MakeDir(folder.Path() + "\\" + c.placed);
    const DWORD code = EndOf(process);
    if (!renamed) {
      ASSERT_LT(tries, 3) << "tez.exe ended before the target could be renamed";
      continue;
    }
    EXPECT_EQ(code, 20u);
    const ScreenShot shot = ReadScreen();
    ASSERT_GE(shot.cursor.Y, 2);
    EXPECT_EQ(
        ReadRow(static_cast<SHORT>(shot.cursor.Y - 2)),
        Expand("{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", folder.Path()));
    EXPECT_EQ(ReadRow(static_cast<SHORT>(shot.cursor.Y - 1)), "{7}  ");
    EXPECT_TRUE(Exists(folder.Path() + "\\" + c.placed));
    EXPECT_TRUE(Exists(folder.Path() + "\\moved"));
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, TezRace, testing::ValuesIn(RACE_CASES), RowName());

// ---- Files taken by another process while tez.exe runs ------------------------------------------

// A file that the search of its directory returned and that another process deleted before
// tez.exe came to it is gone as tez.exe would have it gone: it counts as deleted, and no message
// names it. A search reads a directory some entries at a time (Wine some 70 short names), and a
// file gone before they are read is never returned: so once tez.exe has deleted the first file
// that its search returns, this process deletes a run of the files that follow it closely, ahead
// of tez.exe, which deletes more slowly.
struct TakenCase {
  const char* name;
  DWORD attributes;  // of each file
};

static const TakenCase TAKEN_CASES[] = {{"PlainFiles", 0}, {"ReadOnlyFiles", RO}};

class TezTakenFile : public testing::TestWithParam<TakenCase> {};

const int TAKEN_FILES = 100;
const size_t TAKEN_FROM = 8;  // the run of files taken, in the order a search returns them
const size_t TAKEN_TO = 48;

// The names in the directory dir, dots left out, in the order a search returns them.
std::vector<std::string> SearchOrderIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((Literal(dir) + L"\\*").c_str(), &found);
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    const std::string name = Utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  return names;
}

// Deletes the file at path as another process would, whatever its attributes. Returns false when
// it is gone already.
bool TakeFile(const std::string& path) {
  return SetFileAttributesW(Literal(path).c_str(), FILE_ATTRIBUTE_NORMAL) != 0 &&
         DeleteFileW(Literal(path).c_str()) != 0;
}

// Once the first of names in dir is gone, while tez.exe runs in process, deletes the files of dir
// from names[TAKEN_FROM] on, up to the one before names[TAKEN_TO], and stops at one that is gone.
// Returns how many it deleted.
int TakeFilesAheadOfTez(const std::string& dir, const std::vector<std::string>& names,
                        HANDLE process) {
  while (Exists(dir + "\\" + names.front())) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return 0;
  }
  int taken = 0;
  for (size_t i = TAKEN_FROM; i < TAKEN_TO && TakeFile(dir + "\\" + names[i]); i++) taken++;
  return taken;
}

TEST_P(TezTakenFile, CountsAsDeletedAndIsNotNamed) {
  const TakenCase& c = GetParam();
  for (int tries = 1;; tries++) {
    CaseFolder folder;
    const std::string dir = folder.Path() + "\\old";
    ASSERT_NO_FATAL_FAILURE(MakeDir(dir));
    for (int i = 0; i < TAKEN_FILES; i++) {
      const std::string file = dir + "\\f" + std::to_string(i) + ".txt";
      ASSERT_NO_FATAL_FAILURE(MakeFile(file));
      if (c.attributes != 0) SetFileAttributesW(Literal(file).c_str(), c.attributes);
    }
    const std::vector<std::string> names = SearchOrderIn(dir);
    ASSERT_EQ(names.size(), static_cast<size_t>(TAKEN_FILES));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    const HANDLE process = StartTez(folder.Path(), "old");
    ASSERT_NE(process, nullptr);
    const int taken = TakeFilesAheadOfTez(dir, names, process);
    const DWORD code = EndOf(process);
    if (taken == 0) {
      ASSERT_LT(tries, 3) << "tez.exe came to the files to take before this process took one";
      continue;
    }
    EXPECT_EQ(code, 20u);
    ExpectScreen({DONE_OLD}, folder.Path());
    EXPECT_FALSE(Exists(dir));
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(TakenFiles, TezTakenFile, testing::ValuesIn(TAKEN_CASES), RowName());

}  // namespace
}  // namespace support
