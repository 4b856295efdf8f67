#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace support {

// ---- The command's paths -----------------------------------------------------------------------

std::string DosPath(const std::string& path) {
  // "/tmp/x/T" becomes "C:\tmp\x\T"; the path must be absolute for the result to start with a
  // drive and a backslash.
  std::string dos = "C:" + path;
  for (char& c : dos) c = c == '/' ? '\\' : c;
  return dos;
}

Message CannotChange(const std::string& path) {
  return {"TEZ: Cannot change to directory '%s'.", path, true};
}
Message NotFound(const std::string& path) { return {"TEZ: Directory '%s' not found.", path, true}; }
Message CannotRemove(const std::string& path) {
  return {"TEZ: Cannot remove directory: '%s' (Permission denied).", path, true};
}
Message TooLong(const std::string& path) { return {"TEZ: Path too long: '%s'.", path, true}; }
Message TooLongArgument(const std::string& argument) {
  return {"TEZ: Path too long: '%s'.", argument, false};
}
Message OutOfStack(const std::string& path) {
  return {"TEZ: Out of stack space! dir '%s'", path, true};
}
Message CannotDelete(const std::string& name) { return {"TEZ: Cannot delete '%s'.", name, false}; }
Message Deleted(const std::string& argument) {
  return {"Directory '%s' has been deleted.", argument, false};
}
Message DriveLetters() { return {"TEZ: TEZ.EXE does not accept drive letters.", "", false}; }
Message RootRefused() { return {"TEZ: TEZ.EXE does not remove the root directory.", "", false}; }
Message CurrentDirUnreadable() {
  return {"TEZ: Cannot read the current directory as a path.", "", false};
}

std::string Text(const Message& message, const std::string& folder) {
  std::string subject = message.subject;
  if (message.path) {
    subject = DosPath(subject.starts_with("/") ? subject : folder + "/" + subject);
  }
  std::string text = message.format;
  if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, subject);
  return text.substr(0, 255);
}

std::vector<std::string> Texts(const std::vector<Message>& messages, const std::string& folder) {
  std::vector<std::string> texts;
  for (const Message& message : messages) texts.push_back(Text(message, folder));
  return texts;
}

// ---- Runs of tez -------------------------------------------------------------------------------
// Every run is one command line: setpriv in front for the unprivileged user, prlimit for its
// limits, env in front for what the run adds to the environment, then the program. A run held at a
// pause meets the test at two FIFOs in a folder of its own.

namespace {

// The built tez and the pause shim lie in the build folder, which the unprivileged user may be
// unable to reach (a checkout inside root's home, mode 0700). Its runs take copies from a fresh
// folder under /tmp, made on the first such run of the test process: everyone may read and run
// them, only root may change them, and they go when the process ends.
class ReachableCopies {
 public:
  ReachableCopies() {
    tez = Copy(TEZ_BINARY, "tez");
    shim = Copy(TEZ_PAUSE_SHIM, "pause_shim.so");
  }
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;

  // Full paths of the copies, put into command lines by Argv.
  std::string tez;
  std::string shim;

 private:
  std::string Copy(const char* from, const char* name) {
    std::string to = folder_ / name;
    std::error_code error;
    if (!std::filesystem::copy_file(from, to, error)) {
      throw std::runtime_error("copy " + std::string(from) + " to " + to + ": " + error.message());
    }
    Check(chmod(to.c_str(), 0755) == 0, "chmod " + to);
    return to;
  }

