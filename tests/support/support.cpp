#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace support {
namespace {

std::string Reason(const char* what) { return std::string(what) + ": " + strerror(errno); }

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(Reason(what.c_str()));
}

std::vector<std::string> Names(int dirFd) {
  std::vector<std::string> names;
  DIR* dir = fdopendir(dup(dirFd));
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

}  // namespace

// ---- Temporary folders -------------------------------------------------------------------------
// The folder goes as it came: whatever a test mounted, linked or protected in it, the removal
// clears the flags and modes that would stop it, and stays on the folder's own file system.

namespace {

void ClearFlags(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
  if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return;
  flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

bool IsMountRoot(int parentFd, const char* name) {
  struct statx sx {};
  if (statx(parentFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes name below parentFd and everything in it, staying on device dev.
void Scrub(int parentFd, const char* name, dev_t dev) {
  struct stat st {};
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) {
      const int fd = openat(parentFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ClearFlags(fd);
        close(fd);
      }
    }
    unlinkat(parentFd, name, 0);
    return;
  }
  if (st.st_dev != dev || IsMountRoot(parentFd, name)) return;
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ClearFlags(fd);
  fchmod(fd, 0700);
  for (const std::string& child : Names(fd)) Scrub(fd, child.c_str(), dev);
  close(fd);
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

TempDir::TempDir() {
  char name[] = "/tmp/tez-test-XXXXXX";
  Check(mkdtemp(name) != nullptr, "mkdtemp");
  path_ = name;
  Check(chmod(name, 0755) == 0, "chmod temp folder");
}

TempDir::~TempDir() {
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) return;
  const std::string parent = path_.substr(0, path_.rfind('/'));
  const std::string name = path_.substr(path_.rfind('/') + 1);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Scrub(fd, name.c_str(), st.st_dev);
  close(fd);
}

// ---- Trees -------------------------------------------------------------------------------------

namespace {

// Makes the directories on the way to path that are not there yet.
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (!Exists(dir)) MakeDir(dir);
  }
}

}  // namespace

std::string BuildTree(const std::string& root, const std::vector<std::string>& entries) {
  std::string refused;
  for (const std::string& entry : entries) {
    const char kind = entry[0];
    std::string path = entry.substr(2);
    std::string extra;  // the link's target, or the file's content
    if (const size_t at = path.find(kind == 'l' ? " -> " : " = "); at != std::string::npos) {
      extra = path.substr(at + (kind == 'l' ? 4 : 3));
      path.resize(at);
    }
    path = root + "/" + path;
    MakeParents(path);
    if (kind == 'd') {
      if (!Exists(path)) MakeDir(path);
    } else if (kind == 'l') {
      MakeLink(extra, path);
    } else if (kind == 'p') {
      Check(mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
    } else if (kind == 'f' || kind == 'r' || kind == 'i') {
      MakeFile(path, extra.empty() ? "data" : extra);
      if (kind == 'r') Check(chmod(path.c_str(), 0444) == 0, "chmod " + path);
      if (kind == 'i' && refused.empty()) refused = SetImmutable(path, true);
    } else {
      throw std::invalid_argument("no such kind of entry: " + entry);
    }
  }
  return refused;
}

void MakeTree(const std::string& root, int depth, int fanout, int files) {
  MakeDir(root);
  for (int i = 0; i < files; i++) MakeFile(root + "/f" + std::to_string(i), "file " + root);
  if (depth == 0) return;
  for (int i = 0; i < fanout; i++)
    MakeTree(root + "/d" + std::to_string(i), depth - 1, fanout, files);
}

void MakeDir(const std::string& path, mode_t mode) {
  Check(mkdir(path.c_str(), mode) == 0 || errno == EEXIST, "mkdir " + path);
  Check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void MakeFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  Check(file != nullptr, "create " + path);
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

void MakeLink(const std::string& target, const std::string& path) {
  Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void ChownTree(const std::string& path, uid_t uid) {
  Check(lchown(path.c_str(), uid, uid) == 0, "lchown " + path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const std::vector<std::string> names = Names(fd);
  close(fd);
  for (const std::string& name : names) ChownTree(path + "/" + name, uid);
}

std::string SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Reason("open");
  int flags = 0;
  std::string error;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = Reason("FS_IOC_GETFLAGS");
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = Reason("FS_IOC_SETFLAGS");
  }
  close(fd);
  return error;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// ---- Snapshots ---------------------------------------------------------------------------------

namespace {

void TakeInto(const std::string& root, const std::string& relative, Snapshot* out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  Entry entry{'?', st.st_mode & 07777, st.st_uid, st.st_ino, ""};
  if (S_ISREG(st.st_mode)) {
    entry.type = 'f';
    if (FILE* file = fopen(path.c_str(), "rb")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;) entry.data.append(buf, n);
      fclose(file);
    }
  } else if (S_ISLNK(st.st_mode)) {
    entry.type = 'l';
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) entry.data.assign(buf, static_cast<size_t>(n));
  } else if (S_ISDIR(st.st_mode)) {
    entry.type = 'd';
  }
  (*out)[relative] = entry;
  if (entry.type != 'd') return;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const std::vector<std::string> names = Names(fd);
  close(fd);
  for (const std::string& name : names) {
    TakeInto(root, relative.empty() ? name : relative + "/" + name, out);
  }
}

std::string Describe(const Entry& e) {
  char text[96];
  snprintf(text, sizeof text, "%c mode %04o uid %u ino %lu, %zu bytes of data", e.type,
           static_cast<unsigned>(e.mode), static_cast<unsigned>(e.uid),
           static_cast<unsigned long>(e.ino), e.data.size());
  return text;
}

}  // namespace

Snapshot Take(const std::string& dir) {
  Snapshot out;
  TakeInto(dir, "", &out);
  return out;
}

std::string Diff(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      text += "gone: '" + path + "'\n";
    } else if (!(found->second == entry)) {
      text +=
          "changed: '" + path + "' " + Describe(entry) + " -> " + Describe(found->second) + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0) text += "new: '" + path + "'\n";
  }
  return text;
}

