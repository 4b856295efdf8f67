// Faults from outside: directories that vanish under the walk, a read-only file system, a
// directory read that fails, and runs killed at random moments. Each ends in an orderly way (or,
// when killed, leaves a tree that a second run finishes), and nothing outside the tree changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

// root/work/T/{f0, A/{f0, B/f0}, C/f0}, with root/bait beside work.
void MakeLayout(const TempDir& root) {
  BuildTree(root.Path(), {"f bait/f0 = bait", "f work/T/f0", "f work/T/A/f0", "f work/T/A/B/f0",
                          "f work/T/C/f0"});
}

struct VanishCase {
  const char* name;
  const char* pauseCall;
  const char* pauseName;
  int pauseNth;
  const char* removed;  // what another process removes while tez waits
  int exitCode;
  std::vector<Message> messages;  // in any order
};

const Message GONE_T = NotFound("work/T");
const Message GONE_A = NotFound("work/T/A");
const Message GONE_B = NotFound("work/T/A/B");

const Message CHDIR_A = CannotChange("work/T/A");
const Message CHDIR_B = CannotChange("work/T/A/B");

// Before its walk: held as the first walk enters it. After its walk: held at its removal, which
// comes once everything in it is deleted, by a thread as soon as that is done or by the removal
// phase; the target's at its check just before its removal (the second look at T by fstatat: the
// first is the start's look at whether it is the root).
const VanishCase VANISH[] = {
    {"DirRemovedBeforeItsWalk", "openat", "B", 1, "work/T/A/B", EXIT_CHDIR, {CHDIR_B}},
    {"TreeRemovedBeforeItsWalk", "openat", "A", 1, "work/T/A", EXIT_CHDIR, {CHDIR_A}},
    {"DirRemovedAfterItsWalk", "rmdir", "B", 1, "work/T/A/B", EXIT_DONE, {GONE_B}},
    {"TreeRemovedAfterItsWalk", "rmdir", "B", 1, "work/T/A", EXIT_DONE, {GONE_B, GONE_A}},
    {"TargetRemovedAfterItsWalk", "fstatat", "T", 2, "work/T", EXIT_DONE, {GONE_T}},
};

class Vanishing : public testing::TestWithParam<VanishCase> {};

TEST_P(Vanishing, DirectoryThatVanishesEndsTheRunInOrder) {
  const VanishCase& row = GetParam();
  TempDir root;
  MakeLayout(root);
  const Snapshot bait = Take(root / "bait");
  Paused tez(HeldAt(RunOfTarget(root), row.pauseCall, row.pauseName, row.pauseNth), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the window";
  std::filesystem::remove_all(root / row.removed);
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), row.exitCode, row.messages, Order::ANY);
  EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
  if (row.exitCode == EXIT_CHDIR) {
    // The removal phase never ran: every directory of the tree that was left is still there.
    EXPECT_TRUE(Exists(root / "work/T"));
    EXPECT_TRUE(Exists(root / "work/T/C"));
  } else {
    EXPECT_FALSE(Exists(root / "work/T"));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Vanishing, testing::ValuesIn(VANISH), RowName());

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
std::vector<Message> Refusals(const std::string& path) {
  std::vector<Message> messages;
  for (const auto& [relative, entry] : Take(path)) {
    if (entry.type == 'd') {
      messages.push_back(CannotRemove(relative.empty() ? path : path + "/" + relative));
    } else {
      messages.push_back(CannotDelete(LastName(relative)));
    }
  }
  return messages;
}

class ReadOnlyFileSystem : public MountingTest<ReadOnlyCase> {};

TEST_P(ReadOnlyFileSystem, TreeOnItIsReportedAndStays) {
  const ReadOnlyCase& row = GetParam();
  BuildTree(root.Path(), {"f bait/f0 = bait", "d work"});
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

  const TermRun tez =
      ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE, Refusals(root / "work/T"), Order::ANY);
  EXPECT_EQ(Diff(before, Take(root.Path())), "");
  // Every file and directory refused, each with its message; no success line.
  const std::vector<std::string> rows = MessageRows(tez);
  EXPECT_EQ(rows.size(), Take(root / "work/T").size()) << RunDump(tez);
  for (const std::string& line : rows) {
    const bool refused = line.rfind(Opening(CannotDelete("")), 0) == 0 ||
                         line.rfind(Opening(CannotRemove("")), 0) == 0;
    EXPECT_TRUE(refused) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadOnlyFileSystem, testing::ValuesIn(READ_ONLY), RowName());