  TempDir folder_{"programs"};
};

// Built on the first call and destroyed at normal process exit. If the constructor throws, the
// next call tries again.
const ReachableCopies& Copies() {
  static const ReachableCopies copies;
  return copies;
}

// The first processor this process may use, for a run let use that one alone.
std::string FirstCpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (size_t cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  return "0";
}

// Whether this is the suite's second run, on one processor (TEZ_TESTS_ON_ONE_CORE, set by CTest
// for the copies named OneCore.).
bool OneCoreCopy() {
  const char* oneCore = getenv("TEZ_TESTS_ON_ONE_CORE");
  return oneCore != nullptr && oneCore[0] != '\0';
}

std::vector<std::string> Argv(const Invocation& run, const std::string& fifos) {
  std::vector<std::string> argv;
  // tez deletes with as many threads as it has processors: with one it deletes alone, and the
  // suite runs both ways.
  if (OneCoreCopy()) argv.insert(argv.end(), {"/usr/bin/taskset", "--cpu-list", FirstCpu()});
  if (run.unprivileged) {
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  if (!run.openFiles.empty()) {
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nofile=" + run.openFiles, "--"});
  }
  const bool shim = run.pause || run.shim;
  if (!run.env.empty() || shim || !run.program.empty()) argv.emplace_back("/usr/bin/env");
  for (const auto& [name, value] : run.env) argv.push_back(name + "=" + value);
  if (shim) {
    if (run.pause) argv.push_back("TEZ_PAUSE_FIFO=" + fifos);
    argv.push_back("LD_PRELOAD=" + (run.unprivileged ? Copies().shim : TEZ_PAUSE_SHIM));
    // A sanitized tez wants its runtime first; the shim only adds calls in front of it.
    const char* asan = getenv("ASAN_OPTIONS");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan == nullptr ? "" : asan) +
                   ":verify_asan_link_order=0");
  }
  if (!run.program.empty()) {
    argv.push_back(run.program);
  } else {
    argv.push_back(run.unprivileged ? Copies().tez : TEZ_BINARY);
  }
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  return argv;
}

}  // namespace

std::string TezProgram() { return TEZ_BINARY; }

