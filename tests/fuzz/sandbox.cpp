#include "sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sandbox {
namespace {

// Where the tmpfs is mounted before it becomes the root: any directory does, since the mount is
// made in the private namespace only and the sources of the binds are held open before it.
const char* const STAGE = "/tmp";
const char* const MARKER = "/.tez-fuzz-sandbox";

// libFuzzer's flags that start processes of their own: they would run outside the one process
// that the sandbox holds, or fail in it.
const char* const PROCESS_FLAGS[] = {
    "-fork",           "-jobs",          "-workers",           "-merge", "-set_cover_merge",
    "-minimize_crash", "-cleanse_crash", "-merge_control_file"};

std::string Reason(const std::string& what) { return what + ": " + strerror(errno); }

std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) == nullptr ? "" : resolved;
}

// The directory part of a prefix such as "found/crash-" or "found/": "found".
std::string PrefixDir(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : prefix.substr(0, slash);
}

std::string PrefixRest(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? prefix : prefix.substr(slash + 1);
}

void AddBind(std::vector<Bind>* binds, const std::string& path, bool writable) {
  for (Bind& bind : *binds) {
    if (bind.path == path) {
      bind.writable = bind.writable || writable;
      return;
    }
  }
  binds->push_back(Bind{path, writable});
}

// Makes path and its missing parents as root's directories 0755.
bool MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool WriteFile(const std::string& path, const char* text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  return written && chmod(path.c_str(), mode) == 0;
}

bool RemountReadOnly(const std::string& at) {
  return mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Binds what source holds (an O_PATH descriptor) at its own path inside the stage.
std::string MountBind(const Bind& bind, int source) {
  const std::string at = STAGE + bind.path;
  struct stat st {};
  if (fstat(source, &st) != 0) return Reason("cannot read " + bind.path);
  if (S_ISDIR(st.st_mode)) {
    if (!MakeDirs(at)) return Reason("cannot make " + at);
  } else {
    const size_t slash = at.rfind('/');
    if (!MakeDirs(at.substr(0, slash)) || !WriteFile(at, "", 0644)) {
      return Reason("cannot make " + at);
    }
  }
  // The folders libFuzzer writes to become the unprivileged user's, who writes there from now on.
  if (bind.writable && st.st_uid != NOBODY &&
      fchownat(source, "", NOBODY, NOBODY, AT_EMPTY_PATH) != 0) {
    return Reason("cannot give " + bind.path + " to the unprivileged user");
  }
  const std::string from = "/proc/self/fd/" + std::to_string(source);
  if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Reason("cannot bind " + bind.path);
  }
  if (!bind.writable && !RemountReadOnly(at)) return Reason("cannot make " + at + " read-only");
  return "";
}

// /proc for the back end's repair of a directory open by O_PATH: only the processes of the
// unprivileged user, and nothing of the system besides.
std::string MountProc() {
  const std::string at = std::string(STAGE) + "/proc";
  if (mkdir(at.c_str(), 0555) != 0) return Reason("cannot make " + at);
  const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  for (const char* options : {"hidepid=invisible,subset=pid", "hidepid=2"}) {
    if (mount("proc", at.c_str(), "proc", flags, options) == 0) return "";
  }
  return mount("proc", at.c_str(), "proc", flags, nullptr) == 0 ? "" : Reason("mount /proc");
}

// The scratch folder and root's part of it; the user's part is made by every run.
std::string MakeScratch() {
  const std::string scratch = std::string(STAGE) + SCRATCH;
  const std::string others = std::string(STAGE) + OTHERS;
  const std::string alias = std::string(STAGE) + ALIAS;
  if (mkdir(scratch.c_str(), 0755) != 0 || chmod(scratch.c_str(), 01777) != 0 ||
      mkdir(others.c_str(), 0755) != 0 || !WriteFile(others + "/f", "root's file\n", 0644) ||
      mkdir(alias.c_str(), 0755) != 0) {
    return Reason("cannot make the scratch folder");
  }
  // The root once more, by another path: a bind of the tmpfs alone, none of the mounts on it.
  if (mount(STAGE, alias.c_str(), nullptr, MS_BIND, nullptr) != 0 || !RemountReadOnly(alias)) {
    return Reason("cannot bind the root's alias");
  }
  // A file system that the user may change all through, which a walk from above never enters.
  const std::string holder = std::string(STAGE) + HOLDER;
  const std::string mounted = std::string(STAGE) + MOUNTED;
  const std::string options =
      "size=1m,mode=0755,uid=" + std::to_string(NOBODY) + ",gid=" + std::to_string(NOBODY);
  if (mkdir(holder.c_str(), 0755) != 0 || chown(holder.c_str(), NOBODY, NOBODY) != 0 ||
      mkdir(mounted.c_str(), 0755) != 0 ||
      mount("tez-fuzz-mount", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
          0) {
    return Reason("cannot mount the user's tmpfs");
  }
  return "";
}

// Makes the stage the root and lets go of the old one, which leaves the namespace.
std::string PivotRoot() {
  if (chdir(STAGE) != 0) return Reason("cannot enter the stage");
  if (syscall(SYS_pivot_root, ".", ".") != 0) return Reason("pivot_root");
  if (umount2(".", MNT_DETACH) != 0) return Reason("cannot detach the old root");
  if (chdir("/") != 0) return Reason("cannot enter the new root");
  return "";
}

std::string DropPrivileges() {
  if (setgroups(0, nullptr) != 0) return Reason("setgroups");
  if (setresgid(NOBODY, NOBODY, NOBODY) != 0) return Reason("setresgid");
  if (setresuid(NOBODY, NOBODY, NOBODY) != 0) return Reason("setresuid");
  // A changed user makes the process undumpable, which would give /proc/self to root and stop the
  // leak checker; no_new_privs keeps it from ever gaining privileges again.
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return Reason("PR_SET_DUMPABLE");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Reason("PR_SET_NO_NEW_PRIVS");
  return "";
}

// The mount points listed in /proc/self/mountinfo, with their octal escapes undone.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string plain;
    for (size_t i = 0; i < point.size(); i++) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    points.push_back(plain);
  }
  return points;
}

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

}  // namespace