// ---- A directory read that fails ---------------------------------------------------------------

// A read of a directory fails once with EIO, as on a failing disk, a FUSE or a network file
// system: the nth getdents64 of one directory of the tree, for each directory and each n until the
// run makes no nth read of it, so that each read of the first walk, of the walk that deletes and
// of the threads that delete ahead of it fails in one run. Whatever a failed read kept from tez,
// each directory of the tree is removed or named on the screen, no success line shows while
// anything stays, and every run goes to its end (20).
struct ReadFaultCase {
  const char* name;
  int bigFiles;  // files of t/a besides its own: a directory that takes several reads
};

const ReadFaultCase READ_FAULTS[] = {
    {"SmallTree", 0},
    // 1.2 MB of names: two reads of the walk's 1 MiB buffer, ten of a thread's piece.
    {"BigDirectory", 10000},
};

// A run never reads one directory more often than this; a run that would is reported.
const int MOST_READS = 64;

// root/work/t/a/{b/g1, c, af} and the row's files in t/a, each with a name of 100 characters, an
// entry of 120 bytes in a listing.
void MakeReadFaultLayout(const TempDir& root, const ReadFaultCase& row) {
  BuildTree(root / "work", {"f t/a/b/g1", "d t/a/c", "f t/a/af"});
  const std::string padding(94, 'x');
  for (int i = 0; i < row.bigFiles; i++) {
    char name[16];
    snprintf(name, sizeof name, "%05d-", i);
    MakeFile(root / ("work/t/a/" + (name + padding)), "");
  }
}

// Whether row names the directory at path, in any message that can name one that stays.
bool NamesDir(const std::string& row, const std::string& path, const std::string& folder) {
  for (const Message& message : {CannotRemove(path), CannotChange(path), TooLong(path)}) {
    if (row == Text(message, folder)) return true;
  }
  return false;
}

// Whether row is one of tez's messages below the banner.
bool IsMessage(const std::string& row) {
  for (const Message& message : {CannotChange(""), NotFound(""), CannotRemove(""), TooLong(""),
                                 OutOfStack(""), CannotDelete(""), Deleted("")}) {
    if (row.starts_with(Opening(message)) && row.ends_with(Closing(message))) return true;
  }
  return false;
}

// What is wrong with a run on root/work/t, whose directories were `dirs` (relative to root/work)
// before it: its exit code, its screen and what it left; "" when nothing is.
std::string WrongAfterFailedRead(const TermRun& tez, const TempDir& root,
                                 const std::vector<std::string>& dirs) {
  std::string wrong;
  if (tez.timedOut) wrong += " it did not end in time;";
  if (tez.exitCode != EXIT_DONE) wrong += " exit " + std::to_string(tez.exitCode) + ";";
  const std::vector<std::string> rows = MessageRows(tez);
  for (const std::string& row : rows) {
    if (!IsMessage(row)) wrong += " a row that is no message: '" + row + "';";
  }
  for (const std::string& dir : dirs) {
    const bool named = std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
      return NamesDir(row, "work/" + dir, root.Path());
    });
    if (Exists(root / ("work/" + dir)) && !named) wrong += " " + dir + " stays unnamed;";
  }
  const bool success = std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
    return row.starts_with(Opening(Deleted(""))) && row.ends_with(Closing(Deleted("")));
  });
  if (success && Exists(root / "work/t")) wrong += " the success line while t stays;";
  return wrong;
}

class FailedRead : public testing::TestWithParam<ReadFaultCase> {};

