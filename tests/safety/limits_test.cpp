// The limits of the machine and of the command's own tables: a directory bigger than one read of
// the search, more subdirectories than fit a path than its record table holds, few open files,
// and another cleaner deleting the same files. None of them may make tez pass over an entry
// without a word or report a file that is gone as one that stays.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

namespace fs = std::filesystem;

// prefix and n, as a name (built so that GCC 12 does not take it for an overlapping copy).
std::string Numbered(const char* prefix, int n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

// How many times text holds part.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// A directory whose entries fill the search's 1 MiB buffer twice over: the file search must read
// it again rather than take what the directory search left in the buffer.
TEST(Limits, DirectoryOfSeveralSearchBuffersIsRemovedCompletely) {
  const int FILES = 60000;
  TempDir root;
  MakeDir(root / "work");
  MakeDir(root / "work/T");
  for (int i = 0; i < FILES; i++) {
    char name[64];
    snprintf(name, sizeof name, "/work/T/file-%05d-of-a-big-directory", i);
    std::ofstream(root.Path() + name);
  }
  MakeDir(root / "work/T/sub");
  ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
}

// 1,600 subdirectories whose paths do not fit a slot, beside 20 that do: each long one is
// reported and stays, and every short one goes with all it holds, however many long ones the
// search returned before it.
TEST(Limits, SubdirectoriesBeyondASlotAreReportedAndTheOthersGo) {
  const int LONG_DIRS = 1600;
  const int SHORT_DIRS = 20;
  TempDir root;
  MakeDir(root / "work");
  MakeDir(root / "work/T");
  const size_t nameLength = 255 - DosPath(root / "work/T").size();  // one more than fits
  std::vector<Message> messages;
  for (int i = 0; i < LONG_DIRS; i++) {
    std::string name = Numbered("L", 10000 + i);
    name.resize(nameLength, 'x');
    MakeDir(root / ("work/T/" + name));
    messages.push_back(TooLong("work/T/" + name));
  }
  for (int i = 0; i < SHORT_DIRS; i++) {
    BuildTree(root / Numbered("work/T/s", i), {"f f0", "d inner/deeper"});
  }
  messages.push_back(CannotRemove("work/T"));
  Invocation run = RunOfTarget(root);
  run.rows = LONG_DIRS + 10;
  const TermRun tez = ExpectRun(run, root.Path(), EXIT_DONE, messages, Order::ANY);
  EXPECT_EQ(Count(tez.rawOutput, Opening(TooLong(""))), static_cast<size_t>(LONG_DIRS));
  for (int i = 0; i < SHORT_DIRS; i++) {
    EXPECT_FALSE(Exists(root / Numbered("work/T/s", i))) << i;
  }
  EXPECT_EQ(Take(root / "work/T").size(), static_cast<size_t>(LONG_DIRS) + 1);
}

// The walk records a directory's subdirectories before it deletes its files: in T/D, a
// subdirectory whose path does not fit a slot is reported before a file that cannot go (an
// immutable one), and both stay, with D and T.
TEST(Limits, ASubdirectoryBeyondASlotIsReportedBeforeTheFilesOfItsDirectory) {
  TempDir root;
  MakeDir(root / "work");
  if (std::string refused = BuildTree(root.Path(), {"i work/T/D/stuck", "f work/T/D/f0"});
      !refused.empty()) {
    GTEST_SKIP() << refused;
  }
  std::string name(255 - DosPath(root / "work/T/D").size(), 'L');  // one more than fits
  MakeDir(root / ("work/T/D/" + name));
  ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE,
            {TooLong("work/T/D/" + name), CannotDelete("stuck"), CannotRemove("work/T/D"),
             CannotRemove("work/T")});
  EXPECT_EQ(SetImmutable(root / "work/T/D/stuck", false), "");
}

// Trees of 100 directories under limits on open files: a hard limit of 64, below what keeping
// every walked directory open takes, and a hard limit of ten. The directories are given back and
// opened again through their parents; the run goes on to its end.
enum class Shape { FLAT, CHAIN, GRID };

struct LimitCase {
  const char* name;
  Shape shape;
  const char* openFiles;
};

const LimitCase LIMITS[] = {
    {"FlatUnderHardLimit", Shape::FLAT, "64:64"},
    {"ChainUnderHardLimit", Shape::CHAIN, "64:64"},
    {"GridUnderHardLimit", Shape::GRID, "64:64"},
    {"ChainWithTenOpenFiles", Shape::CHAIN, "10:10"},
};

