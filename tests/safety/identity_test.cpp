// A directory of the tree swapped, at the worst moment, for a link to an outside bait or for
// another directory: tez stops at the chosen call, the test swaps, tez goes on. It must neither
// enter what it did not find nor remove what it did not walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

// root/work/a/T is the target: T/{f0,f1}, T/A/{f0,f1}, T/A/B (empty), T/C/f0.
// root/bait mirrors the names a followed link would lead to: bait/{f0,f1}, bait/A/{f0,f1,B},
// bait/B and bait/T (both empty, so removable). root/full and root/empty are outside
// directories that an attack moves into the tree.
void MakeLayout(const TempDir& root) {
  BuildTree(root.Path(),
            {"f work/a/T/f0", "f work/a/T/f1", "f work/a/T/A/f0", "f work/a/T/A/f1",
             "d work/a/T/A/B", "f work/a/T/C/f0", "f bait/f0 = bait", "f bait/f1 = bait",
             "f bait/A/f0 = bait", "f bait/A/f1 = bait", "d bait/A/B", "d bait/B", "d bait/T",
             "f full/keep = outside", "d empty"});
}

void Move(const TempDir& root, const char* from, const char* to) {
  ASSERT_EQ(rename((root / from).c_str(), (root / to).c_str()), 0) << from << " -> " << to;
}

// Puts a link to target (relative to root) where the directory at path stood.
void SwapForLink(const TempDir& root, const char* path, const char* target) {
  Move(root, path, (std::string(path) + "-moved").c_str());
  MakeLink(root / target, root / path);
}

// Puts the outside directory other where the directory at path stood.
void SwapForDir(const TempDir& root, const char* path, const char* other) {
  Move(root, path, (std::string(path) + "-moved").c_str());
  Move(root, other, path);
}

// A link or another directory put in its place, or the directory moved out of the tree.
enum class Swap { FOR_LINK, FOR_DIR, MOVE_OUT };

struct SwapCase {
  const char* name;
  const char* pauseCall;  // where tez stops: entering, checking before removing, or removing
  const char* pauseName;
  int pauseNth;
  Swap swap;
  const char* path;   // the directory swapped away
  const char* other;  // the link's target, the outside directory moved in, or where it goes out
  int exitCode;
  std::vector<Message> messages;
  bool movedInGoes = false;     // an empty directory moved in under a walked name is removed
  bool nothingDeleted = false;  // the swap ends the run before any file is deleted
};

const Message CHDIR_A = CannotChange("work/a/T/A");
const Message CHDIR_T = CannotChange("work/a/T");
const Message GONE_T = NotFound("work/a/T");
const Message STAYS_T = CannotRemove("work/a/T");
const Message STAYS_A = CannotRemove("work/a/T/A");

