// The Linux back end. One drive, C:, whose root is the Linux root. A path of the command's becomes
// a Linux path by dropping its drive prefix and turning every backslash into a slash.
//
// The current directory is an open descriptor, not the process's working directory: every search,
// deletion and removal names its entry relative to a descriptor, so no path is looked up twice
// and no name is ever resolved through a symbolic link. Each directory that a directory search
// returns is recorded with its identity; entering it opens it by name relative to its parent's
// descriptor without following a link and checks that it is still that directory, on the same
// mount. Descriptors stay open while there are enough of them, so that a directory's parent is at
// hand when it is removed; when they run out, the others are closed and opened again through
// their parents under the same checks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/shared.h"

static const int32_t HOST_PATH_SIZE = 256;

// One search buffer: a directory read whole in one is not read again by the search that follows
// on it; at 1 MiB that covers some 30,000 short names, and a bigger one takes few reads.
static const int32_t SEARCH_BUF_SIZE = 1024 * 1024;

// The threads that delete ahead of the walk, the walk's own among them, and the piece of a
// directory each reads at once: small enough that a directory of 200,000 names is shared out in a
// few dozen pieces.
static const int32_t MOST_THREADS = 16;
static const int32_t PIECE_SIZE = 128 * 1024;

// ---- State -------------------------------------------------------------------------------------
//
// Everything the back end keeps between calls, one value-initialised struct per section, so that
// a fresh process and a struct set back to {} are the same. Buffers only become resident as far as
// they are used.

// What tells one directory from another: device and inode, on a mount, with its owner and mode.
struct Identity {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  uid_t uid;
  uint64_t mount;
  bool mountKnown;  // the kernel names mounts (Linux 5.8 and later)
  bool mountRoot;
  uint32_t nlink;  // links to it: 2 and one for each subdirectory, where the file system counts
};

// A recorded directory: one that a search returned (`parent` >= 0) or that was entered by its path
// (`parent` < 0). `fd` is -1 while it is not open; `upFd`, the directory that holds one entered by
// its path, -1 for the root and for the others.
struct RecordedDir {
  Identity id;
  int32_t parent;  // the slot of the directory its search ran over
  int fd;
  int upFd;
  bool listed;       // a search has run over it
  bool fresh;        // fd was opened and has not been read yet
  bool gone;         // removed: never made current or opened again
  bool mount;        // a mount inside the tree: made current empty, never opened
  int32_t job = -1;  // its work ahead of the walk that deletes; -1 when none is done ahead
  // Its subdirectories as the first walk's search found them, in that order: a run of
  // Walked.children.
  int32_t childFrom = 0;
  int32_t childCount = 0;
};

// The directories recorded, by their Linux paths, with what was found of each: entering one checks
// that it is still that directory, and removing one goes through its parent's descriptor.
struct RecordedDirs {
  RecordTable table;
  RecordedDir dirs[RECORD_SLOTS];
};
static RecordedDirs Records{};

// The current directory: every search, deletion and bare name is relative to it. Its path is the
// one ChangeDir was handed, to which the paths of its subdirectories are joined.
struct CurrentDir {
  int32_t index = -1;  // its record; -1 before the first ChangeDir
  int fd = -1;         // its descriptor; -1 for a mount inside the tree, made current empty
  PathSlot path{};
  int32_t job = -1;  // the job that deleted ahead in it and left only recorded subdirectories
};
static CurrentDir Current{};

// The target that SetTarget named: the only directory entered by its path with the owner's
// repair; the walk stays on its mount, so its file system is every walked directory's.
struct TargetTree {
  char path[HOST_PATH_SIZE];  // its Linux path
  bool countsSubdirs;         // its file system counts subdirectories in the link count
};
static TargetTree Target{};

// The one search, over the current directory, and the buffer of what it read.
struct SearchState {
  alignas(8) char buf[SEARCH_BUF_SIZE];
  int32_t len;
  int32_t pos;
  int32_t reads;  // buffers read since the start of the directory
  bool end;       // the directory has no more to read
  bool held;      // the buffer holds a reading of the current directory
  uint32_t mask;  // the attribute bits the search was opened with
  // A search of a directory deleted ahead of the walk shows the subdirectories its record holds,
  // from childPos up to childEnd of Walked.children.
  bool children;
  int32_t childPos;
  int32_t childEnd;
};
static SearchState Search{};

// The controlling terminal and the cursor as this program has moved it: the terminal is never
// read, so the position is counted here from where the cursor stood when the program started.
struct ConsoleState {
  int fd = -2;              // -2 until opened; -1 when there is no terminal
  bool colored = true;      // colour sequences are written
  bool cursorMoves = true;  // cursor sequences are written
  uint16_t row = 0;
  uint16_t col = 0;
  bool restorePending = false;  // an attributed write saved the cursor and has not restored it
  uint16_t textEndCol = 0;      // the column right behind the text it wrote
  char out[1024];
  int32_t outLen = 0;
};
static ConsoleState Console{};

// The first walk's directories in the order it entered them, and each one's subdirectories in the
// order its search found them, for the walk that deletes to go over again.
struct FirstWalk {
  int32_t order[RECORD_SLOTS];
  int32_t count;
  int32_t children[RECORD_SLOTS];
  int32_t childCount;
  bool over;         // the first walk has ended
  bool kept = true;  // every directory it entered is still open and in `order`
};
static FirstWalk Walked{};

// One directory that the threads delete in ahead of the walk. Its taker and whoever joins it to
// share its pieces work in it; `lock` guards `inside`, `readWhole` and the repair, `state` and
// `clean` are read and written atomically.
enum JobState : int32_t { JOB_WAITING, JOB_CHECKED, JOB_DONE, JOB_REFUSED, JOB_SKIPPED };
struct Job {
  int fd;
  int holderFd;       // the directory that holds it: its parent's, or the target's holder
  const char* name;   // its name there, a record's path, which never changes once written
  Identity id;        // as the first walk left it; the owner's repair changes its mode
  int32_t childFrom;  // its recorded subdirectories: a run of childNames and childHashes
  int32_t childCount;
  bool rewind;           // the first walk read it
  int32_t state;         // a JobState
  int32_t clean;         // 1 while nothing stayed in it but recorded subdirectories
  int32_t childrenSeen;  // of its recorded subdirectories, those its reads found
  pthread_mutex_t lock;
  int32_t inside;  // threads reading or deleting in it
  bool readWhole;
};

// What the threads that delete ahead of the walk share: the jobs, in the walk's order, and where
// they stand. The counters and flags are read and written atomically.
struct DeletingAhead {
  Job jobs[RECORD_SLOTS];
  int32_t jobCount;
  const char* childNames[RECORD_SLOTS];  // of Walked.children, and their hashes
  uint32_t childHashes[RECORD_SLOTS];
  int32_t nextJob;      // the next job to take
  int32_t checkedJobs;  // the jobs checked, in the walk's order
  pthread_mutex_t checkLock;
  int32_t sharedJob = -1;  // a big directory whose pieces any thread may read
  int32_t stopped;         // a job failed its check: none after it is done ahead
  int32_t ending;          // the threads are to leave
  uint32_t epoch;          // changes whenever there may be new work, or none: a futex
  int32_t sleepers;
  int32_t finalJobs;
  pthread_t helpers[MOST_THREADS];
  int32_t helperCount;
  bool deleting;  // the threads are at work
};
static DeletingAhead Ahead{};
// The piece buffer of each thread, the walk's own first; it holds nothing between pieces.
alignas(8) static char Pieces[MOST_THREADS][PIECE_SIZE];

