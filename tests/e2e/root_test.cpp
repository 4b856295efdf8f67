// The root of the drive as a target is refused. These runs happen only inside a sandbox: a private
// mount namespace whose root is a read-only bind of /, entered as an unprivileged user, so that a
// faulty build can delete nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// $1 sandbox folder, $2 tez, $3 the argument. Exits 97 when the sandbox cannot be made, before
// tez could run.
const char* const SANDBOX_SCRIPT = R"(
mount --make-rprivate / 2>/dev/null
mount --rbind / "$1" || exit 97
mount -o remount,bind,ro "$1" || exit 97
findmnt -R -n -r -o TARGET "$1" | tail -n +2 | while read -r m; do
  mount -o remount,bind,ro "$m" 2>/dev/null
done
touch "$1/tez-sandbox-probe" 2>/dev/null && exit 97
exec chroot --userspec=65534:65534 "$1" "$2" "$3"
)";

TEST(RootTarget, IsRefusedInEveryWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount namespace needs root";
  for (const char* argument :
       {"\\", "/", "\\\\", "//", "/tmp/..", "/.", "\\tmp\\..", "..", ".", "\\."}) {
    SCOPED_TRACE(argument);
    TempDir sandbox;
    TermOptions options;
    options.argv = {"/usr/bin/unshare",      "--mount",  "/bin/sh", "-c", SANDBOX_SCRIPT, "sh",
                    sandbox.Path().string(), TEZ_BINARY, argument};
    const TermRun run = RunInTerminal(options);
    ASSERT_NE(run.exitCode, 97) << "no sandbox: " << RunDump(run);
    ExpectLines(run, 0,
                {{{BANNER, CYAN}},
                 {{"TEZ: TEZ.EXE does not remove the root directory.", RED}, {"  ", GREY}}});
    EXPECT_EQ(run.exitCode, 15);
  }
}

}  // namespace
}  // namespace e2e