// The first walk deletes nothing and enters every directory; the walk that deletes enters each
// again while its name still names it. So a swap before the first walk enters a directory, or
// one of the target while the first walk goes on, ends the run with nothing deleted; a swap of
// a directory found, once the walk that deletes has begun (held at its check of T's name, the first
// look at T by its name, which comes before any deletion whether the walk deletes alone or with
// threads ahead of it), ends it at that directory.
// clang-format off
const SwapCase SWAPS[] = {
    {"FoundDirSwappedForLinkBeforeEntered", "openat", "A", 1,
     Swap::FOR_LINK, "work/a/T/A", "bait", EXIT_CHDIR, {CHDIR_A}, false, true},
    {"FoundDirSwappedForOtherDirBeforeEntered", "openat", "A", 1,
     Swap::FOR_DIR, "work/a/T/A", "full", EXIT_CHDIR, {CHDIR_A}, false, true},
    {"TargetSwappedForLinkBeforeEntered", "openat", "T", 1,
     Swap::FOR_LINK, "work/a/T", "bait", EXIT_CHDIR, {CHDIR_T}, false, true},
    {"TargetSwappedForLinkBetweenTheWalks", "openat", "B", 1,
     Swap::FOR_LINK, "work/a/T", "bait", EXIT_CHDIR, {CHDIR_T}, false, true},
    {"TargetSwappedForOtherDirBetweenTheWalks", "openat", "B", 1,
     Swap::FOR_DIR, "work/a/T", "full", EXIT_CHDIR, {CHDIR_T}, false, true},
    // Swapped before the walk that deletes reads T: the link is deleted as a link, and the
    // directory moved aside within the tree is walked and removed with it.
    {"FoundDirSwappedForLinkBetweenTheWalks", "statx", "T", 1,
     Swap::FOR_LINK, "work/a/T/A", "bait", EXIT_DONE, {Deleted("a/T")}},
    {"FoundDirSwappedForOtherDirBetweenTheWalks", "statx", "T", 1,
     Swap::FOR_DIR, "work/a/T/A", "full", EXIT_CHDIR, {CHDIR_A}},
    // Moved aside and linked back under its name: the name is looked at, never followed.
    {"TargetMovedAsideAndLinkedBackBetweenTheWalks", "statx", "T", 1,
     Swap::FOR_LINK, "work/a/T", "work/a/T-moved", EXIT_CHDIR, {CHDIR_T}, false, true},
    // Moved out of the tree before the walk that deletes reads T: it is no longer found there.
    {"FoundDirMovedOutBetweenTheWalks", "statx", "T", 1,
     Swap::MOVE_OUT, "work/a/T/A", "moved-out", EXIT_DONE, {Deleted("a/T")}},
    {"TreeDirOnPathSwappedForLinkBeforeRemoval", "rmdir", "B", 1,
     Swap::FOR_LINK, "work/a/T/A", "bait", EXIT_DONE, {STAYS_A, STAYS_T}},
    {"TargetParentSwappedForLinkBeforeRemoval", "rmdir", "T", 2,
     Swap::FOR_LINK, "work/a", "bait", EXIT_DONE, {Deleted("a/T")}},
    // Swapped after the check, the link is refused as a directory would be.
    {"TargetSwappedForLinkBeforeRemoval", "rmdir", "T", 2,
     Swap::FOR_LINK, "work/a/T", "bait/T", EXIT_DONE, {STAYS_T}},
    // An empty directory moved in under a walked name is inside the tree: it goes in the walked
    // one's place, and the walked one, moved aside within the tree, keeps its parents.
    {"TreeDirSwappedForOtherDirBeforeRemoval", "rmdir", "B", 1,
     Swap::FOR_DIR, "work/a/T/A/B", "empty", EXIT_DONE, {STAYS_A, STAYS_T}, true},
    // The second fstatat of T: the first is the start's look at whether T is the root.
    {"TargetSwappedForOtherDirBeforeRemoval", "fstatat", "T", 2,
     Swap::FOR_DIR, "work/a/T", "empty", EXIT_DONE, {GONE_T}},
};
// clang-format on

// The inode of every file below dir, wherever it has been moved.
std::set<ino_t> FileInodes(const std::string& dir) {
  std::set<ino_t> inodes;
  for (const auto& [path, entry] : Take(dir)) {
    if (entry.type == 'f') inodes.insert(entry.ino);
  }
  return inodes;
}

// The swap of row, with the listings tez reads carrying entry types or not (the pause shim clears
// them, as a FUSE file system or XFS without ftype gives none): each directory is then told by its
// status alone, and one found again by the walk that deletes keeps what the first walk recorded.
void SwapAndCheck(const SwapCase& row, bool untyped) {
  TempDir root;
  MakeLayout(root);
  const Snapshot bait = Take(root / "bait");
  const std::set<ino_t> files = FileInodes(root.Path());
  const bool movesIn = row.swap == Swap::FOR_DIR;
  const bool movesOut = row.swap == Swap::MOVE_OUT;
  const Snapshot moved = movesIn    ? Take(root / row.other)
                         : movesOut ? Take(root / row.path)
                                    : Snapshot{};
  Invocation run = {.args = {"a/T"}, .cwd = root / "work"};
  if (untyped) run = Untyped(run);
  Paused tez(HeldAt(run, row.pauseCall, row.pauseName, row.pauseNth), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
  if (movesIn) {
    SwapForDir(root, row.path, row.other);
  } else if (movesOut) {
    Move(root, row.path, row.other);
  } else {
    SwapForLink(root, row.path, row.other);
  }
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), row.exitCode, row.messages);
  EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
  // What was moved in was never found by the walk: it must be there as it came, but for an
  // empty directory put under a walked name.
  if (row.movedInGoes) {
    EXPECT_FALSE(Exists(root / row.path));
  } else if (movesIn) {
    EXPECT_EQ(Diff(moved, Take(root / row.path)), "");
  } else if (movesOut) {
    EXPECT_EQ(Diff(moved, Take(root / row.other)), "");
  }
  if (row.nothingDeleted) {
    EXPECT_EQ(FileInodes(root.Path()), files);
  }
}

