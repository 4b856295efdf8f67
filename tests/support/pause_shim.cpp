// Preloaded into tez by the safety tests to open a race window on purpose: before the chosen call
// with the chosen name, tez tells the test so through the FIFO TEZ_PAUSE_FIFO/paused and waits
// until the test, another process, has changed the tree and writes to TEZ_PAUSE_FIFO/go. Only
// the calls tez makes on the tree are watched. A held run keeps one descriptor of its own for the
// FIFOs from its start to its pause, so that a tez that has used up its limit on open files can
// still be held: until then, tez has one descriptor fewer for itself.
//
// The same calls can be changed in three more ways, each switched on by its own variables: the
// listings tez reads can lose their entries' types, one chosen call can fail, and the calls that
// fail with EBADF can be written to a log.
//
//   TEZ_PAUSE_CALL        openat (of a directory) | fstatat | statx | rmdir (unlinkat of a
//                         directory, rmdir) | unlink (unlinkat of a file) | getdents64 | lseek |
//                         fchmod | fstatfs
//   TEZ_PAUSE_NAME        the last name of the path the call is handed; for a call on a
//                         descriptor alone, the last name of what the descriptor is open on
//                         (readlink of /proc/self/fd/N)
//   TEZ_PAUSE_NTH         which matching call stops (1 when unset); every call stops only once
//   TEZ_PAUSE_AFTER_CALL  when set, calls match only once tez has made TEZ_PAUSE_AFTER_NTH (1
//   TEZ_PAUSE_AFTER_NAME  when unset) calls of this kind on this name (any name when unset): a
//   TEZ_PAUSE_AFTER_NTH   moment told by what tez has done, not by how many calls led there
//
//   TEZ_SHIM_UNTYPED      when set, every entry of every getdents64 result has the type
//                         DT_UNKNOWN, as on a file system that keeps no type in its directories
//
//   TEZ_FAIL_CALL         the TEZ_FAIL_NTH (1 when unset) call of this kind, on the name
//   TEZ_FAIL_NAME         TEZ_FAIL_NAME (any name when unset), named as for a pause, fails once
//   TEZ_FAIL_NTH          with the errno TEZ_FAIL_ERRNO (EIO when unset), without being made
//   TEZ_FAIL_ERRNO
//
//   TEZ_SHIM_LOG          a file that gets one line for each call on the tree that failed with
//                         EBADF, "EBADF call name" (every openat, unlinkat, fstatat, statx,
//                         getdents64, lseek, fchmod, fstatfs and close), and one for the call
//                         failed on purpose, "FAILED call name". A call on a descriptor alone is
//                         named by what the number names just after it failed: #N where it names
//                         nothing, and another directory where the number was opened again (an
//                         O_PATH descriptor, which such calls refuse with EBADF). The file is
//                         opened at the start and kept open (one descriptor fewer for tez), each
//                         line written by one write with O_APPEND, so that threads writing at
//                         once and an _exit lose nothing.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The counts are kept atomically: tez's threads make their calls at the same time, and a count
// that lost one would never reach its call.
std::atomic<int> Matches{0};
std::atomic<int> Afters{0};  // calls made of the kind that TEZ_PAUSE_AFTER_CALL names
std::atomic<int> Faults{0};  // calls made of the kind and name that TEZ_FAIL_* names
int Reserved = -1;           // the descriptor kept for the FIFOs while tez runs
int LogFd = -1;              // TEZ_SHIM_LOG, open from the start
bool Untyped = false;

void Reserve() { Reserved = open("/dev/null", O_RDONLY | O_CLOEXEC); }

