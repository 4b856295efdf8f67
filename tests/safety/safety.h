// Shared ground of the safety tests: a fresh folder per test, snapshots of what must not change,
// runs of the built tez (plain, as the unprivileged user, or stopped at a chosen call), and a
// private mount namespace for the tests that mount.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/terminal.h"

namespace safety {

constexpr int EXIT_CHDIR = 10;
constexpr int EXIT_TOOLONG = 17;
constexpr int EXIT_NOTFOUND = 19;
constexpr int EXIT_DONE = 20;
constexpr uid_t NOBODY = 65534;

// A fresh folder under /tmp for one test, open to every user so that the unprivileged runs can
// reach what the test gives them. The destructor removes it with everything in it: immutable
// flags and write protection are cleared first, and neither a link nor a mount point is crossed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// What the tests compare of an entry: its type ('d', 'f', 'l' or '?'), permission bits, owner,
// inode and, for a file its content, for a link its target.
struct Entry {
  char type;
  mode_t mode;
  uid_t uid;
  ino_t ino;
  std::string data;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Every entry under dir (dir itself as ""), by its path relative to dir; links are not followed.
Snapshot Take(const std::string& dir);
// The differences between two snapshots, one line each; empty when they are equal.
std::string Diff(const Snapshot& before, const Snapshot& after);

void MakeDir(const std::string& path, mode_t mode = 0755);
void MakeFile(const std::string& path, const std::string& content = "data");
void MakeLink(const std::string& target, const std::string& path);
bool Exists(const std::string& path);  // without following a link
// A tree below root (made too): depth levels of fanout subdirectories, files files in each.
void MakeTree(const std::string& root, int depth, int fanout, int files);
// Gives the whole tree at path to uid (links included, not followed).
void ChownTree(const std::string& path, uid_t uid);
// Runs a command of the test's (argv[0] looked up on PATH); returns its exit code.
int System(const std::vector<std::string>& argv);

// One run of the built tez.
struct Run {
  std::string cwd;
  std::vector<std::string> args;  // after the program's name
  std::vector<std::pair<std::string, std::string>> env;
  bool unprivileged = false;  // as NOBODY, with no supplementary groups
  bool pause = false;         // preload the shim that stops tez at TEZ_PAUSE_* in env
  std::string program;        // another program than tez (a peer), looked up on PATH
};

// The run that most attacks make: tez on the target T from root/work.
Run RunOfTarget(const TempDir& root);

// Starts the run in a new session, with no terminal and stdin from /dev/null.
pid_t Start(const Run& run);
// Waits for the end of the run: its exit code, or 128 + the signal that ended it.
int WaitExit(pid_t pid);
int RunTez(const Run& run);
// The run on a pseudo-terminal of 50 rows of 260 columns, wide enough for any message.
TermRun RunOnScreen(const Run& run);

// A run that stops at its pause (run.pause), on a pseudo-terminal when screen is set, until the
// test has done its part. The destructor ends a run still under way.
class Paused {
 public:
  Paused(const Run& run, bool screen);
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  // Waits until tez stands at its pause (true) or has ended without reaching it (false).
  bool WaitPause();
  // Lets tez go on from its pause.
  void Resume();
  // Waits for the end: the exit code (on a terminal -1 when a signal ended it).
  int Finish();
  // The screen the run left (when on a terminal, after Finish).
  const TermRun& Screen() const { return term_; }

 private:
  std::string fifos_;
  int pausedFd_ = -1;
  pid_t pid_ = -1;
  int code_ = -1;
  bool ended_ = false;
  bool waiting_ = false;  // tez stands at its pause
  std::thread thread_;
  std::atomic<bool> done_{false};
  TermRun term_;
};

// The rows below the banner, up to the last that holds text.
std::vector<std::string> MessageRows(const TermRun& run);
// text with every "@" replaced by the command's form of path: C: and backslashes.
std::string WithDosPath(const std::string& text, const std::string& path);
std::vector<std::string> WithDosPath(const std::vector<std::string>& lines,
                                     const std::string& path);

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

// mount(2) wrappers; each returns "" or the reason it failed.
std::string MountTmpfs(const std::string& at, bool readOnly = false);
std::string MountBind(const std::string& from, const std::string& at, bool readOnly = false);
std::string RemountReadOnly(const std::string& at);

// Sets or clears the immutable flag of a file; returns "" or the reason it failed.
std::string SetImmutable(const std::string& path, bool on);

}  // namespace safety