// The limit on open files, raised to the hard limit once per process: a second raise can gain
// nothing, so later shortages give descriptors back instead.
struct DescriptorLimit {
  bool raised;
};
static DescriptorLimit Limit{};

// ---- Paths -------------------------------------------------------------------------------------

// Writes `path` as a Linux path into `out`: no drive prefix, slashes, no empty names, no trailing
// slash (the root stays "/"). "." and ".." are resolved in the text, as the path is written, so
// that a target such as OLD\INNER\.. keeps naming the same directory once INNER is gone. Paths of
// the command's fit in 255 characters, and the Linux path is never longer.
static void ToHostPath(const char* path, char* out) {
  path = AfterDrive(path);
  const bool rooted = IsSeparator(path[0]);
  int32_t length = 0;
  int32_t floor = 0;  // a relative path keeps the ".." names it cannot resolve
  while (*path != '\0') {
    while (IsSeparator(*path)) path++;
    int32_t nameLength = 0;
    while (path[nameLength] != '\0' && !IsSeparator(path[nameLength])) nameLength++;
    const int32_t dots = DotsOf(path, static_cast<size_t>(nameLength));
    if (dots == 2 && length > floor) {
      while (length > floor && out[length - 1] != '/') length--;
      if (length > floor) length--;
    } else if (nameLength > 0 && dots != 1 && !(dots == 2 && rooted)) {
      if (length > 0 || rooted) out[length++] = '/';
      for (int32_t i = 0; i < nameLength && length < HOST_PATH_SIZE - 1; i++)
        out[length++] = path[i];
      if (dots == 2) floor = length;
    }
    path += nameLength;
  }
  if (length == 0) out[length++] = rooted ? '/' : '.';
  out[length] = '\0';
}

// Writes `path` as the kernel would read it into `out`: no drive prefix, slashes, every name as
// written, "." and ".." included.
static void ToKernelPath(const char* path, char* out) {
  path = AfterDrive(path);
  int32_t length = 0;
  for (; *path != '\0' && length < HOST_PATH_SIZE - 1; path++) {
    out[length++] = *path == PATH_SEPARATOR ? '/' : *path;
  }
  out[length] = '\0';
}

static bool HasDotDot(const char* path) {
  for (const char* name = path; *name != '\0'; name++) {
    if (name == path || IsSeparator(name[-1])) {
      size_t length = 0;
      while (name[length] != '\0' && !IsSeparator(name[length])) length++;
      if (DotsOf(name, length) == 2) return true;
    }
  }
  return false;
}

// The last name of `hostPath`, a Linux path as ToHostPath writes it.
static const char* LastName(const char* hostPath) {
  const char* slash = strrchr(hostPath, '/');
  return slash == nullptr ? hostPath : slash + 1;
}

// Writes the Linux path of the entry `name` of the directory `dir` into `out`; false when it does
// not fit.
static bool JoinHostPath(const char* dir, const char* name, char* out) {
  const size_t dirLength = strcmp(dir, "/") == 0 ? 0 : strlen(dir);
  const size_t nameLength = strlen(name);
  if (dirLength + 1 + nameLength >= static_cast<size_t>(HOST_PATH_SIZE)) return false;
  memcpy(out, dir, dirLength);
  out[dirLength] = '/';
  memcpy(out + dirLength + 1, name, nameLength + 1);
  return true;
}

// ---- Identities --------------------------------------------------------------------------------

// The status of the entry `name` of `dirFd`, read as `flags` say. Never repairs: a directory that
// denies its owner the search makes it fail (StatusWithRepair repairs).
static bool StatusAt(int dirFd, const char* name, int flags, Identity* id) {
  struct statx sx {};
  const unsigned int wanted =
      STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_UID | STATX_MNT_ID;
  if (statx(dirFd, name, flags | AT_NO_AUTOMOUNT, wanted, &sx) != 0) return false;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  id->mode = sx.stx_mode;
  id->uid = sx.stx_uid;
  id->mount = sx.stx_mnt_id;
  id->mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
  id->mountRoot = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  id->nlink = (sx.stx_mask & STATX_NLINK) != 0 ? sx.stx_nlink : 0;
  return true;
}

