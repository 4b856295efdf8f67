// The race: while tez walks a tree, another process keeps swapping the tree's directories (the
// target included) or files for links to an outside bait, and swaps them back. The bait holds
// the same names as the tree, so a walk led through a link would delete its files. After every
// run the bait must be as it was. (A directory renamed into the tree, rather than linked, is
// part of the tree when the walk finds it; the Identity tests cover one swapped in after.)
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

enum class Swap { DIRS, FILES };

struct RaceCase {
  const char* name;
  Swap swap;
  int runs;
};

const RaceCase RACES[] = {
    {"DirsSwappedForLinksToBait", Swap::DIRS, 150},
    {"FilesSwappedForLinksToBaitFiles", Swap::FILES, 100},
};

// The swapped entries below root/work: T and its directories, or files in each, and the
// bait entry each is linked to.
std::vector<std::pair<std::string, std::string>> Swapped(Swap swap) {
  std::vector<std::string> dirs = {"T"};
  for (int i = 0; i < 3; i++) {
    const std::string d = "T/d" + std::to_string(i);
    dirs.push_back(d);
    for (int j = 0; j < 3; j++) dirs.push_back(d + "/d" + std::to_string(j));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& dir : dirs) {
    if (swap == Swap::DIRS) out.emplace_back(dir, "bait");
    if (swap == Swap::FILES) out.emplace_back(dir + "/f0", "bait/f0");
  }
  return out;
}

// What the test and its attacking process share: whether tez runs, when the attacker is to
// stop, and how many swaps it made while tez ran.
struct Board {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
};

// Swaps one entry of the tree for a link to the bait, waits a moment, and swaps it back. Returns
// whether the link stood while tez ran.
bool SwapOnce(const TempDir& root, const std::pair<std::string, std::string>& swap,
              std::mt19937& random, const Board& board) {
  const std::string path = root / ("work/" + swap.first);
  const std::string aside = path + "~";
  if (rename(path.c_str(), aside.c_str()) != 0) return false;
  const bool in = symlink((root / swap.second).c_str(), path.c_str()) == 0;
  bool during = in && board.running;
  usleep(std::uniform_int_distribution<useconds_t>(0, 100)(random));
  during = during || (in && board.running);
  if (in) unlink(path.c_str());
  rename(aside.c_str(), path.c_str());
  return during;
}

// The attacking process: swaps from its start until it is stopped, and counts the swaps made
// between the test's signals of a run's start and end.
class Attacker {
 public:
  Attacker(const TempDir& root, Swap swap) {
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    board_ = new (shared) Board;
    pid_ = fork();
    if (pid_ != 0) return;
    std::mt19937 random(static_cast<unsigned>(getpid()));
    const auto swaps = Swapped(swap);
    while (!board_->stop) {
      if (SwapOnce(root, swaps[random() % swaps.size()], random, *board_)) board_->made++;
    }
    _exit(0);
  }
  ~Attacker() {
    if (pid_ > 0) Stop();
    if (board_ != nullptr) munmap(board_, sizeof(Board));
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  bool Started() const { return pid_ > 0; }
  void RunStarts() { board_->running = true; }
  void RunEnded() { board_->running = false; }
  // Stops the attacker; returns its exit code.
  int Stop() {
    board_->stop = true;
    const int code = WaitExit(pid_);
    pid_ = -1;
    return code;
  }
  long SwapsDuringRuns() const { return board_->made; }

 private:
  Board* board_ = nullptr;
  pid_t pid_ = -1;
};

// root/bait mirrors the tree: files f0..f4 and directories d0..d2 each with files and d0..d2.
void MakeLayout(const TempDir& root) {
  MakeTree(root / "bait", 2, 3, 5);
  MakeDir(root / "work");
  MakeTree(root / "work/T", 2, 3, 5);
}

class Swaps : public testing::TestWithParam<RaceCase> {};

TEST_P(Swaps, DuringTheWalkNeverReachTheBait) {
  const RaceCase& row = GetParam();
  long swaps = 0;
  int codes[256] = {};
  for (int i = 0; i < row.runs; i++) {
    SCOPED_TRACE("run " + std::to_string(i));
    TempDir root;
    MakeLayout(root);
    const Snapshot bait = Take(root / "bait");
    Attacker attacker(root, row.swap);
    ASSERT_TRUE(attacker.Started());
    const Invocation run = RunOfTarget(root);
    attacker.RunStarts();
    const int code = RunTez(run);
    attacker.RunEnded();
    EXPECT_EQ(attacker.Stop(), 0);
    swaps += attacker.SwapsDuringRuns();
    codes[code & 0xFF]++;
    // 19: the target itself was swapped aside at the first look.
    const bool ordered = code == EXIT_CHDIR || code == EXIT_DONE || code == EXIT_NOTFOUND;
    EXPECT_TRUE(ordered) << "exit code " << code;
    ASSERT_EQ(Diff(bait, Take(root / "bait")), "") << "what is left of work:\n"
                                                   << Diff({}, Take(root / "work"));
  }
  printf(
      "figures: %s: %d runs, %ld swaps while tez ran; %d ended 10 (a swapped directory "
      "refused), %d ended 19 (the target aside), %d ended 20; the bait intact after every "
      "run\n",
      row.name, row.runs, swaps, codes[EXIT_CHDIR], codes[EXIT_NOTFOUND], codes[EXIT_DONE]);
  // Runs that met no swap would prove nothing: at least one swap a run, on average.
  EXPECT_GE(swaps, row.runs);
}

INSTANTIATE_TEST_SUITE_P(Race, Swaps, testing::ValuesIn(RACES), RowName());

}  // namespace
}  // namespace support
