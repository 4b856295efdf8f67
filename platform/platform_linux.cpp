// The Linux back end. One drive, C:, whose root is the Linux root. A path of the command's becomes
// a Linux path by dropping its drive prefix and turning every backslash into a slash.
//
// The current directory is an open descriptor, not the process's working directory: every search,
// deletion and removal names its entry relative to a descriptor, so no path is looked up twice
// and no name is ever resolved through a symbolic link. Each directory that a directory search
// returns is recorded with its device and inode; entering it opens it by name relative to its
// parent's descriptor without following a link and checks that it is still that directory.
// Descriptors stay open until the process ends, so a directory's parent is at hand when it is
// removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

static const int32_t HOST_PATH_SIZE = 256;

// ---- Paths -------------------------------------------------------------------------------------

// Writes path as a Linux path into out: no drive prefix, slashes, no empty names, no trailing
// slash (the root stays "/"). "." and ".." are resolved in the text, as the path is written, so
// that a target such as OLD\INNER\.. keeps naming the same directory once INNER is gone. Paths of
// the command's fit in 255 characters, and the Linux path is never longer.
static void ToHostPath(const char* path, char* out) {
  if (path[0] != '\0' && path[1] == ':') path += 2;
  const bool rooted = path[0] == '\\' || path[0] == '/';
  int32_t length = 0;
  int32_t floor = 0;  // a relative path keeps the ".." names it cannot resolve
  while (*path != '\0') {
    while (*path == '\\' || *path == '/') path++;
    int32_t nameLength = 0;
    while (path[nameLength] != '\0' && path[nameLength] != '\\' && path[nameLength] != '/') {
      nameLength++;
    }
    const bool dot = nameLength == 1 && path[0] == '.';
    const bool dotDot = nameLength == 2 && path[0] == '.' && path[1] == '.';
    if (dotDot && length > floor) {
      while (length > floor && out[length - 1] != '/') length--;
      if (length > floor) length--;
    } else if (nameLength > 0 && !dot && !(dotDot && rooted)) {
      if (length > 0 || rooted) out[length++] = '/';
      for (int32_t i = 0; i < nameLength && length < HOST_PATH_SIZE - 1; i++)
        out[length++] = path[i];
      if (dotDot) floor = length;
    }
    path += nameLength;
  }
  if (length == 0) out[length++] = rooted ? '/' : '.';
  out[length] = '\0';
}

// The last name of a Linux path as ToHostPath writes it.
static const char* LastName(const char* hostPath) {
  const char* slash = strrchr(hostPath, '/');
  return slash == nullptr ? hostPath : slash + 1;
}

// Directories are found again by a hash of their Linux path; the root hashes as the empty text so
// that a child's hash is its parent's followed by "/" and its name.
static const uint64_t HASH_START = 14695981039346656037ull;

static uint64_t HashMix(uint64_t hash, char c) {
  return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
}

static uint64_t HashPath(const char* hostPath) {
  uint64_t hash = HASH_START;
  if (strcmp(hostPath, "/") == 0) return hash;
  for (; *hostPath != '\0'; hostPath++) hash = HashMix(hash, *hostPath);
  return hash;
}

static uint64_t HashChild(uint64_t parent, const char* name) {
  uint64_t hash = HashMix(parent, '/');
  for (; *name != '\0'; name++) hash = HashMix(hash, *name);
  return hash;
}

// ---- Known directories -------------------------------------------------------------------------

// A directory that a search returned (parent >= 0) or that was entered by its path (parent < 0).
// fd is -1 until it is entered; upFd, the directory holding one entered by its path, -1 for the
// root and for the others.
struct KnownDir {
  uint64_t key;
  dev_t dev;
  ino_t ino;
  mode_t mode;
  int32_t parent;
  int32_t fd;
  int32_t upFd;
  bool used;
};

// Twice what the walk can record, so that probing stays short.
static const int32_t KNOWN_DIRS = 1024;
static KnownDir Known[KNOWN_DIRS];