namespace {

TermOptions OptionsWith(const Invocation& run, const std::string& fifos) {
  TermOptions options;
  options.argv = Argv(run, fifos);
  options.cwd = run.cwd;
  options.preamble = run.preamble;
  options.rows = run.rows;
  options.cols = run.cols;
  options.timeoutMs = run.limitSeconds * 1000;
  return options;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Nothing but the standard three, as a user's shell starts a program: what the test process
    // holds open (CTest's own pipes among it) would change what a run's limit on open files leaves.
    close_range(3, ~0U, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

// Waits for a state change of pid within limitMs; kills it when none comes.
int WaitChange(pid_t pid, int options, int limitMs) {
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (int waited = 0; waited < limitMs; waited += 10) {
    const pid_t got = waitpid(pid, &status, options | WNOHANG);
    if (got == pid) {
      if (pidFd >= 0) close(pidFd);
      return status;
    }
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      poll(&p, 1, 10);
    } else {
      usleep(10 * 1000);
    }
  }
  if (pidFd >= 0) close(pidFd);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  throw std::runtime_error("tez did not end in time and was killed");
}

// An exit with 20 gives 20, a death by SIGKILL (9) gives 137. A status that is neither, such as a
// stop, gives -1.
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// T is relative, so tez looks for root/work/T. The test has to create the work folder itself, or
// the run ends with 126.
Invocation RunOfTarget(const TempDir& root) {
  Invocation run;
  run.args = {"T"};
  run.cwd = root / "work";
  return run;
}

// Works on its own copy, so one base run can be held at several points. A null name matches any
// path, and nth 2 stops the second matching call. The result belongs in Paused: Start and
// RunOnScreen pass no FIFO folder.
Invocation HeldAt(Invocation run, const char* call, const char* name, int nth) {
  run.pause = true;
  run.env.emplace_back("TEZ_PAUSE_CALL", call);
  if (name != nullptr) run.env.emplace_back("TEZ_PAUSE_NAME", name);
  run.env.emplace_back("TEZ_PAUSE_NTH", std::to_string(nth));
  return run;
}

Invocation After(Invocation run, const char* call, const char* name, int nth) {
  run.env.emplace_back("TEZ_PAUSE_AFTER_CALL", call);
  if (name != nullptr) run.env.emplace_back("TEZ_PAUSE_AFTER_NAME", name);
  run.env.emplace_back("TEZ_PAUSE_AFTER_NTH", std::to_string(nth));
  return run;
}

Invocation Untyped(Invocation run) {
  run.shim = true;
  run.env.emplace_back("TEZ_SHIM_UNTYPED", "1");
  return run;
}

Invocation FailAt(Invocation run, const char* call, const char* name, int nth, int error) {
  run.shim = true;
  run.env.emplace_back("TEZ_FAIL_CALL", call);
  if (name != nullptr) run.env.emplace_back("TEZ_FAIL_NAME", name);
  run.env.emplace_back("TEZ_FAIL_NTH", std::to_string(nth));
  run.env.emplace_back("TEZ_FAIL_ERRNO", std::to_string(error));
  return run;
}

ShimLog::ShimLog() : path_(folder_ / "log") {
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  Check(fd >= 0, "create " + path_);
  close(fd);
  Check(chmod(path_.c_str(), 0666) == 0, "chmod " + path_);
}

std::vector<std::string> ShimLog::Lines(const std::string& kind) const {
  std::vector<std::string> lines;
  FILE* file = fopen(path_.c_str(), "r");
  if (file == nullptr) return lines;
  char line[4200];
  while (fgets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with(kind + " ")) lines.push_back(text.substr(kind.size() + 1));
  }
  fclose(file);
  return lines;
}

std::vector<std::string> ShimLog::BadDescriptorCalls() const { return Lines("EBADF"); }

std::string ShimLog::Failed() const {
  const std::vector<std::string> failed = Lines("FAILED");
  return failed.empty() ? "" : failed.front();
}

Invocation Logged(Invocation run, const ShimLog& log) {
  run.shim = true;
  run.env.emplace_back("TEZ_SHIM_LOG", log.Path());
  return run;
}

bool HeldOpen(const std::string& path) {
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      char target[4096];
      const ssize_t n = readlink(fd.path().c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
  }
  return false;
}

TermOptions TerminalOptions(const Invocation& run) { return OptionsWith(run, ""); }

TermRun RunOnScreen(const Invocation& run) { return RunInTerminal(TerminalOptions(run)); }

// The caller owns the child and must reap it, normally with WaitExit.
pid_t Start(const Invocation& run) { return Spawn(Argv(run, ""), run.cwd); }

int WaitExit(pid_t pid, int limitSeconds) {
  return CodeOf(WaitChange(pid, 0, limitSeconds * 1000));
}

int RunTez(const Invocation& run) { return WaitExit(Start(run), run.limitSeconds); }

Paused::Paused(const Invocation& run, bool screen) : limitMs_(run.limitSeconds * 1000) {
  for (const char* fifo : {"paused", "go"}) {
    Check(mkfifo((fifos_ / fifo).c_str(), 0666) == 0, "mkfifo");
    Check(chmod((fifos_ / fifo).c_str(), 0666) == 0, "chmod fifo");
  }
  // Open before tez starts, so that its side never waits for this one.
  pausedFd_ = open((fifos_ / "paused").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Check(pausedFd_ >= 0, "open the pause FIFO");
  if (screen) {
    const TermOptions options = OptionsWith(run, fifos_.Path());
    thread_ = std::thread([this, options] {
      term_ = RunInTerminal(options);
      done_ = true;
    });
  } else {
    pid_ = Spawn(Argv(run, fifos_.Path()), run.cwd);
  }
}

Paused::~Paused() {
  if (waiting_) Resume();
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (thread_.joinable()) thread_.join();  // the terminal's own time limit ends a stuck run
  close(pausedFd_);
}

bool Paused::WaitPause() {
  for (int waited = 0; waited < limitMs_; waited += 10) {
    pollfd p{pausedFd_, POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN) != 0) {
      char byte = 0;
      waiting_ = read(pausedFd_, &byte, 1) == 1;
      return waiting_;
    }
    if (thread_.joinable() && done_) return false;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = CodeOf(status);
      return false;
    }
  }
  return false;
}

void Paused::Resume() {
  waiting_ = false;
  // Without blocking: a tez that died at its pause never opens the FIFO, and the test must not
  // wait for it for ever. Until tez has opened it for its go, the open finds no reader.
  int fd = -1;
  for (int waited = 0; fd < 0 && waited < 10 * 1000; waited++) {
    fd = open((fifos_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENXIO) break;
    if (fd < 0) usleep(1000);
  }
  if (fd < 0) {
    ADD_FAILURE() << "tez did not wait for its go: it ended at its pause";
    return;
  }
  const char byte = 'g';
  // A failure, not a throw: the destructor gives the go of a run still held.
  if (write(fd, &byte, 1) != 1) ADD_FAILURE() << Reason("write the go FIFO");
  close(fd);
}

// Reaches only a run without a terminal, as pid_ stays -1 otherwise. The ended_ test matters
// because the number of a reaped process may be given to another one.
void Paused::Signal(int signal) {
  waiting_ = false;  // a killed run waits for no go
  if (pid_ > 0 && !ended_) kill(pid_, signal);
}

int Paused::Finish() {
  if (thread_.joinable()) {
    thread_.join();
    return term_.exitCode;
  }
  if (!ended_) {
    code_ = CodeOf(WaitChange(pid_, 0, limitMs_));
    ended_ = true;
  }
  return code_;
}

std::string FirstOf(const std::vector<std::string>& lines, size_t n) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < n; i++) text += lines[i] + "\n";
  if (lines.size() > n) text += "and " + std::to_string(lines.size() - n) + " more\n";
  return text;
}