// Whether the kernel's reading of `path` leads where `hostPath`, its reading in the text, does.
// They differ where a ".." follows a symbolic link: the kernel climbs out of what the link leads
// to. A path whose kernel reading leads nowhere is taken as written.
static bool KernelAgrees(const char* path, const char* hostPath) {
  if (!HasDotDot(path)) return true;
  char kernelPath[HOST_PATH_SIZE];
  ToKernelPath(path, kernelPath);
  struct stat kernel {};
  struct stat text {};
  if (fstatat(AT_FDCWD, kernelPath, &kernel, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return fstatat(AT_FDCWD, hostPath, &text, AT_SYMLINK_NOFOLLOW) == 0 &&
         text.st_dev == kernel.st_dev && text.st_ino == kernel.st_ino;
}

// One file system is one mount: a btrfs subvolume has a device number of its own on its parent's
// mount. Where the kernel does not name mounts, the device tells.
static bool SameMount(const Identity& a, const Identity& b) {
  if (a.mountKnown && b.mountKnown) return a.mount == b.mount;
  return a.dev == b.dev;
}

// Whether the file system of `fd` counts a directory's subdirectories in its link count, as ext2,
// 3 and 4, tmpfs and XFS do: a directory of 2 links there holds none. Others may show 1 or any
// count, and are read whole.
static bool CountsSubdirs(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC || fs.f_type == XFS_SUPER_MAGIC;
}

// Whether the file system of `fd` keeps a directory's inode number for as long as it exists. An
// overlay whose layers lie on other file systems numbers a directory anew each time its cache
// drops it.
static bool KeepsInodes(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC;
}

// Whether `now`, the status of the directory open on `fd` (-1: none at hand), is the directory
// whose status was `was` when it was recorded: a directory on the same device and mount, with the
// same inode where the file system keeps inode numbers. Links are never opened, so what is open is
// never one.
static bool IsSameDir(const Identity& was, const Identity& now, int fd) {
  if (!S_ISDIR(now.mode) || now.dev != was.dev || !SameMount(was, now)) return false;
  return now.ino == was.ino || (fd >= 0 && !KeepsInodes(fd));
}

// The owner's repair: gives a directory of the user's own tree read, write and search permission
// for its owner, so that it can be listed, searched and emptied; another user's directory is left
// as it is. `fd` is the directory open for reading, or, with `pathOnly`, an O_PATH descriptor of
// it, which fchmod refuses: that one is changed through /proc, which names the very directory it
// opened. `*id` is its status, whose mode follows the change. Returns true when it changed the
// mode.
static bool RepairDir(int fd, bool pathOnly, Identity* id) {
  if ((id->mode & S_IRWXU) == S_IRWXU || id->uid != geteuid()) return false;
  const mode_t mode = (id->mode & 07777) | S_IRWXU;
  int rc = 0;
  if (pathOnly) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    rc = chmod(proc, mode);
  } else {
    rc = fchmod(fd, mode);
  }
  if (rc != 0) return false;
  id->mode = (id->mode & ~static_cast<mode_t>(07777)) | mode;
  return true;
}

// ---- Recorded directories ----------------------------------------------------------------------
//
// Found again by their Linux paths in the shared table (shared.h); what is known of each lies in
// Records.dirs, at the slot of its path.

static const char* PathOf(int32_t index) { return RecordedPath(Records.table, index); }

static void CloseRecordedDir(RecordedDir& dir) {
  if (dir.fd >= 0) close(dir.fd);
  if (dir.upFd >= 0) close(dir.upFd);
  dir.fd = -1;
  dir.upFd = -1;
}

// Returns the slot of the record of `hostPath`, made afresh with `id` and `parent` (the record it
// had is closed and reused); -1 when the table is full.
static int32_t RecordDir(const char* hostPath, const Identity& id, int32_t parent) {
  const int32_t i = SlotOf(Records.table, hostPath);
  if (i < 0) return -1;
  if (IsRecorded(Records.table, i)) {
    CloseRecordedDir(Records.dirs[i]);
  } else if (!FillSlot(Records.table, i, hostPath)) {
    return -1;
  }
  Records.dirs[i] = RecordedDir{id, parent, -1, -1, false, false, false, false};
  Records.dirs[i].job = -1;
  return i;
}

// ---- Descriptors -------------------------------------------------------------------------------

// Gives the process as many descriptors as it may have, once.
static bool RaiseDescriptorLimit() {
  if (Limit.raised) return false;
  Limit.raised = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

static bool IsInUseAhead(int32_t index);

// Closes the descriptor of every recorded directory but the current one, `keepFd` and those that
// threads deleting ahead of the walk may still use; they are opened again through their parents
// when needed. Returns true when it closed any.
static bool ReleaseDescriptors(int keepFd) {
  bool released = false;
  for (int32_t i = 0; i < RECORD_SLOTS; i++) {
    RecordedDir& dir = Records.dirs[i];
    if (IsRecorded(Records.table, i) && dir.fd >= 0 && dir.fd != Current.fd && dir.fd != keepFd &&
        !IsInUseAhead(i)) {
      close(dir.fd);
      dir.fd = -1;
      released = true;
    }
  }
  if (released) Walked.kept = false;
  return released;
}

// Opens the directory `name` of `dirFd` for reading, never through a symbolic link. When the
// process runs out of descriptors, it gets more or gives back those of other directories, and
// tries once more.
static int OpenDir(int dirFd, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = openat(dirFd, name, flags);
  if (fd < 0 && errno == EMFILE && (RaiseDescriptorLimit() || ReleaseDescriptors(dirFd))) {
    fd = openat(dirFd, name, flags);
  }
  return fd;
}

// Gives the directory `name` of `dirFd`, which denies its owner reading or searching, the owner's
// repair: only a directory, never through a link, and only the one whose status was `was` when it
// was recorded (any directory when `was` is null: the target).
static bool RepairDirNamed(int dirFd, const char* name, const Identity* was) {
  const int fd = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Identity id{};
  const bool ok = StatusAt(fd, "", AT_EMPTY_PATH, &id) && S_ISDIR(id.mode) &&
                  (was == nullptr || IsSameDir(*was, id, fd)) && RepairDir(fd, true, &id);
  close(fd);
  return ok;
}

// Opens the directory `name` of `dirFd` as a directory of the tree: when its owner may not read
// or search it, it is given the owner's repair and the open is tried once more. Checks that it is
// the directory whose status was `was` (when `was` is given) and stores its status in `*now`.
// Returns the descriptor, or -1.
static int OpenDirWithRepair(int dirFd, const char* name, const Identity* was, Identity* now) {
  int fd = OpenDir(dirFd, name);
  if (fd < 0 && errno == EACCES && RepairDirNamed(dirFd, name, was)) fd = OpenDir(dirFd, name);
  if (fd < 0) return -1;
  if (!StatusAt(fd, "", AT_EMPTY_PATH, now) || (was != nullptr && !IsSameDir(*was, *now, fd))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The open descriptor of the recorded directory at `index`: opened again, when it was closed, by
// its name in its parent (opened again too, as far up as needed) or in the directory that held
// it, and only if it is still the directory recorded. -1 when it cannot be had.
static int ReopenDir(int32_t index) {
  RecordedDir& dir = Records.dirs[index];
  if (dir.gone) return -1;
  if (dir.fd >= 0) return dir.fd;
  int holder = dir.upFd;
  const char* name = LastName(PathOf(index));
  if (dir.parent >= 0) {
    holder = ReopenDir(dir.parent);
    if (holder < 0) return -1;
  } else if (holder < 0) {
    holder = AT_FDCWD;  // the root, by its path
    name = PathOf(index);
  }
  Identity now{};
  const int fd =
      dir.parent >= 0 ? OpenDirWithRepair(holder, name, &dir.id, &now) : OpenDir(holder, name);
  if (fd < 0) return -1;
  if (dir.parent < 0 && (!StatusAt(fd, "", AT_EMPTY_PATH, &now) || !IsSameDir(dir.id, now, fd))) {
    close(fd);
    return -1;
  }
  dir.id = now;
  dir.fd = fd;
  dir.fresh = true;
  return fd;
}

// ---- The current directory ---------------------------------------------------------------------

static void ForgetSearch();
static int32_t TakeOverJob(int32_t index);

uint32_t SetTarget(const char* path) {
  ToHostPath(path, Target.path);
  return NO_ERROR;
}

// Opens the directory that holds the last name of `hostPath`, following the links of its path as
// the user's path does; -1 for the root, which has none.
static int OpenHolder(const char* hostPath) {
  const char* name = LastName(hostPath);
  if (name[0] == '\0') return -1;
  char holder[HOST_PATH_SIZE] = ".";
  if (name != hostPath) {
    const size_t length = name - 1 == hostPath ? 1 : static_cast<size_t>(name - 1 - hostPath);
    memcpy(holder, hostPath, length);
    holder[length] = '\0';
  }
  return open(holder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Enters a directory named by the user or the command (the target, the root, the starting
// directory): by its path, the last name never a symbolic link. The directory holding it stays
// open, so that its removal reaches the directory entered, whatever is swapped in on its path.
// Only the target, of these, is the tree's own and may be given the owner's repair.
static int32_t EnterByPath(const char* hostPath) {
  const int upFd = OpenHolder(hostPath);
  const bool target = strcmp(hostPath, Target.path) == 0;
  Identity id{};
  int fd = -1;
  if (upFd >= 0 && target) {
    fd = OpenDirWithRepair(upFd, LastName(hostPath), nullptr, &id);
    Target.countsSubdirs = fd >= 0 && CountsSubdirs(fd);
  } else {
    fd = upFd >= 0 ? OpenDir(upFd, LastName(hostPath)) : OpenDir(AT_FDCWD, hostPath);
    if (fd >= 0 && !StatusAt(fd, "", AT_EMPTY_PATH, &id)) {
      close(fd);
      fd = -1;
    }
  }
  const int32_t index = fd >= 0 ? RecordDir(hostPath, id, -1) : -1;
  if (index < 0) {
    if (fd >= 0) close(fd);
    if (upFd >= 0) close(upFd);
    return -1;
  }
  Records.dirs[index].fd = fd;
  Records.dirs[index].upFd = upFd;
  Records.dirs[index].fresh = true;
  return index;
}

// Whether `hostPath` names a subdirectory of a directory that a search has listed, one that took
// no record: such a directory is never entered by its path.
static bool IsUnrecordedChild(const char* hostPath) {
  char parent[HOST_PATH_SIZE];
  const char* name = LastName(hostPath);
  if (name == hostPath || name[0] == '\0') return false;
  const size_t length = name - 1 == hostPath ? 1 : static_cast<size_t>(name - 1 - hostPath);
  memcpy(parent, hostPath, length);
  parent[length] = '\0';
  const int32_t index = FindRecorded(Records.table, parent);
  return index >= 0 && Records.dirs[index].listed;
}

// Whether the record at `index` is the target, entered once already: it is entered again as the
// directory it was then, never looked up anew by its path.
static bool IsEnteredTarget(int32_t index) {
  const RecordedDir& dir = Records.dirs[index];
  return dir.parent < 0 && dir.upFd >= 0 && strcmp(PathOf(index), Target.path) == 0;
}

// Whether the name of the recorded directory at `index`, in its parent or in the directory that
// held it when it was entered, still names that very directory, looked at without following a
// link. Takes its mode and link count as they are now.
static bool IsStillNamed(int32_t index) {
  RecordedDir& dir = Records.dirs[index];
  const int holder = dir.parent >= 0 ? ReopenDir(dir.parent) : dir.upFd;
  Identity now{};
  if (holder < 0 || !StatusAt(holder, LastName(PathOf(index)), AT_SYMLINK_NOFOLLOW, &now) ||
      !IsSameDir(dir.id, now, dir.fd)) {
    return false;
  }
  dir.id.mode = now.mode;
  dir.id.nlink = now.nlink;
  return true;
}

// Makes the recorded directory at `index` current through its descriptor. One still open since it
// was entered before (the first walk enters every directory that the second walk does again) is
// entered only while its name still names it: the same check as opening it by that name, which
// it saves.
static bool EnterRecorded(int32_t index) {
  const int32_t ahead = TakeOverJob(index);
  if (ahead != 0) return ahead > 0 && ReopenDir(index) >= 0;
  const RecordedDir& dir = Records.dirs[index];
  if (dir.fd >= 0 && !dir.gone && !IsStillNamed(index)) return false;
  return ReopenDir(index) >= 0;
}

uint32_t ChangeDir(const char* path) {
  char hostPath[HOST_PATH_SIZE];
  ToHostPath(path, hostPath);
  int32_t index = FindRecorded(Records.table, hostPath);
  ForgetSearch();
  if (index >= 0 && Records.dirs[index].mount) {
    // Nothing of another mount is listed or deleted: its searches find nothing.
  } else if (index >= 0 && (Records.dirs[index].parent >= 0 || IsEnteredTarget(index))) {
    if (!EnterRecorded(index)) return ERROR_PATH_NOT_FOUND;
  } else if (index < 0 && IsUnrecordedChild(hostPath)) {
    return ERROR_PATH_NOT_FOUND;
  } else {
    index = KernelAgrees(path, hostPath) ? EnterByPath(hostPath) : -1;
    if (index < 0) return ERROR_PATH_NOT_FOUND;
  }
  if (!Walked.over) {
    if (Walked.count < RECORD_SLOTS) {
      Walked.order[Walked.count++] = index;
    } else {
      Walked.kept = false;
    }
  }
  Current.index = index;
  Current.fd = Records.dirs[index].fd;
  CopyText(Current.path.text, path);
  return NO_ERROR;
}

// Gives the current directory, which is one of the tree's, the owner's repair. Returns true when
// it changed something.
static bool RepairCurrentDir() {
  return Current.index >= 0 && Current.fd >= 0 &&
         RepairDir(Current.fd, false, &Records.dirs[Current.index].id);
}

// ---- Deletion ----------------------------------------------------------------------------------

static uint32_t ErrorClassOfRemoval(int error, const char* hostPath) {
  if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
  struct stat st {};
  // Not a directory: either the path names a file (refused) or a directory on it is missing.
  if (error == ENOTDIR && lstat(hostPath, &st) != 0) return ERROR_PATH_NOT_FOUND;
  return ERROR_ACCESS_DENIED;
}

// Whether the entry `name` of `dirFd` is the directory whose status was `was` when it was
// recorded, looked at without following a link; where the file system does not keep inode
// numbers, it is opened to tell. When it is not, errno tells why: ENOENT when something else
// stands there.
static bool IsRecordedAt(int dirFd, const char* name, const Identity& was) {
  struct stat st {};
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode) && st.st_dev == was.dev && st.st_ino == was.ino) return true;
  Identity now{};
  const int fd = S_ISDIR(st.st_mode) && st.st_dev == was.dev
                     ? openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1;
  const bool same = fd >= 0 && StatusAt(fd, "", AT_EMPTY_PATH, &now) && IsSameDir(was, now, fd);
  if (fd >= 0) close(fd);
  errno = ENOENT;
  return same;
}

// Removes the target by its name in the directory that held it, when that name is still the
// directory entered: the holder lies outside the tree. A directory of the tree is removed by its
// name in its walked parent without this check, which would cost a status call per directory: what
// is there under a walked name is inside the tree.
static int RemoveTarget(int32_t index) {
  const RecordedDir& dir = Records.dirs[index];
  const char* name = LastName(PathOf(index));
  if (!IsRecordedAt(dir.upFd, name, dir.id)) return -1;
  return unlinkat(dir.upFd, name, AT_REMOVEDIR);
}

// Removes a directory of the tree by its name in its walked parent; where that is refused, the
// parent is given the owner's repair and the removal tried once more.
static int RemoveChild(int32_t index) {
  const int32_t parent = Records.dirs[index].parent;
  const char* name = LastName(PathOf(index));
  const int parentFd = ReopenDir(parent);
  if (parentFd < 0) return -1;
  if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  const int error = errno;
  if ((error == EACCES || error == EPERM) && RepairDir(parentFd, false, &Records.dirs[parent].id)) {
    return unlinkat(parentFd, name, AT_REMOVEDIR);
  }
  errno = error;
  return -1;
}

uint32_t RemoveDir(const char* path) {
  char hostPath[HOST_PATH_SIZE];
  ToHostPath(path, hostPath);
  const int32_t index = FindRecorded(Records.table, hostPath);
  const RecordedDir* dir = index >= 0 ? &Records.dirs[index] : nullptr;
  if (dir == nullptr || (dir->parent < 0 && dir->upFd < 0)) {
    // A directory never entered (the target, tried as an empty directory before the walk) goes
    // by its path. One that the kernel would read as another directory is refused.
    if (!KernelAgrees(path, hostPath)) return ERROR_ACCESS_DENIED;
    return rmdir(hostPath) == 0 ? NO_ERROR : ErrorClassOfRemoval(errno, hostPath);
  }
  // A directory entered goes by its name in the directory that held it when it was entered,
  // never through a path that a swapped link could lead elsewhere.
  const int rc = dir->parent < 0 ? RemoveTarget(index) : RemoveChild(index);
  if (rc != 0) return ErrorClassOfRemoval(errno, hostPath);
  // Its descriptor stays open, as every other does until the end: closing it would cost a call.
  Records.dirs[index].gone = true;
  return NO_ERROR;
}

uint32_t RemoveFile(const char* name) {
  // A file that is already gone, taken by another process, counts as deleted.
  return unlinkat(Current.fd, name, 0) == 0 || errno == ENOENT ? NO_ERROR : ERROR_ACCESS_DENIED;
}

uint32_t ClearReadOnly(const char*) {
  // Deleting a Linux file takes write and search permission on its directory, not on the file;
  // the directory is one of the tree's, and the entry itself is never touched.
  return RepairCurrentDir() ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// ---- Searches ----------------------------------------------------------------------------------
//
// One search at a time, over the current directory, read in pieces of the search buffer. A
// directory read whole in one piece is not read again by the search that follows on it.

// The next raw entry of the directory, or nullptr at its end (or on a read error).
static const dirent64* NextDirent() {
  if (Search.pos >= Search.len) {
    if (Search.end) return nullptr;
    const ssize_t got = getdents64(Current.fd, Search.buf, SEARCH_BUF_SIZE);
    if (got <= 0) {
      Search.end = true;
      return nullptr;
    }
    Search.len = static_cast<int32_t>(got);
    Search.pos = 0;
    Search.reads++;
  }
  const auto* entry = reinterpret_cast<const dirent64*>(Search.buf + Search.pos);
  Search.pos += entry->d_reclen;
  return entry;
}

// The status of the entry `name` of the current directory; where the directory denies its owner
// the search, it is given the owner's repair first (StatusAt never repairs).
static bool StatusWithRepair(const char* name, Identity* id) {
  const int flags = AT_SYMLINK_NOFOLLOW;
  if (StatusAt(Current.fd, name, flags, id)) return true;
  return errno == EACCES && RepairCurrentDir() && StatusAt(Current.fd, name, flags, id);
}

// Attribute bits of a recorded subdirectory.
static uint32_t RecordedAttributes(const Identity& id) {
  return (id.mode & S_IWUSR) != 0 ? FILE_DIRECTORY : FILE_DIRECTORY | FILE_READONLY;
}

// Records the subdirectory `name` of the current directory, whose status is `id`, so that it can
// be entered and removed later; returns its attribute bits. One on another mount is recorded as a
// mount: the walk makes it current with nothing in it, and its removal is refused and reported.
// One whose path does not fit a slot takes no record: the walk reports it and never enters it. One
// that cannot be recorded is returned all the same; entering it is refused, which the walk
// reports. One whose name holds a backslash, which no path of the command's can name, is a system
// directory to the directory search, never entered nor removed; the file search returns it, so
// that its deletion fails and it is reported by name.
static uint32_t RecordSubdir(const char* name, const Identity& id) {
  if (!IsNameOfPath(name)) return FILE_DIRECTORY | FILE_SYSTEM;
  char path[HOST_PATH_SIZE];
  if (!ChildPathFits(Current.path.text, name) || !JoinHostPath(PathOf(Current.index), name, path)) {
    return FILE_DIRECTORY;
  }
  const int32_t index = RecordDir(path, id, Current.index);
  if (index >= 0) {
    Records.dirs[index].mount = id.mountRoot || !SameMount(Records.dirs[Current.index].id, id);
  }
  if (index >= 0 && !Walked.over) {
    Walked.children[Walked.childCount++] = index;
    Records.dirs[Current.index].childCount++;
  }
  return RecordedAttributes(id);
}

// The record of the subdirectory `name` of the current directory while it is still open from an
// earlier walk over the current directory; -1 when there is none. Such a subdirectory is not
// looked at again here: entering it checks that its name still names it.
static int32_t OpenChildRecord(const char* name) {
  char path[HOST_PATH_SIZE];
  if (!ChildPathFits(Current.path.text, name) || !JoinHostPath(PathOf(Current.index), name, path)) {
    return -1;
  }
  const int32_t index = FindRecorded(Records.table, path);
  if (index < 0) return -1;
  const RecordedDir& dir = Records.dirs[index];
  return dir.parent == Current.index && dir.fd >= 0 && !dir.gone ? index : -1;
}

// Attribute bits of the directory entry `entry` into `*attributes`. Only what the search needs is
// looked up: the type from the entry itself where the file system gives it, and the status of a
// directory only when a directory search returns it. Returns false when the entry is to be passed
// over: it is gone, or its status cannot be read while its type is unknown and the search is for
// directories (the file search then takes it as a file, and reports it when it cannot be deleted).
// A directory whose status cannot be read takes no record, so the walk reports it when it cannot
// enter it.
static bool AttributesOf(const dirent64* entry, uint32_t* attributes) {
  *attributes = 0;
  if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) return true;
  const bool wantDirs = (Search.mask & FILE_DIRECTORY) != 0;
  if (IsDotName(entry->d_name) || (entry->d_type == DT_DIR && !wantDirs)) {
    *attributes = IsNameOfPath(entry->d_name) ? FILE_DIRECTORY : 0;
    return true;
  }
  const int32_t open = entry->d_type == DT_DIR ? OpenChildRecord(entry->d_name) : -1;
  if (open >= 0) {
    *attributes = RecordedAttributes(Records.dirs[open].id);
    return true;
  }
  Identity id{};
  if (!StatusWithRepair(entry->d_name, &id)) {
    if (errno == ENOENT) return false;
    if (entry->d_type == DT_DIR) *attributes = FILE_DIRECTORY;
    return entry->d_type == DT_DIR || !wantDirs;
  }
  if (S_ISDIR(id.mode)) {
    *attributes = wantDirs                      ? RecordSubdir(entry->d_name, id)
                  : IsNameOfPath(entry->d_name) ? FILE_DIRECTORY
                                                : 0;
  }
  return true;
}

// Places the next entry that the search admits (SearchAdmits) in `*buf`.
static uint32_t PlaceNext(FILEFINDBUF3* buf) {
  for (const dirent64* entry = NextDirent(); entry != nullptr; entry = NextDirent()) {
    uint32_t attributes = 0;
    if (!AttributesOf(entry, &attributes)) continue;
    if (!SearchAdmits(Search.mask, attributes)) continue;
    const size_t length = strlen(entry->d_name);
    if (length >= sizeof buf->achName) continue;
    buf->attrFile = attributes;
    memcpy(buf->achName, entry->d_name, length + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

// What the buffer holds is not read again once another directory has been made current: a
// directory entered again is read again.
static void ForgetSearch() {
  Search.held = false;
  Search.children = false;
  Current.job = -1;
}

// Places the next subdirectory of the current directory that the first walk recorded in `*buf`,
// for a directory search of a directory deleted ahead of the walk.
static uint32_t PlaceChild(FILEFINDBUF3* buf) {
  while (Search.childPos < Search.childEnd) {
    const int32_t child = Walked.children[Search.childPos++];
    const RecordedDir& dir = Records.dirs[child];
    if (!IsRecorded(Records.table, child) || dir.parent != Current.index || dir.gone) continue;
    const char* name = LastName(PathOf(child));
    buf->attrFile = RecordedAttributes(dir.id);
    memcpy(buf->achName, name, strlen(name) + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

// A search of the current directory, deleted ahead of the walk with nothing left but the
// subdirectories the first walk recorded: a directory search shows them, a file search nothing.
static uint32_t FindFirstChild(uint32_t attribute, FILEFINDBUF3* buf) {
  if ((attribute & FILE_DIRECTORY) == 0) return ERROR_NO_MORE_FILES;
  const RecordedDir& current = Records.dirs[Current.index];
  Search.children = true;
  Search.childPos = current.childFrom;
  Search.childEnd = current.childFrom + current.childCount;
  return PlaceChild(buf);
}

uint32_t DosFindFirst(const char*, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf, uint32_t,
                      uint32_t* count, uint32_t) {
  *hdir = HDIR_SYSTEM;
  *count = 0;
  if (Current.index < 0 || Current.fd < 0) return ERROR_NO_MORE_FILES;
  RecordedDir& current = Records.dirs[Current.index];
  current.listed = true;
  if (Current.job >= 0) {
    const uint32_t rc = FindFirstChild(attribute, buf);
    if (rc == NO_ERROR) *count = 1;
    return rc;
  }
  if (!Walked.over && attribute == FILE_DIRECTORY) {
    current.childFrom = Walked.childCount;
    current.childCount = 0;
  }
  // A directory search of a directory that holds no subdirectory has nothing the walk takes: it
  // ends at once, rather than read the directory only to pass over its files.
  if (attribute == FILE_DIRECTORY && Target.countsSubdirs && current.id.nlink == 2) {
    return ERROR_NO_MORE_FILES;
  }
  if (Search.held && Search.reads == 1 && Search.end) {
    Search.pos = 0;  // the whole directory is still in the buffer
  } else {
    if (!current.fresh) lseek(Current.fd, 0, SEEK_SET);
    Search.held = true;
    Search.len = 0;
    Search.pos = 0;
    Search.reads = 0;
    Search.end = false;
  }
  current.fresh = false;
  Search.mask = attribute;
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  if (Search.children) {
    const uint32_t rc = PlaceChild(buf);
    if (rc == NO_ERROR) *count = 1;
    return rc;
  }
  if (!Search.held) return ERROR_NO_MORE_FILES;
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

// ---- Deleting ahead of the walk ----------------------------------------------------------------
//
// The first walk enters every directory of the tree and keeps each open; the walk that deletes
// then goes over the same directories in the same order. Helper threads, and the walk's own while
// it waits, go ahead of it: each takes the next directory in that order, has its name checked (the
// checks run in the walk's order, so that the first that fails stops every one after it, as the
// walk stops there), and deletes in it every entry but the subdirectories that the first walk
// recorded. A big directory is read in pieces that the threads share. When the walk comes to a
// directory it waits until nothing more is deleted in it: where only the recorded subdirectories
// stayed, its two searches show them without reading it again; where anything else stayed, they
// read it, and the walk retries and reports what stays exactly as it does alone. A helper touches
// only the jobs, its own piece buffer and the paths of the records, which never change once
// written; the records themselves are the walk's alone.

// The shared fields, read and written atomically.
static int32_t LoadOf(const int32_t* at) { return __atomic_load_n(at, __ATOMIC_SEQ_CST); }
static void StoreTo(int32_t* at, int32_t value) { __atomic_store_n(at, value, __ATOMIC_SEQ_CST); }
static int32_t AddTo(int32_t* at, int32_t value) {
  return __atomic_fetch_add(at, value, __ATOMIC_SEQ_CST);
}

static bool IsFinal(int32_t state) { return state >= JOB_DONE; }

// The threads sleep on Ahead.epoch, a futex, whenever they find nothing to do; a change of it
// wakes them. Only a process that has sleepers pays for the call.
static void Wake() {
  __atomic_fetch_add(&Ahead.epoch, 1u, __ATOMIC_SEQ_CST);
  if (LoadOf(&Ahead.sleepers) > 0) {
    syscall(SYS_futex, &Ahead.epoch, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }
}

static uint32_t EpochNow() { return __atomic_load_n(&Ahead.epoch, __ATOMIC_SEQ_CST); }

static void Sleep(uint32_t epoch) {
  AddTo(&Ahead.sleepers, 1);
  if (EpochNow() == epoch) {
    syscall(SYS_futex, &Ahead.epoch, FUTEX_WAIT_PRIVATE, epoch, nullptr, nullptr, 0);
  }
  AddTo(&Ahead.sleepers, -1);
}

static uint32_t NameHash(const char* name) {
  uint32_t hash = 2166136261u;
  for (; *name != '\0'; name++) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
  return hash;
}

// Whether `name` is one of the subdirectories that the first walk recorded in the job's directory.
static bool IsRecordedChild(const Job& job, const char* name) {
  const uint32_t hash = NameHash(name);
  for (int32_t i = job.childFrom; i < job.childFrom + job.childCount; i++) {
    if (Ahead.childHashes[i] == hash && strcmp(Ahead.childNames[i], name) == 0) return true;
  }
  return false;
}

// Whether the subdirectory `name` of the job's directory is one that the first walk recorded;
// counts it as found.
static bool FoundRecordedChild(Job& job, const char* name) {
  if (!IsRecordedChild(job, name)) return false;
  AddTo(&job.childrenSeen, 1);
  return true;
}

// Deletes the entry `entry` of the job's directory unless it is a recorded subdirectory; where the
// deletion is refused, the directory is given the owner's repair and the deletion tried once more,
// as the walk does. Returns whether nothing stays of it but a recorded subdirectory.
static bool DeleteEntry(Job& job, const dirent64* entry) {
  const char* name = entry->d_name;
  if (IsDotName(name)) return true;
  if (entry->d_type == DT_DIR) return FoundRecordedChild(job, name);
  if (unlinkat(job.fd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR) return FoundRecordedChild(job, name);
  if (errno != EACCES && errno != EPERM) return false;
  pthread_mutex_lock(&job.lock);
  RepairDir(job.fd, false, &job.id);
  const bool open = (job.id.mode & S_IRWXU) == S_IRWXU;
  pthread_mutex_unlock(&job.lock);
  return open && (unlinkat(job.fd, name, 0) == 0 || errno == ENOENT);
}

static void DeletePiece(Job& job, const char* piece, ssize_t length) {
  bool clean = true;
  for (ssize_t pos = 0; pos < length;) {
    const auto* entry = reinterpret_cast<const dirent64*>(piece + pos);
    pos += entry->d_reclen;
    if (!DeleteEntry(job, entry)) clean = false;
  }
  if (!clean) StoreTo(&job.clean, 0);
}

// Leaves job `j`; the last thread out of a job read whole finishes it.
static void LeaveJob(int32_t j) {
  Job& job = Ahead.jobs[j];
  pthread_mutex_lock(&job.lock);
  const bool finished = --job.inside == 0 && job.readWhole;
  pthread_mutex_unlock(&job.lock);
  if (!finished) return;
  // What a read of the directory would show now is what its record holds only when every
  // recorded subdirectory is still there.
  if (LoadOf(&job.childrenSeen) != job.childCount) StoreTo(&job.clean, 0);
  int32_t shared = j;
  __atomic_compare_exchange_n(&Ahead.sharedJob, &shared, -1, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  StoreTo(&job.state, JOB_DONE);
  AddTo(&Ahead.finalJobs, 1);
  Wake();
}

// Whether the job's directory is read whole; marks it so when `end`, once a read found its end.
static bool ReadWhole(Job& job, bool end) {
  pthread_mutex_lock(&job.lock);
  if (end) job.readWhole = true;
  const bool whole = job.readWhole;
  pthread_mutex_unlock(&job.lock);
  return whole;
}

// Reads pieces of job `j`'s directory into `piece` and deletes their entries until it is read
// whole; a piece that nearly fills the buffer shares the job with every thread.
static void WorkIn(int32_t j, char* piece) {
  Job& job = Ahead.jobs[j];
  while (LoadOf(&Ahead.ending) == 0 && !ReadWhole(job, false)) {
    const ssize_t got = getdents64(job.fd, piece, PIECE_SIZE);
    if (got <= 0) {
      if (got < 0) StoreTo(&job.clean, 0);
      ReadWhole(job, true);
      break;
    }
    if (got > PIECE_SIZE / 2 && LoadOf(&Ahead.sharedJob) != j) {
      StoreTo(&Ahead.sharedJob, j);
      Wake();
    }
    DeletePiece(job, piece, got);
  }
  LeaveJob(j);
}

// Whether the thread may work in job `j`, one checked and not read whole yet.
static bool JoinJob(int32_t j) {
  Job& job = Ahead.jobs[j];
  pthread_mutex_lock(&job.lock);
  const bool open = LoadOf(&job.state) == JOB_CHECKED && !job.readWhole;
  if (open) job.inside++;
  pthread_mutex_unlock(&job.lock);
  return open;
}

// Checks job `k`: that its name in the directory that holds it still names the directory the
// first walk entered. The first job that fails stops every job after it.
static void CheckJob(int32_t k) {
  Job& job = Ahead.jobs[k];
  const bool stopped = LoadOf(&Ahead.stopped) != 0 || LoadOf(&Ahead.ending) != 0;
  Identity now{};
  const bool go = !stopped && StatusAt(job.holderFd, job.name, AT_SYMLINK_NOFOLLOW, &now) &&
                  IsSameDir(job.id, now, job.fd) &&
                  (!job.rewind || lseek(job.fd, 0, SEEK_SET) == 0);
  if (go) {
    job.id.mode = now.mode;
    job.id.nlink = now.nlink;
    job.inside = 1;  // its taker's
    StoreTo(&job.state, JOB_CHECKED);
    return;
  }
  StoreTo(&job.state, stopped ? JOB_SKIPPED : JOB_REFUSED);
  StoreTo(&Ahead.stopped, 1);
  AddTo(&Ahead.finalJobs, 1);
  Wake();
}

// Checks, in the walk's order, every job up to `j` not checked yet, whoever took it. Returns
// whether job `j` may be worked in.
static bool CheckInTurn(int32_t j) {
  pthread_mutex_lock(&Ahead.checkLock);
  for (int32_t k = LoadOf(&Ahead.checkedJobs); k <= j; k++) {
    CheckJob(k);
    StoreTo(&Ahead.checkedJobs, k + 1);
  }
  pthread_mutex_unlock(&Ahead.checkLock);
  return LoadOf(&Ahead.jobs[j].state) == JOB_CHECKED;
}

// Does one piece of work, if there is any: a share of a big directory, or the next job. Returns
// false when there was none.
static bool WorkOnce(char* piece) {
  if (LoadOf(&Ahead.ending) != 0) return false;
  const int32_t shared = LoadOf(&Ahead.sharedJob);
  if (shared >= 0 && JoinJob(shared)) {
    WorkIn(shared, piece);
    return true;
  }
  if (LoadOf(&Ahead.nextJob) >= Ahead.jobCount) return false;
  const int32_t j = AddTo(&Ahead.nextJob, 1);
  if (j >= Ahead.jobCount) return false;
  if (CheckInTurn(j)) WorkIn(j, piece);
  return true;
}

// Whether what a thread waits for has come: job `j` final, or, for a helper (`j` < 0), the end or
// every job final.
static bool IsOver(int32_t j) {
  if (j >= 0) return IsFinal(LoadOf(&Ahead.jobs[j].state));
  return LoadOf(&Ahead.ending) != 0 || LoadOf(&Ahead.finalJobs) >= Ahead.jobCount;
}

// Works with `piece`, and sleeps whenever there is nothing to do, until IsOver(j). The epoch is
// read before what is waited for: a change of it after that read changes the epoch too, so the
// sleep that follows returns at once. Read after it, a thread could sleep through the last wake.
static void WorkUntil(int32_t j, char* piece) {
  for (;;) {
    const uint32_t epoch = EpochNow();
    if (IsOver(j)) return;
    if (!WorkOnce(piece)) Sleep(epoch);
  }
}

static void* Help(void* slot) {
  WorkUntil(-1, Pieces[reinterpret_cast<intptr_t>(slot)]);
  return nullptr;
}

// Waits, working the while, until job `j` is final. Returns its state.
static int32_t AwaitJob(int32_t j) {
  WorkUntil(j, Pieces[0]);
  return LoadOf(&Ahead.jobs[j].state);
}

// Where the record at `index` has a job, waits for it, and takes over a directory deleted ahead
// with what its check found. Where something else than the recorded subdirectories stayed, which
// the walk then deletes or reports itself, its name is checked once more first, as on entering
// it. Returns 1 when it took it over, -1 when a check refused the directory, 0 when nothing was
// done ahead in it.
static int32_t TakeOverJob(int32_t index) {
  RecordedDir& dir = Records.dirs[index];
  if (!Ahead.deleting || dir.job < 0) return 0;
  const int32_t state = AwaitJob(dir.job);
  if (state == JOB_REFUSED) return -1;
  if (state != JOB_DONE) return 0;
  const Job& job = Ahead.jobs[dir.job];
  dir.id.mode = job.id.mode;
  dir.id.nlink = job.id.nlink;
  dir.fresh = false;
  if (LoadOf(&job.clean) == 0) return IsStillNamed(index) ? 1 : -1;
  Current.job = dir.job;
  return 1;
}

// Whether a thread deleting ahead of the walk may still use the descriptor of the record at
// `index`: its own job's, or one of its subdirectories', whose names are checked in it.
static bool IsInUseAhead(int32_t index) {
  if (!Ahead.deleting) return false;
  const RecordedDir& dir = Records.dirs[index];
  if (dir.job >= 0 && !IsFinal(LoadOf(&Ahead.jobs[dir.job].state))) return true;
  for (int32_t i = dir.childFrom; i < dir.childFrom + dir.childCount; i++) {
    const int32_t job = Records.dirs[Walked.children[i]].job;
    if (job >= 0 && !IsFinal(LoadOf(&Ahead.jobs[job].state))) return true;
  }
  return false;
}

// The threads this process may run at once: the processors it may use, at most MOST_THREADS.
static int32_t ThreadsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int32_t cpus = CPU_COUNT(&set);
  return cpus < 1 ? 1 : cpus > MOST_THREADS ? MOST_THREADS : cpus;
}

// Makes the jobs of the first walk's directories, in its order; a mount has nothing to do.
static void MakeJobs() {
  for (int32_t i = 0; i < Walked.childCount; i++) {
    Ahead.childNames[i] = LastName(PathOf(Walked.children[i]));
    Ahead.childHashes[i] = NameHash(Ahead.childNames[i]);
  }
  for (int32_t w = 0; w < Walked.count; w++) {
    RecordedDir& dir = Records.dirs[Walked.order[w]];
    const int holder = dir.parent >= 0 ? Records.dirs[dir.parent].fd : dir.upFd;
    if (dir.mount || dir.gone || dir.fd < 0 || holder < 0 || dir.job >= 0) continue;
    Job& job = Ahead.jobs[Ahead.jobCount];
    job.fd = dir.fd;
    job.holderFd = holder;
    job.name = LastName(PathOf(Walked.order[w]));
    job.id = dir.id;
    job.childFrom = dir.childFrom;
    job.childCount = dir.childCount;
    job.rewind = !dir.fresh;
    job.state = JOB_WAITING;
    job.clean = 1;
    job.childrenSeen = 0;
    pthread_mutex_init(&job.lock, nullptr);
    dir.job = Ahead.jobCount++;
  }
}

void BeginDeletion() {
  Walked.over = true;
  const int32_t helpers = ThreadsAvailable() - 1;
  if (helpers <= 0 || !Walked.kept || Ahead.deleting) return;
  MakeJobs();
  if (Ahead.jobCount == 0) return;
  pthread_mutex_init(&Ahead.checkLock, nullptr);
  Ahead.deleting = true;
  for (intptr_t slot = 1; slot <= helpers; slot++) {
    pthread_t* helper = &Ahead.helpers[Ahead.helperCount];
    if (pthread_create(helper, nullptr, Help, reinterpret_cast<void*>(slot)) != 0) break;
    Ahead.helperCount++;
  }
}

void EndDeletion() {
  if (!Ahead.deleting) return;
  StoreTo(&Ahead.ending, 1);
  Wake();
  for (int32_t i = 0; i < Ahead.helperCount; i++) pthread_join(Ahead.helpers[i], nullptr);
  Ahead.helperCount = 0;
  Ahead.deleting = false;
}

// ---- Drive, current directory, process ---------------------------------------------------------

uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical) {
  *disk = 3;
  *logical = 1u << 2;
  return NO_ERROR;
}

uint32_t DosQueryCurrentDir(uint32_t, char* buf, uint32_t* len) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return ERROR_PATH_NOT_FOUND;
  if (!IsNameOfPath(cwd)) return ERROR_INVALID_NAME;
  const char* rest = cwd + 1;
  const size_t length = strlen(rest);
  if (length + 1 > *len) return ERROR_BUFFER_OVERFLOW;
  for (size_t i = 0; i <= length; i++) buf[i] = rest[i] == '/' ? PATH_SEPARATOR : rest[i];
  return NO_ERROR;
}

void DosExit(uint32_t, uint32_t result) { _exit(static_cast<int>(result)); }

int32_t IsDriveRoot(const char* path) {
  char hostPath[HOST_PATH_SIZE];
  ToHostPath(path, hostPath);
  struct stat target {};
  struct stat root {};
  if (stat(hostPath, &target) != 0 || stat("/", &root) != 0) return 0;
  return target.st_dev == root.st_dev && target.st_ino == root.st_ino ? 1 : 0;
}

// ---- Console -----------------------------------------------------------------------------------
//
// The console is the controlling terminal, written with ANSI sequences and never read: the
// cursor position is kept from what this program writes, and every move is relative. An
// attributed write saves the cursor first; when the next call moves the cursor right behind the
// text, which is where the terminal left it, the restore is left out. Where the user asks for no
// colour (NO_COLOR set and not empty, as the common convention has it) the colours are left out;
// a terminal that cannot move its cursor (TERM unset, empty or "dumb") gets the texts and line
// breaks alone, no escape sequence at all, which is all the command's own messages need: each is
// written where the last ended.

static void FlushOut() {
  for (int32_t done = 0; done < Console.outLen;) {
    const ssize_t n =
        write(Console.fd, Console.out + done, static_cast<size_t>(Console.outLen - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  Console.outLen = 0;
}

static void Put(char c) {
  if (Console.outLen == sizeof Console.out) FlushOut();
  Console.out[Console.outLen++] = c;
}

static void PutText(const char* text) {
  for (; *text != '\0'; text++) Put(*text);
}

static void PutNumber(uint32_t n) {
  if (n >= 10) PutNumber(n / 10);
  Put(static_cast<char>('0' + n % 10));
}

static bool ConsoleOpen() {
  if (Console.fd != -2) return Console.fd >= 0;
  Console.fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const char* noColor = getenv("NO_COLOR");
  const char* term = getenv("TERM");
  Console.cursorMoves = term != nullptr && term[0] != '\0' && strcmp(term, "dumb") != 0;
  Console.colored = Console.cursorMoves && (noColor == nullptr || noColor[0] == '\0');
  return Console.fd >= 0;
}

static void PutMove(int32_t delta, char forward, char backward) {
  if (delta == 0) return;
  PutText("\x1b[");
  PutNumber(static_cast<uint32_t>(delta > 0 ? delta : -delta));
  Put(delta > 0 ? forward : backward);
}

// Puts the terminal's cursor back where the model has it after an attributed write.
static void SettleCursor() {
  if (!Console.restorePending) return;
  if (Console.cursorMoves) {
    PutText(
        "\x1b"
        "8");
  }
  Console.restorePending = false;
}

static void MoveCursor(uint16_t row, uint16_t col) {
  SettleCursor();
  if (Console.cursorMoves) {
    PutMove(row - Console.row, 'B', 'A');
    PutMove(col - Console.col, 'C', 'D');
  }
  Console.row = row;
  Console.col = col;
}

// The PC palette puts blue at 1 and red at 4; ANSI the other way round.
static uint32_t AnsiColor(uint32_t pc) {
  static const uint32_t ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return ANSI[pc & 7];
}

static void PutAttribute(uint8_t attr) {
  const uint32_t fore = attr & 0x0Fu;
  const uint32_t back = (attr >> 4) & 0x0Fu;
  PutText("\x1b[0;");
  PutNumber((fore & 8) != 0 ? 90 + AnsiColor(fore) : 30 + AnsiColor(fore));
  Put(';');
  PutNumber((back & 8) != 0 ? 100 + AnsiColor(back) : 40 + AnsiColor(back));
  Put('m');
}

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = Console.row;
  *col = Console.col;
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  if (!ConsoleOpen()) return 0;
  MoveCursor(row, col);
  if (Console.cursorMoves) {
    PutText(
        "\x1b"
        "7");
  }
  if (Console.colored) PutAttribute(*attr);
  const auto* text = reinterpret_cast<const unsigned char*>(str);
  for (int32_t i = 0; i < len;) {
    const int32_t length = ShownLength(text + i, len - i);
    if (length == 0) {
      Put('?');
      i++;
    }
    for (int32_t k = 0; k < length; k++) Put(str[i++]);
  }
  if (Console.colored) PutText("\x1b[0m");
  FlushOut();
  Console.restorePending = true;
  Console.textEndCol = static_cast<uint16_t>(col + len);
  return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t) {
  if (Console.restorePending && row == Console.row && col == Console.textEndCol) {
    Console.restorePending = false;  // the terminal's cursor already stands right behind the text
    Console.col = col;
    return 0;
  }
  if (!ConsoleOpen()) {
    Console.row = row;
    Console.col = col;
    return 0;
  }
  MoveCursor(row, col);
  FlushOut();
  return 0;
}

uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  for (int32_t i = 0; i < len; i++) {
    if (str[i] == '\r') Console.col = 0;
    if (str[i] == '\n') Console.row++;
  }
  if (!ConsoleOpen()) return 0;
  SettleCursor();
  for (int32_t i = 0; i < len; i++) Put(str[i]);
  FlushOut();
  return 0;
}
