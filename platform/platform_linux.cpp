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
// their parents under the same checks. Between the two walks, threads of ahead_linux.cpp delete
// ahead of the walk that deletes; every host call goes through host_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths/paths.h"
#include "platform/ahead_linux.h"
#include "platform/host_linux.h"
#include "platform/platform.h"
#include "platform/shared.h"
#include "platform/testing_linux.h"

static const int32_t HOST_PATH_SIZE = 256;

// One search buffer: a directory read whole in one is not read again by the search that follows
// on it; at 1 MiB that covers some 30,000 short names, and a bigger one takes few reads.
static const int32_t SEARCH_BUF_SIZE = 1024 * 1024;

// ---- State -------------------------------------------------------------------------------------
//
// Everything the back end keeps between calls, one value-initialised struct per section, so that
// a fresh process and a struct set back to {} are the same. Buffers only become resident as far as
// they are used.

// A recorded directory: one that a search returned (`parent` >= 0) or that was entered by its path
// (`parent` < 0). `fd` is -1 while it is not open; `upFd`, the directory that holds one entered by
// its path, -1 for the root and for the others.
struct RecordedDir {
  Identity id;
  int32_t parent;  // the slot of the directory its search ran over
  int fd;
  int upFd;
  bool listed;          // a search has run over it
  bool fresh;           // fd was opened and has not been read yet
  bool gone;            // removed: never made current or opened again
  bool mount;           // a mount inside the tree: made current empty, never opened
  int32_t job = -1;     // its job ahead of the walk that deletes (ahead_linux.h); -1 when none
  int32_t foundBy = 0;  // the last directory search that returned it (Search.number)
  int32_t scout = -1;   // its scouting ahead of the first walk (ahead_linux.h); -1 when none
  // What its scout read of it, for the first walk's search: the first entry, where it kept them
  // all.
  bool scouted = false;
  int32_t scoutedFrom = -1;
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
  bool pinsFound;  // its file system may number a directory anew once it is not held open: every
                   // subdirectory a search finds is held open from then on (KeepsInodes)
};
static TargetTree Target{};

// The one search, over the current directory, and the buffer of what it read.
struct SearchState {
  alignas(8) char buf[SEARCH_BUF_SIZE];
  int32_t len;
  int32_t pos;
  int32_t reads;   // buffers read since the start of the directory
  bool end;        // the directory has no more to read
  bool failed;     // a read of it failed: what was read is not the whole directory
  bool held;       // the buffer holds a reading of the current directory
  uint32_t mask;   // the attribute bits the search was opened with
  int32_t number;  // of the directory searches so far: which one returned a subdirectory
  // A search of a directory deleted ahead of the walk shows the subdirectories its record holds,
  // from childPos up to childEnd of Walked.children; so does the rest of a directory search whose
  // read failed, with those it did not return.
  bool children;
  int32_t childPos;
  int32_t childEnd;
  // The first walk's search of a directory that a scout read shows what it found, from entry on.
  bool scouted;
  int32_t entry;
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

// What the walk lends the threads that delete ahead of it: a job for each directory of the first
// walk, in its order, and the names of the subdirectories the first walk recorded, which the jobs
// leave. StartAhead keeps both for as long as the threads run.
struct LentWork {
  AheadDir jobs[RECORD_SLOTS];
  int32_t jobCount;
  const char* childNames[RECORD_SLOTS];  // of Walked.children
};
static LentWork Lent{};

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
  memcpy(out + dirLength + 1, name, nameLength);
  out[dirLength + 1 + nameLength] = '\0';
  return true;
}

// Writes the Linux path of the directory that holds the last name of `hostPath` into `out`: "."
// for a bare name, "/" for a name at the root. False when `hostPath` has no last name (the root).
static bool HolderPath(const char* hostPath, char* out) {
  const char* name = LastName(hostPath);
  if (name[0] == '\0') return false;
  if (name == hostPath) {
    memcpy(out, ".", 2);
    return true;
  }
  const size_t length = name - 1 == hostPath ? 1 : static_cast<size_t>(name - 1 - hostPath);
  memcpy(out, hostPath, length);
  out[length] = '\0';
  return true;
}

// ---- Identities --------------------------------------------------------------------------------

