// The removal benchmark: tez against the usual ways of removing a big tree, on identical trees
// built afresh for every run, timed in pairs (tez, peer, tez, peer, ...) after a warm-up. Prints
// per workload the median wall time and peak resident size of each program and the tez/peer
// ratio of each pair, then the system calls per removed entry of tez, rm -rf and the floor.
//
//   tez_bench [--quick] [--rounds N] [--workloads abcd] [--peers LIST] [--dir PARENT]
//             [--no-install] [--no-strace] [--tez PATH] [--tools DIR]
//
// LIST names peers among rm, find, rsync, shutil, remove_all and floor (all by default).
//
// --quick runs small trees without installing anything and fails only when a program leaves a
// tree behind or ends with an unexpected status; so does the full run, which reports a missed
// target without failing on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Options {
  bool quick = false;
  bool install = true;
  bool strace = true;
  int rounds = 9;
  std::string workloads = "abcd";
  std::string peers;  // names of the peers to run, all when empty
  std::string parent = "/tmp";
  std::string tez;
  std::string tools;
};

// ---- Trees -------------------------------------------------------------------------------------

// A tree: rootFiles files in the root, and branches chains of depth nested directories, each
// directory of a chain holding filesPerDir files.
struct Shape {
  int branches;
  int depth;
  int filesPerDir;
  int rootFiles;
  size_t fileBytes;
  mode_t fileMode;
};

struct Workload {
  char id;
  const char* title;
  Shape full;
  Shape quick;
};

const Workload WORKLOADS[] = {
    {'a',
     "empty files, directories of 200 (50 quick)",
     {500, 1, 200, 0, 0, 0644},
     {20, 1, 50, 0, 0, 0644}},
    {'b', "empty files in one directory", {0, 0, 0, 200000, 0, 0644}, {0, 0, 0, 3000, 0, 0644}},
    {'c',
     "files of 4 KiB, chains of 10 nested directories",
     {40, 10, 50, 0, 4096, 0644},
     {4, 10, 10, 0, 4096, 0644}},
    {'d', "read-only (0444) empty files", {100, 1, 500, 0, 0, 0444}, {10, 1, 100, 0, 0, 0444}},
};

long FileCount(const Shape& s) {
  return s.rootFiles + static_cast<long>(s.branches) * s.depth * s.filesPerDir;
}

long DirCount(const Shape& s) { return 1 + static_cast<long>(s.branches) * s.depth; }

bool MakeFiles(int dirFd, int count, const Shape& s, const std::vector<char>& data) {
  char name[32];
  for (int i = 0; i < count; i++) {
    std::snprintf(name, sizeof name, "f%06d", i);
    const int fd = openat(dirFd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, s.fileMode);
    if (fd < 0) return false;
    const bool written = s.fileBytes == 0 ||
                         write(fd, data.data(), s.fileBytes) == static_cast<ssize_t>(s.fileBytes);
    close(fd);
    if (!written) return false;
  }
  return true;
}

// Creates dir with count files in it.
bool MakeDir(const std::string& dir, int count, const Shape& s, const std::vector<char>& data) {
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool made = MakeFiles(fd, count, s, data);
  close(fd);
  return made;
}

bool BuildTree(const std::string& root, const Shape& s) {
  const std::vector<char> data(s.fileBytes, 'x');
  if (!MakeDir(root, s.rootFiles, s, data)) return false;
  char name[32];
  for (int b = 0; b < s.branches; b++) {
    std::snprintf(name, sizeof name, "/b%03d", b);
    std::string dir = root + name;
    for (int level = 0; level < s.depth; level++) {
      if (level > 0) {
        std::snprintf(name, sizeof name, "/l%02d", level);
        dir += name;
      }
      if (!MakeDir(dir, s.filesPerDir, s, data)) return false;
    }
  }
  return true;
}

// ---- Programs ----------------------------------------------------------------------------------

enum class Kind { Tez, Rm, Find, Rsync, Python, RemoveAll, Floor };

struct Program {
  Kind kind;
  const char* key;  // its name for --peers
  std::string name;
  std::string binary;
  const char* package;  // Debian package that brings it, nullptr for the benchmark's own
};

