// The removal benchmark: tez against the usual ways of removing a big tree, on identical trees
// built afresh for every run, timed in pairs (tez, peer, tez, peer, ...) after a warm-up. tez is
// also paired with itself in the same way (the null pair), so that every workload shows how far
// apart two runs of one program land; each verdict is drawn against that spread. Every workload
// runs at each count of processors of --cores, every program of a pair let use the same first
// ones of them (tez on one core aside); the peers of one thread but the floor run at the last
// count only. Prints per workload and count the median wall time, CPU time (user and system, of
// the program and its threads) and peak resident size of each program, the tez/peer ratios of the
// pairs and the verdicts, then the system calls per removed entry of tez, rm -rf and the floor,
// and last the whole as Markdown tables: tez against the floors, the tez/peer ratios, the times.
//
//   tez_bench [--quick] [--rounds N] [--workloads abcdef] [--cores LIST] [--peers LIST]
//             [--dir PARENT] [--user NAME] [--out DIR] [--install] [--no-strace] [--tez PATH]
//             [--tools DIR]
//
// --cores takes counts of processors and "all", the processors the benchmark may use up to the
// 16 that tez runs at most (2,4,all by default); a count above that is taken as all.
// --peers names peers among one_core (tez itself, let use one processor only, so that it runs one
// thread), rm, find, rsync, shutil, remove_all, rimraf (node's, from npm), floor and
// floor_threads (all by default); the null pair always runs. The trees lie on the file system of
// PARENT (/tmp by default); the targets of (a) differ between a disk and tmpfs. NAME is the
// unprivileged user that builds and removes the write-protected trees of (d) when the benchmark
// runs as root (nobody by default). --out writes the tables into DIR/bench-FS.md and a chart of
// every program's wall time against the one-thread floor's into DIR/bench-FS.svg, FS the file
// system's name (ext4, tmpfs, ...); the chart is drawn by gnuplot.
//
// A peer that is missing is skipped, with a line that says so; --install installs its Debian
// package with apt-get first (as root), gnuplot's too when --out asks for a chart, and nothing is
// installed without it: without gnuplot the tables are written and the chart is not.
//
// --quick runs small trees, (f) left out, one round at 2 processors and all, and fails only when a
// program leaves a tree behind or ends with an unexpected status, or when the protocol itself does
// not hold (no null pair, a protected tree that does not refuse its remover deletions); so does the
// full run, which reports missed targets without failing on them.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
  bool quick = false;
  bool install = false;
  bool strace = true;
  int rounds = 9;
  std::string workloads = "abcdef";
  std::string cores = "2,4,all";
  std::string peers;  // names of the peers to run, all when empty
  std::string parent = "/tmp";
  std::string user = "nobody";
  std::string out;  // the folder of the tables and the chart, none when empty
  std::string tez;
  std::string tools;
};

// ---- Trees -------------------------------------------------------------------------------------
// Its own trees and temporary folder, not tests/support's: the bench builds without test libraries.

// A tree: rootFiles files in the root, and branches chains of depth nested directories, each
// directory of a chain holding filesPerDir files. Every directory, the root included, gets
// dirMode once the tree is built. A varied tree, as a package folder is, gives its directories
// from 1 to filesPerDir files of 0 to fileBytes bytes, spread evenly.
struct Shape {
  int branches;
  int depth;
  int filesPerDir;
  int rootFiles;
  size_t fileBytes;
  mode_t fileMode;
  mode_t dirMode;
  bool varied = false;
};

struct Workload {
  char id;
  const char* title;
  // Built and removed by an unprivileged user, for whom its directories refuse deletions until
  // they are made writable; a peer that cannot remove it is reported as failing, not timed.
  bool protectedTree;
  Shape full;
  Shape quick;  // none for a workload that the quick run leaves out (files 0)
  // The peers it runs, by their names for --peers, all when nullptr: a tree that takes long to
  // build is removed by the floors alone.
  const char* only = nullptr;
  int mostRounds = 0;  // the rounds it runs at most, when not 0
};

const Workload WORKLOADS[] = {
    {'a',
     "empty files, one level of directories",
     false,
     {500, 1, 200, 0, 0, 0644, 0755},
     {20, 1, 50, 0, 0, 0644, 0755}},
    {'b',
     "empty files in one directory",
     false,
     {0, 0, 0, 200000, 0, 0644, 0755},
     {0, 0, 0, 3000, 0, 0644, 0755}},
    {'c',
     "files of 4 KiB, chains of 10 nested directories",
     false,
     {40, 10, 50, 0, 4096, 0644, 0755},
     {4, 10, 10, 0, 4096, 0644, 0755}},
    {'d',
     "read-only files in write-protected (0555) directories, removed by their owner",
     true,
     {100, 1, 500, 0, 0, 0444, 0555},
     {10, 1, 100, 0, 0, 0444, 0555}},
    {'e',
     "a package folder: 1 to 30 files of 0 to 4 KiB in each directory, chains of 4",
     false,
     {120, 4, 30, 0, 4096, 0644, 0755, true},
     {12, 4, 30, 0, 4096, 0644, 0755, true}},
    {'f',
     "a million empty files in one directory",
     false,
     {0, 0, 0, 1000000, 0, 0644, 0755},
     {0, 0, 0, 0, 0, 0644, 0755},
     "floor,floor_threads",
     3},  // each of its trees takes some 25 s to build on a disk
};

// The files of directory number dir of a tree, and the size of its file number file.
int FilesIn(const Shape& s, long dir) {
  return s.varied ? 1 + static_cast<int>(dir * 7 % s.filesPerDir) : s.filesPerDir;
}

size_t BytesOf(const Shape& s, int file) {
  return s.varied ? static_cast<size_t>(file) * 997 % (s.fileBytes + 1) : s.fileBytes;
}

long FileCount(const Shape& s) {
  long files = s.rootFiles;
  for (long dir = 0; dir < static_cast<long>(s.branches) * s.depth; dir++) files += FilesIn(s, dir);
  return files;
}

long DirCount(const Shape& s) { return 1 + static_cast<long>(s.branches) * s.depth; }

bool MakeFiles(int dirFd, int count, const Shape& s, const std::vector<char>& data) {
  char name[32];
  for (int i = 0; i < count; i++) {
    std::snprintf(name, sizeof name, "f%06d", i);
    const int fd = openat(dirFd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, s.fileMode);
    if (fd < 0) return false;
    const size_t bytes = BytesOf(s, i);
    const bool written = bytes == 0 || write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fd);
    if (!written) return false;
  }
  return true;
}

// Creates dir with count files in it and adds it to dirs.
bool MakeDir(const std::string& dir, int count, const Shape& s, const std::vector<char>& data,
             std::vector<std::string>* dirs) {
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  dirs->push_back(dir);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool made = MakeFiles(fd, count, s, data);
  close(fd);
  return made;
}