std::string ReadCommandLine(int* argc, char*** argv, std::vector<Bind>* binds) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  args.assign(*argv, *argv + *argc);
  bool firstFolder = true;
  bool artifactPrefix = false;
  std::string firstCorpus;
  for (size_t i = 1; i < args.size(); i++) {
    std::string& arg = args[i];
    if (arg == "-ignore_remaining_args=1") break;
    const size_t equals = arg.find('=');
    const std::string flag = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (arg[0] == '-') {
      if (std::find(std::begin(PROCESS_FLAGS), std::end(PROCESS_FLAGS), flag) !=
              std::end(PROCESS_FLAGS) &&
          value != "0") {
        return flag + " starts other processes, which cannot run in the sandbox";
      }
      if (flag == "-artifact_prefix" || flag == "-exact_artifact_path") {
        const std::string dir = Absolute(PrefixDir(value));
        if (dir.empty()) return "the folder of " + arg + " does not exist";
        AddBind(binds, dir, true);
        arg = flag + "=" + dir + "/" + PrefixRest(value);
        artifactPrefix = artifactPrefix || flag == "-artifact_prefix";
      } else if (flag == "-dict") {
        const std::string file = Absolute(value);
        if (file.empty()) return "the dictionary " + value + " does not exist";
        AddBind(binds, file, false);
        arg = flag + "=" + file;
      }
      continue;
    }
    const std::string path = Absolute(arg);
    if (path.empty()) return arg + " does not exist";
    struct stat st {};
    const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // libFuzzer writes new inputs to the first corpus folder only; the others are seeds.
    AddBind(binds, path, folder && firstFolder);
    if (folder && firstFolder) firstCorpus = path;
    firstFolder = firstFolder && !folder;
    arg = path;
  }
  if (!artifactPrefix && !firstCorpus.empty())
    args.push_back("-artifact_prefix=" + firstCorpus + "/");
  std::sort(binds->begin(), binds->end(),
            [](const Bind& a, const Bind& b) { return a.path.size() < b.path.size(); });
  pointers.clear();
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
  return "";
}

std::string Enter(const std::vector<Bind>& binds, bool* refused) {
  *refused = unshare(CLONE_NEWNS) != 0;
  if (*refused) return Reason("unshare(CLONE_NEWNS) refused");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Reason("cannot make the private mount table private");
  }
  // Held open before the stage covers anything; a bind takes its source from this namespace.
  std::vector<int> sources;
  for (const Bind& bind : binds) {
    const int fd = open(bind.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return Reason("cannot open " + bind.path);
    sources.push_back(fd);
  }
  if (mount("tez-fuzz", STAGE, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0) {
    return Reason("cannot mount the tmpfs");
  }
  std::string error;
  for (size_t i = 0; i < binds.size() && error.empty(); i++)
    error = MountBind(binds[i], sources[i]);
  for (const int fd : sources) close(fd);
  if (error.empty()) error = MountProc();
  if (error.empty()) error = MakeScratch();
  if (error.empty() && !WriteFile(std::string(STAGE) + MARKER, "", 0444)) {
    error = Reason("cannot mark the sandbox");
  }
  if (error.empty()) error = PivotRoot();
  if (error.empty()) error = DropPrivileges();
  return error;
}

std::string Check(const std::vector<Bind>& binds) {
  gid_t groups[1];
  if (getuid() != NOBODY || geteuid() != NOBODY || getgid() != NOBODY || getegid() != NOBODY ||
      getgroups(1, groups) != 0) {
    return "the process is not the unprivileged user alone";
  }
  if (StatusField("CapEff") != "0000000000000000" || StatusField("CapPrm") != "0000000000000000") {
    return "the process keeps capabilities: " + StatusField("CapEff");
  }
  struct statfs fs {};
  struct stat st {};
  if (statfs("/", &fs) != 0 || fs.f_type != TMPFS_MAGIC || stat(MARKER, &st) != 0) {
    return "the root is not the sandbox's tmpfs";
  }
  if (access("/", W_OK) == 0 || chroot("/") == 0) return "the process may change the root";
  std::vector<std::string> allowed = {"/", "/proc", ALIAS, MOUNTED};
  for (const Bind& bind : binds) allowed.push_back(bind.path);
  for (const std::string& point : MountPoints()) {
    if (std::find(allowed.begin(), allowed.end(), point) == allowed.end()) {
      return "a mount the sandbox did not make: " + point;
    }
  }
  return "";
}

}  // namespace sandbox
