// tez stays on the file system of its target: a mount inside the tree is a system directory,
// neither entered nor removed, and what it shows survives. Every mount is made in a private
// mount namespace of the test process, so nothing outlives the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "safety.h"

namespace {

using safety::TempDir;

enum class Kind { TMPFS, BIND_DIR, BIND_FILE, BIND_LOOP };

struct MountCase {
  const char* name;
  Kind kind;
  const char* at;                  // the mount point, below the target T
  const char* source;              // what is bound there (relative to the test folder), for a bind
  std::vector<std::string> lines;  // below the banner; @ is the test folder
};

const std::string STAYS_SUB =
    "TEZ: Cannot remove directory: '@\\work\\T\\sub' (Permission denied).";
const std::string STAYS_T = "TEZ: Cannot remove directory: '@\\work\\T' (Permission denied).";

// root/work/T/{f0, other/f0, sub/{f0, m, fm}} is the target; root/work/sibling/keep,
// root/src/{keep, deep/keep} and root/srcfile are outside. A bind of work itself shows the tree
// again below it: entering it would lead the walk to the sibling.
const MountCase MOUNTS[] = {
    {"TmpfsInTree", Kind::TMPFS, "sub/m", nullptr, {STAYS_SUB, STAYS_T}},
    {"BindOfOutsideDir", Kind::BIND_DIR, "sub/m", "src", {STAYS_SUB, STAYS_T}},
    {"BindOfOutsideFile",
     Kind::BIND_FILE,
     "sub/fm",
     "srcfile",
     {"TEZ: Cannot delete 'fm'.", STAYS_SUB, STAYS_T}},
    {"BindOfTargetsOwnParent", Kind::BIND_LOOP, "sub/m", "work", {STAYS_SUB, STAYS_T}},
};

void MakeLayout(const TempDir& root) {
  safety::MakeDir(root / "work");
  safety::MakeDir(root / "work/sibling");
  safety::MakeFile(root / "work/sibling/keep", "outside");
  safety::MakeDir(root / "work/T");
  safety::MakeFile(root / "work/T/f0");
  safety::MakeDir(root / "work/T/other");
  safety::MakeFile(root / "work/T/other/f0");
  safety::MakeDir(root / "work/T/sub");
  safety::MakeFile(root / "work/T/sub/f0");
  safety::MakeDir(root / "work/T/sub/m");
  safety::MakeFile(root / "work/T/sub/fm", "the mount point of a file");
  safety::MakeDir(root / "src");
  safety::MakeFile(root / "src/keep", "outside");
  safety::MakeDir(root / "src/deep");
  safety::MakeFile(root / "src/deep/keep", "outside");
  safety::MakeFile(root / "srcfile", "outside file");
}

std::string MountFor(const TempDir& root, const MountCase& row) {
  const std::string at = root / (std::string("work/T/") + row.at);
  if (row.kind == Kind::TMPFS) {
    std::string error = safety::MountTmpfs(at);
    if (error.empty()) {
      safety::MakeFile(at + "/keep", "on the tmpfs");
      safety::MakeDir(at + "/deep");
      safety::MakeFile(at + "/deep/keep", "on the tmpfs");
    }
    return error;
  }
  return safety::MountBind(root / row.source, at);
}

TEST(OneFileSystem, MountInsideTheTreeIsNeitherEnteredNorRemoved) {
  for (const MountCase& row : MOUNTS) {
    SCOPED_TRACE(row.name);
    TempDir root;
    MakeLayout(root);
    safety::PrivateMounts mounts;
    if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
    const std::string error = MountFor(root, row);
    if (!error.empty()) GTEST_SKIP() << "mounting not allowed: " << error;
    const std::string at = root / (std::string("work/T/") + row.at);
    const bool showsTree = row.kind == Kind::BIND_LOOP;
    const safety::Snapshot shown = showsTree ? safety::Snapshot{} : safety::Take(at);
    const safety::Snapshot src = safety::Take(root / "src");
    const safety::Snapshot sibling = safety::Take(root / "work/sibling");
    const std::string srcfile = safety::Take(root / "srcfile").at("").data;

    safety::Run run = safety::RunOfTarget(root);
    const TermRun tez = safety::RunOnScreen(run);
    EXPECT_EQ(tez.exitCode, safety::EXIT_DONE) << RunDump(tez);
    EXPECT_EQ(safety::MessageRows(tez), safety::WithDosPath(row.lines, root.Path()));

    if (!showsTree) {
      EXPECT_EQ(safety::Diff(shown, safety::Take(at)), "");
    }
    EXPECT_EQ(safety::Diff(src, safety::Take(root / "src")), "");
    EXPECT_EQ(safety::Diff(sibling, safety::Take(root / "work/sibling")), "");
    EXPECT_EQ(safety::Take(root / "srcfile").at("").data, srcfile);
    // The mount's ancestors stay, the rest of the tree goes.
    EXPECT_TRUE(safety::Exists(root / "work/T/sub"));
    EXPECT_FALSE(safety::Exists(root / "work/T/f0"));
    EXPECT_FALSE(safety::Exists(root / "work/T/other"));
    EXPECT_FALSE(safety::Exists(root / "work/T/sub/f0"));
  }
}

}  // namespace
