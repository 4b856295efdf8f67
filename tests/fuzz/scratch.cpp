/*
 * Records, clears and prepares directory trees on disk through direct system calls. Stat reads one
 * entry without following links, and both the recursive snapshot and the recursive removal decide
 * from its result whether to descend. MakeBait builds fixed entries and only queues the modes that
 * would block access; ApplyModes sets those later and corrects a snapshot taken in between. No
 * state is kept between calls: everything lives on the disk or in the caller's containers.
 */
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox.h"

namespace scratch {
namespace {

// Collects the names and closes the stream before returning, so recursive callers hold no
// descriptor per level and may delete entries freely. A directory that cannot be opened looks
// empty.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(stream);
  return names;
}

// The root is special so that its children become "/x" and not "//x", which would be a different
// key in a snapshot.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

void TakeInto(const std::string& path, bool open, bool top, Snapshot* out) {
  Entry entry{};
  if (!Stat(path, &entry)) return;
  const bool mine = entry.uid == getuid();
  if (entry.type == 'f') {
    // Only regular files are opened: opening a FIFO for reading would wait for a writer. If the
    // open still fails, the entry is kept with empty data.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && open && mine && chmod(path.c_str(), entry.mode | S_IRUSR) == 0) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
  (*out)[path] = entry;
  // The entry is already stored, so the chmod below does not show in its recorded mode.
  if (entry.type != 'd' || (!top && entry.mountRoot && path != sandbox::MOUNTED)) return;
  if (open && mine && (entry.mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR)) {
    chmod(path.c_str(), entry.mode | S_IRUSR | S_IXUSR);
  }
  for (const std::string& name : Names(path)) TakeInto(Join(path, name), open, false, out);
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
  // The mask tells which attributes are supported here; without that support the flag reads false.
  entry->mountRoot = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  entry->data.clear();
  return true;
}

Snapshot Take(const std::string& path, bool open) {
  Snapshot snapshot;
  TakeInto(path, open, true, &snapshot);
  return snapshot;
}

void Scrub(const std::string& path) {
  Entry entry{};
  if (!Stat(path, &entry)) return;
  if (entry.type != 'd') {
    unlink(path.c_str());
    return;
  }
  // A mount point stays with its content, and so do the directories above it, whose rmdir then
  // fails unnoticed.
  if (entry.mountRoot) return;
  chmod(path.c_str(), 0700);
  for (const std::string& name : Names(path)) Scrub(Join(path, name));
  rmdir(path.c_str());
}

bool MakeBait(std::vector<Chmod>* modes) {
  const std::string b = BAIT;
  struct File {
    const char* path;
    const char* text;
    mode_t mode;
  };
  static const File FILES[] = {
      {"/f", "bait file\n", 0644},
      {"/ro", "read-only bait\n", 0444},
      {"/d/x", "in a directory\n", 0644},
      {"/w/y", "in a write-protected directory\n", 0644},
      {"/n/q", "in an unreadable directory\n", 0644},
  };
  // Parents come before children, with "" standing for the bait folder itself. An existing folder
  // makes mkdir fail, so the old bait must be gone first.
  for (const char* dir : {"", "/d", "/w", "/w/z", "/n"}) {
    if (mkdir((b + dir).c_str(), 0755) != 0) return false;
  }
  for (const File& file : FILES) {
    const std::string path = b + file.path;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const size_t length = strlen(file.text);
    const bool written = write(fd, file.text, length) == static_cast<ssize_t>(length);
    close(fd);
    // The chmod sets the exact bits whatever the umask took from the open.
    if (!written || chmod(path.c_str(), file.mode) != 0) return false;
  }
  const std::string u = sandbox::HOLDER;
  const std::string m = sandbox::MOUNTED;
  if (chmod(u.c_str(), 0755) != 0) return false;
  for (const std::string& name : Names(u)) {
    if (Join(u, name) != m) Scrub(Join(u, name));
  }
  // Scrub refuses a mount root, so the tmpfs is emptied entry by entry.
  for (const std::string& name : Names(m)) Scrub(Join(m, name));
  if (mkdir((m + "/d").c_str(), 0755) != 0) return false;
  for (const char* path : {"/f", "/d/x"}) {
    const int fd = open((m + path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, "on a mount\n", 11) == 11;
    close(fd);
    if (!written) return false;
  }
  modes->push_back(Chmod{b + "/w", 0555});
  modes->push_back(Chmod{b + "/n", 0000});
  return true;
}

void ApplyModes(std::vector<Chmod> modes, Snapshot* before) {
  const auto depth = [](const Chmod& c) { return std::count(c.path.begin(), c.path.end(), '/'); };
  // Depth is the number of slashes: "/s/b/n/q" (4) goes before "/s/b/n" (3). The stable sort keeps
  // the given order among equals, so the last of two changes to one path wins.
  std::stable_sort(modes.begin(), modes.end(),
                   [&](const Chmod& a, const Chmod& b) { return depth(a) > depth(b); });
  for (const Chmod& change : modes) {
    if (chmod(change.path.c_str(), change.mode) != 0) continue;
    const auto found = before->find(change.path);
    // Only a change that succeeded is recorded, and a path the snapshot lacks is not added.
    if (found != before->end()) found->second.mode = change.mode;
  }
}

std::string Holder(const std::string& path) {
  // "/s/b/w" gives "/s/b"; a slash at index 0 would otherwise give an empty string.
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace scratch