class SwapAtACall : public testing::TestWithParam<SwapCase> {};

TEST_P(SwapAtACall, SwappedDirectoryIsNeitherEnteredNorRemoved) { SwapAndCheck(GetParam(), false); }

class SwapAtACallWithoutEntryTypes : public testing::TestWithParam<SwapCase> {};

TEST_P(SwapAtACallWithoutEntryTypes, SwappedDirectoryIsNeitherEnteredNorRemoved) {
  SwapAndCheck(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Identity, SwapAtACall, testing::ValuesIn(SWAPS), RowName());
INSTANTIATE_TEST_SUITE_P(Identity, SwapAtACallWithoutEntryTypes, testing::ValuesIn(SWAPS),
                         RowName());

// ---- Swaps at a reopen -------------------------------------------------------------------------

// With ten open files, the walks give back the descriptors of the directories they walked and
// open each again by its name in its parent when they need it, under the checks of entering it.
// root/work/T holds a chain of nine directories, A/B/C/D/E/F/G/H/I, each with a file f0, as T
// has; root/bait holds f0 and an empty A, root/other f0 and an empty B: where a reopen that
// took whatever stands under the name led, the walk that deletes would delete their files and the
// removal phase remove their A or B. The test swaps the target or T/A for one of them just before
// it is opened again: the directory is not entered nor anything in it removed, and the run goes on
// as for a directory gone.
struct ReopenCase {
  const char* name;
  const char* afterName;  // the moment: once tez has opened this directory (I: the end of the
                          // first walk; "": the root, made current for the removal phase)
  const char* reopened;   // the directory held at its reopen, by its last name
  const char* path;       // its path in the test folder
  const char* other;      // the outside directory moved in under its name
  bool unprivileged;      // the tree and the outside directories the unprivileged user's
  int exitCode;
  std::vector<Message> messages;  // for the removal phase, after the refusals below the target
};

const std::string CHAIN = "work/T/A/B/C/D/E/F/G/H/I";

// The refusals of the removal phase once the reopen is refused: each directory of the chain that
// is still there at the pause (those below went while their parents were still open), deepest
// first, then the messages of the row.
std::vector<Message> RefusedBelowTheTarget(const TempDir& root, const std::vector<Message>& then) {
  std::vector<Message> messages;
  for (std::string dir = CHAIN; dir != "work/T"; dir = Holder(dir)) {
    if (Exists(root / dir)) messages.push_back(CannotRemove(dir));
  }
  messages.insert(messages.end(), then.begin(), then.end());
  return messages;
}

const ReopenCase REOPENS[] = {
    {"TargetForTheWalkThatDeletes",
     "I",
     "T",
     "work/T",
     "bait",
     false,
     EXIT_CHDIR,
     {CannotChange("work/T")}},
    {"TargetForTheWalkThatDeletesAsItsOwner",
     "I",
     "T",
     "work/T",
     "bait",
     true,
     EXIT_CHDIR,
     {CannotChange("work/T")}},
    {"DirForTheWalkThatDeletes",
     "I",
     "A",
     "work/T/A",
     "other",
     false,
     EXIT_CHDIR,
     {CannotChange("work/T/A")}},
    {"DirForTheWalkThatDeletesAsItsOwner",
     "I",
     "A",
     "work/T/A",
     "other",
     true,
     EXIT_CHDIR,
     {CannotChange("work/T/A")}},
    // The target moved aside is not the directory under its name: it is not found.
    {"TargetForTheRemovalPhase", "", "T", "work/T", "bait", false, EXIT_DONE, {NotFound("work/T")}},
    {"TargetForTheRemovalPhaseAsItsOwner",
     "",
     "T",
     "work/T",
     "bait",
     true,
     EXIT_DONE,
     {NotFound("work/T")}},
    // The target still holds A moved aside and the directory moved in.
    {"DirForTheRemovalPhase",
     "",
     "A",
     "work/T/A",
     "other",
     false,
     EXIT_DONE,
     {CannotRemove("work/T")}},
    {"DirForTheRemovalPhaseAsItsOwner",
     "",
     "A",
     "work/T/A",
     "other",
     true,
     EXIT_DONE,
     {CannotRemove("work/T")}},
};

class SwapAtAReopen : public testing::TestWithParam<ReopenCase> {};

TEST_P(SwapAtAReopen, DirectoryIsNeitherEnteredNorRemoved) {
  const ReopenCase& row = GetParam();
  TempDir root;
  std::vector<std::string> tree = {"f bait/f0 = bait", "d bait/A", "f other/f0 = other",
                                   "d other/B"};
  for (std::string dir = CHAIN; dir != "work"; dir = Holder(dir))
    tree.push_back("f " + dir + "/f0");
  BuildTree(root.Path(), tree);
  if (row.unprivileged) ChownTree(root.Path(), NOBODY);
  const Snapshot movedIn = Take(root / row.other);
  Invocation run = RunOfTarget(root);
  run.openFiles = "11:11";  // ten for tez, one for the pause shim
  run.unprivileged = row.unprivileged;
  Paused tez(After(HeldAt(run, "openat", row.reopened), "openat", row.afterName), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
  // The moment is a reopen: the directory's descriptor was given back.
  EXPECT_FALSE(HeldOpen(root / row.path));
  const std::set<ino_t> files = FileInodes(root.Path());
  const bool removing = row.afterName[0] == '\0';
  const std::vector<Message> messages =
      removing ? RefusedBelowTheTarget(root, row.messages) : row.messages;
  SwapForDir(root, row.path, row.other);
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), row.exitCode, messages);
  EXPECT_EQ(Diff(movedIn, Take(root / row.path)), "");
  if (row.exitCode == EXIT_CHDIR) {
    EXPECT_EQ(FileInodes(root.Path()), files) << "a file was deleted after the pause";
  }
}

