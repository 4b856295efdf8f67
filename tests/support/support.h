// What the end-to-end and safety tests share beside the disk library (disk.h) and the terminal
// (terminal.h): what tez shows and returns, the command's form of a path, the messages of a run,
// runs of the built tez (plain, as the unprivileged user, held at a chosen call, with listings
// without entry types, with a call failed, with a log of the calls that failed, on a screen),
// checks of the screen a run leaves, a private mount namespace for the tests that mount, and a
// file system without entry types.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/disk.h"
#include "tests/support/table.h"
#include "tests/support/terminal.h"

namespace support {

// ---- What tez shows and returns ----------------------------------------------------------------
// Spelled again rather than taken from front/ and console/: the tests judge the built program
// from outside, as a user's script or eyes would, so a change of these values there must fail
// here instead of being followed.

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_CHDIR = 10;
constexpr int EXIT_STACK = 11;
constexpr int EXIT_DRIVE = 15;
constexpr int EXIT_CURDIR = 16;
constexpr int EXIT_TOOLONG = 17;
constexpr int EXIT_NOTFOUND = 19;
constexpr int EXIT_DONE = 20;

inline const char* const BANNER = "TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)";
constexpr int CYAN = 3;
constexpr int GREY = 7;
constexpr int RED = 12;
constexpr int YELLOW = 14;

// The unprivileged user of the runs that must not rely on root's powers.
constexpr uid_t NOBODY = 65534;

// ---- The command's paths and messages ---------------------------------------------------------

// path as tez writes it: C: and the Linux path with backslashes (/tmp/x is C:\tmp\x).
std::string DosPath(const std::string& path);

// One message of tez's below the banner, as a table row names it: its text, with "%s" where tez
// puts what it names, and that (the subject). A path subject is relative to the test's folder
// unless it begins with "/", and is written as tez writes paths; another stands as it is.
struct Message {
  const char* format;
  std::string subject;
  bool path;
};

// The messages, each text spelled here once.
Message CannotChange(const std::string& path);  // a directory that cannot be entered (10)
Message NotFound(const std::string& path);      // a target or a recorded directory that is gone
Message CannotRemove(const std::string& path);  // a recorded directory that stays
Message TooLong(const std::string& path);       // a subdirectory's path beyond a slot
Message TooLongArgument(const std::string& argument);  // the argument as typed (17)
Message OutOfStack(const std::string& path);           // the 501st subdirectory (11)
Message CannotDelete(const std::string& name);         // a file that stays, by its name as shown
Message Deleted(const std::string& argument);          // the success line, the argument as typed
Message DriveLetters();                                // a drive letter or device path (15)
Message RootRefused();                                 // the root as the target (15)
Message CurrentDirUnreadable();                        // a relative target without a cwd (16)

// The text message shows, its path below folder, cut where tez's message buffer ends (255
// characters).
std::string Text(const Message& message, const std::string& folder);
std::vector<std::string> Texts(const std::vector<Message>& messages, const std::string& folder);
// What message shows before what it names, and after it.
std::string Opening(const Message& message);
std::string Closing(const Message& message);

// ---- Runs of tez -------------------------------------------------------------------------------

// One run of the built tez (or of a peer). Every member has an initializer, so that a designated
// initializer may leave out any of them.
struct Invocation {
  std::vector<std::string> args{};  // after the program's name
  std::string cwd{};                // empty keeps the test's
  std::vector<std::pair<std::string, std::string>> env{};
  // As NOBODY, with no supplementary groups, on copies of tez and the shim that NOBODY can reach
  // wherever the build lies.
  bool unprivileged = false;
  bool pause = false;  // preload the shim that stops tez where HeldAt says
  // Preload the shim for what it does beside pausing (Untyped, FailAt, Logged set it).
  bool shim = false;
  std::string openFiles{};  // "SOFT:HARD", the run's limits on open files (prlimit --nofile)
  std::string program{};    // another program than tez (a peer), looked up on PATH
  // On a screen: what the terminal shows before the run, and its size. 260 columns hold any
  // message on one row; a message holds at most 255 characters.
  std::string preamble{};
  int rows = 50;
  int cols = 260;
  // A run that has not ended after this long is taken as hung: it is killed, and the test fails.
  // The suite's longest runs take a few seconds (a FUSE file system on one processor, a held
  // run); a row whose runs need longer says so.
  int limitSeconds = 20;
};

// The built tez, for a run that starts it from another program.
std::string TezProgram();

// The run that most attacks make: tez on the target T from root/work.
Invocation RunOfTarget(const TempDir& root);

// run, held by the pause shim before the nth call of call (openat of a directory, fstatat, statx,
// rmdir, unlink) on name, the last name of the path the call is handed (any name when name is
// null).
Invocation HeldAt(Invocation run, const char* call, const char* name, int nth = 1);
// run, held as HeldAt says, but counting the calls only once tez has made the nth call of call on
// name: a moment of the run told by what tez has done by then.
Invocation After(Invocation run, const char* call, const char* name, int nth = 1);
// Whether any process holds a descriptor of the directory or file at path.
bool HeldOpen(const std::string& path);

// run, in which every directory listing tez reads (getdents64, by the walk and by the threads)
// gives each entry's type as unknown, as a file system that keeps no type in its directories does.
Invocation Untyped(Invocation run);
// run, in which the nth call of call on name fails once with error, without being made. call and
// name as HeldAt takes them, or getdents64, lseek, fchmod and fstatfs, named by the last name of
// the directory that their descriptor is open on.
Invocation FailAt(Invocation run, const char* call, const char* name, int nth, int error = EIO);

// A file in which the shim writes down, during a run, what it saw: the calls on the tree that
// failed with EBADF, and the call that FailAt failed. It is made empty in a folder of its own under
// /tmp, open to every user so that an unprivileged run writes it too, and goes with that folder.
class ShimLog {
 public:
  ShimLog();
  ShimLog(const ShimLog&) = delete;
  ShimLog& operator=(const ShimLog&) = delete;
  const std::string& Path() const { return path_; }
  // The calls that failed with EBADF, each as "call name" (a descriptor that named nothing any
  // more as #N), in the order they failed.
  std::vector<std::string> BadDescriptorCalls() const;
  // The call that FailAt failed, as "call name"; "" when the run made no such call.
  std::string Failed() const;

