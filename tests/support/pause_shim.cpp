// Preloaded into tez by the safety tests to open a race window on purpose: before the chosen call
// with the chosen name, tez tells the test so through the FIFO TEZ_PAUSE_FIFO/paused and waits
// until the test, another process, has changed the tree and writes to TEZ_PAUSE_FIFO/go. Only
// the calls tez makes on the tree are watched. A held run keeps one descriptor of its own for the
// FIFOs from its start to its pause, so that a tez that has used up its limit on open files can
// still be held: until then, tez has one descriptor fewer for itself.
//
//   TEZ_PAUSE_CALL        openat (of a directory) | fstatat | statx | rmdir (unlinkat of a
//                         directory, rmdir) | unlink (unlinkat of a file)
//   TEZ_PAUSE_NAME        the last name of the path the call is handed
//   TEZ_PAUSE_NTH         which matching call stops (1 when unset); every call stops only once
//   TEZ_PAUSE_AFTER_CALL  when set, calls match only once tez has made TEZ_PAUSE_AFTER_NTH (1
//   TEZ_PAUSE_AFTER_NAME  when unset) calls of this kind on this name (any name when unset): a
//   TEZ_PAUSE_AFTER_NTH   moment told by what tez has done, not by how many calls led there
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The counts are kept atomically: tez's threads make their calls at the same time, and a count
// that lost one would never reach its call.
std::atomic<int> Matches{0};
std::atomic<int> Afters{0};  // calls made of the kind that TEZ_PAUSE_AFTER_CALL names
int Reserved = -1;           // the descriptor kept for the FIFOs while tez runs

void Reserve() { Reserved = open("/dev/null", O_RDONLY | O_CLOEXEC); }

__attribute__((constructor)) void ReserveForAPause() {
  if (getenv("TEZ_PAUSE_FIFO") != nullptr) Reserve();
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool Is(const char* callVariable, const char* nameVariable, const char* call, const char* path) {
  const char* wantCall = getenv(callVariable);
  const char* wantName = getenv(nameVariable);
  if (wantCall == nullptr || strcmp(wantCall, call) != 0) return false;
  return wantName == nullptr || strcmp(wantName, BaseName(path)) == 0;
}

// Whether tez has made the calls that TEZ_PAUSE_AFTER_* waits for, the call at hand not counted.
bool AfterTheMoment() {
  const char* nth = getenv("TEZ_PAUSE_AFTER_NTH");
  return getenv("TEZ_PAUSE_AFTER_CALL") == nullptr || Afters >= (nth == nullptr ? 1 : atoi(nth));
}

void MaybePause(const char* call, const char* path) {
  const bool after = Is("TEZ_PAUSE_AFTER_CALL", "TEZ_PAUSE_AFTER_NAME", call, path);
  const bool matched = AfterTheMoment() && Is("TEZ_PAUSE_CALL", "TEZ_PAUSE_NAME", call, path);
  if (after) Afters++;
  if (!matched) return;
  const char* nth = getenv("TEZ_PAUSE_NTH");
  if (++Matches != (nth == nullptr ? 1 : atoi(nth))) return;
  const char* fifos = getenv("TEZ_PAUSE_FIFO");
  if (fifos == nullptr) return;
  const std::string paused = std::string(fifos) + "/paused";
  const std::string go = std::string(fifos) + "/go";
  char byte = 'p';
  if (Reserved >= 0) close(Reserved);
  int fd = open(paused.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, &byte, 1) != 1) _exit(125);
  close(fd);
  fd = open(go.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, &byte, 1) != 1) _exit(125);
  close(fd);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int OpenAtWith(int dirFd, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = static_cast<mode_t>(va_arg(args, int));
  if ((flags & O_DIRECTORY) != 0) MaybePause("openat", path);
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt real = Next<OpenAt>("openat");
  return real(dirFd, path, flags, mode);
}

}  // namespace

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenAtWith(dirFd, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenAtWith(dirFd, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int unlinkat(int dirFd, const char* path, int flags) {
  MaybePause((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", path);
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  return real(dirFd, path, flags);
}

extern "C" int rmdir(const char* path) {
  MaybePause("rmdir", path);
  static auto real = Next<int (*)(const char*)>("rmdir");
  return real(path);
}

extern "C" int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  MaybePause("fstatat", path);
  static auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dirFd, path, st, flags);
}

extern "C" int fstatat64(int dirFd, const char* path, struct stat64* st, int flags) {
  MaybePause("fstatat", path);
  static auto real = Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(dirFd, path, st, flags);
}

extern "C" int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  MaybePause("statx", path);
  static auto real = Next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  return real(dirFd, path, flags, mask, buf);
}