bool BuildTree(const std::string& root, const Shape& s) {
  const std::vector<char> data(s.fileBytes, 'x');
  std::vector<std::string> dirs;
  if (!MakeDir(root, s.rootFiles, s, data, &dirs)) return false;
  char name[32];
  for (int b = 0; b < s.branches; b++) {
    std::snprintf(name, sizeof name, "/b%03d", b);
    std::string dir = root + name;
    for (int level = 0; level < s.depth; level++) {
      if (level > 0) {
        std::snprintf(name, sizeof name, "/l%02d", level);
        dir += name;
      }
      if (!MakeDir(dir, FilesIn(s, static_cast<long>(b) * s.depth + level), s, data, &dirs)) {
        return false;
      }
    }
  }
  if (s.dirMode == 0755) return true;
  for (const std::string& dir : dirs) {
    if (chmod(dir.c_str(), s.dirMode) != 0) return false;
  }
  return true;
}

// ---- Programs ----------------------------------------------------------------------------------

// Null is tez once more, the second of the pair that tez makes with itself; OneCore is tez let
// use one processor, so that it deletes with one thread.
enum class Kind { Tez, Null, OneCore, Rm, Find, Rsync, Python, RemoveAll, Rimraf, Floor, Threads };

struct Program {
  Kind kind;
  const char* key;  // its name for --peers
  std::string name;
  std::string binary;
  // Debian package that brings it, "npm:" and the name for one of the npm registry, nullptr for
  // the benchmark's own
  const char* package;
  int cpus = 0;  // the processors it may use, all when 0
};

bool IsTez(const Program& p) {
  return p.kind == Kind::Tez || p.kind == Kind::Null || p.kind == Kind::OneCore;
}

std::string TezPath(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::vector<std::string> Command(const Program& p, const std::string& tree,
                                 const std::string& empty) {
  switch (p.kind) {
    case Kind::Tez:
    case Kind::Null:
    case Kind::OneCore:
      return {p.binary, TezPath(tree)};
    case Kind::Rm:
      return {p.binary, "-rf", tree};
    case Kind::Find:
      return {p.binary, tree, "-delete"};
    case Kind::Rsync:
      return {p.binary, "-a", "--delete", empty + "/", tree + "/"};
    case Kind::Python:
      return {p.binary, "-c", "import shutil, sys; shutil.rmtree(sys.argv[1])", tree};
    case Kind::RemoveAll:
    case Kind::Rimraf:
    case Kind::Floor:
    case Kind::Threads:
      return {p.binary, tree};
  }
  return {};
}

int ExpectedExit(const Program& p) { return IsTez(p) ? 20 : 0; }

// rsync empties the tree and leaves its root, which the launcher then removes inside the timing.
bool LeavesRoot(const Program& p) { return p.kind == Kind::Rsync; }

// Whether p may fail to remove a tree of w, which is then reported instead of timed: the
// benchmark's own floors and tez itself must remove every tree.
bool MayFail(const Program& p, const Workload& w) {
  return w.protectedTree && !IsTez(p) && p.kind != Kind::Floor && p.kind != Kind::Threads;
}

// Whether list, names separated by commas or spaces, holds name.
bool Listed(const std::string& list, const std::string& name) {
  std::string word;
  for (const char c : list + ",") {
    if (c != ',' && c != ' ') {
      word += c;
    } else if (word == name) {
      return true;
    } else {
      word.clear();
    }
  }
  return false;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

const std::string GNUPLOT = "/usr/bin/gnuplot";

bool AptInstall(const char* package, const std::string& log) {
  const std::string quiet = " >>" + log + " 2>&1";
  if (std::strncmp(package, "npm:", 4) == 0) {
    return std::system(("npm install -g " + std::string(package + 4) + quiet).c_str()) == 0;
  }
  const std::string install =
      std::string("DEBIAN_FRONTEND=noninteractive apt-get install -y -q ") + package + quiet;
  if (std::system(install.c_str()) == 0) return true;
  return std::system(("apt-get update -q" + quiet).c_str()) == 0 &&
         std::system(install.c_str()) == 0;
}

// Makes sure the binary is there, installing its package when --install asks for it. Returns
// false (after a line saying so) when it is not.
bool EnsureTool(const std::string& binary, const char* package, const std::string& what,
                const Options& o, const std::string& log) {
  if (Executable(binary)) return true;
  if (package != nullptr && o.install) {
    std::printf("installing %s (package %s)\n", what.c_str(), package);
    std::fflush(stdout);
    if (AptInstall(package, log) && Executable(binary)) return true;
    std::printf("skipped: %s, the installation of %s failed (log %s)\n", what.c_str(), package,
                log.c_str());
    return false;
  }
  std::printf("skipped: %s, %s is not installed%s\n", what.c_str(), binary.c_str(),
              package != nullptr ? " (--install installs it)" : "");
  return false;
}

// ---- Measured runs -----------------------------------------------------------------------------

// What the rounds of one workload at one count of processors gave a program.
struct Figures {
  std::vector<double> ms;
  std::vector<double> cpu;  // user and system, ms
  std::vector<double> user;
  std::vector<double> rss;
  std::vector<double> ratios;     // tez/this program wall time, one per pair
  std::vector<double> cpuRatios;  // tez/this program CPU time, one per pair
  std::vector<double> rssRatios;  // tez/this program peak RSS, one per pair
  std::string fails;              // why it cannot remove the workload's tree, when it cannot
};

struct Result {
  char id;  // the workload's
  int cores;
  std::string tree;                    // its files and directories, in words
  std::map<std::string, Figures> fig;  // by program name
  // The verdict of each target judged: by "wall ", "cpu " or "rss " and the program's name.
  std::map<std::string, std::string> verdicts;
};

struct Bench {
  Options o;
  std::string base;     // the fresh temporary folder every tree is built in
  std::string empty;    // rsync's empty source
  std::string ownBase;  // the folder, owned by the unprivileged user, of the protected trees
  // Who builds and removes the protected trees: another user when the benchmark runs as root,
  // the benchmark's own user otherwise.
  bool dropRoot = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int baseFd = -1;
  bool tmpfs = false;           // the trees lie on a tmpfs, not on a disk
  std::string fsName;           // the trees' file system, as the output files are named
  std::vector<int> coreCounts;  // of --cores, ascending: the last is all
  int cores = 0;                // the processors that every run but tez on one core may use now
  int serial = 0;
  int failures = 0;
  std::vector<std::string> missed;
  std::vector<std::string> noise;
  std::vector<Result> results;  // every workload at every count of processors, in the order run
  std::string callsLine;        // the system calls, the line under the tables
};

struct Sample {
  double ms;
  long rssKiB;
  double cpuMs;  // user and system
  double userMs;
};

// In a child of the benchmark, becomes the unprivileged user. Returns false when it cannot.
bool BecomeUser(const Bench& b) {
  return setgroups(0, nullptr) == 0 && setgid(b.gid) == 0 && setuid(b.uid) == 0;
}

// The codes by which a child of the benchmark says why it did not go on.
const int CANNOT_BECOME_USER = 126;
const int NOT_PROTECTED = 125;

std::string ChildRefusal(const Bench& b, int code) {
  return code == CANNOT_BECOME_USER ? "cannot become user " + b.o.user
                                    : "the tree's root does not refuse deletions to its remover";
}

// Forks the launcher with words for its command line and its standard output on out; for a
// protected tree, the child first becomes the unprivileged user and sees the root refuse it.
pid_t StartLauncher(const Bench& b, const std::vector<std::string>& words,
                    const std::string& protectedRoot, int out) {
  std::vector<char*> args;
  for (const std::string& w : words) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    if (!protectedRoot.empty()) {
      if (b.dropRoot && !BecomeUser(b)) _exit(CANNOT_BECOME_USER);
      if (access(protectedRoot.c_str(), W_OK) == 0 || errno != EACCES) _exit(NOT_PROTECTED);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

// The launcher's figures as a sample, or why the run does not count: the launcher failed, the
// program ended otherwise than expected, or the tree's root was not emptied.
std::optional<Sample> Judge(const Bench& b, const std::string& out, int launcherStatus,
                            int expected, bool rmdirAsked, std::string* why) {
  long long wall = 0;
  long rss = 0;
  int status = 0;
  int rmdirError = 0;
  long long userUs = 0;
  long long systemUs = 0;
  if (!WIFEXITED(launcherStatus) || WEXITSTATUS(launcherStatus) != 0 ||
      std::sscanf(out.c_str(), "%lld %ld %d %d %lld %lld", &wall, &rss, &status, &rmdirError,
                  &userUs, &systemUs) != 6) {
    const int code = WIFEXITED(launcherStatus) ? WEXITSTATUS(launcherStatus) : 0;
    *why = code == CANNOT_BECOME_USER || code == NOT_PROTECTED ? ChildRefusal(b, code)
                                                               : "the launcher failed";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    *why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "killed by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
  }
  if (rmdirAsked && rmdirError != 0) {
    *why = "tree not emptied (" + std::string(std::strerror(rmdirError)) + ")";
    return std::nullopt;
  }
  return Sample{static_cast<double>(wall) / 1e6, rss, static_cast<double>(userUs + systemUs) / 1e3,
                static_cast<double>(userUs) / 1e3};
}

// Runs argv through the launcher; returns the launcher's figures, or nothing (with *why) when the
// program could not run, ended with another status than expected, or left rmdirAfter (when not
// empty) behind. On a protected tree (protectedRoot not empty) the run is the unprivileged
// user's, and goes only once that root is seen to refuse that user deletions: root's override
// would hide what the protection costs.
std::optional<Sample> Launch(const Bench& b, const std::vector<std::string>& argv, int expected,
                             const std::string& protectedRoot, const std::string& rmdirAfter,
                             std::string* why, int cpus = 0) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = "pipe";
    return std::nullopt;
  }
  std::vector<std::string> words = {b.o.tools + "/bench_launch"};
  if (cpus > 0) words.insert(words.end(), {"--cpus", std::to_string(cpus)});
  if (!rmdirAfter.empty()) words.insert(words.end(), {"--rmdir", rmdirAfter});
  words.insert(words.end(), argv.begin(), argv.end());
  const pid_t pid = StartLauncher(b, words, protectedRoot, pipeFds[1]);
  close(pipeFds[1]);
  const std::string out = ReadAll(pipeFds[0]);
  close(pipeFds[0]);
  int launcherStatus = 0;
  if (pid < 0 || waitpid(pid, &launcherStatus, 0) != pid) {
    *why = "the launcher failed";
    return std::nullopt;
  }
  return Judge(b, out, launcherStatus, expected, !rmdirAfter.empty(), why);
}

std::string FreshTreePath(Bench& b, const Workload& w) {
  return (w.protectedTree ? b.ownBase : b.base) + "/" + w.id + "-" + std::to_string(++b.serial);
}

void RemoveLeftovers(const std::string& tree) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(tree, ignored))) return;
  for (const auto& e : fs::recursive_directory_iterator(tree, ignored)) {
    if (e.is_directory(ignored))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(tree, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(tree, ignored);
}

// Builds the tree, as the unprivileged user for a protected one. Returns an empty text when built,
// what went wrong when not.
std::string BuildAs(const Bench& b, const Workload& w, const std::string& tree, const Shape& s) {
  if (!w.protectedTree || !b.dropRoot) return BuildTree(tree, s) ? "" : std::strerror(errno);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(b)) _exit(CANNOT_BECOME_USER);
    _exit(BuildTree(tree, s) ? 0 : errno != 0 ? errno : EIO);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "fork";
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  return code == CANNOT_BECOME_USER ? ChildRefusal(b, code) : std::strerror(code);
}

