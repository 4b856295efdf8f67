// Host names that no Windows name holds, under Wine: a backslash, a name longer than a search
// record, control characters, and two directories that Windows names alike.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// Wine shows a host name as it is, backslash and all: such a name is one name, which no path can
// hold, never a path out of its directory or into another. Its deletion fails and is reported,
// then its directory's removal: the bait beside the tree stays, and a\b is not taken for the
// tree's a\b, which goes with a.
TEST(WineHostNames, BackslashInANameIsNoSeparator) {
  struct Row {
    const char* tree;
    const char* name;
    const char* kept;  // beside old
  };
  static const Row ROWS[] = {{"backslash", "..\\bait.txt", "bait.txt"},
                             {"backslash-in", "a\\b", nullptr}};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    const std::string deleting = "{C}TEZ: Cannot delete '" + std::string(row.name) + "'.";
    ExpectScreen({deleting.c_str(),
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    if (row.kept != nullptr) {
      EXPECT_TRUE(Exists(folder + "\\" + row.kept));
    }
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
    EXPECT_FALSE(Exists(folder + "\\old\\a"));
  }
}

// A name whose UTF-8 form is longer than the 255 bytes of a search record is never cut into
// another name: the file search returns it under a placeholder that names nothing, its deletion
// fails and is reported, and it stays with its directories; a directory of such a name is never
// entered. Under Wine such a name comes from host bytes that are no UTF-8, each shown as U+FFFD.
TEST(WineHostNames, NameLongerThanTheRecordIsReportedAndLeft) {
  struct Row {
    const char* tree;
    const char* kept;  // below old, after the 100 characters of the name
  };
  static const Row ROWS[] = {{"long-file", ".txt"}, {"long-dir", "\\keep.txt"}};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  std::string name;
  for (int i = 0; i < 100; i++) name += "\uFFFD";
  std::string shown;  // '<', the first 99 bytes of the name (33 characters), "...>"
  for (int i = 0; i < 33; i++) shown += "\uFFFD";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    const std::string entry = folder + "\\old\\" + name + row.kept;
    if (!Exists(entry)) GTEST_SKIP() << "the host shows no such name";
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    const std::string deleting = "{C}TEZ: Cannot delete '<" + shown + "...>'.";
    ExpectScreen({deleting.c_str(),
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    EXPECT_TRUE(Exists(entry));
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
  }
}

/// Under Wine, host directories whose names differ in letter case only, which Windows names alike:
// the typed name opens one of them. tez.exe removes the one it opened, and while the typed name
// still opens the other, that one is reported and no success line is shown.
TEST(WineHostNames, DirectoryTheTypedNameStillOpensIsReported) {
  struct Row {
    const char* tree;
    const char* argument;
    DWORD exitCode;
    std::vector<const char*> screen;
    const char* left;  // the one directory left, or null when either may be
  };
  static const Row ROWS[] = {
      {"case-pair",
       "old",
       20,
       {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
       "OLD"},
      {"case-pair-typed",
       "Old",
       20,
       {"{C}TEZ: Cannot remove directory: '%D\\Old' (Permission denied).", "{7}  "},
       nullptr},
      // The empty one goes at the first attempt; the other is no tree that was named.
      {"case-pair-empty",
       "Old",
       10,
       {"{C}TEZ: Cannot change to directory '%D\\Old'.{7}  "},
       nullptr},
  };
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    if (NamesIn(folder).size() != 4) {
      GTEST_SKIP() << "the host shows no two directories";
    }
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, row.argument), row.exitCode);
    ExpectScreen(row.screen, folder);
    const std::vector<std::string> names = NamesIn(folder);
    ASSERT_EQ(names.size(), 3u);
    if (row.left != nullptr) {
      EXPECT_EQ(names[2], row.left);
    }
  }
}

// Wine shows host names with control characters as they are; no Windows name holds one. Such a
// directory is reported under its name, the control characters shown as '?', and stays with its
// parent, what it holds included.
TEST(WineHostNames, DirectoryNamedWithControlCharactersIsNamed) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\control-names";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, "old"), 20u);
  ExpectScreen({"{C}TEZ: Cannot delete 'a?b'.", "{C}TEZ: Cannot delete 'e?c'.",
                "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
               folder);
  const std::vector<std::string> kept{".", "..", "a\nb",
                                      "e\x1b"
                                      "c"};
  ExpectRows(NamesIn(folder + "\\old"), kept);
}

}  // namespace
}  // namespace support
