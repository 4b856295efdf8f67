// The least a single thread can do to remove a tree, the yardstick of the benchmark: floor DIR.
// Each directory is read in large getdents64 buffers and each entry goes by one unlinkat by name
// relative to the open directory; the type comes from the entry, so nothing is looked up with a
// status call. A directory that refuses a deletion in it (write-protected, its owner removing it)
// is given its owner's permissions once and the deletion tried again, as a real command must; of
// what else a real command takes care of (swapped links, mount points, messages) it takes none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

static const size_t BUFFER_SIZE = 1 << 20;

// One buffer per depth, so that a subdirectory can be emptied in the middle of its parent's; left
// uninitialised so that only what the reads fill becomes resident.
static std::vector<std::unique_ptr<char[]>> Buffers;

static bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static bool Empty(int fd, size_t depth);

// Deletes name in the directory fd; where that is refused, makes the directory writable and tries
// once more. The directory is about to go, so its mode is set outright rather than read first.
static bool Unlink(int fd, const char* name, int flags) {
  if (unlinkat(fd, name, flags) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  return fchmod(fd, S_IRWXU) == 0 && unlinkat(fd, name, flags) == 0;
}

static bool RemoveSubdir(int fd, const char* name, size_t depth) {
  const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  const bool emptied = Empty(sub, depth + 1);
  close(sub);
  return emptied && Unlink(fd, name, AT_REMOVEDIR);
}

static bool RemoveEntry(int fd, const dirent64* entry, size_t depth) {
  if (entry->d_type == DT_DIR) return RemoveSubdir(fd, entry->d_name, depth);
  if (Unlink(fd, entry->d_name, 0)) return true;
  return entry->d_type == DT_UNKNOWN && errno == EISDIR && RemoveSubdir(fd, entry->d_name, depth);
}

static bool Empty(int fd, size_t depth) {
  if (Buffers.size() <= depth) Buffers.emplace_back(new char[BUFFER_SIZE]);
  char* buffer = Buffers[depth].get();
  bool removed = true;
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, BUFFER_SIZE);
    if (got == 0) return removed;
    if (got < 0) return false;
    for (ssize_t pos = 0; pos < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + pos);
      pos += entry->d_reclen;
      if (!IsDotName(entry->d_name) && !RemoveEntry(fd, entry, depth)) removed = false;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: floor DIR\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const bool emptied = Empty(fd, 0);
  close(fd);
  if (!emptied || rmdir(argv[1]) != 0) {
    std::fprintf(stderr, "floor: %s not removed: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