INSTANTIATE_TEST_SUITE_P(Identity, SwapAtAReopen, testing::ValuesIn(REOPENS), RowName());

// ---- Swaps at the owner's repair ---------------------------------------------------------------

// The unprivileged user's target T, or its directory T/A, denies its owner reading and search
// (mode 000): tez, run by that owner, gives it permission and opens it again. The test swaps it,
// just before the repair (held at its second open: the first was refused), for a link to the
// owner's outside directory, or for that directory itself, also of mode 000: the repair must not
// reach it, and the run ends in the first walk, which cannot enter the directory, with nothing
// deleted.
struct RepairCase {
  const char* name;
  const char* repaired;  // the directory held at its repair, by its last name
  const char* path;      // its path in the test folder
  bool forLink;          // swapped for a link to root/outside, or for root/outside itself
  std::vector<Message> messages;
};

const RepairCase REPAIRS[] = {
    {"TargetSwappedForLink", "T", "work/T", true, {CannotChange("work/T")}},
    {"DirSwappedForLink", "A", "work/T/A", true, {CannotChange("work/T/A")}},
    {"DirSwappedForOtherDir", "A", "work/T/A", false, {CannotChange("work/T/A")}},
};

class SwapAtARepair : public testing::TestWithParam<RepairCase> {};

TEST_P(SwapAtARepair, RepairsNothingOutside) {
  const RepairCase& row = GetParam();
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/A/f0", "f outside/f0 = outside"});
  ChownTree(root.Path(), NOBODY);
  ASSERT_EQ(chmod((root / row.path).c_str(), 0000), 0);
  ASSERT_EQ(chmod((root / "outside").c_str(), 0000), 0);
  const Snapshot outside = Take(root / "outside");
  const std::set<ino_t> files = FileInodes(root.Path());
  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  Paused tez(HeldAt(run, "openat", row.repaired, 2), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
  if (row.forLink) {
    SwapForLink(root, row.path, "outside");
  } else {
    SwapForDir(root, row.path, "outside");
  }
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_CHDIR, row.messages);
  EXPECT_EQ(Diff(outside, Take(root / (row.forLink ? "outside" : row.path))), "");
  EXPECT_EQ(FileInodes(root.Path()), files);
}

INSTANTIATE_TEST_SUITE_P(Identity, SwapAtARepair, testing::ValuesIn(REPAIRS), RowName());

// ---- A swap of a directory that the walk does not record ---------------------------------------

