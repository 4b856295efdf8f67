// tez stays on the file system of its target: a mount inside the tree is neither entered nor
// removed, its removal is reported by its path, and what it shows survives. Every mount is made in
// a private mount namespace of the test process, so nothing outlives the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

enum class Kind { TMPFS, BIND_DIR, BIND_FILE, BIND_LOOP };

struct MountCase {
  const char* name;
  Kind kind;
  const char* at;      // the mount point, below the target T
  const char* source;  // what is bound there (relative to the test folder), for a bind
  std::vector<Message> messages;
};

const Message STAYS_SUB = CannotRemove("work/T/sub");
const Message STAYS_T = CannotRemove("work/T");
const Message STAYS_M = CannotRemove("work/T/sub/m");

// root/work/T/{f0, other/f0, sub/{f0, m, fm}} is the target; root/work/sibling/keep,
// root/src/{keep, deep/keep} and root/srcfile are outside. A bind of work itself shows the tree
// again below it: entering it would lead the walk to the sibling.
const MountCase MOUNTS[] = {
    {"TmpfsInTree", Kind::TMPFS, "sub/m", nullptr, {STAYS_M, STAYS_SUB, STAYS_T}},
    {"BindOfOutsideDir", Kind::BIND_DIR, "sub/m", "src", {STAYS_M, STAYS_SUB, STAYS_T}},
    {"BindOfOutsideFile",
     Kind::BIND_FILE,
     "sub/fm",
     "srcfile",
     {CannotDelete("fm"), STAYS_SUB, STAYS_T}},
    {"BindOfTargetsOwnParent", Kind::BIND_LOOP, "sub/m", "work", {STAYS_M, STAYS_SUB, STAYS_T}},
};

void MakeLayout(const TempDir& root) {
  BuildTree(root.Path(),
            {"f work/sibling/keep = outside", "f work/T/f0", "f work/T/other/f0", "f work/T/sub/f0",
             "d work/T/sub/m", "f work/T/sub/fm = the mount point of a file",
             "f src/keep = outside", "f src/deep/keep = outside", "f srcfile = outside file"});
}

std::string MountFor(const TempDir& root, const MountCase& row) {
  const std::string at = root / (std::string("work/T/") + row.at);
  if (row.kind == Kind::TMPFS) {
    std::string error = MountTmpfs(at);
    if (error.empty()) {
      BuildTree(at, {"f keep = on the tmpfs", "f deep/keep = on the tmpfs"});
    }
    return error;
  }
  return MountBind(root / row.source, at);
}

class MountInTree : public MountingTest<MountCase> {};

TEST_P(MountInTree, IsNeitherEnteredNorRemoved) {
  const MountCase& row = GetParam();
  MakeLayout(root);
  const std::string error = MountFor(root, row);
  if (!error.empty()) GTEST_SKIP() << "mounting not allowed: " << error;
  const std::string at = root / (std::string("work/T/") + row.at);
  const bool showsTree = row.kind == Kind::BIND_LOOP;
  const Snapshot shown = showsTree ? Snapshot{} : Take(at);
  const Snapshot src = Take(root / "src");
  const Snapshot sibling = Take(root / "work/sibling");
  const std::string srcfile = Take(root / "srcfile").at("").data;

  ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE, row.messages);

  if (!showsTree) {
    EXPECT_EQ(Diff(shown, Take(at)), "");
  }
  EXPECT_EQ(Diff(src, Take(root / "src")), "");
  EXPECT_EQ(Diff(sibling, Take(root / "work/sibling")), "");
  EXPECT_EQ(Take(root / "srcfile").at("").data, srcfile);
  // The mount's ancestors stay, the rest of the tree goes.
  EXPECT_TRUE(Exists(root / "work/T/sub"));
  EXPECT_FALSE(Exists(root / "work/T/f0"));
  EXPECT_FALSE(Exists(root / "work/T/other"));
  EXPECT_FALSE(Exists(root / "work/T/sub/f0"));
}

INSTANTIATE_TEST_SUITE_P(OneFileSystem, MountInTree, testing::ValuesIn(MOUNTS), RowName());

}  // namespace
}  // namespace support