// ---- The screen --------------------------------------------------------------------------------

namespace {

// The number of cells text fills: one for each UTF-8 character.
int CellCount(const std::string& text) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is the two bytes C3 A9
  // and counts as one cell.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Decides the expected colour in ExpectMessages; the path between the two fixed ends may be
// anything.
bool IsSuccessLine(const std::string& message) {
  return message.starts_with("Directory '") && message.ends_with("' has been deleted.");
}

// messages in the order the screen shows them, when it shows every one of them.
std::vector<std::string> InScreenOrder(const TermRun& run, std::vector<std::string> messages) {
  std::vector<std::string> shown = MessageRows(run);
  std::vector<std::string> sorted = shown;
  std::sort(sorted.begin(), sorted.end());
  std::sort(messages.begin(), messages.end());
  // Comparing sorted copies makes duplicates count. On a match the screen's order is returned and
  // the later comparison passes; otherwise the sorted expectation is, so that comparison reports
  // the differences.
  return sorted == messages ? shown : messages;
}

}  // namespace

namespace {

// How a row of the screen differs from line, each piece in its colour on black and nothing after
// the last: "" when it does not, otherwise what is expected and what is shown, and the first cell
// of a wrong colour.
std::string RowDifference(const TermScreen& screen, int row, const Line& line) {
  std::string text;
  std::string colour;
  int col = 0;
  for (const Piece& piece : line) {
    const int n = CellCount(piece.text);
    text += piece.text;
    for (int c = col; c < col + n && c < screen.cols && colour.empty(); c++) {
      const TermCell& cell = screen.cells[static_cast<size_t>(row)][static_cast<size_t>(c)];
      if (cell.fore == piece.fore && cell.back == 0) continue;
      colour = "col " + std::to_string(c) + " is " + ColourName(cell.fore) + " on " +
               ColourName(cell.back) + ", expected " + ColourName(piece.fore) + " on black";
    }
    col += n;
  }
  const bool textHolds =
      screen.Cells(row, 0, col) == text &&
      screen.Cells(row, col, screen.cols).find_first_not_of(' ') == std::string::npos;
  if (textHolds && colour.empty()) return "";
  std::string what = "row " + std::to_string(row) + ": ";
  if (!textHolds) what += "expected |" + text + "|, shown |" + screen.Row(row) + "|";
  return what + (!textHolds && !colour.empty() ? "; " : "") + colour;
}

// The rows that differ from lines, from firstRow on, and the rows below them that are not blank.
std::vector<std::string> ScreenDifferences(const TermScreen& screen, int firstRow,
                                           const std::vector<Line>& lines) {
  std::vector<std::string> differences;
  int row = firstRow;
  for (const Line& line : lines) {
    if (std::string what = RowDifference(screen, row, line); !what.empty()) {
      differences.push_back(what);
    }
    row++;
  }
  for (int below = row; below < screen.rows; below++) {
    if (!screen.Row(below).empty()) {
      differences.push_back("row " + std::to_string(below) + ": expected blank, shown |" +
                            screen.Row(below) + "|");
    }
  }
  if (screen.cursorRow != row || screen.cursorCol != 0) {
    differences.push_back("cursor at row " + std::to_string(screen.cursorRow) + " col " +
                          std::to_string(screen.cursorCol) + ", expected row " +
                          std::to_string(row) + " col 0");
  }
  return differences;
}

// The rows of differences that a failure message names; the others are counted.
constexpr size_t REPORTED_DIFFERENCES = 5;

}  // namespace

bool TezOnOneCore() {
  cpu_set_t set;
  return OneCoreCopy() || (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1);
}

