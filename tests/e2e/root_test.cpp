// The root of the drive as a target is refused. These runs happen only inside a sandbox: a private
// mount namespace whose root is a read-only bind of /, entered as an unprivileged user, so that a
// faulty build can delete nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/support.h"

namespace support {
namespace {

// $1 the sandbox folder, $2 a folder inside it where the sandbox's root is bound again ("" for
// none), then the command line of the run. Exits 97 when the sandbox cannot be made, before tez
// could run.
const char* const SANDBOX_SCRIPT = R"(
sandbox=$1
alias=$2
shift 2
mount --make-rprivate / 2>/dev/null
mount --rbind / "$sandbox" || exit 97
if [ -n "$alias" ]; then mount --bind "$sandbox" "$sandbox$alias" || exit 97; fi
mount -o remount,bind,ro "$sandbox" || exit 97
findmnt -R -n -r -o TARGET "$sandbox" | tail -n +2 | while read -r m; do
  mount -o remount,bind,ro "$m" 2>/dev/null
done
touch "$sandbox/tez-sandbox-probe" 2>/dev/null && exit 97
exec chroot "$sandbox" "$@"
)";

// Every spelling of the root, and the root by another name: a bind of it at the folder "alias",
// which the path names as it would any directory.
TEST(RootTarget, IsRefusedInEveryWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "making a mount namespace needs root";
  TempDir home;
  MakeDir(home / "alias");
  const std::vector<std::pair<std::string, std::string>> arguments = {
      {"\\", ""},
      {"/", ""},
      {"\\\\", ""},
      {"//", ""},
      {"/tmp/..", ""},
      {"/.", ""},
      {"\\tmp\\..", ""},
      {"..", ""},
      {".", ""},
      {"\\.", ""},
      {home / "alias", home / "alias"},
      {DosPath(home / "alias").substr(2), home / "alias"},
  };
  for (const auto& [argument, alias] : arguments) {
    SCOPED_TRACE(argument);
    TempDir sandbox;
    // The run as the unprivileged user, its command line behind chroot.
    TermOptions options = TerminalOptions({.args = {argument}, .unprivileged = true});
    options.argv.insert(options.argv.begin(), {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                               SANDBOX_SCRIPT, "sh", sandbox.Path(), alias});
    const TermRun run = RunInTerminal(options);
    ASSERT_NE(run.exitCode, 97) << "no sandbox: " << RunDump(run);
    ExpectLines(
        run, 0,
        {BANNER_LINE, {{"TEZ: TEZ.EXE does not remove the root directory.", RED}, {"  ", GREY}}});
    EXPECT_EQ(run.exitCode, 15);
  }
}

}  // namespace
}  // namespace support