// Builds a fresh tree; returns its path, or nothing when it could not be built.
std::optional<std::string> Build(Bench& b, const Workload& w, const Shape& s) {
  const std::string tree = FreshTreePath(b, w);
  const std::string why = BuildAs(b, w, tree, s);
  if (why.empty()) return tree;
  std::printf("FAILED: building tree %s: %s\n", tree.c_str(), why.c_str());
  b.failures++;
  RemoveLeftovers(tree);
  return std::nullopt;
}

// Runs p on a built tree and checks that the tree is gone. Everything is written out first, so
// that no run competes with the write-back of a build or of the run before it. A run that fails
// counts as a failure of the benchmark unless refused is given, which then receives why.
std::optional<Sample> Run(Bench& b, const Program& p, const Workload& w,
                          const std::optional<std::string>& tree, const std::string& label,
                          const std::string& straceOut = "", std::string* refused = nullptr) {
  if (!tree) return std::nullopt;
  syncfs(b.baseFd);
  std::vector<std::string> argv = Command(p, *tree, b.empty);
  if (!straceOut.empty()) {
    argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-c", "-o", straceOut, "--"});
  }
  std::string why;
  std::optional<Sample> sample =
      Launch(b, argv, ExpectedExit(p), w.protectedTree ? *tree : "", LeavesRoot(p) ? *tree : "",
             &why, p.cpus > 0 ? p.cpus : b.cores);
  struct stat st {};
  if (sample && (lstat(tree->c_str(), &st) == 0 || errno != ENOENT)) {
    why = "tree still there";
    sample.reset();
  }
  if (!sample) {
    if (refused != nullptr) {
      *refused = why;
    } else {
      std::printf("FAILED: %s on (%c) %s: %s\n", p.name.c_str(), w.id, label.c_str(), why.c_str());
      b.failures++;
    }
    RemoveLeftovers(*tree);
  }
  return sample;
}

std::optional<Sample> BuildAndRun(Bench& b, const Program& p, const Workload& w, const Shape& s,
                                  const std::string& label, const std::string& straceOut = "",
                                  std::string* refused = nullptr) {
  return Run(b, p, w, Build(b, w, s), label, straceOut, refused);
}

// ---- Figures -----------------------------------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
  double min;
  double median;
  double max;
};

Spread SpreadOf(const std::vector<double>& v) {
  if (v.empty()) return {0, 0, 0};
  return {*std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end())};
}