// 100 directories below root/work/T, each with a file: side by side, one in another, or ten
// holding nine each.
void MakeHundredDirs(const TempDir& root, Shape shape) {
  std::vector<std::string> tree;
  std::string chain = "d";
  for (int i = 0; i < 100; i++) {
    std::string dir;
    if (shape == Shape::CHAIN) {
      dir = chain;
      chain += "/d";
    } else if (shape == Shape::FLAT) {
      dir = Numbered("d", i);
    } else {
      dir = Numbered("d", i / 10);
      if (i % 10 != 0) dir += Numbered("/e", i % 10);
    }
    tree.push_back("f " + dir + "/f0");
  }
  BuildTree(root / "work/T", tree);
}

class FewOpenFiles : public testing::TestWithParam<LimitCase> {};

TEST_P(FewOpenFiles, AreEnough) {
  const LimitCase& row = GetParam();
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(MakeHundredDirs(root, row.shape));
  Invocation run = RunOfTarget(root);
  run.openFiles = row.openFiles;
  ExpectRun(run, root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
}

INSTANTIATE_TEST_SUITE_P(Limits, FewOpenFiles, testing::ValuesIn(LIMITS), RowName());

// The soft limit on open files of the process, read from /proc.
long SoftOpenFiles(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  }
  return -1;
}

// Where the hard limit allows more than the soft one, tez raises the soft one to it before it
// gives back any directory: held at its first removal, after a walk that needed more than the soft
// limit, it may have as many as the hard limit.
TEST(Limits, SoftLimitOnOpenFilesIsRaised) {
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(MakeHundredDirs(root, Shape::FLAT));
  // The first removal is the attempt on the target as an empty directory, before the walk.
  Invocation run = HeldAt(RunOfTarget(root), "rmdir", nullptr, 2);
  run.openFiles = "64:4096";
  Paused tez(run, false);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before its first removal";
  EXPECT_EQ(SoftOpenFiles(tez.Pid()), 4096);
  tez.Resume();
  EXPECT_EQ(tez.Finish(), EXIT_DONE);
  EXPECT_FALSE(Exists(root / "work/T"));
}

// Another process deletes the same files while tez runs: a file already gone counts as deleted.
// Held before it deletes one of them, tez meets every file of the directory gone; running beside
// a second cleaner, it meets some.
TEST(Limits, FilesTakenByAnotherCleanerCountAsDeleted) {
  TempDir root;
  MakeDir(root / "work");
  MakeTree(root / "work/T", 1, 2, 100);
  const Invocation run = HeldAt(RunOfTarget(root), "unlink", "f50");
  Paused held(run, true);
  ASSERT_TRUE(held.WaitPause()) << "tez ended before the window";
  for (int i = 0; i < 100; i++) unlink((root / Numbered("work/T/f", i)).c_str());
  held.Resume();
  held.Finish();
  ExpectEnd(held.Screen(), root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
}

TEST(Limits, FilesTakenByACleanerBesideItCountAsDeleted) {
  const int FILES = 20000;
  TempDir root;
  MakeDir(root / "work");
  MakeTree(root / "work/T", 0, 0, FILES);
  std::thread cleaner([&root] {
    for (int i = FILES - 1; i >= 0; i--) unlink((root / Numbered("work/T/f", i)).c_str());
  });
  const TermRun tez = RunOnScreen(RunOfTarget(root));
  cleaner.join();
  ExpectEnd(tez, root.Path(), EXIT_DONE, {Deleted("T")});
  EXPECT_FALSE(Exists(root / "work/T"));
}

// tez deletes with as many threads as it may use processors, 16 at most, and with its own alone
// on one: held at the last deletion of f49, which T and each of its 20 subdirectories hold, it runs
// that many (the suite's second run, OneCore., lets it use one processor).
// ---- Threads -----------------------------------------------------------------------------------

struct ProcessorsCase {
  const char* name;
  int processors;         // the first this many that the test may use; 0 for all of them
  const char* openFiles;  // the run's limits on open files ("" for the test's own)
  bool oneThread;         // it deletes on one thread, whatever the processors
};

const ProcessorsCase PROCESSORS[] = {
    {"One", 1, "", true},
    {"Two", 2, "", false},
    {"AllItMayUse", 0, "", false},
    // Where the first walk had to give descriptors back, the threads could not be lent them all.
    {"AllItMayUseWithTenOpenFiles", 0, "10:10", true},
};

// The processors this process may use, as a list for taskset: the first `wanted` (all for 0).
std::string CpuList(int wanted, int* count) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::string list;
  *count = 0;
  for (size_t cpu = 0; cpu < CPU_SETSIZE && (wanted == 0 || *count < wanted); cpu++) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    (*count)++;
  }
  return list;
}