std::string TezPath(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::vector<std::string> Command(const Program& p, const std::string& tree,
                                 const std::string& empty) {
  switch (p.kind) {
    case Kind::Tez:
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
    case Kind::Floor:
      return {p.binary, tree};
  }
  return {};
}

int ExpectedExit(const Program& p) { return p.kind == Kind::Tez ? 20 : 0; }

// rsync empties the tree and leaves its root; the driver removes that one empty directory
// outside the timing.
bool CheckGone(const Program& p, const std::string& tree, std::string* why) {
  if (p.kind == Kind::Rsync) {
    if (rmdir(tree.c_str()) == 0) return true;
    *why = "tree not emptied (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  struct stat st {};
  if (lstat(tree.c_str(), &st) != 0 && errno == ENOENT) return true;
  *why = "tree still there";
  return false;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool AptInstall(const char* package, const std::string& log) {
  const std::string quiet = " >>" + log + " 2>&1";
  const std::string install =
      std::string("DEBIAN_FRONTEND=noninteractive apt-get install -y -q ") + package + quiet;
  if (std::system(install.c_str()) == 0) return true;
  return std::system(("apt-get update -q" + quiet).c_str()) == 0 &&
         std::system(install.c_str()) == 0;
}

// Makes sure the binary is there, installing its package when allowed. Returns false (after a
// line saying so) when it is not.
bool EnsureTool(const std::string& binary, const char* package, const std::string& what,
                const Options& o, const std::string& log) {
  if (Executable(binary)) return true;
  if (package != nullptr && o.install) {
    std::printf("installing %s (Debian package %s) with apt-get\n", what.c_str(), package);
    std::fflush(stdout);
    if (AptInstall(package, log) && Executable(binary)) return true;
    std::printf("skipped: %s, the installation of %s failed (log %s)\n", what.c_str(), package,
                log.c_str());
    return false;
  }
  std::printf("skipped: %s, %s is not installed%s\n", what.c_str(), binary.c_str(),
              o.quick ? " (the quick run installs nothing)" : "");
  return false;
}

// ---- Measured runs -----------------------------------------------------------------------------

struct Sample {
  double ms;
  long rssKiB;
};

// Runs argv through the launcher; returns the launcher's figures, or nothing (with *why) when
// the program could not run or ended with another status than expected.
std::optional<Sample> Launch(const Options& o, const std::vector<std::string>& argv, int expected,
                             std::string* why) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = "pipe";
    return std::nullopt;
  }
  const std::string launcher = o.tools + "/bench_launch";
  std::vector<char*> args;
  args.push_back(const_cast<char*>(launcher.c_str()));
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    execv(launcher.c_str(), args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int launcherStatus = 0;
  waitpid(pid, &launcherStatus, 0);
  long long wall = 0;
  long rss = 0;
  int status = 0;
  if (pid < 0 || !WIFEXITED(launcherStatus) || WEXITSTATUS(launcherStatus) != 0 ||
      std::sscanf(out.c_str(), "%lld %ld %d", &wall, &rss, &status) != 3) {
    *why = "the launcher failed";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    *why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "killed by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
  }
  return Sample{static_cast<double>(wall) / 1e6, rss};
}

struct Bench {
  Options o;
  std::string base;   // the fresh temporary folder every tree is built in
  std::string empty;  // rsync's empty source
  int baseFd = -1;
  int serial = 0;
  int failures = 0;
  std::vector<std::string> missed;
};

std::string FreshTreePath(Bench& b, char id) {
  return b.base + "/" + id + "-" + std::to_string(++b.serial);
}

void RemoveLeftovers(const std::string& tree) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(tree, ignored))) return;
  for (const auto& e : fs::recursive_directory_iterator(tree, ignored)) {
    if (e.is_directory(ignored))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(tree, ignored);
}

// Builds a fresh tree; returns its path, or nothing when it could not be built.
std::optional<std::string> Build(Bench& b, const Workload& w, const Shape& s) {
  const std::string tree = FreshTreePath(b, w.id);
  if (BuildTree(tree, s)) return tree;
  std::printf("FAILED: building tree %s: %s\n", tree.c_str(), std::strerror(errno));
  b.failures++;
  RemoveLeftovers(tree);
  return std::nullopt;
}

// Runs p on a built tree and checks that the tree is gone. Everything is written out first, so
// that no run competes with the write-back of a build or of the run before it.
std::optional<Sample> Run(Bench& b, const Program& p, const Workload& w,
                          const std::optional<std::string>& tree, const std::string& label,
                          const std::string& straceOut = "") {
  if (!tree) return std::nullopt;
  syncfs(b.baseFd);
  std::vector<std::string> argv = Command(p, *tree, b.empty);
  if (!straceOut.empty()) {
    argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-c", "-o", straceOut, "--"});
  }
  std::string why;
  std::optional<Sample> sample = Launch(b.o, argv, ExpectedExit(p), &why);
  if (sample && !CheckGone(p, *tree, &why)) sample.reset();
  if (!sample) {
    std::printf("FAILED: %s on (%c) %s: %s\n", p.name.c_str(), w.id, label.c_str(), why.c_str());
    b.failures++;
    RemoveLeftovers(*tree);
  }
  return sample;
}