std::string Thousands(long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// n and what, the plural of what where n is not 1: "1 dir", "5 rounds".
std::string Count(long n, const std::string& what) {
  return Thousands(n) + " " + what + (n == 1 ? "" : "s");
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

void Add(Figures& f, const Sample& x) {
  f.ms.push_back(x.ms);
  f.cpu.push_back(x.cpuMs);
  f.user.push_back(x.userMs);
  f.rss.push_back(static_cast<double>(x.rssKiB));
}

// The verdict on a ratio whose target is "at most limit": met when the median of its pairs lies
// below the null pair's spread scaled to the limit, missed when it lies above, within noise
// anywhere inside. Kept in r under key.
const char* Judge(Bench& b, Result& r, const std::string& key, const std::string& what,
                  const std::vector<double>& ratios, double limit, const Spread& null) {
  const double value = Median(ratios);
  const double low = limit * null.min;
  const double high = limit * null.max;
  const char* verdict = value < low ? "met" : value > high ? "missed" : "within noise";
  std::printf("    %-44s %7.3f  limit %.2f, band %.3f-%.3f  %s\n", what.c_str(), value, limit, low,
              high, value > high ? "MISSED" : verdict);
  char line[200];
  std::snprintf(line, sizeof line, "(%c) %d cores, %s: %.3f, band %.3f-%.3f", r.id, r.cores,
                what.c_str(), value, low, high);
  if (value > high) b.missed.push_back(line);
  if (value >= low && value <= high) b.noise.push_back(line);
  r.verdicts[key] = verdict;
  return verdict;
}

bool OneDirectory(const Workload& w) { return w.id == 'b' || w.id == 'f'; }

// The most tez/p's wall time may be on w: the one-thread floor within a few per cent, and at most
// 0.70 of it on one big directory; the threaded floor within a tenth on the trees of many
// directories and a quarter on (b) and (d); rm -rf, at all the processors only, by how much tez's
// threads gain on each tree; the peers that delete with one thread matched; tez let use one
// processor, and what has no limit here (0), no target.
double Limit(const Bench& b, const Program& p, const Workload& w) {
  switch (p.kind) {
    case Kind::OneCore:
      return 0;
    case Kind::Floor:
      return OneDirectory(w) ? 0.70 : 1.05;
    case Kind::Threads:
      return w.id == 'a' || w.id == 'c' || w.id == 'e' ? 1.10 : w.id == 'f' ? 0 : 1.25;
    case Kind::Rm:
      if (b.cores != b.coreCounts.back() || w.id == 'f') return 0;
      return w.id == 'a' ? (b.tmpfs ? 0.25 : 0.40) : w.id == 'b' ? 0.90 : w.id == 'd' ? 1.00 : 0.75;
    default:
      return 1.00;
  }
}

// The most tez/p's CPU time may be: where tez's threads share one directory, at most half as much
// again as the one-thread floor's; no target elsewhere (0).
double CpuLimit(const Program& p, const Workload& w) {
  return p.kind == Kind::Floor && OneDirectory(w) ? 1.50 : 0;
}

void PrintFigures(const std::vector<const Program*>& programs, const Result& r) {
  std::printf("  %-28s %10s %17s %13s   %s\n", "program", "median ms", "CPU ms user+sys",
              "peak RSS KiB", "tez/program min median max");
  for (const Program* p : programs) {
    const Figures& f = r.fig.at(p->name);
    if (!f.fails.empty()) {
      std::printf("  %-28s fails: %s\n", p->name.c_str(), f.fails.c_str());
      continue;
    }
    if (f.ms.empty()) continue;
    const double user = Median(f.user);
    std::printf("  %-28s %10.1f %8.1f+%-8.1f %13.0f", p->name.c_str(), Median(f.ms), user,
                Median(f.cpu) - user, Median(f.rss));
    if (!f.ratios.empty()) {
      const Spread s = SpreadOf(f.ratios);
      std::printf("   %6.3f %6.3f %6.3f", s.min, s.median, s.max);
    }
    std::printf("\n");
  }
}

// Prints the figures of every program on w at r's count of processors and judges the targets,
// against the spread of the null pair, the second of programs.
void Report(Bench& b, const Workload& w, const std::vector<const Program*>& programs, Result& r) {
  const Figures& null = r.fig[programs[1]->name];
  if (null.ratios.empty()) {
    std::printf("FAILED: (%c) %d cores: no pair of tez with itself, so no verdict\n", w.id,
                r.cores);
    b.failures++;
  }
  PrintFigures(programs, r);
  std::printf(
      "  targets (median of the pair ratios; band: the null pair's spread times the limit):\n");
  if (null.ratios.empty()) return;
  for (size_t i = 2; i < programs.size(); i++) {
    const Program& p = *programs[i];
    const Figures& f = r.fig[p.name];
    if (f.ratios.empty()) continue;
    if (const double limit = Limit(b, p, w); limit > 0) {
      Judge(b, r, "wall " + p.name, "tez/" + p.name + " wall time", f.ratios, limit,
            SpreadOf(null.ratios));
    }
    if (const double limit = CpuLimit(p, w); limit > 0 && !f.cpuRatios.empty()) {
      Judge(b, r, "cpu " + p.name, "tez/" + p.name + " CPU time", f.cpuRatios, limit,
            SpreadOf(null.cpuRatios));
    }
    // The threads' memory: at most twice what one thread needs, and no more than rm -rf's.
    if (p.kind == Kind::OneCore || p.kind == Kind::Rm) {
      Judge(b, r, "rss " + p.name, "tez/" + p.name + " peak RSS", f.rssRatios,
            p.kind == Kind::OneCore ? 2.00 : 1.00, SpreadOf(null.rssRatios));
    }
  }
}

// The programs of programs that w runs: tez and its null pair always, the peers that w names.
std::vector<const Program*> ProgramsOf(const Workload& w, const std::vector<Program>& programs) {
  std::vector<const Program*> runs;
  for (const Program& p : programs) {
    if (w.only == nullptr || p.kind == Kind::Tez || p.kind == Kind::Null || Listed(w.only, p.key)) {
      runs.push_back(&p);
    }
  }
  return runs;
}

// Runs each program once on w, warming the caches and finding the peers that cannot remove its
// tree (their reasons in *fails); returns the programs to pair with tez, the first of programs.
std::vector<const Program*> WarmUp(Bench& b, const Workload& w, const Shape& s,
                                   const std::vector<const Program*>& programs,
                                   std::map<std::string, std::string>* fails) {
  std::vector<const Program*> paired;
  for (size_t i = 0; i < programs.size(); i++) {
    const Program& p = *programs[i];
    std::string* refused = MayFail(p, w) ? &(*fails)[p.name] : nullptr;
    if (BuildAndRun(b, p, w, s, "warm-up", "", refused) && i > 0) paired.push_back(&p);
    // rm -rf gives up on a directory that refuses it deletions: removing the tree means that
    // the tree was not protected against the one who ran it.
    if (w.protectedTree && p.kind == Kind::Rm && (*fails)[p.name].empty()) {
      std::printf("FAILED: rm -rf removed the protected tree of (%c)\n", w.id);
      b.failures++;
    }
  }
  return paired;
}

// Whether p runs at every count of --cores: tez, its null pair, the floors and rimraf, which runs
// threads of its own. The peers of one thread, which take as long on any count, and tez on one
// core run at the last count alone, which shortens a full run by an hour.
bool AtEveryCount(const Program& p) {
  return p.kind == Kind::Tez || p.kind == Kind::Null || p.kind == Kind::Floor ||
         p.kind == Kind::Threads || p.kind == Kind::Rimraf;
}

int RoundsOf(const Bench& b, const Workload& w) {
  return w.mostRounds > 0 ? std::min(b.o.rounds, w.mostRounds) : b.o.rounds;
}

void RunRounds(Bench& b, const Workload& w, const Shape& s, const Program& tez,
               const std::vector<const Program*>& paired, Result& r) {
  for (int round = 0; round < RoundsOf(b, w); round++) {
    for (const Program* p : paired) {
      if (!AtEveryCount(*p) && b.cores != b.coreCounts.back()) continue;
      // Each run right after the build of its own tree, so that every run finds the same
      // history: how long ago, and what since, a tree was built changes how fast it goes.
      const std::optional<Sample> t = BuildAndRun(b, tez, w, s, "round");
      const std::optional<Sample> q = BuildAndRun(b, *p, w, s, "round");
      Figures& fq = r.fig[p->name];
      if (t) Add(r.fig[tez.name], *t);
      if (q) Add(fq, *q);
      if (t && q) {
        fq.ratios.push_back(t->ms / q->ms);
        if (q->cpuMs > 0) fq.cpuRatios.push_back(t->cpuMs / q->cpuMs);
        fq.rssRatios.push_back(static_cast<double>(t->rssKiB) / static_cast<double>(q->rssKiB));
      }
    }
  }
}

void RunWorkload(Bench& b, const Workload& w, const std::vector<Program>& all) {
  const Shape& s = b.o.quick ? w.quick : w.full;
  const std::vector<const Program*> programs = ProgramsOf(w, all);
  std::printf("\n(%c) %s: %s files, %s directories with the root, %d rounds%s\n", w.id, w.title,
              Thousands(FileCount(s)).c_str(), Thousands(DirCount(s)).c_str(), RoundsOf(b, w),
              w.protectedTree && b.dropRoot ? (", as user " + b.o.user).c_str() : "");
  std::fflush(stdout);
  std::map<std::string, std::string> fails;
  b.cores = b.coreCounts.back();
  const std::vector<const Program*> paired = WarmUp(b, w, s, programs, &fails);
  for (const int cores : b.coreCounts) {
    b.cores = cores;
    std::printf("  on %d processors:\n", cores);
    std::fflush(stdout);
    Result r{w.id, cores, Count(FileCount(s), "file") + ", " + Count(DirCount(s), "dir"), {}, {}};
    for (const Program* p : programs) r.fig[p->name].fails = fails[p->name];
    RunRounds(b, w, s, *programs[0], paired, r);
    Report(b, w, programs, r);
    b.results.push_back(std::move(r));
    std::fflush(stdout);
  }
}

// ---- Tables ------------------------------------------------------------------------------------

// The rounds of the run, and of each workload that ran fewer: "5 rounds, (f) 3".
std::string RoundsText(const Bench& b) {
  std::string text = Count(b.o.rounds, "round");
  for (const Workload& w : WORKLOADS) {
    const bool ran = std::any_of(b.results.begin(), b.results.end(),
                                 [&](const Result& r) { return r.id == w.id; });
    if (ran && RoundsOf(b, w) < b.o.rounds) {
      text += ", (" + std::string(1, w.id) + ") " + std::to_string(RoundsOf(b, w));
    }
  }
  return text;
}

// A median pair ratio and its verdict, where there is one; "fails" for a peer that cannot remove
// the tree, empty where the program did not run.
std::string RatioCell(const Result& r, const std::string& key, const std::vector<double>& ratios,
                      const std::string& fails) {
  if (!fails.empty()) return "fails";
  if (ratios.empty()) return "";
  const auto verdict = r.verdicts.find(key);
  return Format("%.3f", Median(ratios)) +
         (verdict == r.verdicts.end() ? "" : " " + verdict->second);
}

// The median wall time, then the median user and system CPU times, in ms.
std::string TimeCell(const Figures& f) {
  if (!f.fails.empty()) return "fails";
  if (f.ms.empty()) return "";
  const double user = Median(f.user);
  return Thousands(std::lround(Median(f.ms))) + " / " + Thousands(std::lround(user)) + " + " +
         Thousands(std::lround(Median(f.cpu) - user));
}

std::string RowStart(const Result& r) {
  return "| (" + std::string(1, r.id) + ") " + r.tree + " | " + std::to_string(r.cores);
}

const Figures NONE{};

const Figures& FiguresOf(const Result& r, const Program* p) {
  if (p == nullptr) return NONE;
  const auto found = r.fig.find(p->name);
  return found == r.fig.end() ? NONE : found->second;
}

const Program* Find(const std::vector<Program>& programs, Kind kind) {
  for (const Program& p : programs) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

std::string FloorsTable(const Bench& b, const std::vector<Program>& programs) {
  const Program* floor = Find(programs, Kind::Floor);
  const Program* threads = Find(programs, Kind::Threads);
  std::string t =
      "| workload | cores | tez | floor | floor, threads | tez/floor wall | tez/floor CPU | "
      "tez/floor, threads wall | tez/floor, threads CPU |\n|---|---|---|---|---|---|---|---|---|\n";
  for (const Result& r : b.results) {
    const Figures& f = FiguresOf(r, floor);
    const Figures& ft = FiguresOf(r, threads);
    t += RowStart(r) + " | " + TimeCell(FiguresOf(r, &programs[0])) + " | " + TimeCell(f) + " | " +
         TimeCell(ft);
    for (const auto& [p, fig] : {std::pair{floor, &f}, std::pair{threads, &ft}}) {
      const std::string name = p == nullptr ? "" : p->name;
      t += " | " + RatioCell(r, "wall " + name, fig->ratios, fig->fails) + " | " +
           RatioCell(r, "cpu " + name, fig->cpuRatios, fig->fails);
    }
    t += " |\n";
  }
  return t;
}

std::string RatiosTable(const Bench& b, const std::vector<Program>& programs) {
  std::string t = "| workload | cores | null pair min / median / max";
  std::string rule = "|---|---|---";
  for (size_t i = 2; i < programs.size(); i++) {
    t += " | " + programs[i].name;
    rule += "|---";
  }
  t += " | RSS tez / rm -rf |\n" + rule + "|---|\n";
  const Program* rm = Find(programs, Kind::Rm);
  for (const Result& r : b.results) {
    const Spread null = SpreadOf(FiguresOf(r, &programs[1]).ratios);
    t += RowStart(r) + " | " + Format("%.3f / %.3f / %.3f", null.min, null.median, null.max);
    for (size_t i = 2; i < programs.size(); i++) {
      const Figures& f = FiguresOf(r, &programs[i]);
      t += " | " + RatioCell(r, "wall " + programs[i].name, f.ratios, f.fails);
    }
    const Figures& f = FiguresOf(r, rm);
    std::string rss = f.fails.empty() ? "" : "fails";
    const auto verdict = rm == nullptr ? r.verdicts.end() : r.verdicts.find("rss " + rm->name);
    if (!f.rss.empty() && verdict != r.verdicts.end()) {
      rss = Thousands(std::lround(Median(FiguresOf(r, &programs[0]).rss))) + " / " +
            Thousands(std::lround(Median(f.rss))) + " KiB " + verdict->second;
    }
    t += " | " + rss + " |\n";
  }
  return t;
}

std::string TimesTable(const Bench& b, const std::vector<Program>& programs) {
  std::string t = "| workload | cores";
  std::string rule = "|---|---";
  for (size_t i = 0; i < programs.size(); i++) {
    if (programs[i].kind == Kind::Null) continue;
    t += " | " + programs[i].name;
    rule += "|---";
  }
  t += " |\n" + rule + "|\n";
  for (const Result& r : b.results) {
    t += RowStart(r);
    for (const Program& p : programs) {
      if (p.kind != Kind::Null) t += " | " + TimeCell(FiguresOf(r, &p));
    }
    t += " |\n";
  }
  return t;
}

// Every table of the run, as Markdown.
std::string Tables(const Bench& b, const std::vector<Program>& programs) {
  return "tez against the floors: median wall time / user + system CPU time in ms, and the "
         "median tez/floor ratios of the pairs with their verdicts\n\n" +
         FloorsTable(b, programs) +
         "\nThe median tez/peer wall-time ratio of the pairs and its verdict; tez's peak resident "
         "size against rm -rf's\n\n" +
         RatiosTable(b, programs) +
         "\nMedian wall time / user + system CPU time of every program, in ms\n\n" +
         TimesTable(b, programs) + (b.callsLine.empty() ? "" : "\n" + b.callsLine + "\n");
}

// ---- Chart -------------------------------------------------------------------------------------

// The programs drawn against the one-thread floor: all but the floor itself and the null pair.
std::vector<const Program*> Drawn(const std::vector<Program>& programs) {
  std::vector<const Program*> drawn;
  for (const Program& p : programs) {
    if (p.kind != Kind::Floor && p.kind != Kind::Null) drawn.push_back(&p);
  }
  return drawn;
}

// One block per count of processors, one row per workload: each drawn program's median wall time
// over the one-thread floor's at that count, NaN where it did not run or failed.
std::string ChartData(const Bench& b, const std::vector<Program>& programs) {
  const Program* floor = Find(programs, Kind::Floor);
  std::string data;
  for (const int cores : b.coreCounts) {
    data += "# " + std::to_string(cores) + " processors\n";
    for (const Result& r : b.results) {
      if (r.cores != cores) continue;
      const double base = Median(FiguresOf(r, floor).ms);
      data += {'(', r.id, ')'};
      for (const Program* p : Drawn(programs)) {
        const Figures& f = FiguresOf(r, p);
        const bool shown = base > 0 && f.fails.empty() && !f.ms.empty();
        data += shown ? Format(" %.4f", Median(f.ms) / base) : std::string(" NaN");
      }
      data += "\n";
    }
    data += "\n\n";  // gnuplot's end of a block, which "index" counts
  }
  return data;
}

// The colour of a program's bars: tez red, tez on one core pale red, the threaded floor grey.
const char* ColourOf(Kind kind) {
  switch (kind) {
    case Kind::Tez:
      return "#c0392b";
    case Kind::OneCore:
      return "#f1948a";
    case Kind::Rm:
      return "#2e86c1";
    case Kind::Find:
      return "#85c1e9";
    case Kind::Rsync:
      return "#27ae60";
    case Kind::Python:
      return "#f4d03f";
    case Kind::RemoveAll:
      return "#8e44ad";
    case Kind::Rimraf:
      return "#e67e22";
    default:
      return "#555555";
  }
}

// Whether p removed some workload's tree at this count of processors: a panel's clusters have a
// bar's place for those programs alone, so that no cluster has gaps for the peers that run only at
// the last count (a peer that cannot remove a tree is marked as failing at every count).
bool RunsAt(const Bench& b, const Program* p, int cores) {
  for (const Result& r : b.results) {
    if (r.cores == cores && !FiguresOf(r, p).ms.empty()) return true;
  }
  return false;
}

// text as a gnuplot string: in single quotes, where a quote is written twice.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A gnuplot script that draws data into svg: a panel of clustered bars for each count of
// processors, one cluster per workload of the programs that ran at that count, on a logarithmic
// scale with the floor at 1; one key, in the last panel, where every program runs (gnuplot keys
// only the programs a panel shows), and the same margins in all, so that the panels line up.
std::string ChartScript(const Bench& b, const std::vector<Program>& programs,
                        const std::string& data, const std::string& svg) {
  const size_t panels = b.coreCounts.size();
  const std::vector<const Program*> drawn = Drawn(programs);
  std::string g = "set terminal svg size 1000," + std::to_string(70 + 260 * panels) +
                  " dynamic noenhanced font 'sans,12' background rgb 'white'\nset output " +
                  Quoted(svg) +
                  "\nset datafile missing 'NaN'\nset style data histograms\n"
                  "set style histogram clustered gap 1\nset style fill solid 0.9 border -1\n"
                  "set logscale y 2\nset yrange [0.0625:16]\nset ytics (0.0625, 0.125, 0.25, 0.5, "
                  "1, 2, 4, 8, 16)\nset grid ytics\nset lmargin at screen 0.1\n"
                  "set rmargin at screen 0.7\nset ylabel \"wall time / one-thread floor's\"\n"
                  "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 front\n"
                  "unset key\n";
  g += "set multiplot layout " + std::to_string(panels) + ",1 title " +
       Quoted("tez and its peers against the one-thread floor (dashed), " + b.fsName +
              ": median wall time of " + RoundsText(b) + ", every program on the same processors") +
       "\n";
  for (size_t i = 0; i < panels; i++) {
    if (i + 1 == panels) g += "set key at screen 0.99, screen 0.85 right top Left reverse\n";
    g += "set title '" + std::to_string(b.coreCounts[i]) + " processors'\nplot ";
    bool first = true;
    for (size_t k = 0; k < drawn.size(); k++) {
      if (!RunsAt(b, drawn[k], b.coreCounts[i])) continue;
      g += (first ? Quoted(data) : std::string(", ''")) + " index " + std::to_string(i) +
           " using " + std::to_string(k + 2) + (first ? ":xtic(1)" : "") + " lc rgb '" +
           ColourOf(drawn[k]->kind) + "' title " + Quoted(drawn[k]->name);
      first = false;
    }
    g += "\n";
  }
  return g + "unset multiplot\n";
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return !out.fail();
}

// Draws the chart into svg with gnuplot; says why not when it cannot.
void DrawChart(Bench& b, const std::vector<Program>& programs, const std::string& svg) {
  if (Find(programs, Kind::Floor) == nullptr || b.results.empty()) {
    std::printf("no chart: it needs the one-thread floor among the peers\n");
    return;
  }
  const std::string data = b.base + "/chart.dat";
  const std::string script = b.base + "/chart.gp";
  const std::string log = b.base + "/gnuplot.log";
  if (!WriteFile(data, ChartData(b, programs)) ||
      !WriteFile(script, ChartScript(b, programs, data, svg))) {
    std::printf("FAILED: writing the chart's data in %s\n", b.base.c_str());
    b.failures++;
  } else if (std::system((GNUPLOT + " " + script + " >" + log + " 2>&1").c_str()) != 0) {
    std::ifstream in(log);
    std::printf("FAILED: gnuplot did not draw the chart:\n%s\n",
                std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    b.failures++;
  } else {
    std::printf("chart: %s\n", svg.c_str());
  }
  std::error_code ignored;
  for (const std::string& file : {data, script, log}) fs::remove(file, ignored);
}

// Writes the tables, and the chart where gnuplot is at hand, into the folder of --out.
void WriteResults(Bench& b, const std::vector<Program>& programs, bool gnuplot) {
  std::error_code error;
  fs::create_directories(b.o.out, error);
  const std::string stem = b.o.out + "/bench-" + b.fsName;
  if (error || !WriteFile(stem + ".md", "tez_bench on " + b.fsName + ", " + RoundsText(b) + "\n\n" +
                                            Tables(b, programs))) {
    std::printf("FAILED: writing %s.md\n", stem.c_str());
    b.failures++;
    return;
  }
  std::printf("\ntables: %s.md\n", stem.c_str());
  if (gnuplot) {
    DrawChart(b, programs, stem + ".svg");
  } else {
    std::printf("no chart without gnuplot: the tables only\n");
  }
}

// ---- System calls ------------------------------------------------------------------------------

// The "calls" column of one row of strace -c output, the total row for name "total".
long StraceCalls(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string t; fields >> t;) tokens.push_back(t);
    if (tokens.size() >= 5 && tokens.back() == name) return std::atol(tokens[3].c_str());
  }
  return -1;
}

void PrintBreakdown(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::printf("    tez by call:");
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string t; fields >> t;) tokens.push_back(t);
    if (tokens.size() < 5 || tokens.back() == "total" || tokens[0][0] == '%' ||
        tokens[0][0] == '-') {
      continue;
    }
    std::printf(" %s %s", tokens.back().c_str(), tokens[3].c_str());
  }
  std::printf("\n");
}