TEST_P(FailedRead, LeavesNoDirectoryUnnamed) {
  const ReadFaultCase& row = GetParam();
  std::vector<std::string> dirs;
  {
    TempDir root;
    MakeReadFaultLayout(root, row);
    for (const auto& [path, entry] : Take(root / "work/t")) {
      if (entry.type == 'd') dirs.push_back(path.empty() ? "t" : "t/" + path);
    }
  }
  std::vector<std::string> wrong;
  int runs = 0;
  for (const std::string& dir : dirs) {
    int n = 1;
    for (; n <= MOST_READS; n++) {
      TempDir root;
      MakeReadFaultLayout(root, row);
      const ShimLog log;
      Invocation run = RunOfTarget(root);
      run.args = {"t"};
      run.limitSeconds = 30;
      const TermRun tez =
          RunOnScreen(Logged(FailAt(run, "getdents64", LastName(dir).c_str(), n), log));
      runs++;
      const bool failed = !log.Failed().empty();
      const std::string what = WrongAfterFailedRead(tez, root, dirs);
      const std::string read = "read " + std::to_string(n) + " of " + dir;
      if (!what.empty()) wrong.push_back(read + (failed ? " failed:" : " never made:") + what);
      if (!failed) break;
    }
    EXPECT_GT(n, 1) << "no read of " << dir << " was failed";
    EXPECT_LE(n, MOST_READS) << "more than " << MOST_READS << " reads of " << dir;
  }
  EXPECT_TRUE(wrong.empty()) << "runs that went wrong: " << wrong.size() << " of " << runs << "\n"
                             << FirstOf(wrong);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedRead, testing::ValuesIn(READ_FAULTS), RowName());

// Where a kill landed, told by what it left: the whole tree; every directory but some file gone
// (a kill between the walk's last deletion and the first removal counts here); some directory
// gone; or nothing to tell, tez having ended before the signal.
enum Landed { BEFORE_ANY_DELETION, IN_THE_WALK, IN_THE_REMOVAL_PHASE, AFTER_THE_END, PLACES };

// Checks what a killed run may leave: a part of the tree as it was, every file whole or gone, no
// directory gone while anything below it is still there, and on one processor, where the removal
// phase comes after the last deletion, none gone while any file of the tree is (threads remove a
// directory as soon as all in it is gone). Returns where the kill landed.
Landed CheckKilledRun(const Snapshot& tree, const Snapshot& left) {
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
  for (const auto& [path, entry] : tree) {
    if (entry.type != 'd' || left.count(path) != 0) continue;
    const auto below = left.lower_bound(path + "/");
    EXPECT_TRUE(below == left.end() || !below->first.starts_with(path + "/"))
        << path << " went while " << below->first << " stayed";
  }
  if (dirsLeft < dirs) {
    if (TezOnOneCore()) {
      EXPECT_EQ(filesLeft, 0u) << "a directory went while files stayed";
    }
    return IN_THE_REMOVAL_PHASE;
  }
  return dirsLeft + filesLeft == tree.size() ? BEFORE_ANY_DELETION : IN_THE_WALK;
}

// The tree the runs are killed on, root/work/T (85 directories, 850 files), with root/bait
// beside work.
void MakeKillLayout(const TempDir& root) {
  BuildTree(root.Path(), {"f bait/f0 = bait", "d work"});
  MakeTree(root / "work/T", 3, 4, 10);
}

int CountOf(const Snapshot& tree, char type) {
  int n = 0;
  for (const auto& [path, entry] : tree) n += entry.type == type ? 1 : 0;
  return n;
}

// The shortest time of three whole runs on that tree, from their start to the end of the wait.
std::chrono::microseconds MeasuredRunTime() {
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < 3; i++) {
    TempDir root;
    MakeKillLayout(root);
    Take(root / "work/T");  // as before each killed run, which is then quicker
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTez(RunOfTarget(root)), EXIT_DONE);
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
  }
  return *std::min_element(times.begin(), times.end());
}

// How the moment of a kill is chosen, by turns: at random over the measured run time; or, where the
// shim holds tez, before a random file deletion of the walk, or before a random directory removal
// of the removal phase after at least one. The removal phase takes a small part of a run's time, so
// chance alone would land too few kills there.
enum Moment { AT_RANDOM, AT_A_DELETION, AT_A_REMOVAL, MOMENTS };