std::string KeepWholeRun(const TermRun& run) {
  static std::set<std::string> kept;  // the tests of this process whose run is kept already
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      test == nullptr ? "no-test" : std::string(test->test_suite_name()) + "." + test->name();
  if (OneCoreCopy()) name = "OneCore." + name;
  std::replace(name.begin(), name.end(), '/', '-');
  const std::filesystem::path path = std::filesystem::absolute("failed-screens") / (name + ".txt");
  if (kept.insert(name).second) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream(path) << RunDump(run, true);
  }
  return "the whole screen and output of the test's first failing run: " + path.string() + "\n";
}

void ExpectLines(const TermRun& run, int firstRow, const std::vector<Line>& lines) {
  if (run.timedOut) {
    ADD_FAILURE() << "the run timed out\n" << RunDump(run) << KeepWholeRun(run);
    return;
  }
  const std::vector<std::string> differences = ScreenDifferences(run.screen, firstRow, lines);
  if (differences.empty()) return;
  ADD_FAILURE() << "the screen differs from the expected lines in " << differences.size()
                << (differences.size() == 1 ? " place" : " places") << ":\n"
                << FirstOf(differences, REPORTED_DIFFERENCES) << "exit code " << run.exitCode
                << "\n"
                << KeepWholeRun(run);
}