__attribute__((constructor)) void Start() {
  if (getenv("TEZ_PAUSE_FIFO") != nullptr) Reserve();
  if (const char* log = getenv("TEZ_SHIM_LOG")) {
    LogFd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  Untyped = getenv("TEZ_SHIM_UNTYPED") != nullptr;
}

int NumberIn(const char* variable, int unset) {
  const char* value = getenv(variable);
  return value == nullptr ? unset : atoi(value);
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// What one call is made on: a path (relative to a descriptor or not), or a descriptor alone,
// whose path is read from /proc only when a pause, a fault or the log needs it.
class Subject {
 public:
  explicit Subject(const char* path) : path_(path) {}
  explicit Subject(int fd) : fd_(fd) {}
  const char* Path() {
    if (path_ != nullptr) return path_;
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    const ssize_t n = readlink(proc, buf_, sizeof buf_ - 1);
    if (n > 0) {
      buf_[n] = '\0';
    } else {
      snprintf(buf_, sizeof buf_, "#%d", fd_);
    }
    path_ = buf_;
    return path_;
  }

 private:
  const char* path_ = nullptr;
  int fd_ = -1;
  char buf_[4096];
};

bool Names(const char* variable, const char* kind) {
  const char* want = getenv(variable);
  return want != nullptr && strcmp(want, kind) == 0;
}

bool Is(const char* callVariable, const char* nameVariable, const char* kind, Subject& subject) {
  if (kind == nullptr || !Names(callVariable, kind)) return false;
  const char* wantName = getenv(nameVariable);
  return wantName == nullptr || strcmp(wantName, BaseName(subject.Path())) == 0;
}

// Appends one line to the log, by one write; errno stays as the call left it.
void Log(const char* what, const char* call, Subject& subject) {
  if (LogFd < 0) return;
  const int error = errno;
  char line[4200];
  const int n = snprintf(line, sizeof line, "%s %s %s\n", what, call, BaseName(subject.Path()));
  // A name never fills the line: a path holds at most 4,095 bytes.
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    [[maybe_unused]] const ssize_t written = write(LogFd, line, static_cast<size_t>(n));
  }
  errno = error;
}

// Whether tez has made the calls that TEZ_PAUSE_AFTER_* waits for, the call at hand not counted.
bool AfterTheMoment() {
  return getenv("TEZ_PAUSE_AFTER_CALL") == nullptr || Afters >= NumberIn("TEZ_PAUSE_AFTER_NTH", 1);
}

void MaybePause(const char* kind, Subject& subject) {
  const bool after = Is("TEZ_PAUSE_AFTER_CALL", "TEZ_PAUSE_AFTER_NAME", kind, subject);
  const bool matched = AfterTheMoment() && Is("TEZ_PAUSE_CALL", "TEZ_PAUSE_NAME", kind, subject);
  if (after) Afters++;
  if (!matched) return;
  if (++Matches != NumberIn("TEZ_PAUSE_NTH", 1)) return;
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

// The errno the call at hand is to fail with instead of being made; 0 when it is made.
int Fault(const char* kind, Subject& subject) {
  if (!Is("TEZ_FAIL_CALL", "TEZ_FAIL_NAME", kind, subject)) return 0;
  if (++Faults != NumberIn("TEZ_FAIL_NTH", 1)) return 0;
  Log("FAILED", kind, subject);
  return NumberIn("TEZ_FAIL_ERRNO", EIO);
}

// One call of tez's on the tree: `kind` is what a pause or a fault names it by (null where
// neither can), `call` what the log names it by. Holds it, fails it or makes it, as the variables
// say; logs it when it failed with EBADF.
template <typename Result, typename Real>
Result Around(const char* kind, const char* call, Subject subject, Real real) {
  MaybePause(kind, subject);
  Result result = -1;
  if (const int error = Fault(kind, subject); error != 0) {
    errno = error;
  } else {
    result = real();
  }
  if (result < 0 && errno == EBADF) Log("EBADF", call, subject);
  return result;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// openat and openat64 alike, logged and held as "openat".
int OpenAtWith(int dirFd, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = static_cast<mode_t>(va_arg(args, int));
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt real = Next<OpenAt>("openat");
  const char* kind = (flags & O_DIRECTORY) != 0 ? "openat" : nullptr;
  return Around<int>(kind, "openat", Subject(path), [&] { return real(dirFd, path, flags, mode); });
}

// Clears the type of every entry of a getdents64 result of `length` bytes.
void ClearTypes(void* buf, ssize_t length) {
  char* bytes = static_cast<char*>(buf);
  for (ssize_t pos = 0; pos < length;) {
    auto* entry = reinterpret_cast<dirent64*>(bytes + pos);
    entry->d_type = DT_UNKNOWN;
    pos += entry->d_reclen;
  }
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
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  const char* kind = (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
  return Around<int>(kind, "unlinkat", Subject(path), [&] { return real(dirFd, path, flags); });
}

extern "C" int rmdir(const char* path) {
  static auto real = Next<int (*)(const char*)>("rmdir");
  return Around<int>("rmdir", "rmdir", Subject(path), [&] { return real(path); });
}

extern "C" int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  static auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return Around<int>("fstatat", "fstatat", Subject(path),
                     [&] { return real(dirFd, path, st, flags); });
}

extern "C" int fstatat64(int dirFd, const char* path, struct stat64* st, int flags) {
  static auto real = Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return Around<int>("fstatat", "fstatat", Subject(path),
                     [&] { return real(dirFd, path, st, flags); });
}

extern "C" int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static auto real = Next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  return Around<int>("statx", "statx", Subject(path),
                     [&] { return real(dirFd, path, flags, mask, buf); });
}

extern "C" ssize_t getdents64(int fd, void* buf, size_t length) {
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("getdents64");
  const ssize_t got = Around<ssize_t>("getdents64", "getdents64", Subject(fd),
                                      [&] { return real(fd, buf, length); });
  if (Untyped && got > 0) ClearTypes(buf, got);
  return got;
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
  static auto real = Next<off_t (*)(int, off_t, int)>("lseek");
  return Around<off_t>("lseek", "lseek", Subject(fd), [&] { return real(fd, offset, whence); });
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) {
  static auto real = Next<off64_t (*)(int, off64_t, int)>("lseek64");
  return Around<off64_t>("lseek", "lseek", Subject(fd), [&] { return real(fd, offset, whence); });
}

extern "C" int fchmod(int fd, mode_t mode) {
  static auto real = Next<int (*)(int, mode_t)>("fchmod");
  return Around<int>("fchmod", "fchmod", Subject(fd), [&] { return real(fd, mode); });
}

extern "C" int fstatfs(int fd, struct statfs* buf) {
  static auto real = Next<int (*)(int, struct statfs*)>("fstatfs");
  return Around<int>("fstatfs", "fstatfs", Subject(fd), [&] { return real(fd, buf); });
}

extern "C" int fstatfs64(int fd, struct statfs64* buf) {
  static auto real = Next<int (*)(int, struct statfs64*)>("fstatfs64");
  return Around<int>("fstatfs", "fstatfs", Subject(fd), [&] { return real(fd, buf); });
}

// Neither held nor failed: a close is only logged, when the descriptor was not open.
extern "C" int close(int fd) {
  static auto real = Next<int (*)(int)>("close");
  return Around<int>(nullptr, "close", Subject(fd), [&] { return real(fd); });
}