// Whether the kernel's reading of `path` leads where `hostPath`, its reading in the text, does.
// They differ where a ".." follows a symbolic link: the kernel climbs out of what the link leads
// to. A path whose kernel reading leads nowhere is taken as written.
static bool KernelAgrees(const char* path, const char* hostPath) {
  if (!HasDotDot(path)) return true;
  char kernelPath[HOST_PATH_SIZE];
  ToKernelPath(path, kernelPath);
  struct stat kernel {};
  struct stat text {};
  if (StatAt(AT_FDCWD, kernelPath, &kernel, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return StatAt(AT_FDCWD, hostPath, &text, AT_SYMLINK_NOFOLLOW) == 0 && IsSameFile(text, kernel);
}

// ---- Recorded directories ----------------------------------------------------------------------
//
// Found again by their Linux paths in the shared table (shared.h); what is known of each lies in
// Records.dirs, at the slot of its path.

static const char* PathOf(int32_t index) { return RecordedPath(Records.table, index); }

static void CloseRecordedDir(RecordedDir& dir) {
  if (dir.fd >= 0) Close(dir.fd);
  if (dir.upFd >= 0) Close(dir.upFd);
  dir.fd = -1;
  dir.upFd = -1;
}

// Returns the slot of the record of `hostPath`, made afresh with `id` and `parent` (the record it
// had is closed and reused); -1 when the table is full, or when the record it had is lent to the
// threads, which may still use its descriptors.
static int32_t RecordDir(const char* hostPath, const Identity& id, int32_t parent) {
  const int32_t i = SlotOf(Records.table, hostPath);
  if (i < 0) return -1;
  if (IsRecorded(Records.table, i)) {
    if (IsLentAhead(Records.dirs[i].job)) return -1;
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

static bool IsLent(int32_t index);

// The open files the scouts need room for: they open the tree's directories ahead of the walk,
// which keeps them all open anyway, and none of theirs can be given back before the walk takes it.
static const rlim_t SCOUTS_OPEN_FILES = 4096;

// The descriptors the process's table holds before any thread starts: a table shared by threads is
// grown only after the kernel has waited for every reader of the old one (synchronize_rcu), some
// milliseconds each time, while one process alone grows it at once; so it is grown once, here, to
// what a walk of a whole tree keeps open.
static const int GROWN_TABLE = 2048;

// Grows the table of descriptors to GROWN_TABLE, through a copy of `fd` that is closed at once.
static void GrowDescriptorTable(int fd) {
  const int copy = DuplicateAbove(fd, GROWN_TABLE - 1);
  if (copy >= 0) Close(copy);
}

// Starts the scouts ahead of the first walk, where the processors, the file system and the limit on
// open files leave room for them (not where a found directory is held open from its search on),
// once the table of descriptors is grown; `fd` is the target's.
static void StartScoutsWhereTheyFit(int fd) {
  if (Walked.over || Target.pinsFound) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < SCOUTS_OPEN_FILES && limit.rlim_max >= SCOUTS_OPEN_FILES) {
    RaiseDescriptorLimit();
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  }
  if (limit.rlim_cur < SCOUTS_OPEN_FILES || ThreadsAvailable() < 2) return;
  GrowDescriptorTable(fd);
  StartScouting(ThreadsAvailable(), Target.countsSubdirs);
}

// Closes the descriptor of every recorded directory but the current one, `keepFd` and those that
// threads deleting ahead of the walk may still use; they are opened again through their parents
// when needed. Returns true when it closed any.
static bool ReleaseDescriptors(int keepFd) {
  // The scouts may use any of them as the holder of a directory to scout.
  if (IsScouting()) return false;
  bool released = false;
  for (int32_t i = 0; i < RECORD_SLOTS; i++) {
    RecordedDir& dir = Records.dirs[i];
    if (IsRecorded(Records.table, i) && dir.fd >= 0 && dir.fd != Current.fd && dir.fd != keepFd &&
        !IsLent(i)) {
      Close(dir.fd);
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
  int fd = OpenAt(dirFd, name, flags);
  if (fd < 0 && errno == EMFILE && (RaiseDescriptorLimit() || ReleaseDescriptors(dirFd))) {
    fd = OpenAt(dirFd, name, flags);
  }
  return fd;
}

// Opens the directory `name` of `dirFd` as a directory of the tree: when its owner may not read
// or search it, it is given the owner's repair and the open is tried once more. Checks that it is
// the directory whose status was `was` (when `was` is given) and stores its status in `*now`.
// Returns the descriptor, or -1.
static int OpenDirWithRepair(int dirFd, const char* name, const Identity* was, Identity* now) {
  int fd = OpenDir(dirFd, name);
  if (fd < 0 && errno == EACCES && RepairDirNamed(dirFd, name, was)) fd = OpenDir(dirFd, name);
  return CheckedOpen(fd, was, now);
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
  const int fd = dir.parent >= 0 ? OpenDirWithRepair(holder, name, &dir.id, &now)
                                 : CheckedOpen(OpenDir(holder, name), &dir.id, &now);
  if (fd < 0) return -1;
  dir.id = now;
  dir.fd = fd;
  dir.fresh = true;
  return fd;
}

// ---- The current directory ---------------------------------------------------------------------

static void ForgetSearch();
// What the walk found where it takes over a directory the threads deleted in ahead of it.
enum class TakeOver { NOT_AHEAD, TAKEN_OVER, REFUSED };
static TakeOver TakeOverJob(int32_t index);

uint32_t SetTarget(const char* path) {
  ToHostPath(path, Target.path);
  return NO_ERROR;
}

// Opens the directory that holds the last name of `hostPath`, following the links of its path as
// the user's path does; -1 for the root, which has none.
static int OpenHolder(const char* hostPath) {
  char holder[HOST_PATH_SIZE];
  if (!HolderPath(hostPath, holder)) return -1;
  return OpenAt(AT_FDCWD, holder, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
    Target.pinsFound = fd >= 0 && !KeepsInodes(fd);
    if (fd >= 0) StartScoutsWhereTheyFit(fd);
  } else {
    fd = CheckedOpen(upFd >= 0 ? OpenDir(upFd, LastName(hostPath)) : OpenDir(AT_FDCWD, hostPath),
                     nullptr, &id);
  }
  const int32_t index = fd >= 0 ? RecordDir(hostPath, id, -1) : -1;
  if (index < 0) {
    if (fd >= 0) Close(fd);
    if (upFd >= 0) Close(upFd);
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
  if (LastName(hostPath) == hostPath || !HolderPath(hostPath, parent)) return false;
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
  return holder >= 0 && StillNames(holder, LastName(PathOf(index)), &dir.id);
}

// Takes over what the scout of the recorded directory at `index` found, the first walk entering it:
// its descriptor and status, checked as the walk's own open would, and its entries for the search.
// Returns whether it did; the walk opens the directory itself where not.
static bool TakeOverScouted(int32_t index) {
  RecordedDir& dir = Records.dirs[index];
  ScoutView view{};
  const int32_t scout = dir.scout;
  dir.scout = -1;
  if (scout < 0 || dir.fd >= 0 || !AwaitScout(scout, &view)) return false;
  dir.fd = view.fd;
  dir.id = view.id;
  dir.fresh = !view.read;
  dir.scouted = view.read && view.complete;
  dir.scoutedFrom = view.firstEntry;
  return true;
}

// Makes the recorded directory at `index` current through its descriptor. One still open since it
// was entered before (the first walk enters every directory that the second walk does again) is
// entered only while its name still names it: the same check as opening it by that name, which
// it saves.
static bool EnterRecorded(int32_t index) {
  const TakeOver ahead = TakeOverJob(index);
  if (ahead != TakeOver::NOT_AHEAD) return ahead == TakeOver::TAKEN_OVER && ReopenDir(index) >= 0;
  if (!Walked.over && TakeOverScouted(index)) return true;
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
  if (error == ENOTDIR && StatAt(AT_FDCWD, hostPath, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_ACCESS_DENIED;
}

// Whether the entry `name` of `dirFd` is the directory whose status was `was` when it was
// recorded, looked at without following a link: a directory of the same device and inode. When it
// is not, errno tells why: ENOENT when something else stands there.
static bool IsRecordedAt(int dirFd, const char* name, const Identity& was) {
  struct stat st {};
  if (StatAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode) && st.st_dev == was.dev && st.st_ino == was.ino) return true;
  errno = ENOENT;
  return false;
}

// Removes the target by its name in the directory that held it, when that name is still the
// directory entered: the holder lies outside the tree. A directory of the tree is removed by its
// name in its walked parent without this check, which would cost a status call per directory: what
// is there under a walked name is inside the tree.
static int RemoveTarget(int32_t index) {
  const RecordedDir& dir = Records.dirs[index];
  const char* name = LastName(PathOf(index));
  if (!IsRecordedAt(dir.upFd, name, dir.id)) return -1;
  return UnlinkAt(dir.upFd, name, AT_REMOVEDIR);
}

// Removes a directory of the tree by its name in its walked parent; where that is refused, the
// parent is given the owner's repair and the removal tried once more.
static int RemoveChild(int32_t index) {
  const int32_t parent = Records.dirs[index].parent;
  const char* name = LastName(PathOf(index));
  const int parentFd = ReopenDir(parent);
  if (parentFd < 0) return -1;
  if (UnlinkAt(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  const int error = errno;
  if ((error == EACCES || error == EPERM) && RepairDir(parentFd, false, &Records.dirs[parent].id)) {
    return UnlinkAt(parentFd, name, AT_REMOVEDIR);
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
    return RemovePath(hostPath) == 0 ? NO_ERROR : ErrorClassOfRemoval(errno, hostPath);
  }
  // A directory entered goes by its name in the directory that held it when it was entered,
  // never through a path that a swapped link could lead elsewhere; the threads may have removed
  // it so already, once it was empty.
  const bool ahead = !IsAheadRunning() && IsRemovedAhead(dir->job);
  const int rc = ahead ? 0 : dir->parent < 0 ? RemoveTarget(index) : RemoveChild(index);
  if (rc != 0) return ErrorClassOfRemoval(errno, hostPath);
  // Its descriptor stays open, as every other does until the end: closing it would cost a call.
  Records.dirs[index].gone = true;
  return NO_ERROR;
}

uint32_t RemoveFile(const char* name) {
  // A file that is already gone, taken by another process, counts as deleted.
  return UnlinkAt(Current.fd, name, 0) == 0 || errno == ENOENT ? NO_ERROR : ERROR_ACCESS_DENIED;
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
    const ssize_t got = ReadEntries(Current.fd, Search.buf, SEARCH_BUF_SIZE);
    if (got <= 0) {
      Search.end = true;
      Search.failed = got < 0;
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

// Writes the Linux path of the subdirectory `name` of the current directory into `out`; false when
// its path as the command writes it would not fit a slot, and it takes no record.
static bool ChildHostPath(const char* name, char* out) {
  return ChildPathFits(Current.path.text, name) && JoinHostPath(PathOf(Current.index), name, out);
}

// RecordSubdir's `scouted` for a subdirectory that the walk read itself: it is lent to the scouts.
static const int32_t LEND_TO_SCOUTS = -2;

// Attribute bits of a recorded subdirectory.
static uint32_t RecordedAttributes(const Identity& id) {
  return (id.mode & S_IWUSR) != 0 ? FILE_DIRECTORY : FILE_DIRECTORY | FILE_READONLY;
}

// Holds the subdirectory `name` of the current directory, just recorded at `index`, open from
// here on, where the file system may number it anew once nothing holds it: while it is open its
// number stays, so that a look at its name later tells it from any other directory. What the name
// leads to when it is opened is the directory found, as its status would be, so its status is
// taken from what is open; the status read before it may be a number already dropped. One that
// cannot be opened stays closed, and entering it refuses it unless it is what was recorded.
static void PinFound(int32_t index, const char* name) {
  RecordedDir& dir = Records.dirs[index];
  Identity now{};
  const int fd = OpenDirWithRepair(Current.fd, name, nullptr, &now);
  if (fd < 0) return;
  dir.id = now;
  dir.mount = now.mountRoot || !SameMount(Records.dirs[Current.index].id, now);
  if (dir.mount) {
    Close(fd);
    return;
  }
  dir.fd = fd;
  dir.fresh = true;
}

// Records the subdirectory `name` of the current directory, whose status is `id`, so that it can
// be entered and removed later; returns its attribute bits. One on another mount is recorded as a
// mount: the walk makes it current with nothing in it, and its removal is refused and reported.
// One whose path does not fit a slot takes no record: the walk reports it and never enters it. One
// that cannot be recorded is returned all the same; entering it is refused, which the walk
// reports. One whose name holds a backslash, which no path of the command's can name, is a system
// directory to the directory search, never entered nor removed; the file search returns it, so
// that its deletion fails and it is reported by name.
static uint32_t RecordSubdir(const char* name, const Identity& id, int32_t scouted) {
  if (!IsNameOfPath(name)) return FILE_DIRECTORY | FILE_SYSTEM;
  char path[HOST_PATH_SIZE];
  if (!ChildHostPath(name, path)) return FILE_DIRECTORY;
  const int32_t index = RecordDir(path, id, Current.index);
  if (index >= 0) {
    RecordedDir& dir = Records.dirs[index];
    dir.mount = id.mountRoot || !SameMount(Records.dirs[Current.index].id, id);
    dir.foundBy = Search.number;
    if (Target.pinsFound && !dir.mount) PinFound(index, name);
    dir.scout = scouted;
    if (scouted == LEND_TO_SCOUTS && !dir.mount && !Walked.over && IsScouting()) {
      const auto length = static_cast<int32_t>(strlen(Current.path.text) + 1 + strlen(name));
      dir.scout = ScoutDir(Current.fd, name, id, length);
    }
  }
  if (index >= 0 && !Walked.over) {
    Walked.children[Walked.childCount++] = index;
    Records.dirs[Current.index].childCount++;
  }
  return RecordedAttributes(id);
}

// The record of the subdirectory `name` of the current directory, which an earlier search of it
// made; -1 when there is none. Such a subdirectory is neither looked at nor recorded again here:
// it keeps what the first walk found of it (its job may be deleting in it through its descriptor),
// and entering it checks that its name still names that directory.
static int32_t KnownChild(const char* name) {
  char path[HOST_PATH_SIZE];
  if (!ChildHostPath(name, path)) return -1;
  const int32_t index = FindRecorded(Records.table, path);
  if (index < 0) return -1;
  const RecordedDir& dir = Records.dirs[index];
  return dir.parent == Current.index && !dir.gone ? index : -1;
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
  // A directory found again (its type from the entry, or, where the listing gives none, from its
  // status) keeps its record.
  int32_t known = entry->d_type == DT_DIR ? KnownChild(entry->d_name) : -1;
  Identity id{};
  if (known < 0 && !StatusWithRepair(entry->d_name, &id)) {
    if (errno == ENOENT) return false;
    if (entry->d_type == DT_DIR) *attributes = FILE_DIRECTORY;
    return entry->d_type == DT_DIR || !wantDirs;
  }
  if (known < 0 && entry->d_type == DT_UNKNOWN && S_ISDIR(id.mode) && wantDirs) {
    known = KnownChild(entry->d_name);
  }
  if (known >= 0 && wantDirs) {
    *attributes = RecordedAttributes(Records.dirs[known].id);
    Records.dirs[known].foundBy = Search.number;
  } else if (S_ISDIR(id.mode)) {
    *attributes = wantDirs                      ? RecordSubdir(entry->d_name, id, LEND_TO_SCOUTS)
                  : IsNameOfPath(entry->d_name) ? FILE_DIRECTORY
                                                : 0;
  }
  return true;
}

static uint32_t PlaceChild(FILEFINDBUF3* buf);
static uint32_t FindFirstChild(uint32_t attribute, FILEFINDBUF3* buf);

// Places the next entry that the search admits (SearchAdmits) in `*buf`. Where a read of a
// directory search fails, the subdirectories that an earlier walk recorded and this search has
// not returned are returned after what it read, so that none of them is passed over unnamed: the
// walk enters and removes them, or reports them.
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
  if (Search.failed && (Search.mask & FILE_DIRECTORY) != 0) return FindFirstChild(Search.mask, buf);
  return ERROR_NO_MORE_FILES;
}

// What the buffer holds is not read again once another directory has been made current: a
// directory entered again is read again.
static void ForgetSearch() {
  Search.held = false;
  Search.children = false;
  Search.scouted = false;
  Current.job = -1;
}

// Places the next subdirectory entry that the scout of the current directory found in `*buf`, for
// the first walk's directory search: what its own read would have returned, and recorded alike.
static uint32_t PlaceScouted(FILEFINDBUF3* buf) {
  ScoutView view{};
  view.firstEntry = Records.dirs[Current.index].scoutedFrom;
  for (Search.entry = NextScouted(view, Search.entry); Search.entry >= 0;
       Search.entry = NextScouted(view, Search.entry)) {
    const ScoutEntry& entry = ScoutedEntry(Search.entry);
    const char* name = ScoutedName(Search.entry);
    uint32_t attributes = 0;
    if (!entry.found && entry.error == ENOENT) continue;  // gone since its read
    if (!entry.found) {
      attributes = FILE_DIRECTORY;  // takes no record: entering it fails, which the walk reports
    } else if (S_ISDIR(entry.id.mode)) {
      attributes = RecordSubdir(name, entry.id, entry.task);
    }
    const size_t length = strlen(name);
    if (!SearchAdmits(Search.mask, attributes) || length >= sizeof buf->achName) continue;
    buf->attrFile = attributes;
    memcpy(buf->achName, name, length + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

// Places the next subdirectory of the current directory that the first walk recorded in `*buf`,
// for a directory search of a directory deleted ahead of the walk.
static uint32_t PlaceChild(FILEFINDBUF3* buf) {
  while (Search.childPos < Search.childEnd) {
    const int32_t child = Walked.children[Search.childPos++];
    RecordedDir& dir = Records.dirs[child];
    if (!IsRecorded(Records.table, child) || dir.parent != Current.index || dir.gone) continue;
    if (dir.foundBy == Search.number) continue;  // this search returned it already
    dir.foundBy = Search.number;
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

// Returns `rc`, one search call's result, with `*count` the entries it placed.
static uint32_t Placed(uint32_t rc, uint32_t* count) {
  *count = rc == NO_ERROR ? 1 : 0;
  return rc;
}

uint32_t DosFindFirst(const char*, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf, uint32_t,
                      uint32_t* count, uint32_t) {
  *hdir = HDIR_SYSTEM;
  *count = 0;
  if (Current.index < 0 || Current.fd < 0) return ERROR_NO_MORE_FILES;
  RecordedDir& current = Records.dirs[Current.index];
  current.listed = true;
  if ((attribute & FILE_DIRECTORY) != 0) Search.number++;
  if (Current.job >= 0) {
    return Placed(FindFirstChild(attribute, buf), count);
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
  if (attribute == FILE_DIRECTORY && !Walked.over && current.scouted) {
    current.scouted = false;  // its entries are taken once
    Search.scouted = true;
    Search.mask = attribute;
    Search.entry = -1;
    return Placed(PlaceScouted(buf), count);
  }
  if (Search.held && Search.reads == 1 && Search.end && !Search.failed) {
    Search.pos = 0;  // the whole directory is still in the buffer
  } else {
    if (!current.fresh) Rewind(Current.fd);
    Search.held = true;
    Search.len = 0;
    Search.pos = 0;
    Search.reads = 0;
    Search.end = false;
    Search.failed = false;
  }
  current.fresh = false;
  Search.mask = attribute;
  return Placed(PlaceNext(buf), count);
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  if (Search.scouted) {
    return Placed(PlaceScouted(buf), count);
  }
  if (Search.children) {
    return Placed(PlaceChild(buf), count);
  }
  if (!Search.held) return ERROR_NO_MORE_FILES;
  return Placed(PlaceNext(buf), count);
}

// ---- Deleting ahead of the walk ----------------------------------------------------------------
//
// The first walk enters every directory of the tree and keeps each open; the walk that deletes
// then goes over the same directories in the same order. BeginDeletion lends each of them to the
// threads of ahead_linux.h as a job. When the walk comes to a directory it waits until its job is
// final: where only the recorded subdirectories stayed, the directory's two searches show them
// without reading it again; where anything else stayed, they read it, and the walk retries and
// reports what stays exactly as it does alone.

// Whether the threads may still use the descriptor of the record at `index`: its own job's, or
// one of its subdirectories', whose names are checked in it.
static bool IsLent(int32_t index) {
  if (!IsAheadRunning()) return false;
  const RecordedDir& dir = Records.dirs[index];
  if (IsLentAhead(dir.job)) return true;
  for (int32_t i = dir.childFrom; i < dir.childFrom + dir.childCount; i++) {
    if (IsLentAhead(Records.dirs[Walked.children[i]].job)) return true;
  }
  return false;
}

// Where the record at `index` has a job, waits for it, and takes over a directory deleted ahead
// with what its job found. Where something else than the recorded subdirectories stayed, which
// the walk then deletes or reports itself, its name is checked once more first, as on entering
// it. Returns TAKEN_OVER, REFUSED, or NOT_AHEAD when nothing was done ahead in it.
static TakeOver TakeOverJob(int32_t index) {
  RecordedDir& dir = Records.dirs[index];
  if (!IsAheadRunning() || dir.job < 0) return TakeOver::NOT_AHEAD;
  const AheadOutcome outcome = AwaitAhead(dir.job, &dir.id.mode, &dir.id.nlink);
  if (outcome == AheadOutcome::REFUSED) return TakeOver::REFUSED;
  if (outcome == AheadOutcome::NOT_DONE) return TakeOver::NOT_AHEAD;
  dir.fresh = false;
  if (outcome == AheadOutcome::LEFT)
    return IsStillNamed(index) ? TakeOver::TAKEN_OVER : TakeOver::REFUSED;
  Current.job = dir.job;
  return TakeOver::TAKEN_OVER;
}

// Lends the threads the first walk's directories, in its order; a mount has nothing to do.
static void LendJobs() {
  for (int32_t i = 0; i < Walked.childCount; i++) {
    Lent.childNames[i] = LastName(PathOf(Walked.children[i]));
  }
  for (int32_t w = 0; w < Walked.count; w++) {
    RecordedDir& dir = Records.dirs[Walked.order[w]];
    const int holder = dir.parent >= 0 ? Records.dirs[dir.parent].fd : dir.upFd;
    if (dir.mount || dir.gone || dir.fd < 0 || holder < 0 || dir.job >= 0) continue;
    // The parent was walked before it, so its job, where it has one, is lent already.
    const int32_t parentJob = dir.parent >= 0 ? Records.dirs[dir.parent].job : -1;
    if (parentJob >= 0) Lent.jobs[parentJob].jobChildren++;
    Lent.jobs[Lent.jobCount] =
        AheadDir{dir.fd,         holder,     LastName(PathOf(Walked.order[w])),
                 dir.id,         !dir.fresh, dir.childFrom,
                 dir.childCount, parentJob,  0};
    dir.job = Lent.jobCount++;
  }
}

// Takes back the jobs that were lent but never started.
static void TakeBackJobs() {
  for (int32_t w = 0; w < Walked.count; w++) Records.dirs[Walked.order[w]].job = -1;
  Lent.jobCount = 0;
}

void BeginDeletion() {
  Walked.over = true;
  const int32_t threads = ThreadsAvailable();
  if (threads <= 1 || !Walked.kept) return;
  LendJobs();
  if (!StartAhead(Lent.jobs, Lent.jobCount, Lent.childNames, threads)) TakeBackJobs();
}

void EndDeletion() { StopAhead(); }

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
  if (StatAt(AT_FDCWD, hostPath, &target, 0) != 0 || StatAt(AT_FDCWD, "/", &root, 0) != 0) return 0;
  return IsSameFile(target, root) ? 1 : 0;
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
  Console.fd = OpenAt(AT_FDCWD, "/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  // Read once, at the first message, before any thread starts.
  const char* noColor = getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  const char* term = getenv("TERM");         // NOLINT(concurrency-mt-unsafe)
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

// ---- A fresh state, for tests ------------------------------------------------------------------

void ResetLinuxBackEnd(int consoleFd) {
  Records = RecordedDirs{};
  Current = CurrentDir{};
  Target = TargetTree{};
  Search = SearchState{};
  Console = ConsoleState{};
  Console.fd = consoleFd;
  Walked = FirstWalk{};
  Lent = LentWork{};
  ResetAhead();
}