std::optional<Sample> BuildAndRun(Bench& b, const Program& p, const Workload& w, const Shape& s,
                                  const std::string& label, const std::string& straceOut = "") {
  return Run(b, p, w, Build(b, w, s), label, straceOut);
}

// ---- Figures -----------------------------------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::vector<double> ms;
  std::vector<double> rss;
  std::vector<double> ratios;  // tez/this program, one per pair
};

std::string Thousands(long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Target(Bench& b, char id, const std::string& what, double value, double limit, bool strict) {
  const bool met = strict ? value < limit : value <= limit;
  std::printf("    %-44s %8.3f %s %.2f  %s\n", what.c_str(), value, strict ? "< " : "<=", limit,
              met ? "met" : "MISSED");
  if (!met) {
    char line[160];
    std::snprintf(line, sizeof line, "(%c) %s: %.3f, target %s %.2f", id, what.c_str(), value,
                  strict ? "<" : "<=", limit);
    b.missed.push_back(line);
  }
}

void Report(Bench& b, const Workload& w, const std::vector<Program>& programs,
            std::map<std::string, Figures>& fig) {
  const Figures& tez = fig[programs[0].name];
  std::printf("  %-28s %10s %13s   %-24s\n", "program", "median ms", "peak RSS KiB",
              "tez/program min median max");
  for (const Program& p : programs) {
    const Figures& f = fig[p.name];
    if (f.ms.empty()) continue;
    std::printf("  %-28s %10.1f %13.0f", p.name.c_str(), Median(f.ms), Median(f.rss));
    if (!f.ratios.empty()) {
      std::printf("   %6.3f %6.3f %6.3f", *std::min_element(f.ratios.begin(), f.ratios.end()),
                  Median(f.ratios), *std::max_element(f.ratios.begin(), f.ratios.end()));
    }
    std::printf("\n");
  }
  std::printf("  targets (median of the pair ratios):\n");
  for (const Program& p : programs) {
    const Figures& f = fig[p.name];
    if (p.kind == Kind::Tez || f.ratios.empty()) continue;
    const double ratio = Median(f.ratios);
    if (p.kind == Kind::Rm) {
      Target(b, w.id, "tez/rm -rf wall time", ratio, 1.00, false);
      Target(b, w.id, "tez/rm -rf peak RSS", Median(tez.rss) / Median(f.rss), 1.00, false);
    } else if (p.kind == Kind::Floor) {
      Target(b, w.id, "tez/floor wall time", ratio, 1.05, false);
    } else {
      Target(b, w.id, "tez/" + p.name + " wall time", ratio, 1.00, true);
    }
  }
}

void RunWorkload(Bench& b, const Workload& w, const std::vector<Program>& programs) {
  const Shape& s = b.o.quick ? w.quick : w.full;
  std::printf("\n(%c) %s: %s files, %s directories with the root, %d rounds\n", w.id, w.title,
              Thousands(FileCount(s)).c_str(), Thousands(DirCount(s)).c_str(), b.o.rounds);
  std::fflush(stdout);
  for (const Program& p : programs) BuildAndRun(b, p, w, s, "warm-up");
  std::map<std::string, Figures> fig;
  for (int round = 0; round < b.o.rounds; round++) {
    for (size_t i = 1; i < programs.size(); i++) {
      // Each run right after the build of its own tree, so that every run finds the same
      // history: how long ago, and what since, a tree was built changes how fast it goes.
      const std::optional<Sample> t = BuildAndRun(b, programs[0], w, s, "round");
      const std::optional<Sample> p = BuildAndRun(b, programs[i], w, s, "round");
      if (t) {
        fig[programs[0].name].ms.push_back(t->ms);
        fig[programs[0].name].rss.push_back(static_cast<double>(t->rssKiB));
      }
      if (p) {
        fig[programs[i].name].ms.push_back(p->ms);
        fig[programs[i].name].rss.push_back(static_cast<double>(p->rssKiB));
      }
      if (t && p) fig[programs[i].name].ratios.push_back(t->ms / p->ms);
    }
  }
  Report(b, w, programs, fig);
  std::fflush(stdout);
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
  if (tezPerEntry >= 0) {
    std::printf("  target:\n");
    Target(b, w.id, "tez system calls per removed entry", tezPerEntry, 1.03, false);
  }
}

// ---- Set-up ------------------------------------------------------------------------------------

std::string SelfDir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  bool roundsGiven = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--no-install") {
      o->install = false;
    } else if (a == "--no-strace") {
      o->strace = false;
    } else if (a == "--rounds" && hasValue) {
      o->rounds = std::max(1, std::atoi(argv[++i]));
      roundsGiven = true;
    } else if (a == "--workloads" && hasValue) {
      o->workloads = argv[++i];
    } else if (a == "--peers" && hasValue) {
      o->peers = argv[++i];
    } else if (a == "--dir" && hasValue) {
      o->parent = argv[++i];
    } else if (a == "--tez" && hasValue) {
      o->tez = argv[++i];
    } else if (a == "--tools" && hasValue) {
      o->tools = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: tez_bench [--quick] [--rounds N] [--workloads abcd] [--peers LIST]\n"
                   "                 [--dir PARENT] [--no-install] [--no-strace] [--tez PATH]\n"
                   "                 [--tools DIR]\n");
      return false;
    }
  }
  if (o->quick) {
    o->install = false;
    if (!roundsGiven) o->rounds = 2;
  }
  if (o->tools.empty()) o->tools = SelfDir();
  if (o->tez.empty()) o->tez = o->tools + "/../tez";
  o->tez = fs::absolute(o->tez).lexically_normal().string();
  return true;
}

