// Links in and as the tree: junctions and symbolic links that Windows makes, where it can, and
// under Wine host links to directories and to files outside the tree, which Wine opens as what
// they lead to; none is entered, deleted through or changed through.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// ---- Links --------------------------------------------------------------------------------------

// Makes a link at link to the directory target, or says in why what this host lacks.
using LinkMaker = bool (*)(const std::string& link, const std::string& target, std::string* why);

// The mount point record of a junction; the Windows SDK keeps it in a driver header only.
struct JunctionRecord {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  WCHAR names[512];
};

bool MakeJunction(const std::string& link, const std::string& target, std::string* why) {
  if (!CreateDirectoryW(Literal(link).c_str(), nullptr)) {
    *why = "cannot make the junction's directory";
    return false;
  }
  const HANDLE dir =
      CreateFileW(Literal(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  JunctionRecord record{};
  record.tag = IO_REPARSE_TAG_MOUNT_POINT;
  record.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  record.printOffset = static_cast<WORD>(record.substituteLength + sizeof(WCHAR));
  record.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  memcpy(record.names, substitute.c_str(), record.substituteLength);
  memcpy(record.names + substitute.size() + 1, print.c_str(), record.printLength);
  record.dataLength =
      static_cast<WORD>(8u + record.printOffset + record.printLength + sizeof(WCHAR));
  DWORD returned = 0;
  const BOOL set =
      DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, &record,
                      static_cast<DWORD>(8 + record.dataLength), nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(dir);
  if (set && IsLink(link)) return true;
  *why = "FSCTL_SET_REPARSE_POINT fails with error " + std::to_string(error);
  RemoveDirectoryW(Literal(link).c_str());
  return false;
}

bool MakeDirectorySymlink(const std::string& link, const std::string& target, std::string* why) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2;  // unprivileged, in developer mode
  if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags)) {
    *why = "CreateSymbolicLinkW fails with error " + std::to_string(GetLastError());
    return false;
  }
  if (IsLink(link)) return true;
  *why = "CreateSymbolicLinkW reports success but makes no link";
  return false;
}

struct LinkCase {
  const char* name;
  LinkMaker make;
  const char* argument;
  DWORD exitCode;
  std::vector<const char*> screen;
  std::vector<const char*> gone;
};

// The link's target lies outside the tree, beside it in the case folder.
static const LinkCase LINK_CASES[] = {
    {"JunctionInsideTheTree", MakeJunction, "old", 20, {DONE_OLD}, {"old"}},
    {"DirectorySymlinkInsideTheTree", MakeDirectorySymlink, "old", 20, {DONE_OLD}, {"old"}},
    {"JunctionAsTarget",
     MakeJunction,
     "old\\link",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link'.{7}  "},
     {}},
    {"DirectorySymlinkAsTarget",
     MakeDirectorySymlink,
     "old\\link",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link'.{7}  "},
     {}},
    {"JunctionAsTargetWithTrailingSeparators",
     MakeJunction,
     "old\\link\\/\\",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link\\/\\'.{7}  "},
     {}},
    {"DirectorySymlinkAsTargetWithTrailingSeparators",
     MakeDirectorySymlink,
     "old\\link//",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link//'.{7}  "},
     {}},
};

class TezLink : public testing::TestWithParam<LinkCase> {};

TEST_P(TezLink, TargetOutsideTheTreeStays) {
  const LinkCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0},
                                                   {"old\\f.txt", 0},
                                                   {"outside\\", 0},
                                                   {"outside\\keep.txt", 0},
                                                   {"outside\\sub\\", 0}}));
  std::string why;
  if (!c.make(folder.Path() + "\\old\\link", folder.Path() + "\\outside", &why)) {
    GTEST_SKIP() << "this host cannot make the link: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), c.argument), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  EXPECT_TRUE(Exists(folder.Path() + "\\outside\\keep.txt"));
  EXPECT_TRUE(Exists(folder.Path() + "\\outside\\sub"));
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Links, TezLink, testing::ValuesIn(LINK_CASES), RowName());