static int32_t FindKnown(uint64_t key) {
  for (int32_t probe = 0; probe < KNOWN_DIRS; probe++) {
    const int32_t i = static_cast<int32_t>((key + static_cast<uint64_t>(probe)) % KNOWN_DIRS);
    if (!Known[i].used) return -1;
    if (Known[i].key == key) return i;
  }
  return -1;
}

// Returns the slot for key, fresh or the one it had; -1 when the table is full.
static int32_t AddKnown(uint64_t key) {
  for (int32_t probe = 0; probe < KNOWN_DIRS; probe++) {
    const int32_t i = static_cast<int32_t>((key + static_cast<uint64_t>(probe)) % KNOWN_DIRS);
    if (!Known[i].used || Known[i].key == key) {
      if (Known[i].used && Known[i].fd >= 0) close(Known[i].fd);
      if (Known[i].used && Known[i].upFd >= 0) close(Known[i].upFd);
      Known[i] = KnownDir{key, 0, 0, 0, -1, -1, -1, true};
      return i;
    }
  }
  return -1;
}

// ---- The current directory ---------------------------------------------------------------------

static int32_t CurIndex = -1;  // its slot in Known, -1 before the first ChangeDir
static int CurFd = -1;
static bool CurFresh = false;  // opened and not read yet

// Opens a directory, giving the process more descriptors once when it runs out: every directory
// entered stays open until the end.
static int OpenDir(int dirFd, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = openat(dirFd, name, flags);
  if (fd < 0 && errno == EMFILE) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      fd = openat(dirFd, name, flags);
    }
  }
  return fd;
}

// Enters a directory that a search returned: by its name in its parent, and only if it is still
// the directory that the search saw.
static int EnterKnown(int32_t index, const char* hostPath) {
  KnownDir& dir = Known[index];
  if (dir.parent < 0 || Known[dir.parent].fd < 0) return -1;
  const int fd = OpenDir(Known[dir.parent].fd, LastName(hostPath));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != dir.dev || st.st_ino != dir.ino) {
    close(fd);
    return -1;
  }
  dir.mode = st.st_mode;
  return fd;
}

// Opens the directory that holds the last name of hostPath, following the links of its path as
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
static int32_t EnterByPath(const char* hostPath, uint64_t key) {
  const int upFd = OpenHolder(hostPath);
  const int fd = upFd >= 0 ? OpenDir(upFd, LastName(hostPath)) : OpenDir(AT_FDCWD, hostPath);
  struct stat st {};
  const int32_t index = fd >= 0 && fstat(fd, &st) == 0 ? AddKnown(key) : -1;
  if (index < 0) {
    if (fd >= 0) close(fd);
    if (upFd >= 0) close(upFd);
    return -1;
  }
  Known[index].dev = st.st_dev;
  Known[index].ino = st.st_ino;
  Known[index].mode = st.st_mode;
  Known[index].fd = fd;
  Known[index].upFd = upFd;
  return index;
}

uint32_t ChangeDir(const char* path) {
  char hostPath[HOST_PATH_SIZE];
  ToHostPath(path, hostPath);
  const uint64_t key = HashPath(hostPath);
  int32_t index = FindKnown(key);
  if (index >= 0 && Known[index].fd < 0) {
    const int fd = EnterKnown(index, hostPath);
    if (fd < 0) return ERROR_PATH_NOT_FOUND;
    Known[index].fd = fd;
  } else if (index < 0 || Known[index].parent < 0) {
    index = EnterByPath(hostPath, key);
    if (index < 0) return ERROR_PATH_NOT_FOUND;
  }
  CurIndex = index;
  CurFd = Known[index].fd;
  CurFresh = true;
  return NO_ERROR;
}

// Gives a directory of the tree write permission for its owner, which is what lets its entries
// be deleted. Returns 0 when it changed something.
static int32_t UnprotectDir(int32_t index) {
  KnownDir& dir = Known[index];
  if ((dir.mode & S_IWUSR) != 0) return 1;
  if (fchmod(dir.fd, (dir.mode & 07777) | S_IWUSR) != 0) return 1;
  dir.mode |= S_IWUSR;
  return 0;
}

