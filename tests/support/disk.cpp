#include "tests/support/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace support {

std::string Reason(const std::string& what) { return what + ": " + strerror(errno); }

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(Reason(what));
}

namespace {

// The names in the directory open on dirFd, "." and ".." left out.
std::vector<std::string> NamesIn(int dirFd) {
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

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::vector<std::string> Names(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::string> names = NamesIn(fd);
  close(fd);
  return names;
}

std::string TypedEntry(const std::string& path) {
  DIR* stream = opendir(path.c_str());
  if (stream == nullptr) return "cannot read " + path;
  std::string typed;
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_type != DT_UNKNOWN && typed.empty()) {
      typed = std::string(entry->d_name) + " has type " + std::to_string(entry->d_type);
    }
  }
  closedir(stream);
  return typed;
}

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

// Gives the directory name of parentFd read, write and search permission for its owner, through
// a descriptor that cannot have followed a link.
void OpenUp(int parentFd, const char* name) {
  const int fd = openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  chmod(proc, 0700);
  close(fd);
}

// Removes name below parentFd and everything in it, staying on device dev.
void ScrubAt(int parentFd, const char* name, dev_t dev) {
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
  OpenUp(parentFd, name);
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ClearFlags(fd);
  for (const std::string& child : NamesIn(fd)) ScrubAt(fd, child.c_str(), dev);
  close(fd);
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

TempDir::TempDir(const std::string& purpose) : owner_(getpid()) {
  std::string name = "/tmp/tez-" + purpose + "-XXXXXX";
  Check(mkdtemp(name.data()) != nullptr, "mkdtemp " + name);
  path_ = name;
  Check(chmod(path_.c_str(), 0755) == 0, "chmod " + path_);
}

TempDir::~TempDir() {
  if (getpid() == owner_) Scrub(path_);
}

void Scrub(const std::string& path) {
  Entry entry{};
  if (!Stat(path, &entry) || entry.mountRoot) return;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  const int fd = open(Holder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ScrubAt(fd, LastName(path).c_str(), st.st_dev);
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
  for (const std::string& name : Names(path)) ChownTree(path + "/" + name, uid);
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

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Holder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---- Snapshots ---------------------------------------------------------------------------------

namespace {

void TakeInto(const std::string& top, const std::string& relative, const Walk& walk,
              Snapshot* out) {
  const std::string path = relative.empty() ? top : Join(top, relative);
  Entry entry{};
  if (!Stat(path, &entry)) return;
  const bool mine = entry.uid == geteuid();
  if (entry.type == 'f') {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && walk.open && mine && chmod(path.c_str(), entry.mode | S_IRUSR) == 0) {
      fd = open(path.c_str(), flags);
    }
    if (fd >= 0) {
      entry.data = ReadAll(fd);
      close(fd);
    }
  } else if (entry.type == 'l') {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) entry.data.assign(target, static_cast<size_t>(n));
  }
  (*out)[walk.absolute ? path : relative] = entry;
  if (entry.type != 'd') return;
  if (!relative.empty() && entry.mountRoot && !walk.crossMounts && path != walk.alsoEnter) return;
  if (walk.open && mine && (entry.mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR)) {
    chmod(path.c_str(), entry.mode | S_IRUSR | S_IXUSR);
  }
  for (const std::string& name : Names(path)) {
    TakeInto(top, relative.empty() ? name : relative + "/" + name, walk, out);
  }
}

}  // namespace

bool Stat(const std::string& path, Entry* entry) {
  struct statx sx {};
  const unsigned int wanted = STATX_BASIC_STATS | STATX_MNT_ID;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, wanted, &sx) != 0) return false;
  const mode_t mode = sx.stx_mode;
  entry->type = S_ISDIR(mode)    ? 'd'
                : S_ISREG(mode)  ? 'f'
                : S_ISLNK(mode)  ? 'l'
                : S_ISFIFO(mode) ? 'p'
                                 : '?';
  entry->mode = mode & 07777;
  entry->uid = sx.stx_uid;
  entry->gid = sx.stx_gid;
  entry->ino = sx.stx_ino;
  entry->mount = sx.stx_mnt_id;
  entry->mountRoot = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  entry->data.clear();
  return true;
}

Snapshot Take(const std::string& path, const Walk& walk) {
  Snapshot snapshot;
  TakeInto(path, "", walk, &snapshot);
  return snapshot;
}

std::set<std::string> PathsBelow(const std::string& path) {
  std::set<std::string> paths;
  for (const auto& [relative, entry] : Take(path)) paths.insert(relative);
  return paths;
}

std::string Describe(const Entry& e) {
  char text[160];
  snprintf(text, sizeof text, "%c mode %04o uid %u gid %u ino %lu mount %lu, %zu bytes of data",
           e.type, static_cast<unsigned>(e.mode), static_cast<unsigned>(e.uid),
           static_cast<unsigned>(e.gid), static_cast<unsigned long>(e.ino),
           static_cast<unsigned long>(e.mount), e.data.size());
  return text;
}

std::string Diff(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> lines;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      lines.push_back("gone: '" + path + "'");
    } else if (!(found->second == entry)) {
      lines.push_back("changed: '" + path + "' " + Describe(entry) + " -> " +
                      Describe(found->second));
    }
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0) lines.push_back("new: '" + path + "'");
  }
  std::string text;
  for (size_t i = 0; i < lines.size() && i < DIFF_LINES; i++) text += lines[i] + "\n";
  if (lines.size() > DIFF_LINES) {
    text += "and " + std::to_string(lines.size() - DIFF_LINES) + " more differences\n";
  }
  return text;
}

}  // namespace support
