#include "scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox.h"

namespace scratch {

Snapshot Take(const std::string& path, bool open) {
  return support::Take(
      path, {.absolute = true, .crossMounts = false, .alsoEnter = sandbox::MOUNTED, .open = open});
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
    if (!written || chmod(path.c_str(), file.mode) != 0) return false;
  }
  const std::string u = sandbox::HOLDER;
  const std::string m = sandbox::MOUNTED;
  if (chmod(u.c_str(), 0755) != 0) return false;
  for (const std::string& name : Names(u)) {
    if (Join(u, name) != m) Scrub(Join(u, name));
  }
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
  std::stable_sort(modes.begin(), modes.end(),
                   [&](const Chmod& a, const Chmod& b) { return depth(a) > depth(b); });
  for (const Chmod& change : modes) {
    if (chmod(change.path.c_str(), change.mode) != 0) continue;
    const auto found = before->find(change.path);
    if (found != before->end()) found->second.mode = change.mode;
  }
}

}  // namespace scratch