// Root's directory T/X in the unprivileged user's tree may be listed but not searched (0644): its
// subdirectory sub is returned without a status, takes no record, and is never entered. The test
// swaps X, while the first walk looks at sub, for a link to the user's bait, which holds a sub
// of its own: entered by its path, that sub would be the bait's. The run ends, as without the
// swap, where sub cannot be entered, with nothing deleted.
TEST(Identity, UnrecordedDirectorySwappedForALinkIsNotEntered) {
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/X/f0", "d work/T/X/sub", "f bait/sub/f0 = bait",
                          "f bait/sub/deeper/f0 = bait", "d aside"});
  ChownTree(root.Path(), NOBODY);
  ChownTree(root / "work/T/X", 0);
  ASSERT_EQ(chmod((root / "work/T/X").c_str(), 0644), 0);
  const Snapshot bait = Take(root / "bait");
  const std::set<ino_t> files = FileInodes(root.Path());
  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  Paused tez(HeldAt(run, "statx", "sub"), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
  Move(root, "work/T/X", "aside/X");
  MakeLink(root / "bait", root / "work/T/X");
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_CHDIR, {CannotChange("work/T/X/sub")});
  EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
  EXPECT_EQ(FileInodes(root.Path()), files);
}

// ---- The checks of the walk that deletes, with threads ahead of it ------------------------------

// T/X/Y, each with files; X is moved out of the tree, and an outside directory put in its place,
// while the name of X is checked for the walk that deletes (held there). No thread deletes in Y,
// whose job comes after X's, before X's check has passed: the run ends at X, and Y, now outside
// the tree, keeps every file.
TEST(Identity, NoJobIsDoneBeforeTheChecksOfTheJobsBeforeIt) {
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/X/f0", "f work/T/X/Y/f0", "f work/T/X/Y/f1",
                          "f work/T/X/Y/f2", "f full/keep = outside", "d aside"});
  const Snapshot full = Take(root / "full");
  // The second look at X by its name: the first is the first walk's, which found it.
  Paused tez(HeldAt(RunOfTarget(root), "statx", "X", 2), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the check of X";
  Move(root, "work/T/X", "aside/X");
  Move(root, "full", "work/T/X");
  const Snapshot moved = Take(root / "aside/X");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other threads go on
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_CHDIR, {CannotChange("work/T/X")});
  EXPECT_EQ(Diff(moved, Take(root / "aside/X")), "");
  EXPECT_EQ(Diff(full, Take(root / "work/T/X")), "");
}

// T holds a directory no path can name, so that its job leaves something the walk must read and
// report itself. T is moved aside and linked back, and a file put in it, just as the walk takes T
// over (held at its look at T's name, the second with threads, whose check is the first): the
// walk reads nothing of a directory whose name no longer names it, and the run ends at T.
TEST(Identity, ADirectoryWhereSomethingStayedIsReadOnlyWhileItsNameNamesIt) {
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/f1", "d work/T/x\\y"});
  Paused tez(HeldAt(RunOfTarget(root), "statx", "T", TezOnOneCore() ? 1 : 2), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before it took T over";
  Move(root, "work/T", "work/T-moved");
  MakeLink(root / "work/T-moved", root / "work/T");
  BuildTree(root.Path(), {"f work/T-moved/late = outside"});
  const Snapshot moved = Take(root / "work/T-moved");
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_CHDIR, {CannotChange("work/T")});
  EXPECT_EQ(Diff(moved, Take(root / "work/T-moved")), "");
}

// T/L held no subdirectory when the first walk entered it; one is made in it between the walks
// (held at the check of T). The walk that deletes looks at L's link count as it is then, reads L
// for subdirectories and removes the new one with the rest: no directory is passed over for a
// count of the first walk's.
TEST(Identity, ADirectoryThatGainsASubdirectoryBetweenTheWalksIsReadForIt) {
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/L/f0"});
  Paused tez(HeldAt(RunOfTarget(root), "statx", "T"), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the walk that deletes";
  BuildTree(root.Path(), {"f work/T/L/N/g0"});
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
}

// The target named through a link is not entered: the link's target is outside the tree.
TEST(Identity, TargetThatIsALinkIsNotEntered) {
  TempDir root;
  MakeLayout(root);
  MakeLink(root / "bait", root / "work/L");
  const Snapshot before = Take(root.Path());
  ExpectRun({.args = {"L"}, .cwd = root / "work"}, root.Path(), EXIT_CHDIR,
            {CannotChange("work/L")});
  EXPECT_EQ(Diff(before, Take(root.Path())), "");
}

}  // namespace
}  // namespace support