// What a host link leads to, in each tree of links, all of which must come through a run whole.
struct LinkTree {
  const char* tree;
  std::vector<const char*> outside;  // below the tree
};

// outside holds a file and a directory, or nothing, so that a deletion or a removal through a
// link would succeed.
static const LinkTree LINK_TREES[] = {{"links", {"outside\\keep.txt", "outside\\sub"}},
                                      {"empty-link", {"outside"}}};

// Under Wine, a host symbolic link to a directory, in the folder that the CTest fixture makes. The
// walk neither enters it nor deletes through it; Wine opens such a link as its target even when
// asked for the link itself, so the link cannot be removed as a link and stays with its parent.
TEST(WineHostLink, NeitherEnteredNorDeletedThrough) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const LinkTree& tree : LINK_TREES) {
    SCOPED_TRACE(tree.tree);
    const std::string folder = HostTrees() + "\\" + tree.tree;
    if (!IsLink(folder + "\\old\\link")) GTEST_SKIP() << "the host shows no link";
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    ExpectScreen({"{C}TEZ: Cannot delete 'link'.",
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
    for (const char* kept : tree.outside) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
  }
}

// A target that is a host link is never followed, however many separators of either kind end it:
// Wine shows the link as a plain directory when it is asked with a trailing backslash.
TEST(WineHostLink, TargetIsNotFollowedWhateverSeparatorsEndIt) {
  static const char* const ARGUMENTS[] = {"toplink",    "toplink\\",     "toplink/",
                                          "toplink\\/", "toplink\\\\\\", "toplink//"};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const LinkTree& tree : LINK_TREES) {
    const std::string folder = HostTrees() + "\\" + tree.tree;
    if (!IsLink(folder + "\\toplink")) GTEST_SKIP() << "the host shows no link";
    for (const char* argument : ARGUMENTS) {
      SCOPED_TRACE(std::string(tree.tree) + ": " + argument);
      ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
      EXPECT_EQ(RunTez(folder, argument), 10u);
      // Messages write every separator as a backslash.
      std::string path = argument;
      for (char& c : path) c = c == '/' ? '\\' : c;
      const std::string row = "{C}TEZ: Cannot change to directory '%D\\" + path + "'.{7}  ";
      ExpectScreen({row.c_str()}, folder);
      for (const char* kept : tree.outside) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
    }
  }
}