void CountCalls(Bench& b, const std::vector<Program>& programs) {
  const Workload& w = WORKLOADS[0];
  const Shape& s = b.o.quick ? w.quick : w.full;
  const long entries = FileCount(s) + DirCount(s);
  b.cores = b.coreCounts.back();
  std::printf("\nSystem calls on (a), strace -c -f, one run each; %s removed entries\n",
              Thousands(entries).c_str());
  std::printf("  %-40s %10s %10s\n", "", "calls", "per entry");
  double tezPerEntry = -1;
  for (const Program& p : programs) {
    if (p.kind != Kind::Tez && p.kind != Kind::Rm && p.kind != Kind::Floor) continue;
    const std::string out = b.base + "/strace-" + std::to_string(++b.serial);
    if (!BuildAndRun(b, p, w, s, "strace", out)) continue;
    const long calls = StraceCalls(out, "total");
    const double perEntry = static_cast<double>(calls) / static_cast<double>(entries);
    std::printf("  %-40s %10ld %10.4f\n", p.name.c_str(), calls, perEntry);
    if (p.kind == Kind::Tez) {
      tezPerEntry = perEntry;
      PrintBreakdown(out);
    }
    if (p.kind == Kind::Floor) {
      const long reads = StraceCalls(out, "getdents64");
      std::printf("  %-40s %10ld %10.4f\n", "floor: removed entries + directory reads",
                  entries + reads,
                  static_cast<double>(entries + reads) / static_cast<double>(entries));
    }
    unlink(out.c_str());
  }
  if (tezPerEntry < 0) return;
  // A count, the same on every run of one tree: no noise to judge it against.
  const bool met = tezPerEntry <= 1.05;
  std::printf("  target:\n    %-44s %7.4f  limit 1.05, an exact count  %s\n",
              "tez system calls per removed entry", tezPerEntry, met ? "met" : "MISSED");
  if (!met) b.missed.push_back(Format("(a) tez system calls per removed entry: %.4f", tezPerEntry));
  b.callsLine =
      Format("System calls per removed entry on (a): tez %.4f, limit 1.05, ", tezPerEntry) +
      (met ? "met" : "missed");
}