// ---- Deletion ----------------------------------------------------------------------------------

static uint32_t ErrorClassOfRemoval(int error, const char* hostPath) {
  if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
  struct stat st {};
  // Not a directory: either the path names a file (refused) or a directory on it is missing.
  if (error == ENOTDIR && lstat(hostPath, &st) != 0) return ERROR_PATH_NOT_FOUND;
  return ERROR_ACCESS_DENIED;
}

// Removes the target by its name in the directory that held it, when that name is still the
// directory entered: the holder lies outside the tree. A directory of the tree is removed by its
// name in its walked parent without this check, which would cost a status call per directory: what
// is there under a walked name is inside the tree.
static int RemoveIfKnown(int holderFd, const char* name, int32_t index) {
  struct stat st {};
  if (fstatat(holderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (st.st_dev != Known[index].dev || st.st_ino != Known[index].ino) {
    errno = ENOENT;
    return -1;
  }
  return unlinkat(holderFd, name, AT_REMOVEDIR);
}

uint32_t RemoveDir(const char* path) {
  char hostPath[HOST_PATH_SIZE];
  ToHostPath(path, hostPath);
  const int32_t index = FindKnown(HashPath(hostPath));
  if (index < 0 || (Known[index].parent < 0 && Known[index].upFd < 0)) {
    return rmdir(hostPath) == 0 ? NO_ERROR : ErrorClassOfRemoval(errno, hostPath);
  }
  // A directory entered goes by its name in the directory that held it when it was entered,
  // never through a path that a swapped link could lead elsewhere.
  const char* name = LastName(hostPath);
  if (Known[index].parent < 0) {
    if (RemoveIfKnown(Known[index].upFd, name, index) == 0) return NO_ERROR;
    return ErrorClassOfRemoval(errno, hostPath);
  }
  const int32_t parent = Known[index].parent;
  if (unlinkat(Known[parent].fd, name, AT_REMOVEDIR) == 0) return NO_ERROR;
  int error = errno;
  if ((error == EACCES || error == EPERM) && UnprotectDir(parent) == 0) {
    if (unlinkat(Known[parent].fd, name, AT_REMOVEDIR) == 0) return NO_ERROR;
    error = errno;
  }
  return ErrorClassOfRemoval(error, hostPath);
}

uint32_t RemoveFile(const char* name) {
  return unlinkat(CurFd, name, 0) == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
}

uint32_t ClearReadOnly(const char* name) {
  // Deleting a Linux file takes write permission on its directory, not on the file; the
  // directory is one of the tree's.
  struct stat st {};
  if (CurIndex < 0 || fstatat(CurFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  return UnprotectDir(CurIndex) == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// ---- Searches ----------------------------------------------------------------------------------

// One search at a time, over the current directory. A directory read whole in one buffer is not
// read again by the search that follows on it; at 1 MiB that covers some 30,000 short names, and
// a bigger one takes few reads. Only what the reads fill becomes resident.
static const int32_t SEARCH_BUF_SIZE = 1024 * 1024;
alignas(8) static char SearchBuf[SEARCH_BUF_SIZE];
static int32_t SearchLen = 0;
static int32_t SearchPos = 0;
static int32_t SearchReads = 0;  // buffers read since the start of the directory
static bool SearchEnd = false;   // the directory has no more to read
static int SearchFd = -1;
static uint32_t SearchMask = 0;

// The next raw entry of the directory, or nullptr at its end (or on a read error).
static const dirent64* NextDirent() {
  if (SearchPos >= SearchLen) {
    if (SearchEnd) return nullptr;
    const ssize_t got = getdents64(SearchFd, SearchBuf, SEARCH_BUF_SIZE);
    if (got <= 0) {
      SearchEnd = true;
      return nullptr;
    }
    SearchLen = static_cast<int32_t>(got);
    SearchPos = 0;
    SearchReads++;
  }
  const auto* entry = reinterpret_cast<const dirent64*>(SearchBuf + SearchPos);
  SearchPos += entry->d_reclen;
  return entry;
}

static bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a directory search needs to know of a subdirectory, from one status call.
struct EntryStatus {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  bool mountRoot;
};

static bool StatusOf(const char* name, EntryStatus* status) {
  struct statx sx {};
  const unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_INO;
  if (statx(CurFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &sx) != 0) return false;
  status->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  status->ino = sx.stx_ino;
  status->mode = sx.stx_mode;
  status->mountRoot = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
}

// Records a subdirectory of the current directory so that it can be entered and removed later;
// returns its attribute bits. A directory that a path of the command's cannot name (a backslash
// in its name), one on another file system (a mount point) and one that cannot be recorded are
// system directories: never entered, never removed.
static uint32_t RecordSubdir(const char* name, const EntryStatus& status) {
  const bool mounted = status.mountRoot || status.dev != Known[CurIndex].dev;
  const int32_t index = strchr(name, '\\') != nullptr || mounted
                            ? -1
                            : AddKnown(HashChild(Known[CurIndex].key, name));
  if (index < 0) return FILE_DIRECTORY | FILE_SYSTEM;
  Known[index].dev = status.dev;
  Known[index].ino = status.ino;
  Known[index].parent = CurIndex;
  return (status.mode & S_IWUSR) != 0 ? FILE_DIRECTORY : FILE_DIRECTORY | FILE_READONLY;
}

// Attribute bits of an entry. Only what the search needs is looked up: the type from the entry
// itself where the file system gives it, and the status of a directory only when a directory
// search returns it. Returns false when the entry is gone.
static bool AttributesOf(const dirent64* entry, uint32_t* attributes) {
  *attributes = 0;
  if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) return true;
  const bool wantDirs = (SearchMask & FILE_DIRECTORY) != 0;
  if (IsDotName(entry->d_name) || (entry->d_type == DT_DIR && !wantDirs)) {
    *attributes = FILE_DIRECTORY;
    return true;
  }
  EntryStatus status{};
  if (!StatusOf(entry->d_name, &status)) return false;
  if (S_ISDIR(status.mode)) {
    *attributes = wantDirs ? RecordSubdir(entry->d_name, status) : FILE_DIRECTORY;
  }
  return true;
}

// Places the next entry that the mask admits: hidden and system entries only when the mask
// carries their bit, directories only when it carries FILE_DIRECTORY.
static uint32_t PlaceNext(FILEFINDBUF3* buf) {
  const uint32_t mayHave = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
  for (const dirent64* entry = NextDirent(); entry != nullptr; entry = NextDirent()) {
    uint32_t attributes = 0;
    if (!AttributesOf(entry, &attributes)) continue;
    if ((attributes & mayHave & ~SearchMask) != 0) continue;
    const size_t length = strlen(entry->d_name);
    if (length >= sizeof buf->achName) continue;
    buf->attrFile = attributes;
    memcpy(buf->achName, entry->d_name, length + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

uint32_t DosFindFirst(const char*, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf, uint32_t,
                      uint32_t* count, uint32_t) {
  *hdir = HDIR_SYSTEM;
  *count = 0;
  if (CurIndex < 0) return ERROR_NO_MORE_FILES;
  const bool sameDir = SearchFd == CurFd && !CurFresh;
  if (sameDir && SearchReads == 1 && SearchEnd) {
    SearchPos = 0;  // the whole directory is still in the buffer
  } else {
    if (!CurFresh) lseek(CurFd, 0, SEEK_SET);
    SearchFd = CurFd;
    SearchLen = 0;
    SearchPos = 0;
    SearchReads = 0;
    SearchEnd = false;
  }
  CurFresh = false;
  SearchMask = attribute;
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  if (SearchFd < 0) return ERROR_NO_MORE_FILES;
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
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
  if (strchr(cwd, '\\') != nullptr) return ERROR_INVALID_NAME;
  const char* rest = cwd + 1;
  const size_t length = strlen(rest);
  if (length + 1 > *len) return ERROR_BUFFER_OVERFLOW;
  for (size_t i = 0; i <= length; i++) buf[i] = rest[i] == '/' ? '\\' : rest[i];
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
// cursor position is kept here from what this program writes, counted from where the cursor
// stood when it started, and every move is relative. An attributed write saves the cursor first;
// when the next call moves the cursor right behind the text, which is where the terminal left
// it, the restore is left out.

static int TtyFd = -2;  // -2 until opened; -1 when there is no terminal
static uint16_t CursorRow = 0;
static uint16_t CursorCol = 0;
static bool RestorePending = false;
static uint16_t TextEndCol = 0;

static char OutBuf[1024];
static int32_t OutLen = 0;

static void FlushOut() {
  for (int32_t done = 0; done < OutLen;) {
    const ssize_t n = write(TtyFd, OutBuf + done, static_cast<size_t>(OutLen - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  OutLen = 0;
}

static void Put(char c) {
  if (OutLen == sizeof OutBuf) FlushOut();
  OutBuf[OutLen++] = c;
}

static void PutText(const char* text) {
  for (; *text != '\0'; text++) Put(*text);
}

static void PutNumber(uint32_t n) {
  if (n >= 10) PutNumber(n / 10);
  Put(static_cast<char>('0' + n % 10));
}

static bool ConsoleOpen() {
  if (TtyFd == -2) TtyFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return TtyFd >= 0;
}

static void PutMove(int32_t delta, char forward, char backward) {
  if (delta == 0) return;
  PutText("\x1b[");
  PutNumber(static_cast<uint32_t>(delta > 0 ? delta : -delta));
  Put(delta > 0 ? forward : backward);
}

// Puts the terminal's cursor back where the model has it after an attributed write.
static void SettleCursor() {
  if (!RestorePending) return;
  PutText(
      "\x1b"
      "8");
  RestorePending = false;
}

static void MoveCursor(uint16_t row, uint16_t col) {
  SettleCursor();
  PutMove(row - CursorRow, 'B', 'A');
  PutMove(col - CursorCol, 'C', 'D');
  CursorRow = row;
  CursorCol = col;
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

// Length of the UTF-8 sequence at text that shows a printable character, or 0: a control
// character (C0, DEL, C1) or a byte that starts no valid sequence.
static int32_t PrintableLength(const unsigned char* text, int32_t left) {
  const unsigned char c = text[0];
  if (c >= 0x20 && c < 0x7F) return 1;
  int32_t length = 0;
  uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  if (length > left) return 0;
  for (int32_t i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3Fu);
  }
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return code <= 0x9F ? 0 : length;
}

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = CursorRow;
  *col = CursorCol;
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  if (!ConsoleOpen()) return 0;
  MoveCursor(row, col);
  PutText(
      "\x1b"
      "7");
  PutAttribute(*attr);
  const auto* text = reinterpret_cast<const unsigned char*>(str);
  for (int32_t i = 0; i < len;) {
    const int32_t length = PrintableLength(text + i, len - i);
    if (length == 0) {
      Put('?');  // a name must not steer the terminal
      i++;
    }
    for (int32_t k = 0; k < length; k++) Put(str[i++]);
  }
  PutText("\x1b[0m");
  FlushOut();
  RestorePending = true;
  TextEndCol = static_cast<uint16_t>(col + len);
  return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t) {
  if (RestorePending && row == CursorRow && col == TextEndCol) {
    RestorePending = false;  // the terminal's cursor already stands right behind the text
    CursorCol = col;
    return 0;
  }
  if (!ConsoleOpen()) {
    CursorRow = row;
    CursorCol = col;
    return 0;
  }
  MoveCursor(row, col);
  FlushOut();
  return 0;
}

uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  for (int32_t i = 0; i < len; i++) {
    if (str[i] == '\r') CursorCol = 0;
    if (str[i] == '\n') CursorRow++;
  }
  if (!ConsoleOpen()) return 0;
  SettleCursor();
  for (int32_t i = 0; i < len; i++) Put(str[i]);
  FlushOut();
  return 0;
}