// tez's removals: the first try of the whole target, then one for each directory of the tree.
const int FIRST_REMOVAL_OF_THE_PHASE = 2;

// Runs and kills tez at chosen moments, SIGKILL and SIGINT by turns; a second run removes the
// rest. A floor of kills must land in the walk and in the removal phase, whose checks need them.
TEST(Faults, RunKilledAtRandomLeavesATreeThatASecondRunRemoves) {
  const int RUNS = 60;
  const int FLOOR = 10;
  const unsigned SEED = 20001108;
  std::mt19937 random(SEED);
  const std::chrono::microseconds runTime = MeasuredRunTime();
  const auto window = static_cast<useconds_t>(runTime.count());
  int landed[PLACES] = {};
  for (int i = 0; i < RUNS; i++) {
    SCOPED_TRACE("run " + std::to_string(i) + " of seed " + std::to_string(SEED));
    TempDir root;
    MakeKillLayout(root);
    const Snapshot tree = Take(root / "work/T");
    const Snapshot bait = Take(root / "bait");
    const Invocation run = RunOfTarget(root);
    const int signal = i % 2 == 0 ? SIGKILL : SIGINT;
    int code = -1;
    if (i % MOMENTS == AT_RANDOM) {
      const pid_t pid = Start(run);
      usleep(std::uniform_int_distribution<useconds_t>(0, window)(random));
      kill(pid, signal);
      code = WaitExit(pid, run.limitSeconds);
    } else {
      const bool inWalk = i % MOMENTS == AT_A_DELETION;
      const int last =
          inWalk ? CountOf(tree, 'f') : FIRST_REMOVAL_OF_THE_PHASE + CountOf(tree, 'd') - 1;
      const int first = inWalk ? 1 : FIRST_REMOVAL_OF_THE_PHASE + 1;
      const int nth = std::uniform_int_distribution<int>(first, last)(random);
      Paused tez(HeldAt(run, inWalk ? "unlink" : "rmdir", nullptr, nth), false);
      EXPECT_TRUE(tez.WaitPause()) << "tez ended before its call " << nth;
      tez.Signal(signal);
      code = tez.Finish();
    }
    EXPECT_TRUE(code == 128 + SIGKILL || code == 128 + SIGINT || code == EXIT_DONE) << code;
    EXPECT_EQ(Diff(bait, Take(root / "bait")), "");
    if (code == EXIT_DONE) {
      landed[AFTER_THE_END]++;
      EXPECT_FALSE(Exists(root / "work/T"));
      continue;
    }
    const Snapshot left = Take(root / "work/T");
    landed[CheckKilledRun(tree, left)]++;
    const int second = RunTez(run);
    EXPECT_TRUE(second == EXIT_DONE || (left.empty() && second == EXIT_NOTFOUND)) << second;
    EXPECT_FALSE(Exists(root / "work/T"));
  }
  printf(
      "figures: %d runs killed (seed %u; a third each at random over %.1f ms, held at a random "
      "file deletion, held at a random directory removal): %d before any deletion, %d in the "
      "walk, %d in the removal phase, %d after the end\n",
      RUNS, SEED, static_cast<double>(window) / 1000, landed[BEFORE_ANY_DELETION],
      landed[IN_THE_WALK], landed[IN_THE_REMOVAL_PHASE], landed[AFTER_THE_END]);
  if (TezOnOneCore()) {
    EXPECT_GE(landed[IN_THE_WALK], FLOOR);
    EXPECT_GE(landed[IN_THE_REMOVAL_PHASE], FLOOR);
  } else {
    // The threads remove each directory as soon as all in it is gone, while they still delete
    // elsewhere: a kill rarely finds every directory in place once a file went.
    EXPECT_GE(landed[IN_THE_WALK] + landed[IN_THE_REMOVAL_PHASE], 2 * FLOOR);
  }
}

}  // namespace
}  // namespace support
