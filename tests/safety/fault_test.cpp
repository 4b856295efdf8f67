// Faults from outside: directories that vanish under the walk, a read-only file system, and runs
// killed at random moments. Each ends in an orderly way (or, when killed, leaves a tree that a
// second run finishes), and nothing outside the tree changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// root/work/T/{f0, A/{f0, B/f0}, C/f0}, with root/bait beside work.
void MakeLayout(const TempDir& root) {
  BuildTree(root.Path(), {"f bait/f0 = bait", "f work/T/f0", "f work/T/A/f0", "f work/T/A/B/f0",
                          "f work/T/C/f0"});
}

struct VanishCase {
  const char* name;
  const char* pauseCall;
  const char* pauseName;  // "" is the root, made current between the walk and the removal phase
  const char* removed;    // what another process removes while tez waits
  int exitCode;
  std::vector<std::string> lines;  // below the banner, in any order; @ is the test folder
};

const std::string GONE_T = "TEZ: Directory '@\\work\\T' not found.";
const std::string GONE_A = "TEZ: Directory '@\\work\\T\\A' not found.";
const std::string GONE_B = "TEZ: Directory '@\\work\\T\\A\\B' not found.";
const std::string GONE_C = "TEZ: Directory '@\\work\\T\\C' not found.";

const std::string CHDIR_A = "TEZ: Cannot change to directory '@\\work\\T\\A'.";
const std::string CHDIR_B = "TEZ: Cannot change to directory '@\\work\\T\\A\\B'.";

const std::vector<std::string> ALL_GONE = {GONE_B, GONE_A, GONE_C, GONE_T};

const VanishCase VANISH[] = {
    {"DirRemovedBeforeItsWalk", "openat", "B", "work/T/A/B", EXIT_CHDIR, {CHDIR_B}},
    {"TreeRemovedBeforeItsWalk", "openat", "A", "work/T/A", EXIT_CHDIR, {CHDIR_A}},
    {"DirRemovedAfterItsWalk", "openat", "", "work/T/A/B", EXIT_DONE, {GONE_B}},
    {"TreeRemovedAfterItsWalk", "openat", "", "work/T/A", EXIT_DONE, {GONE_B, GONE_A}},
    {"TargetRemovedAfterItsWalk", "openat", "", "work/T", EXIT_DONE, ALL_GONE},
    {"DirRemovedJustBeforeItsRemoval", "rmdir", "B", "work/T/A/B", EXIT_DONE, {GONE_B}},
};

TEST(Faults, DirectoryThatVanishesEndsTheRunInOrder) {
  for (const VanishCase& row : VANISH) {
    SCOPED_TRACE(row.name);
    TempDir root;
    MakeLayout(root);
    const Snapshot bait = Take(root / "bait");
    Paused tez(HeldAt(RunOfTarget(root), row.pauseCall, row.pauseName), true);
    ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
    std::filesystem::remove_all(root / row.removed);
    tez.Resume();
    EXPECT_EQ(tez.Finish(), row.exitCode) << RunDump(tez.Screen());
    ExpectMessages(tez.Screen(), WithDosPath(row.lines, root.Path()), Order::ANY);
    EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
    if (row.exitCode == EXIT_CHDIR) {
      // The removal phase never ran: every directory of the tree that was left is still there.
      EXPECT_TRUE(Exists(root / "work/T"));
      EXPECT_TRUE(Exists(root / "work/T/C"));
    } else {
      EXPECT_FALSE(Exists(root / "work/T"));
    }
  }
}

enum class ReadOnly { BIND, TMPFS };

struct ReadOnlyCase {
  const char* name;
  ReadOnly how;
};

const ReadOnlyCase READ_ONLY[] = {
    {"ReadOnlyBind", ReadOnly::BIND},
    {"ReadOnlyTmpfs", ReadOnly::TMPFS},
};

// The refusal of every entry of the tree at path: each file by its name, each directory by its
// path.
std::vector<std::string> Refusals(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& [relative, entry] : Take(path)) {
    if (entry.type == 'd') {
      const std::string dir = relative.empty() ? path : path + "/" + relative;
      messages.push_back("TEZ: Cannot remove directory: '" + DosPath(dir) +
                         "' (Permission denied).");
    } else {
      messages.push_back("TEZ: Cannot delete '" + relative.substr(relative.rfind('/') + 1) + "'.");
    }
  }
  return messages;
}