// ---- The command's paths -----------------------------------------------------------------------

std::string DosPath(const std::string& path) {
  std::string dos = "C:" + path;
  for (char& c : dos) c = c == '/' ? '\\' : c;
  return dos;
}

std::string WithDosPath(const std::string& text, const std::string& path) {
  const std::string dos = DosPath(path);
  std::string out;
  for (const char c : text) out += c == '@' ? dos : std::string(1, c);
  return out;
}

std::vector<std::string> WithDosPath(const std::vector<std::string>& lines,
                                     const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(WithDosPath(line, path));
  return out;
}

// ---- Runs of tez -------------------------------------------------------------------------------
// Every run is one command line: setpriv in front for the unprivileged user, prlimit for its
// limits, env in front for what the run adds to the environment, then the program. A run held at a
// pause meets the test at two FIFOs in a folder of its own.

namespace {

// A run that has not ended after this long is taken as hung, killed and reported.
constexpr int RUN_LIMIT_MS = 120 * 1000;

// The built tez and the pause shim lie in the build folder, which the unprivileged user may be
// unable to reach (a checkout inside root's home, mode 0700). Its runs take copies from a fresh
// folder under /tmp, made on the first such run of the test process: everyone may read and run
// them, only root may change them, and they go when the process ends.
class ReachableCopies {
 public:
  ReachableCopies() {
    char name[] = "/tmp/tez-programs-XXXXXX";
    Check(mkdtemp(name) != nullptr, "mkdtemp");
    folder_ = name;
    Check(chmod(name, 0755) == 0, "chmod " + folder_);
    tez = Copy(TEZ_BINARY, "tez");
    shim = Copy(TEZ_PAUSE_SHIM, "pause_shim.so");
  }
  ~ReachableCopies() {
    if (getpid() != owner_) return;  // a forked child that ends by exit() leaves them
    unlink(tez.c_str());
    unlink(shim.c_str());
    rmdir(folder_.c_str());
  }
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;

  std::string tez;
  std::string shim;

 private:
  std::string Copy(const char* from, const char* name) {
    const std::string to = folder_ + "/" + name;
    std::error_code error;
    if (!std::filesystem::copy_file(from, to, error)) {
      throw std::runtime_error("copy " + std::string(from) + " to " + to + ": " + error.message());
    }
    Check(chmod(to.c_str(), 0755) == 0, "chmod " + to);
    return to;
  }