 private:
  std::vector<std::string> Lines(const std::string& kind) const;
  TempDir folder_{"shim-log"};
  std::string path_;
};
// run, writing to log.
Invocation Logged(Invocation run, const ShimLog& log);

// Whether the tez of this test runs on one processor, so that no thread deletes ahead of its
// walk: in the suite's second run (TEZ_TESTS_ON_ONE_CORE, set by CTest), or where the test itself
// may use one processor alone (taskset -c 0, a machine of one core), which tez inherits.
bool TezOnOneCore();

// The terminal that RunOnScreen gives the run, for a test that changes more of it.
TermOptions TerminalOptions(const Invocation& run);
// The run on its screen, a pseudo-terminal read by libvterm.
TermRun RunOnScreen(const Invocation& run);
// Starts the run in a new session, with no terminal and stdin from /dev/null.
pid_t Start(const Invocation& run);
// Waits for the end of a started run, within limitSeconds: its exit code, or 128 + the signal
// that ended it. A run still going then is killed, and the wait throws.
int WaitExit(pid_t pid, int limitSeconds = Invocation{}.limitSeconds);
// The run without a terminal, to its end: as WaitExit.
int RunTez(const Invocation& run);

// A run that stops at its pause (run.pause), on a pseudo-terminal when screen is set, until the
// test has done its part. The destructor ends a run still under way.
class Paused {
 public:
  Paused(const Invocation& run, bool screen);
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  // Waits until tez stands at its pause (true) or has ended without reaching it (false).
  bool WaitPause();
  // Lets tez go on from its pause.
  void Resume();
  // Sends signal to tez, a run without a terminal, wherever it stands.
  void Signal(int signal);
  // The process of a run without a terminal.
  pid_t Pid() const { return pid_; }
  // Waits for the end: the exit code, or 128 + the signal that ended it (on a terminal -1).
  int Finish();
  // The screen the run left (when on a terminal, after Finish).
  const TermRun& Screen() const { return term_; }

