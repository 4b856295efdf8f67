// The library's own promises, where a test that relies on them could not tell a fault of its own
// from one of the library's.
#include "tests/support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

// A run as the unprivileged user reaches tez and the pause shim wherever the build lies, a
// checkout in a directory closed to other users included: held at its pause, it stops, goes on
// and ends as any run does.
TEST(Support, UnprivilegedRunIsHeldAndGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/A/f0"});
  ChownTree(root / "work", NOBODY);
  Invocation run = RunOfTarget(root);
  run.unprivileged = true;
  Paused tez(HeldAt(run, "rmdir", "A"), false);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before its pause with " << tez.Finish();
  EXPECT_TRUE(Exists(root / "work/T/A"));
  EXPECT_FALSE(Exists(root / "work/T/A/f0"));
  tez.Resume();
  EXPECT_EQ(tez.Finish(), EXIT_DONE);
  EXPECT_FALSE(Exists(root / "work/T"));
}

// The shim's untyped listings reach tez: f0's type then comes from its status alone, so a run
// held at statx of f0 stops there (on one core and with threads alike: the first walk looks at
// every entry of unknown type), and without them it makes no such call.
TEST(Support, UntypedListingsReachTez) {
  for (const bool untyped : {false, true}) {
    SCOPED_TRACE(untyped ? "untyped" : "typed");
    TempDir root;
    BuildTree(root.Path(), {"f work/T/f0", "f work/T/A/f0"});
    const Invocation run = RunOfTarget(root);
    Paused tez(HeldAt(untyped ? Untyped(run) : run, "statx", "f0"), false);
    EXPECT_EQ(tez.WaitPause(), untyped);
    if (untyped) tez.Resume();
    EXPECT_EQ(tez.Finish(), EXIT_DONE);
    EXPECT_FALSE(Exists(root / "work/T"));
  }
}

// A run is held at a read of a directory, named by the directory its descriptor is open on: the
// first read of A comes before anything in it is deleted.
TEST(Support, RunIsHeldAtARead) {
  TempDir root;
  BuildTree(root.Path(), {"f work/T/f0", "f work/T/A/f0"});
  Paused tez(HeldAt(RunOfTarget(root), "getdents64", "A"), false);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before its pause with " << tez.Finish();
  EXPECT_TRUE(Exists(root / "work/T/A/f0"));
  tez.Resume();
  EXPECT_EQ(tez.Finish(), EXIT_DONE);
  EXPECT_FALSE(Exists(root / "work/T"));
}

struct ShimLogCase {
  const char* name;
  bool unprivileged;
};

const ShimLogCase SHIM_LOGS[] = {{"AsRoot", false}, {"AsUnprivilegedUser", true}};

class ShimLogOfARun : public testing::TestWithParam<ShimLogCase> {};

// A call failed on purpose is written down with its name: getdents64 by the directory its
// descriptor reads, and a call that fails with EBADF as a bad descriptor too. A call the run
// never makes fails nothing. The unprivileged user's run writes the same log.
TEST_P(ShimLogOfARun, TellsTheCallsFailed) {
  const ShimLogCase& row = GetParam();
  if (row.unprivileged && geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  struct Fault {
    const char* call;
    const char* name;
    int nth;
    int error;
    std::string failed;
    std::vector<std::string> bad;
  };
  const Fault FAULTS[] = {
      {"getdents64", "A", 1, EIO, "getdents64 A", {}},
      {"unlink", "f0", 1, EBADF, "unlink f0", {"unlinkat f0"}},
      {"getdents64", "A", 1000, EIO, "", {}},
  };
  for (const Fault& fault : FAULTS) {
    SCOPED_TRACE(std::string(fault.call) + " " + fault.name + " " + std::to_string(fault.nth));
    TempDir root;
    BuildTree(root.Path(), {"f work/T/f0", "f work/T/A/f0"});
    if (row.unprivileged) ChownTree(root / "work", NOBODY);
    ShimLog log;
    Invocation run = RunOfTarget(root);
    run.unprivileged = row.unprivileged;
    EXPECT_EQ(RunTez(Logged(FailAt(run, fault.call, fault.name, fault.nth, fault.error), log)),
              EXIT_DONE);
    EXPECT_EQ(log.Failed(), fault.failed);
    EXPECT_EQ(log.BadDescriptorCalls(), fault.bad);
  }
}

INSTANTIATE_TEST_SUITE_P(Support, ShimLogOfARun, testing::ValuesIn(SHIM_LOGS), RowName());

// snapshot as it would be on any mount.
Snapshot OffItsMount(Snapshot snapshot) {
  for (auto& [path, entry] : snapshot) {
    entry.mount = 0;
    entry.mountRoot = false;
  }
  return snapshot;
}

// The FUSE file system passes through what the tests rely on: the backing folder's entries and
// inode numbers, FIFOs, links, an exchange of two directories, and the kernel's permission checks
// for the unprivileged user; its listings give no type (the mount checks that itself); and once
// it goes, nothing is mounted and the backing folder holds what was made.
TEST(Support, UntypedFileSystemPassesThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system for other users needs root";
  TempDir root;
  MakeDir(root / "backing");
  MakeDir(root / "fs");
  PrivateMounts mounts;
  if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
  {
    UntypedMount fuse(mounts, root / "backing", root / "fs");
    if (!fuse.Unavailable().empty()) GTEST_SKIP() << fuse.Unavailable();
    ASSERT_EQ(fuse.Error(), "");
    BuildTree(root / "fs", {"f A/f0 = content", "d B/inner", "p A/p", "l A/l -> ../B", "d mine"});
    ASSERT_EQ(renameat2(AT_FDCWD, (root / "fs/A").c_str(), AT_FDCWD, (root / "fs/B").c_str(),
                        RENAME_EXCHANGE),
              0);
    ASSERT_EQ(chown((root / "fs/mine").c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(Diff(OffItsMount(Take(root / "backing")), OffItsMount(Take(root / "fs"))), "");
    Invocation make = {.args = {root / "fs/theirs"}, .unprivileged = true, .program = "mkdir"};
    EXPECT_NE(RunTez(make), 0) << "the unprivileged user made a directory in root's";
    EXPECT_FALSE(Exists(root / "backing/theirs"));
    make.args = {root / "fs/mine/made"};
    EXPECT_EQ(RunTez(make), 0);
    EXPECT_EQ(TypedEntry(root / "fs/B"), "");
  }
  EXPECT_EQ(Names(root / "fs"), std::vector<std::string>{});
  EXPECT_EQ(
      PathsBelow(root / "backing"),
      (std::set<std::string>{"", "A", "A/inner", "B", "B/f0", "B/p", "B/l", "mine", "mine/made"}));
  Entry made{};
  ASSERT_TRUE(Stat(root / "backing/mine/made", &made));
  EXPECT_EQ(made.uid, NOBODY) << "made through the mount by the unprivileged user";
}

}  // namespace
}  // namespace support