// Under Wine, a host symbolic link to a file outside the tree opens as that file, even when
// asked for the link itself: neither a deletion nor a change of attributes goes through it. Each
// such link is reported and stays with its parent; the files it leads to keep what they hold
// and their read-only attribute.
TEST(WineHostLink, FileOutsideIsNeitherDeletedNorChangedThrough) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\file-link";
  if (!Exists(folder + "\\old\\link")) GTEST_SKIP() << "the host shows no link";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, "old"), 20u);
  ExpectScreen({"{C}TEZ: Cannot delete 'link'.", "{C}TEZ: Cannot delete 'ro'.",
                "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
               folder);
  EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
  EXPECT_EQ(ContentOf(folder + "\\outside\\f.txt"), "keep\n");
  EXPECT_EQ(ContentOf(folder + "\\outside\\ro.txt"), "keep\n");
  EXPECT_NE(AttributesOf(folder + "\\outside\\ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
}

// Under Wine, host symbolic links to files outside the tree whose targets' paths read almost as
// their own: in letter case only, in a trailing dot of a directory name (which the paths Wine
// gives drop), in the drive only, and a whole tree of such links that cp -rs made of one at the
// same path on another drive. None is deleted or changed through: each is reported and stays with
// its directories, and what it leads to keeps what it holds and its read-only attribute.
struct HostLinkCase {
  const char* name;
  const char* tree;
  const char* argument;
  std::vector<const char*> screen;
  std::vector<const char*> keeping;   // files below the tree still holding "keep"
  std::vector<const char*> readOnly;  // files below the tree still read-only
  std::vector<const char*> gone;
};

static const HostLinkCase HOST_LINK_CASES[] = {
    // A host name with a backslash beside the tree reads as a path into it: no file of the tree
    // can be told from that one, and none is deleted.
    {"TargetNamedWithABackslashBesideTheTree",
     "backslash-link",
     "old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'notes.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"view.txt"},
     {"view.txt"},
     {}},
    // A folder beside the target whose host name reads as the target's (U+FFFD for a byte that
    // starts no UTF-8 character) leaves no file of the tree that can be told from one of it.
    {"TargetReadingAsAFolderBesideIt",
     "fffd-link",
     "o\uFFFD",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'x'.",
      "{C}TEZ: Cannot remove directory: '%D\\o\uFFFD' (Permission denied).", "{7}  "},
     {"view\\x"},
     {},
     {}},
    // A link to a file whose name is as long as its own: its name is compared, not its length, so
    // that the file, which the walk itself leaves, is not deleted through the link.
    {"TargetOfTheLinksLength",
     "length-link",
     "old",
     {"{C}TEZ: Cannot delete 'a.txt'.", "{C}TEZ: Cannot delete 'b?txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"view.txt"},
     {},
     {}},
    {"TargetInACaseVariantOfTheTree",
     "case-link",
     "old",
     {"{C}TEZ: Cannot delete 'keep.txt'.", "{C}TEZ: Cannot delete 'ro.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"OLD\\keep.txt", "OLD\\ro.txt"},
     {"OLD\\ro.txt"},
     {"old\\f.txt"}},
    // The twin old. of the target leaves no file whose place can be told: none is deleted.
    {"TargetInATwinOfTheTree",
     "dot-link",
     "old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old.\\keep.txt"},
     {},
     {}},
    // A twin of a folder above the target does the same.
    {"TargetBelowATwinOfItsFolder",
     "dot-above",
     "a.\\old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\a.\\old' (Permission denied).", "{7}  "},
     {"a\\old\\keep.txt"},
     {},
     {}},
    // What a link leads to is read through the link, which stays.
    {"TargetAtTheSamePathOnAnotherDrive",
     "drive-link",
     "old",
     {"{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\keep.txt"},
     {},
     {"old\\f.txt"}},
    {"SymbolicLinkCopyOfATreeOnAnotherDrive",
     "link-copy",
     "proj",
     {"{C}TEZ: Cannot delete 'a.txt'.", "{C}TEZ: Cannot delete 'b.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\proj\\sub' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\proj' (Permission denied).", "{7}  "},
     {"proj\\a.txt", "proj\\sub\\b.txt"},
     {},
     {}},
};

class WineHostFileLink : public testing::TestWithParam<HostLinkCase> {};

TEST_P(WineHostFileLink, NeitherDeletedNorChangedThrough) {
  const HostLinkCase& c = GetParam();
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\" + c.tree;
  if (!Exists(folder)) GTEST_SKIP() << "no host tree " << c.tree;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, c.argument), 20u);
  ExpectScreen(c.screen, folder);
  for (const char* kept : c.keeping) EXPECT_EQ(ContentOf(folder + "\\" + kept), "keep\n") << kept;
  for (const char* kept : c.readOnly) {
    EXPECT_NE(AttributesOf(folder + "\\" + kept) & FILE_ATTRIBUTE_READONLY, 0u) << kept;
  }
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(HostLinks, WineHostFileLink, testing::ValuesIn(HOST_LINK_CASES),
                         RowName());

// Drives T: and U: of the suite's prefix share one volume serial (wine-run writes it), so that a
// link to the same path on the other drive differs from its own path in the drive letter only.
TEST(WineDrives, TheSuitesTwoDrivesShareOneVolumeSerial) {
  DWORD serials[2] = {};
  const wchar_t* const ROOTS[] = {L"T:\\", L"U:\\"};
  for (int i = 0; i < 2; i++) {
    if (!GetVolumeInformationW(ROOTS[i], nullptr, 0, &serials[i], nullptr, nullptr, nullptr, 0)) {
      GTEST_SKIP() << "this prefix has no drive " << Utf8(ROOTS[i]);
    }
  }
  EXPECT_EQ(serials[0], serials[1]);
}

}  // namespace
}  // namespace support
