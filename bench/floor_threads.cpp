// The least several threads can do to remove a tree, the benchmark's second yardstick:
// floor_threads [-j N] DIR. The threads (N, by default the cores the process may use, at most 16)
// share one queue of directories. A thread takes a directory, reads one piece of it and puts the
// directory back on the queue, so that another thread reads the next piece while it deletes the
// entries of its own: the names of one big directory are spread over the threads, and a tree of
// many directories keeps every thread on a directory of its own. Each entry goes by one unlinkat
// by name relative to its open directory, the type taken from the entry; a directory is removed
// by the thread that finishes the last of its work. As the single-threaded floor does, a
// directory that refuses a deletion in it is given its owner's permissions once and the deletion
// tried again; nothing else a real command takes care of is done here.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Small enough that one directory of 200,000 names is read in a few dozen pieces.
const size_t PIECE_SIZE = 128 * 1024;

struct Dir {
  int fd;
  Dir* parent;  // nullptr for the root
  std::string name;
  int pending;  // pieces being handled, subdirectories not yet removed, and 1 until read whole
  bool failed;
};

std::mutex Lock;
std::condition_variable Ready;
std::deque<Dir*> Queue;
bool Done = false;
bool Failed = false;

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool Unlink(int fd, const char* name, int flags) {
  if (unlinkat(fd, name, flags) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  return fchmod(fd, S_IRWXU) == 0 && unlinkat(fd, name, flags) == 0;
}

void Put(Dir* dir) {
  std::lock_guard<std::mutex> hold(Lock);
  Queue.push_back(dir);
  Ready.notify_one();
}

// One piece of work on dir is over: when it was the last, dir goes, and with it perhaps its parent.
void Finish(Dir* dir, bool ok) {
  for (;;) {
    Dir* parent = nullptr;
    {
      std::lock_guard<std::mutex> hold(Lock);
      if (!ok) dir->failed = true;
      if (--dir->pending > 0) return;
      parent = dir->parent;
    }
    close(dir->fd);
    bool removed = !dir->failed;
    if (parent == nullptr) {
      std::lock_guard<std::mutex> hold(Lock);
      Failed = !removed;
      Done = true;
      Ready.notify_all();
      delete dir;
      return;
    }
    removed = removed && Unlink(parent->fd, dir->name.c_str(), AT_REMOVEDIR);
    delete dir;
    dir = parent;
    ok = removed;
  }
}

Dir* OpenSubdir(Dir* parent, const char* name) {
  const int fd = openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  {
    std::lock_guard<std::mutex> hold(Lock);
    parent->pending++;
  }
  return new Dir{fd, parent, name, 1, false};
}

// Reads the next piece of dir and handles its entries. Returns false when dir is read whole.
bool HandlePiece(Dir* dir, char* buffer) {
  const ssize_t got = getdents64(dir->fd, buffer, PIECE_SIZE);
  if (got <= 0) {
    Finish(dir, got == 0);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(Lock);
    dir->pending++;  // this piece, while the next is read by whoever takes dir
  }
  Put(dir);
  bool ok = true;
  for (ssize_t pos = 0; pos < got;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer + pos);
    pos += entry->d_reclen;
    if (IsDotName(entry->d_name)) continue;
    if (entry->d_type != DT_DIR && Unlink(dir->fd, entry->d_name, 0)) continue;
    if (entry->d_type != DT_DIR && !(entry->d_type == DT_UNKNOWN && errno == EISDIR)) {
      ok = false;
      continue;
    }
    Dir* sub = OpenSubdir(dir, entry->d_name);
    if (sub == nullptr) {
      ok = false;
    } else {
      Put(sub);
    }
  }
  Finish(dir, ok);
  return true;
}

void Work() {
  std::unique_ptr<char[]> buffer(new char[PIECE_SIZE]);
  for (;;) {
    Dir* dir = nullptr;
    {
      std::unique_lock<std::mutex> hold(Lock);
      Ready.wait(hold, [] { return Done || !Queue.empty(); });
      if (Done) return;
      dir = Queue.front();
      Queue.pop_front();
    }
    HandlePiece(dir, buffer.get());
  }
}

int Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, std::min(16, CPU_COUNT(&set)));
}

}  // namespace

int main(int argc, char** argv) {
  int threads = Cores();
  int arg = 1;
  if (argc == 4 && std::strcmp(argv[1], "-j") == 0) {
    threads = std::max(1, std::atoi(argv[2]));
    arg = 3;
  }
  if (argc != arg + 1) {
    std::fputs("usage: floor_threads [-j N] DIR\n", stderr);
    return 2;
  }
  const char* path = argv[arg];
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  Queue.push_back(new Dir{fd, nullptr, path, 1, false});
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(Work);
  for (std::thread& t : pool) t.join();
  if (Failed || rmdir(path) != 0) {
    std::fprintf(stderr, "floor_threads: %s not removed: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}
