// The root of the drive as a target is refused. These runs happen only inside a sandbox: a private
// mount namespace whose root is a read-only bind of /, entered as an unprivileged user, so that a
// faulty build can delete nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

// The exit code of the sandbox's script when it cannot make the sandbox, before tez could run.
constexpr int NO_SANDBOX = 77;

// $1 the sandbox folder, $2 a folder inside it where the sandbox's root is bound again ("" for
// none), then the command line of the run. Exits 77 when the sandbox cannot be made.
const char* const SANDBOX_SCRIPT = R"(
sandbox=$1
alias=$2
shift 2
mount --make-rprivate / 2>/dev/null
mount --rbind / "$sandbox" || exit 77
if [ -n "$alias" ]; then mount --bind "$sandbox" "$sandbox$alias" || exit 77; fi
mount -o remount,bind,ro "$sandbox" || exit 77
findmnt -R -n -r -o TARGET "$sandbox" | tail -n +2 | while read -r m; do
  mount -o remount,bind,ro "$m" 2>/dev/null
done
touch "$sandbox/tez-sandbox-probe" 2>/dev/null && exit 77
exec chroot "$sandbox" "$@"
)";

// Every spelling of the root, and the root by another name: a bind of it at the folder "alias",
// which the path names as it would any directory.
struct RootCase {
  const char* name;
  const char* argument;  // null: the alias, by its Linux path or (backslashes) without its drive
  bool backslashes;
};

const RootCase ROOTS[] = {
    {"Backslash", "\\", false},
    {"Slash", "/", false},
    {"TwoBackslashes", "\\\\", false},
    {"TwoSlashes", "//", false},
    {"UpFromTmp", "/tmp/..", false},
    {"SlashDot", "/.", false},
    {"UpFromTmpByBackslashes", "\\tmp\\..", false},
    {"UpFromTheRoot", "..", false},
    {"Dot", ".", false},
    {"BackslashDot", "\\.", false},
    {"BindOfTheRoot", nullptr, false},
    {"BindOfTheRootByBackslashes", nullptr, true},
};

class RootTarget : public testing::TestWithParam<RootCase> {};

TEST_P(RootTarget, IsRefused) {
  const RootCase& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "making a mount namespace needs root";
  TempDir home;
  MakeDir(home / "alias");
  const std::string alias = row.argument == nullptr ? home / "alias" : "";
  const std::string argument = row.argument != nullptr ? row.argument
                               : row.backslashes       ? DosPath(alias).substr(2)
                                                       : alias;
  TempDir sandbox;
  // The run as the unprivileged user, its command line behind chroot.
  TermOptions options = TerminalOptions({.args = {argument}, .unprivileged = true});
  options.argv.insert(options.argv.begin(), {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                             SANDBOX_SCRIPT, "sh", sandbox.Path(), alias});
  const TermRun run = RunInTerminal(options);
  if (run.exitCode == NO_SANDBOX) GTEST_SKIP() << "no sandbox can be made here: " << RunDump(run);
  ExpectEnd(run, "", EXIT_DRIVE, {RootRefused()});
}

INSTANTIATE_TEST_SUITE_P(Command, RootTarget, testing::ValuesIn(ROOTS), RowName());

}  // namespace
}  // namespace support
