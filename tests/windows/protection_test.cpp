// What protects an entry: host modes under Wine, for the owner and with privilege, and the
// read-only attribute that another name of a file keeps.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

/// How a run ends, for the owner of the tree and for a user with privilege.
struct Outcome {
  DWORD exitCode;
  std::vector<const char*> screen;
  std::vector<const char*> kept;
  std::vector<const char*> gone;
};

struct ModeCase {
  const char* name;
  const char* tree;
  const char* argument;
  Outcome owner;
  Outcome privileged;
  const char* needs = nullptr;  // an entry of old that the host may not have made
};

const char* const CANNOT_DELETE_FIFO = "{C}TEZ: Cannot delete 'fifo'.";
const char* const CANNOT_DELETE_SOCK = "{C}TEZ: Cannot delete 'sock'.";
const char* const OLD_REFUSED = "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).";
const char* const HOLDER_REFUSES =
    "{C}TEZ: Cannot remove directory: '%D\\holder\\old' (Permission denied).";
const char* const DONE_HOLDER_OLD = "{E}Directory 'holder\\old' has been deleted.{7}  ";

// Under Wine, trees of host modes. Wine accepts the removal of a directory that the host then
// refuses, and shows a directory whose owner may not write it as read-only.
static const ModeCase MODE_CASES[] = {
    // A directory that stays is never said to be deleted.
    {"HolderThatMayNotBeWritten",
     "holder",
     "holder\\old",
     {20, {HOLDER_REFUSES, "{7}  "}, {"holder\\old"}, {"holder\\old\\f.txt"}},
     {20, {DONE_HOLDER_OLD}, {"holder"}, {"holder\\old"}}},
    {"EmptyTargetInAHolderThatMayNotBeWritten",
     "holder-empty",
     "holder\\old",
     {20, {HOLDER_REFUSES, "{7}  "}, {"holder\\old"}, {}},
     {20, {DONE_HOLDER_OLD}, {"holder"}, {"holder\\old"}}},
    // The owner's repair of a directory of the tree lets what it holds go.
    {"DirectoryThatItsOwnerMayNotWrite",
     "ro-dir",
     "old",
     {20, {DONE_OLD}, {}, {"old"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // The owner's repair of a directory that refuses the removal of its subdirectory lets that go.
    {"DirectoryThatRefusesItsSubdirectorysRemoval",
     "ro-parent",
     "old",
     {20, {DONE_OLD}, {}, {"old"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // Entries that Wine deletes for no one are reported and stay, with their directory: FIFOs,
    // sockets and devices (a Windows program cannot see FIFOs and sockets by their paths).
    {"SpecialFiles",
     "special-files",
     "old",
     {20, {CANNOT_DELETE_FIFO, CANNOT_DELETE_SOCK, OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}},
     {20, {CANNOT_DELETE_FIFO, CANNOT_DELETE_SOCK, OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}}},
    {"DeviceFile",
     "device-file",
     "old",
     {20, {"{C}TEZ: Cannot delete 'null'.", OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}},
     {20, {"{C}TEZ: Cannot delete 'null'.", OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}},
     "null"},
    // The owner's files of modes 000 and 200, which Wine cannot open for their owner.
    {"FilesThatTheirOwnerMayNotRead",
     "mode-files",
     "old",
     {20,
      {"{C}TEZ: Cannot delete 'm000'.", "{C}TEZ: Cannot delete 'm200'.", OLD_REFUSED, "{7}  "},
      {"old\\m000", "old\\m200"},
      {"old\\f.txt"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // A read-only file of root's in the user's own directory: Wine deletes it for root only.
    {"ReadOnlyFileOfAnotherOwner",
     "root-file",
     "old",
     {20,
      {"{C}TEZ: Cannot delete 'root.txt'.", OLD_REFUSED, "{7}  "},
      {"old\\root.txt"},
      {"old\\f.txt"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // A directory that may not be opened is named, and ends the run before anything goes.
    {"DirectoryThatMayNotBeOpened",
     "locked-dir",
     "old",
     {10, {"{C}TEZ: Cannot change to directory '%D\\old\\z'.{7}  "}, {"old\\f.txt", "old\\z"}, {}},
     {20, {DONE_OLD}, {}, {"old"}}},
};

class WineHostModes : public testing::TestWithParam<ModeCase> {};

TEST_P(WineHostModes, NothingStaysUnnamedOrIsSaidToGo) {
  const ModeCase& c = GetParam();
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\" + c.tree;
  // Wine shows a FIFO, a socket or a device to its search only.
  const std::vector<std::string> names = NamesIn(folder + "\\old");
  if (c.needs != nullptr && std::find(names.begin(), names.end(), c.needs) == names.end()) {
    GTEST_SKIP() << "the host made no old\\" << c.needs;
  }
  const Outcome& outcome = IsPrivileged() ? c.privileged : c.owner;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, c.argument), outcome.exitCode);
  ExpectScreen(outcome.screen, folder);
  for (const char* kept : outcome.kept) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
  for (const char* gone : outcome.gone) EXPECT_FALSE(Exists(folder + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(HostModes, WineHostModes, testing::ValuesIn(MODE_CASES), RowName());

// ---- Hard links ---------------------------------------------------------------------------------

// Whether Windows here deletes a file regardless of its read-only attribute (Windows 10 from 1809
// on; not Wine 8.0): it is tried on a read-only probe file, which then goes.
bool DeletesIgnoringReadOnly(const std::string& folder) {
  const std::string probe = folder + "\\probe";
  MakeFile(probe);
  SetFileAttributesW(Literal(probe).c_str(), FILE_ATTRIBUTE_READONLY);
  const HANDLE file =
      CreateFileW(Literal(probe).c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD flags = 0x01 | 0x10;  // delete, ignoring the read-only attribute
  const BOOL done = SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                               &flags, sizeof flags);
  CloseHandle(file);
  RemoveAll(probe);
  return done != 0;
}

// A read-only file of the tree that is also a name of a file outside is deleted without its
// attribute being cleared, which the outside name keeps.
TEST(TezHardLink, ReadOnlyFileOutsideKeepsItsAttribute) {
  CaseFolder folder;
  if (!DeletesIgnoringReadOnly(folder.Path())) {
    GTEST_SKIP() << "this Windows has no deletion that ignores the read-only attribute";
  }
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0}, {"outside\\", 0}}));
  const std::string outside = folder.Path() + "\\outside\\ro.txt";
  ASSERT_NO_FATAL_FAILURE(MakeFile(outside));
  ASSERT_TRUE(CreateHardLinkW(Literal(folder.Path() + "\\old\\ro.txt").c_str(),
                              Literal(outside).c_str(), nullptr));
  SetFileAttributesW(Literal(outside).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
  ExpectScreen({DONE_OLD}, folder.Path());
  EXPECT_NE(AttributesOf(outside) & FILE_ATTRIBUTE_READONLY, 0u);
}

}  // namespace
}  // namespace support