// ---- Set-up ------------------------------------------------------------------------------------

std::string SelfDir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

// Takes option a with its value; false when a takes no value.
bool TakeValue(const std::string& a, const char* value, Options* o) {
  if (a == "--rounds") {
    o->rounds = std::max(1, std::atoi(value));
  } else if (a == "--workloads") {
    o->workloads = value;
  } else if (a == "--cores") {
    o->cores = value;
  } else if (a == "--peers") {
    o->peers = value;
  } else if (a == "--out") {
    o->out = value;
  } else if (a == "--dir") {
    o->parent = value;
  } else if (a == "--user") {
    o->user = value;
  } else if (a == "--tez") {
    o->tez = value;
  } else if (a == "--tools") {
    o->tools = value;
  } else {
    return false;
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  bool roundsGiven = false;
  bool coresGiven = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--install") {
      o->install = true;
    } else if (a == "--no-strace") {
      o->strace = false;
    } else if (i + 1 < argc && TakeValue(a, argv[i + 1], o)) {
      roundsGiven |= a == "--rounds";
      coresGiven |= a == "--cores";
      i++;
    } else {
      std::fprintf(stderr,
                   "usage: tez_bench [--quick] [--rounds N] [--workloads abcdef] [--cores LIST]\n"
                   "                 [--peers LIST] [--dir PARENT] [--user NAME] [--out DIR]\n"
                   "                 [--install] [--no-strace] [--tez PATH] [--tools DIR]\n");
      return false;
    }
  }
  // The quick run checks that the benchmark works, in seconds: one round at two counts.
  if (o->quick && !roundsGiven) o->rounds = 1;
  if (o->quick && !coresGiven) o->cores = "2,all";
  if (o->tools.empty()) o->tools = SelfDir();
  if (o->tez.empty()) o->tez = o->tools + "/../tez";
  o->tez = fs::absolute(o->tez).lexically_normal().string();
  if (!o->out.empty()) o->out = fs::absolute(o->out).lexically_normal().string();
  return true;
}

