// The least several threads can do to remove a tree, the benchmark's second yardstick:
// floor_threads [-j N] DIR. N threads (by default the processors the process may use, at most 16,
// as tez takes them) share one last-in-first-out stack of directories. A thread takes the
// directory on top, opens it relative to its parent, reads it in 1 MiB getdents64 buffers, puts
// its subdirectories on the stack and unlinks its other entries by name relative to it, the type
// taken from the entry. Each directory is removed by whichever thread finishes the last of its
// work: its own reading, or the removal of its last subdirectory. A directory whose read fills
// most of the buffer may hold more names than one read, so it goes back on the stack before its
// names are unlinked and the next thread reads on: one big directory's names spread over the
// threads, while a small one is read to its end by the thread that took it. As the one-thread
// floor does, a directory that refuses a deletion in it is given its owner's permissions once
// and the deletion tried again; nothing else a real command takes care of is done here.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t BUFFER_SIZE = 1 << 20;
// A read that returns more than this may have left names for the next one.
const ssize_t SHARED_READ = static_cast<ssize_t>(BUFFER_SIZE / 2);
const int MOST_THREADS = 16;

struct Dir {
  Dir* parent;  // nullptr for the root
  std::string name;
  int fd = -1;  // opened by the first thread that takes it
  // Its reading while not at its end, the pieces read and not yet handled, and its subdirectories
  // not yet removed: the thread that takes it to 0 removes it.
  std::atomic<int> pending{1};
  std::atomic<bool> failed{false};
};

// The stack of directories to take, and Done once the root's work is over.
std::mutex Lock;
std::condition_variable Ready;
std::vector<Dir*> Stack;
bool Done = false;
std::atomic<bool> RootFailed{false};

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The directory is about to go, so its mode is set outright rather than read first.
bool Unlink(int fd, const char* name, int flags) {
  if (unlinkat(fd, name, flags) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  return fchmod(fd, S_IRWXU) == 0 && unlinkat(fd, name, flags) == 0;
}

void Push(const std::vector<Dir*>& dirs) {
  if (dirs.empty()) return;
  {
    std::lock_guard<std::mutex> hold(Lock);
    Stack.insert(Stack.end(), dirs.begin(), dirs.end());
  }
  if (dirs.size() == 1) {
    Ready.notify_one();
  } else {
    Ready.notify_all();
  }
}

// One piece of dir's work is over, failed or not. When it was the last, dir goes, and that ends
// a piece of its parent's work in turn; the root is left for main to remove.
void Finish(Dir* dir, bool ok) {
  while (dir != nullptr) {
    if (!ok) dir->failed.store(true, std::memory_order_relaxed);
    // acq_rel: the thread that takes pending to 0 sees every failure stored before the others'
    // decrements, and every unlink they made in dir.
    if (dir->pending.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    Dir* parent = dir->parent;
    ok = !dir->failed.load(std::memory_order_relaxed);
    if (dir->fd >= 0) close(dir->fd);
    if (parent == nullptr) {
      RootFailed.store(!ok);
      {
        std::lock_guard<std::mutex> hold(Lock);
        Done = true;
      }
      Ready.notify_all();
    } else {
      ok = ok && Unlink(parent->fd, dir->name.c_str(), AT_REMOVEDIR);
    }
    delete dir;
    dir = parent;
  }
}

Dir* Child(Dir* dir, const char* name) {
  dir->pending.fetch_add(1, std::memory_order_relaxed);
  Dir* child = new Dir;
  child->parent = dir;
  child->name = name;
  return child;
}

// Puts the subdirectories among the got bytes of entries in buffer on the stack first, so that
// other threads start on them, then unlinks the rest. Returns false when something stays.
bool HandleEntries(Dir* dir, const char* buffer, ssize_t got) {
  std::vector<Dir*> subdirs;
  for (ssize_t pos = 0; pos < got;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer + pos);
    pos += entry->d_reclen;
    if (entry->d_type == DT_DIR && !IsDotName(entry->d_name)) {
      subdirs.push_back(Child(dir, entry->d_name));
    }
  }
  Push(subdirs);
  bool ok = true;
  for (ssize_t pos = 0; pos < got;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer + pos);
    pos += entry->d_reclen;
    if (entry->d_type == DT_DIR || IsDotName(entry->d_name)) continue;
    if (Unlink(dir->fd, entry->d_name, 0)) continue;
    if (entry->d_type == DT_UNKNOWN && errno == EISDIR) {
      Push({Child(dir, entry->d_name)});
    } else {
      ok = false;
    }
  }
  return ok;
}

// Reads dir on from where its last reader left it, the reading's share of its pending work in
// hand, and handles what it reads; a full read's directory goes back on the stack for the next
// thread to read on, the reading's share with it, while this one handles its piece.
void Take(Dir* dir, char* buffer) {
  if (dir->fd < 0) {
    dir->fd =
        openat(dir->parent->fd, dir->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir->fd < 0) return Finish(dir, false);
  }
  for (;;) {
    const ssize_t got = getdents64(dir->fd, buffer, BUFFER_SIZE);
    if (got <= 0) return Finish(dir, got == 0);
    if (got > SHARED_READ) {
      dir->pending.fetch_add(1, std::memory_order_relaxed);  // this piece
      Push({dir});
      return Finish(dir, HandleEntries(dir, buffer, got));
    }
    if (!HandleEntries(dir, buffer, got)) dir->failed.store(true, std::memory_order_relaxed);
  }
}

void Work() {
  // Left uninitialised, so that only what the reads fill becomes resident.
  std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  for (;;) {
    Dir* dir = nullptr;
    {
      std::unique_lock<std::mutex> hold(Lock);
      Ready.wait(hold, [] { return Done || !Stack.empty(); });
      if (Done) return;
      dir = Stack.back();
      Stack.pop_back();
    }
    Take(dir, buffer.get());
  }
}

int Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, std::min(MOST_THREADS, CPU_COUNT(&set)));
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
  Dir* root = new Dir;
  root->parent = nullptr;
  root->name = path;
  root->fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root->fd < 0) {
    std::perror(path);
    return 1;
  }
  Stack.push_back(root);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(Work);
  for (std::thread& t : pool) t.join();
  if (RootFailed.load() || rmdir(path) != 0) {
    std::fprintf(stderr, "floor_threads: %s not removed: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}