  std::string folder_;
  pid_t owner_ = getpid();
};

const ReachableCopies& Copies() {
  static const ReachableCopies copies;
  return copies;
}

std::vector<std::string> Argv(const Invocation& run, const std::string& fifos) {
  std::vector<std::string> argv;
  if (run.unprivileged) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  if (!run.openFiles.empty()) {
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nofile=" + run.openFiles, "--"});
  }
  if (!run.env.empty() || run.pause || !run.program.empty()) argv.emplace_back("/usr/bin/env");
  for (const auto& [name, value] : run.env) argv.push_back(name + "=" + value);
  if (run.pause) {
    argv.push_back("TEZ_PAUSE_FIFO=" + fifos);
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
  options.timeoutMs = RUN_LIMIT_MS;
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
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

// Waits for a state change of pid within RUN_LIMIT_MS; kills it when none comes.
int WaitChange(pid_t pid, int options) {
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (int waited = 0; waited < RUN_LIMIT_MS; waited += 10) {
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

int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Invocation RunOfTarget(const TempDir& root) {
  Invocation run;
  run.args = {"T"};
  run.cwd = root / "work";
  return run;
}

Invocation HeldAt(Invocation run, const char* call, const char* name, int nth) {
  run.pause = true;
  run.env.emplace_back("TEZ_PAUSE_CALL", call);
  if (name != nullptr) run.env.emplace_back("TEZ_PAUSE_NAME", name);
  run.env.emplace_back("TEZ_PAUSE_NTH", std::to_string(nth));
  return run;
}

TermOptions TerminalOptions(const Invocation& run) { return OptionsWith(run, ""); }

TermRun RunOnScreen(const Invocation& run) { return RunInTerminal(TerminalOptions(run)); }

pid_t Start(const Invocation& run) { return Spawn(Argv(run, ""), run.cwd); }

int WaitExit(pid_t pid) { return CodeOf(WaitChange(pid, 0)); }

int RunTez(const Invocation& run) { return WaitExit(Start(run)); }

Paused::Paused(const Invocation& run, bool screen) {
  char name[] = "/tmp/tez-pause-XXXXXX";
  Check(mkdtemp(name) != nullptr, "mkdtemp");
  fifos_ = name;
  Check(chmod(name, 0755) == 0, "chmod pause folder");
  for (const char* fifo : {"/paused", "/go"}) {
    Check(mkfifo((fifos_ + fifo).c_str(), 0666) == 0, "mkfifo");
    Check(chmod((fifos_ + fifo).c_str(), 0666) == 0, "chmod fifo");
  }
  // Open before tez starts, so that its side never waits for this one.
  pausedFd_ = open((fifos_ + "/paused").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Check(pausedFd_ >= 0, "open the pause FIFO");
  if (screen) {
    const TermOptions options = OptionsWith(run, fifos_);
    thread_ = std::thread([this, options] {
      term_ = RunInTerminal(options);
      done_ = true;
    });
  } else {
    pid_ = Spawn(Argv(run, fifos_), run.cwd);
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
  unlink((fifos_ + "/paused").c_str());
  unlink((fifos_ + "/go").c_str());
  rmdir(fifos_.c_str());
}

bool Paused::WaitPause() {
  for (int waited = 0; waited < RUN_LIMIT_MS; waited += 10) {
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
  const int fd = open((fifos_ + "/go").c_str(), O_WRONLY | O_CLOEXEC);
  Check(fd >= 0, "open the go FIFO");
  const char byte = 'g';
  Check(write(fd, &byte, 1) == 1, "write the go FIFO");
  close(fd);
}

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
    code_ = WaitExit(pid_);
    ended_ = true;
  }
  return code_;
}

// ---- The screen --------------------------------------------------------------------------------

namespace {

// The number of cells text fills: one for each UTF-8 character.
int CellCount(const std::string& text) {
  int n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool IsSuccessLine(const std::string& message) {
  return message.starts_with("Directory '") && message.ends_with("' has been deleted.");
}

// messages in the order the screen shows them, when it shows every one of them.
std::vector<std::string> InScreenOrder(const TermRun& run, std::vector<std::string> messages) {
  std::vector<std::string> shown = MessageRows(run);
  std::vector<std::string> sorted = shown;
  std::sort(sorted.begin(), sorted.end());
  std::sort(messages.begin(), messages.end());
  return sorted == messages ? shown : messages;
}

}  // namespace

void ExpectLines(const TermRun& run, int firstRow, const std::vector<Line>& lines) {
  const TermScreen& screen = run.screen;
  SCOPED_TRACE(RunDump(run));
  ASSERT_FALSE(run.timedOut);
  int row = firstRow;
  for (const Line& line : lines) {
    int col = 0;
    for (const Piece& piece : line) {
      const int n = CellCount(piece.text);
      EXPECT_EQ(screen.Cells(row, col, n), piece.text) << "row " << row;
      for (int c = col; c < col + n && c < screen.cols; c++) {
        const TermCell& cell = screen.cells[static_cast<size_t>(row)][static_cast<size_t>(c)];
        EXPECT_EQ(cell.fore, piece.fore) << "row " << row << " col " << c;
        EXPECT_EQ(cell.back, 0) << "row " << row << " col " << c;
      }
      col += n;
    }
    EXPECT_EQ(screen.Cells(row, col, screen.cols).find_first_not_of(' '), std::string::npos)
        << "row " << row << " goes on after the expected text";
    row++;
  }
  for (int below = row; below < screen.rows; below++) {
    EXPECT_EQ(screen.Row(below), "") << "row " << below << " below the expected lines";
  }
  EXPECT_EQ(screen.cursorRow, row);
  EXPECT_EQ(screen.cursorCol, 0);
}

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
  const bool endsWithBreak = run.exitCode == EXIT_DONE || run.exitCode == EXIT_STACK;
  if (rows.empty() || (endsWithBreak && !IsSuccessLine(rows.back()))) {
    lines.push_back({{"  ", GREY}});
  } else {
    lines.back().push_back({"  ", GREY});
  }
  ExpectLines(run, 0, lines);
}

// ---- Mounts ------------------------------------------------------------------------------------

PrivateMounts::PrivateMounts() {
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
    perror("setns back to the original mount namespace");
    abort();
  }
  close(original_);
}

std::string MountTmpfs(const std::string& at, bool readOnly) {
  const unsigned long flags = readOnly ? MS_RDONLY : 0;
  if (mount("tez-test", at.c_str(), "tmpfs", flags, "size=8m") != 0) return Reason("mount tmpfs");
  return "";
}

std::string MountBind(const std::string& from, const std::string& at, bool readOnly) {
  if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return Reason("bind mount");
  if (readOnly &&
      mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Reason("remount bind read-only");
  }
  return "";
}

std::string RemountReadOnly(const std::string& at) {
  if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return Reason("remount read-only");
  }
  return "";
}

}  // namespace support
