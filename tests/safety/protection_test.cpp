// Protected trees. Protection of the user's own tree is no obstacle: tez gives a directory of the
// tree read, write and search permission for its owner where reading, searching or emptying it is
// refused, and never touches the directory that holds the target, another user's directory, or
// what a link points to. What that cannot cure (another user's file in a sticky directory, an
// immutable file, a read-only mount) is reported and stays, with its directories.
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

// root/work (the unprivileged user's, mode 0755) holds the target T:
// T/{f0, f1, A/{f0, B/f0}, C, .hidden}.
void MakeOwnTree(const TempDir& root, const char* target) {
  const std::string t = root / (std::string("work/") + target);
  BuildTree(t, {"f f0", "f f1", "f .hidden", "f A/f0", "f A/B/f0", "d C"});
  ChownTree(t, NOBODY);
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

// The unprivileged user's run of tez on root/work/T removes T completely; returns the run.
Invocation ExpectRemovedByItsOwner(const TempDir& root) {
  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  ExpectRun(run, root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
  return run;
}

// The unprivileged user's tree T, beside its copy Peer, both in root/work: tez removes T
// completely, the holder work keeps its mode, and rm -rf, run as the same user on Peer, fails or
// not as peerFails says.
void ExpectRemovedWherePeerFails(const TempDir& root, bool peerFails) {
  const mode_t holder = ModeOf(root / "work");
  Invocation peer = ExpectRemovedByItsOwner(root);
  EXPECT_EQ(ModeOf(root / "work"), holder);

  peer.program = "rm";
  peer.args = {"-rf", "Peer"};
  const int peerCode = RunTez(peer);
  EXPECT_EQ(peerCode != 0 && Exists(root / "work/Peer"), peerFails)
      << "rm -rf ended with " << peerCode;
}

// root/work, the unprivileged user's, holding that user's T and Peer.
void MakeOwnWork(const TempDir& root) {
  MakeDir(root / "work");
  ASSERT_EQ(chown((root / "work").c_str(), NOBODY, NOBODY), 0);
  MakeOwnTree(root, "T");
  MakeOwnTree(root, "Peer");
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

class WriteProtectedOwnTree : public testing::TestWithParam<ProtectCase> {};

TEST_P(WriteProtectedOwnTree, IsRemovedCompletely) {
  const ProtectCase& row = GetParam();
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(MakeOwnWork(root));
  WriteProtect(root / "work/T", row.what);
  WriteProtect(root / "work/Peer", row.what);
  ExpectRemovedWherePeerFails(root, row.peerFails);
}

INSTANTIATE_TEST_SUITE_P(Protection, WriteProtectedOwnTree, testing::ValuesIn(PROTECTS), RowName());

// Directories of the user's own tree that deny their owner reading or searching them (or both):
// the subdirectories A, A/B and C, or the target itself. rm -rf fails on each.
struct AccessCase {
  const char* name;
  mode_t subdirs;
  mode_t target;
};

const AccessCase ACCESS[] = {
    {"SubdirsUnreadable", 0000, 0755},         {"SubdirsSearchOnly", 0100, 0755},
    {"SubdirsReadOnly", 0400, 0755},           {"SubdirsReadAndSearchOnly", 0500, 0500},
    {"SubdirsNotSearchable", 0600, 0755},      {"SubdirsWriteOnly", 0200, 0755},
    {"SubdirsWriteAndSearchOnly", 0300, 0755}, {"TargetUnreadable", 0755, 0000},
    {"TargetSearchOnly", 0755, 0100},
};

// Deepest first, so that each is still reachable by whoever sets the next.
void SetAccess(const std::string& target, const AccessCase& row) {
  for (const char* dir : {"/A/B", "/A", "/C"}) {
    ASSERT_EQ(chmod((target + dir).c_str(), row.subdirs), 0) << dir;
  }
  ASSERT_EQ(chmod(target.c_str(), row.target), 0);
}

class OwnDirectoriesThatDenyTheirOwner : public testing::TestWithParam<AccessCase> {};

TEST_P(OwnDirectoriesThatDenyTheirOwner, AreRemovedCompletely) {
  const AccessCase& row = GetParam();
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(MakeOwnWork(root));
  ASSERT_NO_FATAL_FAILURE(SetAccess(root / "work/T", row));
  ASSERT_NO_FATAL_FAILURE(SetAccess(root / "work/Peer", row));
  ExpectRemovedWherePeerFails(root, true);
}

INSTANTIATE_TEST_SUITE_P(Protection, OwnDirectoriesThatDenyTheirOwner, testing::ValuesIn(ACCESS),
                         RowName());

// A directory of the tree that the directory search returns as a directory is only ever reached
// by the walk; nothing makes it current but its own name in its walked parent. The directories
// that do no good to repair (root's, in the unprivileged user's tree) keep their modes and are
// reported: one closed to others cannot be entered; in one that others may list but not search,
// the entries are seen without their status and the subdirectory cannot be entered. Either ends
// the run before anything is deleted: every file of the tree is still there.
struct OthersCase {
  const char* name;
  mode_t mode;  // of root's directory T/X, which holds X/f0 and X/sub
  std::vector<Message> messages;
};

const OthersCase OTHERS[] = {
    {"ClosedToOthers", 0700, {CannotChange("work/T/X")}},
    {"ListedButNotSearched", 0644, {CannotChange("work/T/X/sub")}},
};

class AnotherUsersDirectory : public testing::TestWithParam<OthersCase> {};

TEST_P(AnotherUsersDirectory, IsReportedAndKeepsItsMode) {
  const OthersCase& row = GetParam();
  TempDir root;
  MakeDir(root / "work");
  BuildTree(root / "work/T", {"f f0", "f X/f0", "d X/sub"});
  ChownTree(root / "work", NOBODY);
  ChownTree(root / "work/T/X", 0);
  ASSERT_EQ(chmod((root / "work/T/X").c_str(), row.mode), 0);
  const Snapshot theirs = Take(root / "work/T/X");

  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  ExpectRun(run, root.Path(), EXIT_CHDIR, row.messages);
  EXPECT_EQ(Diff(theirs, Take(root / "work/T/X")), "");
  EXPECT_TRUE(Exists(root / "work/T/f0"));
}

INSTANTIATE_TEST_SUITE_P(Protection, AnotherUsersDirectory, testing::ValuesIn(OTHERS), RowName());

// A write-protected directory that holds only directories: nothing in it is a file whose deletion
// would make it writable first, so its subdirectories are removed by the retry after it is made
// writable.
TEST(Protection, WriteProtectedDirectoryOfDirectoriesIsEmptied) {
  TempDir root;
  MakeDir(root / "work");
  BuildTree(root / "work/T", {"d P/a", "d P/b/c", "f Q/f0"});
  ChownTree(root / "work", NOBODY);
  ASSERT_EQ(chmod((root / "work/T/P").c_str(), 0555), 0);
  ExpectRemovedByItsOwner(root);
}

// Links in a directory where deleting them is refused at first: what they point to, outside the
// tree, keeps its mode and content whatever is done to let the links go. In a write-protected
// directory of the user's own tree the links go; on a read-only mount they stay, reported.
enum class Refusal { WRITE_PROTECTED_DIR, READ_ONLY_MOUNT };

struct LinkCase {
  const char* name;
  Refusal refusal;
  std::vector<Message> messages;  // in any order
};

const LinkCase LINKS[] = {
    {"InWriteProtectedDir", Refusal::WRITE_PROTECTED_DIR, {Deleted("T")}},
    {"OnReadOnlyMount",
     Refusal::READ_ONLY_MOUNT,
     {CannotDelete("to-dir"), CannotDelete("to-file"), CannotRemove("work/T/P"),
      CannotRemove("work/T")}},
};

class LinksWhereDeletionIsRefused : public testing::TestWithParam<LinkCase> {};

TEST_P(LinksWhereDeletionIsRefused, LeaveTheirTargetsAlone) {
  const LinkCase& row = GetParam();
  TempDir root;
  // The targets belong to the user who runs tez, so that nothing but tez's own care keeps
  // them as they are.
  const bool unprivileged = row.refusal == Refusal::WRITE_PROTECTED_DIR;
  BuildTree(root / "outside", {"f file = outside", "f dir/keep = outside"});
  BuildTree(root / "work/T",
            {"l P/to-file -> ../../../outside/file", "l P/to-dir -> ../../../outside/dir"});
  if (unprivileged) ChownTree(root.Path(), NOBODY);
  ASSERT_EQ(chmod((root / "outside/file").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root / "outside/dir").c_str(), 0555), 0);
  ASSERT_EQ(chmod((root / "work/T/P").c_str(), 0555), 0);
  PrivateMounts mounts;
  if (row.refusal == Refusal::READ_ONLY_MOUNT) {
    if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
    const std::string error = MountBind(root / "work", root / "work", true);
    if (!error.empty()) GTEST_SKIP() << "mounting not allowed: " << error;
  }
  const Snapshot outside = Take(root / "outside");

  Invocation run = RunOfTarget(root);
  run.unprivileged = unprivileged;
  ExpectRun(run, root.Path(), EXIT_DONE, row.messages, Order::ANY);
  EXPECT_EQ(Diff(outside, Take(root / "outside")), "");
}

INSTANTIATE_TEST_SUITE_P(Protection, LinksWhereDeletionIsRefused, testing::ValuesIn(LINKS),
                         RowName());

enum class Stuck { STICKY_OTHERS_FILE, IMMUTABLE_FILE };

struct StuckCase {
  const char* name;
  Stuck what;
  bool unprivileged;
  const char* dir;   // the directory below T that holds the file that stays
  const char* file;  // its name
  std::vector<Message> messages;
};

const Message STAYS_T = CannotRemove("work/T");
const Message STAYS_A = CannotRemove("work/T/A");
const Message STAYS_B = CannotRemove("work/T/A/B");

const StuckCase STUCK[] = {
    {"OthersFileInStickyDir",
     Stuck::STICKY_OTHERS_FILE,
     true,
     "A",
     "theirs",
     {CannotDelete("theirs"), STAYS_A, STAYS_T}},
    {"ImmutableFile",
     Stuck::IMMUTABLE_FILE,
     false,
     "A/B",
     "fixed",
     {CannotDelete("fixed"), STAYS_B, STAYS_A, STAYS_T}},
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

class FileThatCannotBeDeleted : public testing::TestWithParam<StuckCase> {};

TEST_P(FileThatCannotBeDeleted, StaysWithItsDirectories) {
  const StuckCase& row = GetParam();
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
  ExpectRun(run, root.Path(), EXIT_DONE, row.messages);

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

INSTANTIATE_TEST_SUITE_P(Protection, FileThatCannotBeDeleted, testing::ValuesIn(STUCK), RowName());

// A write-protected directory (0555) of the unprivileged user's that holds what nobody may delete,
// an immutable file or an immutable directory: where the deletion is refused, tez repairs the
// directory for its owner only when it runs as that owner. Root running tez over the user's tree
// leaves the mode as it is; the owner's own run gives the directory write permission, to no avail.
enum class Immutable { FILE, DIR };

struct WhoRunsCase {
  const char* name;
  Immutable what;     // T/P/stuck
  bool unprivileged;  // run by the tree's owner rather than by root
  mode_t after;       // P's mode after the run
  std::vector<Message> messages;
};

const WhoRunsCase WHO_RUNS[] = {
    {"FileAsRoot",
     Immutable::FILE,
     false,
     0555,
     {CannotDelete("stuck"), CannotRemove("work/T/P"), STAYS_T}},
    {"FileAsItsOwner",
     Immutable::FILE,
     true,
     0755,
     {CannotDelete("stuck"), CannotRemove("work/T/P"), STAYS_T}},
    {"DirAsRoot",
     Immutable::DIR,
     false,
     0555,
     {CannotRemove("work/T/P/stuck"), CannotRemove("work/T/P"), STAYS_T}},
    {"DirAsItsOwner",
     Immutable::DIR,
     true,
     0755,
     {CannotRemove("work/T/P/stuck"), CannotRemove("work/T/P"), STAYS_T}},
};

class WriteProtectedDirectoryOfTheUser : public testing::TestWithParam<WhoRunsCase> {};

TEST_P(WriteProtectedDirectoryOfTheUser, IsRepairedOnlyByItsOwner) {
  const WhoRunsCase& row = GetParam();
  TempDir root;
  MakeDir(root / "work");
  ASSERT_EQ(chown((root / "work").c_str(), NOBODY, NOBODY), 0);
  MakeOwnTree(root, "T");
  const std::string p = root / "work/T/P";
  MakeDir(p);
  if (row.what == Immutable::FILE) {
    MakeFile(p + "/stuck", "stays");
  } else {
    MakeDir(p + "/stuck");
  }
  ChownTree(p, NOBODY);
  const std::string refused = SetImmutable(p + "/stuck", true);
  if (!refused.empty()) GTEST_SKIP() << "the file system refuses chattr +i: " << refused;
  ASSERT_EQ(chmod(p.c_str(), 0555), 0);

  Invocation run = RunOfTarget(root);
  run.unprivileged = row.unprivileged;
  ExpectRun(run, root.Path(), EXIT_DONE, row.messages);
  EXPECT_EQ(ModeOf(p), row.after);
  EXPECT_TRUE(Exists(p + "/stuck"));
  EXPECT_FALSE(Exists(root / "work/T/f0"));
  EXPECT_FALSE(Exists(root / "work/T/A"));
  EXPECT_EQ(SetImmutable(p + "/stuck", false), "");
}

INSTANTIATE_TEST_SUITE_P(Protection, WriteProtectedDirectoryOfTheUser, testing::ValuesIn(WHO_RUNS),
                         RowName());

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
  ExpectRun(run, root.Path(), EXIT_DONE, {STAYS_T});
  EXPECT_EQ(ModeOf(root / "work"), 0555u);
  EXPECT_EQ(Take(root / "work/T").size(), 1u);
}

// The directory that holds the target, and the starting directory, are not the tree's, however
// they deny their owner: neither is repaired. Where they deny reading (0300, write and search, or
// 0100, search only) tez can still reach the target, and where the holder denies writing the
// target stays, refused. The target itself is the tree's, repaired where it denies its owner.
// The unprivileged user owns them and runs tez from root/work, on T there or on a/T.
struct OutsideCase {
  const char* name;
  const char* target;
  mode_t holder;  // of work (the holder of T) or of work/a (the holder of a/T)
  mode_t start;   // of work, when it is not the holder
  std::vector<Message> messages;
  mode_t targetMode = 0755;
};

const OutsideCase OUTSIDE[] = {
    {"HolderAndStartWriteAndSearchOnly", "T", 0300, 0300, {Deleted("T")}},
    {"HolderAndStartSearchOnly", "T", 0100, 0100, {STAYS_T}},
    {"HolderWriteAndSearchOnly", "a/T", 0300, 0755, {Deleted("a/T")}},
    {"HolderSearchOnly", "a/T", 0100, 0755, {CannotRemove("work/a/T")}},
    {"StartWriteAndSearchOnly", "a/T", 0755, 0300, {Deleted("a/T")}},
    {"StartSearchOnly", "a/T", 0755, 0100, {Deleted("a/T")}},
    {"HolderWriteAndSearchOnlyOfATargetThatDeniesItsOwner",
     "a/T",
     0300,
     0755,
     {Deleted("a/T")},
     0000},
};

class HolderOrStartThatDeniesItsOwner : public testing::TestWithParam<OutsideCase> {};

TEST_P(HolderOrStartThatDeniesItsOwner, KeepsItsMode) {
  const OutsideCase& row = GetParam();
  TempDir root;
  const std::string target = root / ("work/" + std::string(row.target));
  BuildTree(target, {"f f0", "f A/f0"});
  ChownTree(root / "work", NOBODY);
  const std::string holder = Holder(target);
  ASSERT_EQ(chmod(target.c_str(), row.targetMode), 0);
  ASSERT_EQ(chmod(holder.c_str(), row.holder), 0);
  if (holder != root / "work") {
    ASSERT_EQ(chmod((root / "work").c_str(), row.start), 0);
  }

  Invocation run = {.args = {row.target}, .cwd = root / "work", .unprivileged = true};
  ExpectRun(run, root.Path(), EXIT_DONE, row.messages);
  EXPECT_EQ(ModeOf(holder), row.holder);
  EXPECT_EQ(ModeOf(root / "work"), row.start);
  // Whatever stays of the target, nothing of it but itself.
  EXPECT_FALSE(Exists(target + "/f0"));
  EXPECT_FALSE(Exists(target + "/A"));
}

INSTANTIATE_TEST_SUITE_P(Protection, HolderOrStartThatDeniesItsOwner, testing::ValuesIn(OUTSIDE),
                         RowName());

}  // namespace
}  // namespace support