// The threads that delete in tez, let use the processors `cpus`, on root's tree, counted at its
// first deletion: its own and its helpers, which it names "tez-ahead" (a sanitizer's thread of
// its own is not counted). -1 when tez ended before.
long DeletingThreads(const TempDir& root, const std::string& cpus, const char* openFiles) {
  Invocation run = RunOfTarget(root);
  run.openFiles = openFiles;
  run.program = "taskset";
  run.args.insert(run.args.begin(), {"--cpu-list", cpus, TezProgram()});
  Paused held(HeldAt(run, "unlink", nullptr), false);
  if (!held.WaitPause()) return -1;
  long helpers = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(held.Pid()) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tez-ahead") helpers++;
  }
  held.Resume();
  EXPECT_EQ(held.Finish(), EXIT_DONE);
  return error ? -1 : 1 + helpers;
}

// tez deletes with a thread for each processor it may use, at most 16. Every helper has started
// before the first deletion, and none leaves before the last, so the first deletion shows them all.
class Threads : public testing::TestWithParam<ProcessorsCase> {};

TEST_P(Threads, FollowTheProcessorsItMayUse) {
  const ProcessorsCase& row = GetParam();
  int processors = 0;
  const std::string cpus = CpuList(row.processors, &processors);
  if (processors < row.processors)
    GTEST_SKIP() << "this machine lets the test use fewer processors";
  TempDir root;
  MakeDir(root / "work");
  MakeTree(root / "work/T", 1, 20, 50);
  EXPECT_EQ(DeletingThreads(root, cpus, row.openFiles),
            row.oneThread ? 1 : std::min(processors, 16));
  EXPECT_FALSE(Exists(root / "work/T"));
}

INSTANTIATE_TEST_SUITE_P(Limits, Threads, testing::ValuesIn(PROCESSORS), RowName());

size_t EntriesOf(const std::string& dir) {
  std::error_code error;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(dir, error), fs::directory_iterator()));
}

// The names that the first read of dir in pieces of 128 KiB, the piece each thread of tez reads
// at once, returns.
std::set<std::string> FirstPiece(const std::string& dir) {
  std::set<std::string> names;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  alignas(8) static char piece[128 * 1024];
  const ssize_t got = getdents64(fd, piece, sizeof piece);
  for (ssize_t pos = 0; pos < got;) {
    const auto* entry = reinterpret_cast<const dirent64*>(piece + pos);
    names.insert(entry->d_name);
    pos += entry->d_reclen;
  }
  close(fd);
  return names;
}

// A directory read in pieces by several threads, held at the first deletion of the thread that
// read its first piece, in which every subdirectory that cannot go lies: the job ends only when
// that thread is out, so the walk reads the directory and names each subdirectory. Ended by
// another thread as it left, the job would look clean, and they would be passed over.
TEST(Limits, AJobEndsWithTheLastThreadOutOfIt) {
  TempDir root;
  const std::string dir = root / "work/T/B";
  MakeDir(root / "work");
  MakeDir(root / "work/T");
  MakeTree(dir, 0, 0, 12000);
  for (int i = 0; i < 40; i++) MakeDir(dir + "/x\\" + std::to_string(i));
  // Only the subdirectories that the first piece holds stay: each is sure to be the held thread's.
  const std::set<std::string> first = FirstPiece(dir);
  std::vector<Message> messages;
  for (int i = 0; i < 40; i++) {
    const std::string name = "x\\" + std::to_string(i);
    if (first.count(name) == 0) {
      EXPECT_EQ(rmdir((dir + "/" + name).c_str()), 0);
    } else {
      messages.push_back(CannotDelete(name));
    }
  }
  ASSERT_FALSE(messages.empty()) << "no subdirectory in the first piece of B";
  ASSERT_GT(EntriesOf(dir), first.size()) << "B fits one piece";
  messages.push_back(CannotRemove("work/T/B"));
  messages.push_back(CannotRemove("work/T"));

  Paused tez(HeldAt(RunOfTarget(root), "unlink", nullptr), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before its first deletion";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the others go on meanwhile
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_DONE, messages, Order::ANY);
  EXPECT_EQ(EntriesOf(dir), messages.size() - 2) << "files stayed in B";
}

// Whether pid ends within seconds; kills it when not.
bool EndsWithin(pid_t pid, int seconds, int* code) {
  for (int waited = 0; waited < seconds * 1000; waited += 2) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    usleep(2000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// Run after run of small directories, each one's job done in microseconds, so that the last job
// often ends just as the walk or a helper looks whether it may sleep: no run may sleep through
// the wake of the end (the sanitizer builds let threads give way where that would show).
TEST(Limits, NoRunOfThreadsSleepsThroughItsLastWake) {
  TempDir root;
  MakeDir(root / "work");
  for (int run = 0; run < 100; run++) {
    MakeTree(root / "work/T", 1, 30, 2);
    int code = -1;
    ASSERT_TRUE(EndsWithin(Start(RunOfTarget(root)), 20, &code)) << "run " << run << " hung";
    ASSERT_EQ(code, EXIT_DONE) << "run " << run;
    ASSERT_FALSE(Exists(root / "work/T")) << "run " << run;
  }
}

}  // namespace
}  // namespace support