TEST(Faults, TreeOnReadOnlyFileSystemIsReportedAndStays) {
  for (const ReadOnlyCase& row : READ_ONLY) {
    SCOPED_TRACE(row.name);
    TempDir root;
    BuildTree(root.Path(), {"f bait/f0 = bait", "d work"});
    PrivateMounts mounts;
    if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
    std::string error;
    if (row.how == ReadOnly::TMPFS) error = MountTmpfs(root / "work");
    if (!error.empty()) GTEST_SKIP() << "mounting not allowed: " << error;
    MakeTree(root / "work/T", 2, 2, 3);
    if (row.how == ReadOnly::TMPFS) {
      error = RemountReadOnly(root / "work");
    } else {
      error = MountBind(root / "work", root / "work", true);
    }
    if (!error.empty()) GTEST_SKIP() << "mounting not allowed: " << error;
    const Snapshot before = Take(root.Path());

    Invocation run = RunOfTarget(root);
    const TermRun tez = RunOnScreen(run);
    EXPECT_EQ(tez.exitCode, EXIT_DONE) << RunDump(tez);
    EXPECT_EQ(Diff(before, Take(root.Path())), "");
    // Every file and directory refused, each with its message; no success line.
    const std::vector<std::string> rows = MessageRows(tez);
    EXPECT_EQ(rows.size(), Take(root / "work/T").size()) << RunDump(tez);
    for (const std::string& line : rows) {
      const bool refused = line.rfind("TEZ: Cannot delete '", 0) == 0 ||
                           line.rfind("TEZ: Cannot remove directory: '", 0) == 0;
      EXPECT_TRUE(refused) << line;
    }
    ExpectMessages(tez, Refusals(root / "work/T"), Order::ANY);
  }
}

// Checks what a killed run may leave: a part of the tree as it was, every file whole or gone, no
// directory gone while a file is still there (the removal phase comes after the last deletion).
// Returns whether the walk was still under way (every directory still there).
bool CheckKilledRun(const Snapshot& tree, const Snapshot& left) {
  size_t dirs = 0;
  size_t dirsLeft = 0;
  size_t filesLeft = 0;
  for (const auto& [path, entry] : tree) {
    const auto found = left.find(path);
    const bool dir = entry.type == 'd';
    dirs += dir ? 1 : 0;
    if (found == left.end()) continue;
    EXPECT_EQ(found->second, entry) << "changed: " << path;
    (dir ? dirsLeft : filesLeft)++;
  }
  for (const auto& [path, entry] : left) {
    EXPECT_EQ(tree.count(path), 1u) << "new: " << path;
  }
  if (dirsLeft < dirs) {
    EXPECT_EQ(filesLeft, 0u) << "a directory went while files stayed";
  }
  return dirsLeft == dirs;
}

// Runs and kills tez at random moments over its usual run time; a second run removes the rest.
TEST(Faults, RunKilledAtRandomLeavesATreeThatASecondRunRemoves) {
  const int RUNS = 60;
  const unsigned SEED = 20001108;
  std::mt19937 random(SEED);
  int inWalk = 0;
  int inRemoval = 0;
  int finished = 0;
  for (int i = 0; i < RUNS; i++) {
    SCOPED_TRACE("run " + std::to_string(i) + " of seed " + std::to_string(SEED));
    TempDir root;
    BuildTree(root.Path(), {"f bait/f0 = bait", "d work"});
    MakeTree(root / "work/T", 3, 4, 10);
    const Snapshot tree = Take(root / "work/T");
    const Snapshot bait = Take(root / "bait");
    Invocation run = RunOfTarget(root);
    const pid_t pid = Start(run);
    usleep(std::uniform_int_distribution<useconds_t>(0, 25000)(random));
    kill(pid, i % 2 == 0 ? SIGKILL : SIGINT);
    const int code = WaitExit(pid);
    EXPECT_TRUE(code == 128 + SIGKILL || code == 128 + SIGINT || code == EXIT_DONE) << code;
    EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
    if (code == EXIT_DONE) {
      finished++;
      EXPECT_FALSE(Exists(root / "work/T"));
      continue;
    }
    const Snapshot left = Take(root / "work/T");
    (CheckKilledRun(tree, left) ? inWalk : inRemoval)++;
    const int second = RunTez(run);
    EXPECT_TRUE(second == EXIT_DONE || (left.empty() && second == EXIT_NOTFOUND)) << second;
    EXPECT_FALSE(Exists(root / "work/T"));
  }
  printf(
      "figures: %d runs killed at random (seed %u): %d in the walk, %d in the removal phase, %d "
      "ended before the signal\n",
      RUNS, SEED, inWalk, inRemoval, finished);
}

}  // namespace
}  // namespace support