// The processors this process may use, at most as many as tez runs threads.
int CoresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, std::min(16, CPU_COUNT(&set)));
}

// The counts of --cores, each at most all the processors, ascending and each once; none when the
// list holds something else than counts and "all".
std::vector<int> CoreCounts(const std::string& list) {
  const int all = CoresAvailable();
  std::vector<int> counts;
  std::istringstream words(list);
  for (std::string word; std::getline(words, word, ',');) {
    const int count = word == "all" ? all : std::atoi(word.c_str());
    if (count < 1) return {};
    counts.push_back(std::min(count, all));
  }
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::vector<Program> Programs(const Options& o) {
  return {
      {Kind::Tez, "tez", "tez", o.tez, nullptr},
      {Kind::Null, "null", "tez (null pair)", o.tez, nullptr},
      {Kind::OneCore, "one_core", "tez on one core", o.tez, nullptr, 1},
      {Kind::Rm, "rm", "rm -rf", "/usr/bin/rm", "coreutils"},
      {Kind::Find, "find", "find -delete", "/usr/bin/find", "findutils"},
      {Kind::Rsync, "rsync", "rsync -a --delete", "/usr/bin/rsync", "rsync"},
      {Kind::Python, "shutil", "shutil.rmtree", "/usr/bin/python3", "python3"},
      {Kind::RemoveAll, "remove_all", "std::filesystem::remove_all", o.tools + "/bench_remove_all",
       nullptr},
      {Kind::Rimraf, "rimraf", "rimraf", "/usr/bin/rimraf", "npm:rimraf@6"},
      {Kind::Floor, "floor", "floor", o.tools + "/bench_floor", nullptr},
      {Kind::Threads, "floor_threads", "floor, threads", o.tools + "/bench_floor_threads", nullptr},
  };
}

// The file system's name, as the output files are named.
const char* FileSystemName(long type) {
  switch (type) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    default:
      return "other";
  }
}