 private:
  TempDir fifos_{"pause"};  // its FIFOs; first, so that it goes last
  int pausedFd_ = -1;
  pid_t pid_ = -1;
  int code_ = -1;
  int limitMs_;  // the run's time limit
  bool ended_ = false;
  bool waiting_ = false;  // tez stands at its pause
  std::thread thread_;
  std::atomic<bool> done_{false};
  TermRun term_;
};

// The first n of lines, one a line, and how many more there are: a failure message that does not
// grow with what it reports.
std::string FirstOf(const std::vector<std::string>& lines, size_t n = 5);

// ---- The screen --------------------------------------------------------------------------------

// One coloured piece of a screen row.
struct Piece {
  std::string text;
  int fore;
};
using Line = std::vector<Piece>;

inline const Line BANNER_LINE = {{BANNER, CYAN}};

// Checks that the rows from firstRow on hold exactly these lines (each piece in its colour on
// black, nothing after the last piece), that every row below them is blank, and that the cursor
// ends at column 0 of the row after the last. A failure is one message of a few KiB at most: how
// many rows differ, the first few of them as expected and as shown, and where the whole screen
// lies (KeepWholeRun).
void ExpectLines(const TermRun& run, int firstRow, const std::vector<Line>& lines);

// Writes the whole screen and output of run (RunDump whole) to failed-screens/TEST.txt in the
// test's working directory, beside its log, the first time a test of this process asks, and says
// where: for a failure message that shows only part of them.
std::string KeepWholeRun(const TermRun& run);

// The rows below the banner, up to the last that holds text.
std::vector<std::string> MessageRows(const TermRun& run);

enum class Order { AS_LISTED, ANY };

// Checks, as ExpectLines does, the screen of a run that shows messages below the banner: the
// banner in cyan, each message on a row of its own, light red ("TEZ: ...") or yellow (the success
// line), then the closing two light-grey blanks. Those stand on the last message's row where that
// message ended the run without a line break (the success line, and the message of every exit
// code but 20 and 11), on a row of their own otherwise. Order::ANY takes the messages in the
// order the screen shows them, when it shows them all.
void ExpectMessages(const TermRun& run, const std::vector<std::string>& messages,
                    Order order = Order::AS_LISTED);

// Checks a run that has ended: its exit code, then its screen as ExpectMessages does, the paths
// of the messages taken below folder.
void ExpectEnd(const TermRun& run, const std::string& folder, int exitCode,
               const std::vector<Message>& messages, Order order = Order::AS_LISTED);
// Runs on a screen and checks the run as ExpectEnd does; returns it for the checks of a test's own.
TermRun ExpectRun(const Invocation& run, const std::string& folder, int exitCode,
                  const std::vector<Message>& messages, Order order = Order::AS_LISTED);

// ---- Mounts ------------------------------------------------------------------------------------

// While it lives, this process has a private copy of the mount table, so that nothing mounted
// in a test leaks into the machine's, even when the test process dies. Mounting may be refused
// (no privilege, a container): Error() tells why, and the test skips.
class PrivateMounts {
 public:
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  const std::string& Error() const { return error_; }

 private:
  int original_ = -1;
  std::string error_;
};

// A table whose rows mount: each row has a fresh folder and a private mount table, and skips,
// with the reason, where mounting is refused. The mounts go before the folder does, so that the
// folder is removed where nothing is mounted in it.
template <typename Row>
class MountingTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
  }
  TempDir root;
  PrivateMounts mounts;
};

// The suite's file system without entry types (tests/support/untyped_fs.cpp), mounted while this
// lives: a FUSE passthrough of the folder backing at the empty directory at, whose listings give
// no entry its type and whose inode numbers are the backing folder's. Its daemon is a child of the
// test process in the private mount table mounts, so that nothing mounted reaches the machine's
// table; the destructor unmounts it and reaps the daemon, whatever the test did, and the daemon
// ends should the test process end first. Mounted by root with allow_other and
// default_permissions, so that the unprivileged user's runs reach it under the kernel's own
// permission checks.
class UntypedMount {
 public:
  UntypedMount(const PrivateMounts& mounts, const std::string& backing, const std::string& at);
  ~UntypedMount();
  UntypedMount(const UntypedMount&) = delete;
  UntypedMount& operator=(const UntypedMount&) = delete;
  // Why this machine cannot have it, for the test to skip: /dev/fuse cannot be opened, or the
  // build found no libfuse3. "" otherwise.
  const std::string& Unavailable() const { return unavailable_; }
  // What went wrong where it could be had, for the test to fail; "" once it is mounted and a
  // listing of it is seen to give no type.
  const std::string& Error() const { return error_; }

 private:
  std::string Mount(const std::string& backing);
  std::string at_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
  std::string unavailable_;
  std::string error_;
};

// mount(2) wrappers; each returns "" or the reason it failed.
std::string MountTmpfs(const std::string& at, bool readOnly = false);
std::string MountBind(const std::string& from, const std::string& at, bool readOnly = false);
std::string RemountReadOnly(const std::string& at);

}  // namespace support