// Starts at row 1 because row 0 holds the banner. Blank rows between messages are kept, and only
// the trailing ones are dropped.
std::vector<std::string> MessageRows(const TermRun& run) {
  std::vector<std::string> rows;
  for (int r = 1; r < run.screen.rows; r++) rows.push_back(run.screen.Row(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

void ExpectMessages(const TermRun& run, const std::vector<std::string>& messages, Order order) {
  const std::vector<std::string> rows =
      order == Order::ANY ? InScreenOrder(run, messages) : messages;
  std::vector<Line> lines = {BANNER_LINE};
  for (const std::string& message : rows) {
    lines.push_back({{message, IsSuccessLine(message) ? YELLOW : RED}});
  }
  // Places the two grey spaces that end the output. With EXIT_DONE and a last message that is no
  // success line they stand on a row of their own, as they do without messages; after a success
  // line, or with another code such as EXIT_NOTFOUND, they follow the last message on its row.
  const bool endsWithBreak = run.exitCode == EXIT_DONE || run.exitCode == EXIT_STACK;
  if (rows.empty() || (endsWithBreak && !IsSuccessLine(rows.back()))) {
    lines.push_back({{"  ", GREY}});
  } else {
    lines.back().push_back({"  ", GREY});
  }
  ExpectLines(run, 0, lines);
}

std::string Opening(const Message& message) {
  const std::string format = message.format;
  return format.substr(0, format.find("%s"));
}

std::string Closing(const Message& message) {
  const std::string format = message.format;
  const size_t at = format.find("%s");
  return at == std::string::npos ? "" : format.substr(at + 2);
}

void ExpectEnd(const TermRun& run, const std::string& folder, int exitCode,
               const std::vector<Message>& messages, Order order) {
  EXPECT_EQ(run.exitCode, exitCode) << RunDump(run) << KeepWholeRun(run);
  ExpectMessages(run, Texts(messages, folder), order);
}

TermRun ExpectRun(const Invocation& run, const std::string& folder, int exitCode,
                  const std::vector<Message>& messages, Order order) {
  TermRun tez = RunOnScreen(run);
  ExpectEnd(tez, folder, exitCode, messages, order);
  return tez;
}

// ---- Mounts ------------------------------------------------------------------------------------

PrivateMounts::PrivateMounts() {
  // The original namespace is held before unshare, since afterwards this path names the new one.
  // The copy keeps the propagation of its mounts, so shared ones would still pass events to the
  // machine's table until the recursive MS_PRIVATE cuts them off.
  original_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    error_ = Reason("cannot hold the current mount namespace");
  } else if (unshare(CLONE_NEWNS) != 0) {
    error_ = Reason("unshare(CLONE_NEWNS) refused");
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = Reason("cannot make the private mount table private");
  }
}

PrivateMounts::~PrivateMounts() {
  if (original_ < 0) return;
  // Back to the machine's mount table; the private one goes with its last user.
  if (setns(original_, CLONE_NEWNS) != 0) {
    // Carrying on would leave the later tests of this process on the private table, so it stops
    // here.
    perror("setns back to the original mount namespace");
    abort();
  }
  close(original_);
}

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
// A daemon that has not mounted, or has not ended once unmounted, after this long never will.
constexpr int DAEMON_LIMIT_MS = 10 * 1000;

bool IsFuseAt(const std::string& at) {
  struct statfs fs {};
  return statfs(at.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

// The entry with a type in a listing of a fresh directory of the mount at at (a directory, a file
// and a link), as TypedEntry tells it; "" when none has one.
std::string TypedEntryAt(const std::string& at) {
  const std::string probe = at + "/untyped-probe";
  MakeDir(probe);
  MakeDir(probe + "/dir");
  MakeFile(probe + "/file");
  MakeLink("file", probe + "/link");
  std::string typed = TypedEntry(probe);
  Scrub(probe);
  return typed;
}

// Waits until pid has ended, within DAEMON_LIMIT_MS; returns whether it has, reaped.
bool Reaped(pid_t pid) {
  for (int waited = 0; waited < DAEMON_LIMIT_MS; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(10 * 1000);
  }
  return false;
}

}  // namespace

UntypedMount::UntypedMount(const PrivateMounts& mounts, const std::string& backing,
                           const std::string& at)
    : at_(at) {
  if (std::string(TEZ_UNTYPED_FS).empty()) {
    unavailable_ = "no FUSE file system: the build found no libfuse3 (libfuse3-dev)";
    return;
  }
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    unavailable_ = Reason("no FUSE file system: /dev/fuse cannot be opened");
    return;
  }
  close(fuse);
  error_ = mounts.Error().empty() ? Mount(backing) : "no private mount table: " + mounts.Error();
}

std::string UntypedMount::Mount(const std::string& backing) {
  const pid_t parent = getpid();
  daemon_ = fork();
  if (daemon_ < 0) return Reason("fork");
  if (daemon_ == 0) {
    // Ends with the test process, should that end first.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execl(TEZ_UNTYPED_FS, TEZ_UNTYPED_FS, backing.c_str(), at_.c_str(), nullptr);
    _exit(127);
  }
  for (int waited = 0; !IsFuseAt(at_); waited += 10) {
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      return "the FUSE file system ended before it was mounted, with " +
             std::to_string(CodeOf(status));
    }
    if (waited >= DAEMON_LIMIT_MS) return "the FUSE file system was not mounted in time";
    usleep(10 * 1000);
  }
  mounted_ = true;
  if (std::string typed = TypedEntryAt(at_); !typed.empty()) {
    return "the FUSE file system gives entry types: " + typed;
  }
  return "";
}

UntypedMount::~UntypedMount() {
  // A run still in it (one a failed test left) cannot keep it: it is detached then.
  if (mounted_ && umount2(at_.c_str(), 0) != 0) umount2(at_.c_str(), MNT_DETACH);
  if (daemon_ <= 0) return;
  // Once unmounted, the daemon ends by itself.
  if (mounted_ && Reaped(daemon_)) return;
  kill(daemon_, SIGKILL);
  waitpid(daemon_, nullptr, 0);
}

// "tez-test" is just a label, as tmpfs has no device behind it, and the size limit keeps a test
// from filling memory.
std::string MountTmpfs(const std::string& at, bool readOnly) {
  const unsigned long flags = readOnly ? MS_RDONLY : 0;
  if (mount("tez-test", at.c_str(), "tmpfs", flags, "size=8m") != 0) return Reason("mount tmpfs");
  return "";
}

std::string MountBind(const std::string& from, const std::string& at, bool readOnly) {
  // The kernel ignores a read-only flag on the first bind, so it takes a second call. With MS_BIND
  // that remount changes this mount point alone, and the source stays writable. If it fails, the
  // bind mount remains in place.
  if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return Reason("bind mount");
  if (readOnly &&
      mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Reason("remount bind read-only");
  }
  return "";
}

// Without MS_BIND the whole file system turns read-only, wherever it is mounted. This lets a test
// fill a tmpfs first and lock it afterwards; a file still open for writing makes the call fail.
std::string RemountReadOnly(const std::string& at) {
  if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return Reason("remount read-only");
  }
  return "";
}

}  // namespace support
