// Protected trees. Write protection of the user's own tree is no obstacle: tez gives a directory
// of the tree write permission where a deletion in it is refused, and never touches the
// directory that holds the target. What write permission cannot cure (another user's file in a
// sticky directory, an immutable file) is reported and stays, with its directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// root/work (the unprivileged user's, mode 0755) holds the target T:
// T/{f0, f1, A/{f0, B/f0}, C, .hidden}.
void MakeOwnTree(const TempDir& root, const char* target) {
  const std::string t = root / (std::string("work/") + target);
  BuildTree(t, {"f f0", "f f1", "f .hidden", "f A/f0", "f A/B/f0", "d C"});
  ChownTree(t, NOBODY);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

enum class Protect { FILES, DIRS, ALL, TARGET_ONLY };

// Takes write permission away from the files, the directories or both (chmod a-w).
void WriteProtect(const std::string& target, Protect what) {
  std::vector<std::filesystem::path> paths{target};
  if (what != Protect::TARGET_ONLY) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
      paths.push_back(entry.path());
    }
  }
  for (const std::filesystem::path& path : paths) {
    const bool dir = std::filesystem::is_directory(path);
    const bool protect = what == Protect::ALL || what == Protect::TARGET_ONLY ||
                         (dir ? what == Protect::DIRS : what == Protect::FILES);
    if (protect) {
      ASSERT_EQ(chmod(path.c_str(), ModeOf(path) & 07555), 0) << path;
    }
  }
}

struct ProtectCase {
  const char* name;
  Protect what;
  bool peerFails;  // whether rm -rf, run as the same user on a copy, is refused
};

const ProtectCase PROTECTS[] = {
    {"FilesWriteProtected", Protect::FILES, false},
    {"DirsWriteProtected", Protect::DIRS, true},
    {"AllWriteProtected", Protect::ALL, true},
    {"TargetOnlyWriteProtected", Protect::TARGET_ONLY, true},
};

TEST(Protection, WriteProtectedOwnTreeIsRemovedCompletely) {
  for (const ProtectCase& row : PROTECTS) {
    SCOPED_TRACE(row.name);
    TempDir root;
    MakeDir(root / "work");
    ASSERT_EQ(chown((root / "work").c_str(), NOBODY, NOBODY), 0);
    MakeOwnTree(root, "T");
    MakeOwnTree(root, "Peer");
    WriteProtect(root / "work/T", row.what);
    WriteProtect(root / "work/Peer", row.what);
    const mode_t holder = ModeOf(root / "work");

    Invocation run = RunOfTarget(root);
    run.unprivileged = true;
    const TermRun tez = RunOnScreen(run);
    EXPECT_EQ(tez.exitCode, EXIT_DONE) << RunDump(tez);
    ExpectMessages(tez, {"Directory 'T' has been deleted."});
    EXPECT_FALSE(Exists(root / "work/T"));
    EXPECT_EQ(ModeOf(root / "work"), holder);

    Invocation peer = run;
    peer.program = "rm";
    peer.args = {"-rf", "Peer"};
    const int peerCode = RunTez(peer);
    EXPECT_EQ(peerCode != 0 && Exists(root / "work/Peer"), row.peerFails)
        << "rm -rf ended with " << peerCode;
  }
}

enum class Stuck { STICKY_OTHERS_FILE, IMMUTABLE_FILE };

struct StuckCase {
  const char* name;
  Stuck what;
  bool unprivileged;
  const char* dir;                 // the directory below T that holds the file that stays
  const char* file;                // its name
  std::vector<std::string> lines;  // below the banner; @ is the test folder
};

const std::string STAYS_T = "TEZ: Cannot remove directory: '@\\work\\T' (Permission denied).";
const std::string STAYS_A = "TEZ: Cannot remove directory: '@\\work\\T\\A' (Permission denied).";
const std::string STAYS_B = "TEZ: Cannot remove directory: '@\\work\\T\\A\\B' (Permission denied).";

const StuckCase STUCK[] = {
    {"OthersFileInStickyDir",
     Stuck::STICKY_OTHERS_FILE,
     true,
     "A",
     "theirs",
     {"TEZ: Cannot delete 'theirs'.", STAYS_A, STAYS_T}},
    {"ImmutableFile",
     Stuck::IMMUTABLE_FILE,
     false,
     "A/B",
     "fixed",
     {"TEZ: Cannot delete 'fixed'.", STAYS_B, STAYS_A, STAYS_T}},
};

// Gives T/dir/file the protection of the row; returns "" or why the system refused it.
std::string MakeStuck(const TempDir& root, const StuckCase& row) {
  const std::string dir = root / (std::string("work/T/") + row.dir);
  const std::string file = dir + "/" + row.file;
  MakeFile(file, "stays");
  if (row.what == Stuck::IMMUTABLE_FILE) return SetImmutable(file, true);
  // A sticky directory of root's, open to all, where the unprivileged user has a file too.
  EXPECT_EQ(lchown(dir.c_str(), 0, 0), 0);
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  MakeFile(dir + "/mine");
  EXPECT_EQ(lchown((dir + "/mine").c_str(), NOBODY, NOBODY), 0);
  return "";
}

TEST(Protection, FileThatCannotBeDeletedStaysWithItsDirectories) {
  for (const StuckCase& row : STUCK) {
    SCOPED_TRACE(row.name);
    TempDir root;
    MakeDir(root / "work");
    ASSERT_EQ(chown((root / "work").c_str(), NOBODY, NOBODY), 0);
    MakeOwnTree(root, "T");
    const std::string refused = MakeStuck(root, row);
    if (!refused.empty()) GTEST_SKIP() << "the file system refuses chattr +i: " << refused;
    const std::string dir = root / (std::string("work/T/") + row.dir);
    const Snapshot stuck = Take(dir + "/" + row.file);

    Invocation run = RunOfTarget(root);
    run.unprivileged = row.unprivileged;
    const TermRun tez = RunOnScreen(run);
    EXPECT_EQ(tez.exitCode, EXIT_DONE) << RunDump(tez);
    ExpectMessages(tez, WithDosPath(row.lines, root.Path()));

    EXPECT_EQ(Diff(stuck, Take(dir + "/" + row.file)), "");
    // Only the file's directory and its ancestors stay, with nothing else in them.
    EXPECT_EQ(Take(dir).size(), 2u);
    EXPECT_FALSE(Exists(root / "work/T/f0"));
    EXPECT_FALSE(Exists(root / "work/T/C"));
    EXPECT_FALSE(Exists(root / "work/T/A/f0"));
    if (row.what == Stuck::IMMUTABLE_FILE) {
      EXPECT_EQ(SetImmutable(dir + "/" + row.file, false), "");
    }
  }
}

// The directory that holds the target is not the tree's: when it is write-protected, the target
// stays (refused) and the holder keeps its mode.
TEST(Protection, WriteProtectedHolderIsLeftAsItIs) {
  TempDir root;
  MakeDir(root / "work");
  ASSERT_EQ(chown((root / "work").c_str(), NOBODY, NOBODY), 0);
  MakeOwnTree(root, "T");
  WriteProtect(root / "work/T", Protect::ALL);
  ASSERT_EQ(chmod((root / "work").c_str(), 0555), 0);

  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  const TermRun tez = RunOnScreen(run);
  EXPECT_EQ(tez.exitCode, EXIT_DONE) << RunDump(tez);
  ExpectMessages(tez, {WithDosPath(STAYS_T, root.Path())});
  EXPECT_EQ(ModeOf(root / "work"), 0555u);
  EXPECT_EQ(Take(root / "work/T").size(), 1u);
}

}  // namespace
}  // namespace support
