// The library's own promises, where a test that relies on them could not tell a fault of its own
// from one of the library's.
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace support {
namespace {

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

}  // namespace
}  // namespace support