std::vector<Program> Programs(const Options& o) {
  return {
      {Kind::Tez, "tez", "tez", o.tez, nullptr},
      {Kind::Rm, "rm", "rm -rf", "/usr/bin/rm", "coreutils"},
      {Kind::Find, "find", "find -delete", "/usr/bin/find", "findutils"},
      {Kind::Rsync, "rsync", "rsync -a --delete", "/usr/bin/rsync", "rsync"},
      {Kind::Python, "shutil", "shutil.rmtree", "/usr/bin/python3", "python3"},
      {Kind::RemoveAll, "remove_all", "std::filesystem::remove_all", o.tools + "/bench_remove_all",
       nullptr},
      {Kind::Floor, "floor", "floor", o.tools + "/bench_floor", nullptr},
  };
}

const char* FileSystemName(long type) {
  switch (type) {
    case 0xEF53:
      return "ext2/3/4";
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
  std::printf("trees in %s (%s)%s\n", b.base.c_str(), FileSystemName(info.f_type),
              b.o.quick ? ", quick run" : "");
  if (info.f_type == 0x01021994 && !b.o.quick) {
    std::printf("the trees must be on a real disk, not tmpfs: choose another --dir\n");
    return false;
  }
  return mkdir(b.empty.c_str(), 0755) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (!ParseOptions(argc, argv, &b.o)) return 2;
  umask(022);
  if (!SetUp(b)) return 1;
  const std::string log = b.base + "/apt.log";
  std::vector<Program> programs;
  for (const Program& p : Programs(b.o)) {
    if (p.kind != Kind::Tez && !b.o.peers.empty() && b.o.peers.find(p.key) == std::string::npos) {
      continue;
    }
    if (EnsureTool(p.binary, p.package, p.name, b.o, log)) {
      programs.push_back(p);
    } else if (p.kind == Kind::Tez || p.package == nullptr) {
      b.failures++;  // the benchmark's own programs must be built
    }
  }
  const bool strace =
      b.o.strace && EnsureTool("/usr/bin/strace", "strace", "system call counts", b.o, log);
  std::string why;
  const std::optional<Sample> idle = Launch(b.o, {b.o.tools + "/bench_launch", "--idle"}, 0, &why);
  if (idle) {
    std::printf(
        "peak RSS of the launcher's own static program, the base of every RSS figure: "
        "%ld KiB\n",
        idle->rssKiB);
  }
  if (b.failures == 0 && !programs.empty()) {
    for (const Workload& w : WORKLOADS) {
      if (b.o.workloads.find(w.id) != std::string::npos) RunWorkload(b, w, programs);
    }
    if (strace && b.o.workloads.find('a') != std::string::npos) CountCalls(b, programs);
  }
  std::printf("\n%s\n", b.missed.empty() ? "every target met" : "missed targets:");
  for (const std::string& m : b.missed) std::printf("  %s\n", m.c_str());
  close(b.baseFd);
  std::error_code ignored;
  fs::remove(log, ignored);
  fs::remove(b.empty, ignored);
  if (rmdir(b.base.c_str()) != 0) std::printf("left behind: %s\n", b.base.c_str());
  std::printf("%d failures\n", b.failures);
  return b.failures == 0 ? 0 : 1;
}
