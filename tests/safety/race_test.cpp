// The race: while tez walks a tree, another process keeps swapping the tree's directories (the
// target included) or files for links to an outside bait, and swaps them back. The bait holds
// the same names as the tree, so a walk led through a link would delete its files. After every
// run the bait must be as it was. (A directory renamed into the tree, rather than linked, is
// part of the tree when the walk finds it; the Identity tests cover one swapped in after.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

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

// Swaps one entry of the tree for a link to the bait, waits a moment, and swaps it back. Returns
// whether the link was in place.
bool SwapOnce(const TempDir& root, const std::pair<std::string, std::string>& swap,
              std::mt19937& random) {
  const std::string path = root / ("work/" + swap.first);
  const std::string aside = path + "~";
  if (rename(path.c_str(), aside.c_str()) != 0) return false;
  const bool in = symlink((root / swap.second).c_str(), path.c_str()) == 0;
  usleep(std::uniform_int_distribution<useconds_t>(0, 100)(random));
  if (in) unlink(path.c_str());
  rename(aside.c_str(), path.c_str());
  return in;
}

// The attacking process: swaps until its stop pipe closes, then writes how many swaps it made.
pid_t StartAttacker(const TempDir& root, Swap swap, int* stopFd, int* countFd) {
  int stop[2];
  int count[2];
  if (pipe(stop) != 0 || pipe(count) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(stop[0]);
    close(count[1]);
    *stopFd = stop[1];
    *countFd = count[0];
    return pid;
  }
  close(stop[1]);
  close(count[0]);
  fcntl(stop[0], F_SETFL, O_NONBLOCK);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  const auto swaps = Swapped(swap);
  long made = 0;
  char byte = 0;
  while (read(stop[0], &byte, 1) < 0) {
    made += SwapOnce(root, swaps[random() % swaps.size()], random) ? 1 : 0;
  }
  const ssize_t written = write(count[1], &made, sizeof made);
  _exit(written == sizeof made ? 0 : 1);
}

// root/bait mirrors the tree: files f0..f4 and directories d0..d2 each with files and d0..d2.
void MakeLayout(const TempDir& root) {
  MakeTree(root / "bait", 2, 3, 5);
  MakeDir(root / "work");
  MakeTree(root / "work/T", 2, 3, 5);
}

TEST(Race, SwapsDuringTheWalkNeverReachTheBait) {
  for (const RaceCase& row : RACES) {
    SCOPED_TRACE(row.name);
    long swaps = 0;
    int codes[256] = {};
    for (int i = 0; i < row.runs; i++) {
      SCOPED_TRACE("run " + std::to_string(i));
      TempDir root;
      MakeLayout(root);
      const Snapshot bait = Take(root / "bait");
      int stopFd = -1;
      int countFd = -1;
      const pid_t attacker = StartAttacker(root, row.swap, &stopFd, &countFd);
      ASSERT_GT(attacker, 0);
      Invocation run = RunOfTarget(root);
      const int code = RunTez(run);
      close(stopFd);
      long made = 0;
      EXPECT_EQ(read(countFd, &made, sizeof made), static_cast<ssize_t>(sizeof made));
      close(countFd);
      EXPECT_EQ(WaitExit(attacker), 0);
      swaps += made;
      codes[code & 0xFF]++;
      // 19: the target itself was swapped aside at the first look.
      const bool ordered = code == EXIT_CHDIR || code == EXIT_DONE || code == EXIT_NOTFOUND;
      EXPECT_TRUE(ordered) << "exit code " << code;
      ASSERT_EQ(Diff(bait, Take(root / "bait")), "") << "what is left of work:\n"
                                                     << Diff({}, Take(root / "work"));
    }
    printf(
        "figures: %s: %d runs, %ld swaps during them; %d ended 10 (a swapped directory "
        "refused), %d ended 19 (the target aside), %d ended 20; the bait intact after every "
        "run\n",
        row.name, row.runs, swaps, codes[EXIT_CHDIR], codes[EXIT_NOTFOUND], codes[EXIT_DONE]);
  }
}

}  // namespace
}  // namespace support