// Copies tez and the benchmark's own programs into the temporary folder, where every user can run
// them, and points the options there; every program is timed from that copy.
bool CopyPrograms(Bench& b) {
  const std::string dir = b.base + "/programs";
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  std::error_code error;
  for (const char* name :
       {"bench_launch", "bench_floor", "bench_floor_threads", "bench_remove_all"}) {
    if (!fs::copy_file(b.o.tools + "/" + name, dir + "/" + name, error)) return false;
  }
  if (!fs::copy_file(b.o.tez, dir + "/tez", error)) return false;
  b.o.tools = dir;
  b.o.tez = dir + "/tez";
  return true;
}

// The protected trees go in a folder of the unprivileged user's; as root, that user is o.user.
bool SetUpUser(Bench& b) {
  b.ownBase = b.base + "/own";
  if (mkdir(b.ownBase.c_str(), 0755) != 0) return false;
  if (geteuid() != 0) return true;
  const passwd* user = getpwnam(b.o.user.c_str());
  if (user == nullptr || user->pw_uid == 0) {
    std::printf("no unprivileged user %s to remove the protected trees: choose one with --user\n",
                b.o.user.c_str());
    return false;
  }
  b.dropRoot = true;
  b.uid = user->pw_uid;
  b.gid = user->pw_gid;
  // That user has to reach its folder, through the benchmark's private one, and the programs it
  // runs, which may lie in a build folder that only root can enter.
  return chmod(b.base.c_str(), 0711) == 0 && chown(b.ownBase.c_str(), b.uid, b.gid) == 0 &&
         CopyPrograms(b);
}

bool SetUp(Bench& b) {
  std::string pattern = b.o.parent + "/tez-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::printf("cannot make a temporary folder in %s: %s\n", b.o.parent.c_str(),
                std::strerror(errno));
    return false;
  }
  b.base = pattern;
  b.empty = b.base + "/empty";
  b.baseFd = open(b.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct statfs info {};
  fstatfs(b.baseFd, &info);
  b.fsName = FileSystemName(info.f_type);
  std::printf("trees in %s (%s)%s\n", b.base.c_str(), b.fsName.c_str(),
              b.o.quick ? ", quick run" : "");
  b.tmpfs = info.f_type == 0x01021994;
  return mkdir(b.empty.c_str(), 0755) == 0 && SetUpUser(b);
}

void PrintSummary(const Bench& b, const std::vector<Program>& programs) {
  if (b.results.empty()) return;
  std::printf("\n%s", Tables(b, programs).c_str());
}

void PrintList(const char* title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::printf("\n%s\n", title);
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
}

}  // namespace

// The programs the run compares: tez and its null pair always, the peers --peers names (all
// without it) whose binaries are there or installed. A missing program of the benchmark's own
// counts as a failure.
std::vector<Program> ChosenPrograms(Bench& b, const std::string& log) {
  std::vector<Program> programs;
  for (const Program& p : Programs(b.o)) {
    const bool always = p.kind == Kind::Tez || p.kind == Kind::Null;
    if (!always && !b.o.peers.empty() && !Listed(b.o.peers, p.key)) continue;
    if (EnsureTool(p.binary, p.package, p.name, b.o, log)) {
      programs.push_back(p);
    } else if (IsTez(p) || p.package == nullptr) {
      b.failures++;  // the benchmark's own programs must be built
    }
  }
  return programs;
}

void PrintLauncherBase(const Bench& b) {
  std::string why;
  const std::optional<Sample> idle =
      Launch(b, {b.o.tools + "/bench_launch", "--idle"}, 0, "", "", &why);
  if (idle) {
    std::printf(
        "peak RSS of the launcher's own static program, the base of every RSS figure: "
        "%ld KiB\n",
        idle->rssKiB);
  }
}

// Removes the benchmark's temporary folder and what it kept there; returns the exit status.
int CleanUp(Bench& b, const std::string& log) {
  close(b.baseFd);
  std::error_code ignored;
  fs::remove(log, ignored);
  fs::remove(b.empty, ignored);
  fs::remove(b.ownBase, ignored);
  if (b.dropRoot) fs::remove_all(b.base + "/programs", ignored);
  if (rmdir(b.base.c_str()) != 0) std::printf("left behind: %s\n", b.base.c_str());
  std::printf("%d failures\n", b.failures);
  return b.failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  Bench b;
  if (!ParseOptions(argc, argv, &b.o)) return 2;
  b.coreCounts = CoreCounts(b.o.cores);
  if (b.coreCounts.empty()) {
    std::fprintf(stderr, "tez_bench: --cores takes counts and \"all\", not %s\n",
                 b.o.cores.c_str());
    return 2;
  }
  umask(022);
  if (!SetUp(b)) return 1;
  const std::string log = b.base + "/apt.log";
  const std::vector<Program> programs = ChosenPrograms(b, log);
  const bool strace =
      b.o.strace && EnsureTool("/usr/bin/strace", "strace", "system call counts", b.o, log);
  const bool gnuplot =
      !b.o.out.empty() && EnsureTool(GNUPLOT, "gnuplot-nox", "gnuplot for the chart", b.o, log);
  PrintLauncherBase(b);
  if (b.failures == 0 && !programs.empty()) {
    for (const Workload& w : WORKLOADS) {
      const bool left = b.o.quick && FileCount(w.quick) == 0;
      if (b.o.workloads.find(w.id) != std::string::npos && !left) RunWorkload(b, w, programs);
    }
    if (strace && b.o.workloads.find('a') != std::string::npos) CountCalls(b, programs);
  }
  PrintSummary(b, programs);
  if (!b.o.out.empty() && !b.results.empty()) WriteResults(b, programs, gnuplot);
  PrintList("missed targets:", b.missed);
  PrintList("targets within noise:", b.noise);
  if (b.missed.empty() && b.noise.empty()) std::printf("\nevery target met\n");
  return CleanUp(b, log);
}
