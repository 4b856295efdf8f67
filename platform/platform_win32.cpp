// The Windows back end, on the wide (UTF-16) Win32 API. Every text inside the command is UTF-8:
// the arguments, the paths, the names a search returns and the messages. They are converted here
// and nowhere else, exactly or not at all, so that no name passes through the ANSI code page,
// which would show it with '?' or as a look-alike ("ｏｌｄ" as "old").
//
// Windows turns a path into a name of its own before it uses it: it drops trailing dots and
// blanks, folds runs of separators, resolves "." and "..", and takes names such as "nul" for
// devices. This back end does that work on the command's own text (separators folded, "." and
// ".." resolved, nothing dropped) and hands Windows only the "\\?\" form, which it takes as
// written: a name is always the name that was read or typed.
//
// Reparse points (junctions, symbolic links, mounted folders) are never entered: both searches
// return them as files, so the file search deletes the link and never what it leads to. Each
// directory that a directory search returns is recorded with its volume and file index, the
// target when SetTarget names it, and entering or removing one checks that its path still
// leads to that very directory. The directory being walked is held open without delete sharing,
// so that no Windows program can rename it or a directory above it under the walk. A file is
// deleted, or its attributes changed, only through a handle that the path Windows gives it places
// in the current directory under its own name, and an entry counts as deleted only once it is
// gone. Under Wine the host ignores Windows' handles and sharing, opens a host link as what it
// leads to, and accepts deletions that it refuses later: these checks are what stands between a
// deletion and what lies outside the tree.
#include "platform/platform.h"

// After platform.h: windows.h defines the same result codes again, as macros of equal value.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>

#include "paths/paths.h"
#include "platform/shared.h"

// The longest path of the "\\?\" form, with its zero.
static const int32_t HOST_PATH_SIZE = 32768;
static const int32_t DRIVE_PREFIX_LENGTH = 6;  // "\\?\C:"
static const int32_t DRIVE_ROOT_LENGTH = 7;    // "\\?\C:\"
static const DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD ENTRY_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// The UTF-16 form of a console text: as many characters as its bytes at most (65,535).
static const int32_t CONSOLE_TEXT_SIZE = 65536;

// ---- State -------------------------------------------------------------------------------------
//
// Everything the back end keeps between calls, one value-initialised struct per section, in the
// order of the sections, so that a fresh process and a struct set back to {} are the same; all
// zeros then (a null handle stands for none), so that none takes room in tez.exe. Each struct
// also holds the buffers in which its section's functions build host paths, one for each
// function: at 64 KiB (HOST_PATH_SIZE characters) they are static rather than on the stack, where
// a chain of calls such as SetTarget's down to FinalPathOf holds five. They hold nothing from one
// call to the next; the back end runs on the walk's thread only, and no two functions share one,
// so that a call never overwrites a path that its caller still reads.

// Where the run started, as the process tells it.
struct StartingPlace {
  WCHAR drive;                     // the letter of the drive the run started on; 0 until read
  WCHAR cwd[HOST_PATH_SIZE];       // ReadCwd: the process's current directory
  WCHAR windowsDir[MAX_PATH + 1];  // IsStartedElsewhere: the Windows directory
};
static StartingPlace Start{};

// FinalPathOf's room for the name Windows gives an object, asked for where Wine tells no final
// path.
union ObjectNameRoom {
  OBJECT_NAME_INFORMATION info;
  WCHAR room[sizeof(OBJECT_NAME_INFORMATION) / sizeof(WCHAR) + HOST_PATH_SIZE];
};
static ObjectNameRoom ObjectName{};

// What is known of a recorded directory, at the slot of its path in Records.table.
struct RecordedDir {
  DWORD volume;  // its volume and file index, where `known`
  DWORD indexHigh;
  DWORD indexLow;
  bool known;  // its identity could be read; one recorded as unknown is never entered or removed
};

// The directories recorded, by the paths the walk gives them, with what was found of each.
struct RecordedDirs {
  RecordTable table;
  RecordedDir dirs[RECORD_SLOTS];
};
static RecordedDirs Records{};

// Whether the target or a directory above it has a twin that the paths Windows gives cannot
// tell from it, looked for when SetTarget records the target.
struct TwinCheck {
  bool found;                         // a twin was found: no file is taken for one of the tree
  WCHAR targetShown[HOST_PATH_SIZE];  // LookForTwins: the path Windows gives the target
  WCHAR walked[HOST_PATH_SIZE];       // LookForTwins: the directories walked down to it
  WCHAR twinShown[HOST_PATH_SIZE];    // IsTwinned: the path Windows gives the dotted name
};
static TwinCheck Twins{};

// The target that SetTarget named, above which LeaveTree goes where the root cannot be entered.
struct TargetTree {
  WCHAR host[HOST_PATH_SIZE];  // its host path; empty before SetTarget or when it has none
};
static TargetTree Target{};

// The current directory: the process's, and held open by this back end while it is walked.
struct CurrentDir {
  WCHAR host[HOST_PATH_SIZE];       // its host path; empty when no directory is current
  PathSlot path;                    // the path it was entered by, as the walk wrote it
  HANDLE handle;                    // null when none is held
  BY_HANDLE_FILE_INFORMATION info;  // its identity, while `handle` holds it
  WCHAR shown[HOST_PATH_SIZE];      // what the paths Windows gives its entries begin with
  WCHAR entering[HOST_PATH_SIZE];   // ChangeDir: the host path of the directory to enter
  WCHAR above[HOST_PATH_SIZE];      // LeaveTree: the directories above the target, in turn
};
static CurrentDir Current{};

// What deletion has learnt of this Windows, and the host paths of what it works on.
struct DeletionState {
  bool plainOnly;  // Windows or its file system knows no deletion that ignores the read-only bit
  WCHAR dirHost[HOST_PATH_SIZE];    // RemoveDir: the directory's host path
  WCHAR fileHost[HOST_PATH_SIZE];   // RemoveFile: the entry's host path
  WCHAR clearHost[HOST_PATH_SIZE];  // ClearReadOnly: the entry's host path
  WCHAR reached[HOST_PATH_SIZE];    // IsEntryOfCurrent: the path Windows gives the entry
};
static DeletionState Deletion{};

// The one search, over the current directory.
struct SearchState {
  HANDLE handle;                       // null when no search is open
  WIN32_FIND_DATAW found;              // the entry it found last
  uint32_t mask;                       // the attribute bits it was opened with
  WCHAR pattern[HOST_PATH_SIZE];       // DosFindFirst: the current directory's "\*"
  WCHAR childHost[HOST_PATH_SIZE];     // RecordSubdir: the subdirectory's host path
  char placeholder[3 * MAX_PATH + 1];  // PlaceholderOf: the UTF-8 form of the name it stands for
};
static SearchState Search{};

// IsDriveRoot's host path of its argument, and the path Windows gives what that leads to.
struct RootCheck {
  WCHAR host[HOST_PATH_SIZE];
  WCHAR reached[HOST_PATH_SIZE];
};
static RootCheck Root{};

// The console's screen buffer, and the last attributed write: where it was asked to start, its
// length in bytes, and the cell right behind its text, for the cursor move that follows it.
struct ConsoleState {
  HANDLE handle;     // null until opened; INVALID_HANDLE_VALUE when there is none
  bool textPending;  // the last console call was an attributed write
  uint16_t textRow;
  uint16_t textCol;
  uint16_t textLength;
  COORD textEnd;
  WCHAR cells[CONSOLE_TEXT_SIZE];  // VioWrtCharStrAtt: the text, one cell for each character
  WCHAR tty[CONSOLE_TEXT_SIZE];    // VioWrtTTY: the text
};
static ConsoleState Console{};

// ---- Text --------------------------------------------------------------------------------------
//
// UTF-8 inside, UTF-16 towards Windows. A text that cannot be carried over exactly would name
// something else, so a conversion for a path or a name is exact or fails.

// Appends the UTF-16 form of `length` bytes of `utf8` to `out`, which holds `*used` of `room`
// characters. Returns false when the bytes are no valid UTF-8 or the result and its zero do not
// fit.
static bool AppendWide(WCHAR* out, int32_t* used, int32_t room, const char* utf8, int32_t length) {
  if (length == 0) return true;
  const int32_t left = room - *used - 1;
  if (left <= 0) return false;
  const int written =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, length, out + *used, left);
  if (written <= 0) return false;
  *used += written;
  out[*used] = L'\0';
  return true;
}

// Writes the UTF-8 form of `length` characters of `wide` into `out` (`room` bytes),
// zero-terminated, a lone surrogate (which no UTF-8 text holds) as '?'. Returns the number of
// bytes, or -1 when they and the zero do not fit; `*exact` tells whether no '?' was put in.
static int32_t ToUtf8(const WCHAR* wide, int32_t length, char* out, int32_t room, bool* exact) {
  *exact = true;
  int32_t used = 0;
  for (int32_t i = 0; i < length; i++) {
    uint32_t code = wide[i];
    const bool high = code >= 0xD800 && code <= 0xDBFF;
    if (high && i + 1 < length && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00u);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = '?';
      *exact = false;
    }
    const int32_t bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (used + bytes >= room) return -1;
    if (bytes == 1) {
      out[used++] = static_cast<char>(code);
      continue;
    }
    static const uint32_t LEAD[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    out[used] = static_cast<char>(LEAD[bytes] | (code >> (6 * (bytes - 1))));
    for (int32_t k = 1; k < bytes; k++) {
      out[used + k] = static_cast<char>(0x80 | ((code >> (6 * (bytes - 1 - k))) & 0x3F));
    }
    used += bytes;
  }
  out[used] = '\0';
  return used;
}

static int32_t WideLength(const WCHAR* text) { return static_cast<int32_t>(wcslen(text)); }

// ---- Paths -------------------------------------------------------------------------------------
//
// A path of the command's is "C:" and names, or names from the root of the drive the run
// started on; separators are '\' or '/'. Its host path is the "\\?\" form: "\\?\C:\a\b", the
// root "\\?\C:\". Two leading separators followed by a name begin a share or a device path
// ("\\srv\share", "\\?\D:\"), which is no path of the current drive.

// Characters no Windows name holds: control characters, separators, the mark of a stream,
// wildcards, the pipe.
static bool IsNameChar(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && strchr("\\/:*?\"<>|", c) == nullptr;
}

static bool IsNameText(const char* text) {
  for (; *text != '\0'; text++) {
    if (!IsNameChar(*text)) return false;
  }
  return true;
}

static WCHAR UpperAscii(WCHAR c) { return c >= L'a' && c <= L'z' ? static_cast<WCHAR>(c - 32) : c; }

static bool IsAsciiLetter(WCHAR c) { return UpperAscii(c) >= L'A' && UpperAscii(c) <= L'Z'; }

// Reads the process's current directory into Start.cwd and returns where its drive letter stands
// ("C:\x", or "\\?\C:\x"), or nullptr when it has none (a share) or cannot be read.
static const WCHAR* ReadCwd() {
  const DWORD length = GetCurrentDirectoryW(HOST_PATH_SIZE, Start.cwd);
  if (length == 0 || length >= static_cast<DWORD>(HOST_PATH_SIZE)) return nullptr;
  const WCHAR* dir = wcsncmp(Start.cwd, L"\\\\?\\", 4) == 0 ? Start.cwd + 4 : Start.cwd;
  if (!IsAsciiLetter(dir[0]) || dir[1] != L':' || dir[2] != L'\\') return nullptr;
  return dir;
}

// Whether the process may stand elsewhere than in the directory it was started from. Wine
// starts a program that the host runs itself (no Windows process made it) in the Windows
// directory when the shell's directory has no Windows path it can make current (one of 259
// characters or more), and says so only on the standard error: a relative target would be taken
// there. `dir` is the current directory, from its drive letter on.
static bool IsStartedElsewhere(const WCHAR* dir) {
  PROCESS_BASIC_INFORMATION process{};
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &process,
                                sizeof process, nullptr) != 0 ||
      process.InheritedFromUniqueProcessId != 0) {
    return false;
  }
  WCHAR* windows = Start.windowsDir;
  int32_t length = static_cast<int32_t>(GetWindowsDirectoryW(windows, MAX_PATH + 1));
  int32_t dirLength = WideLength(dir);
  if (length == 0 || length > MAX_PATH) return false;
  while (length > 0 && windows[length - 1] == L'\\') length--;
  while (dirLength > 0 && dir[dirLength - 1] == L'\\') dirLength--;
  return CompareStringOrdinal(dir, dirLength, windows, length, TRUE) == CSTR_EQUAL;
}

// The drive the run started on; 0 when it has none (a share), or when the program may stand
// elsewhere than where it was started, which leaves no drive that a rooted path could be taken on.
static WCHAR CurrentDrive() {
  if (Start.drive == 0) {
    const WCHAR* dir = ReadCwd();
    if (dir != nullptr && !IsStartedElsewhere(dir)) Start.drive = UpperAscii(dir[0]);
  }
  return Start.drive;
}

// Appends the name of `length` characters at `name`, of a path, to the host path in `out` of
// `*used` characters: "." leaves it as it is, ".." takes its last name off (never the drive), any
// other name goes on as written. Returns false when the name holds a character no Windows name
// holds or does not fit.
static bool AppendName(WCHAR* out, int32_t* used, const char* name, int32_t length) {
  const int32_t dots = DotsOf(name, static_cast<size_t>(length));
  if (dots == 1) return true;
  if (dots == 2) {
    while (*used > DRIVE_PREFIX_LENGTH && out[--*used] != L'\\') {
    }
    out[*used] = L'\0';
    return true;
  }
  for (int32_t i = 0; i < length; i++) {
    if (!IsNameChar(name[i])) return false;
  }
  if (*used + 1 >= HOST_PATH_SIZE) return false;
  out[(*used)++] = L'\\';
  return AppendWide(out, used, HOST_PATH_SIZE, name, length);
}

// Writes the host path of `path` into `out` (HOST_PATH_SIZE characters). Returns false when
// `path` is no path of the current drive, holds a name no Windows name can be, or does not fit.
static bool ToHostPath(const char* path, WCHAR* out) {
  WCHAR drive = 0;
  const char* rest = path;
  if (IsAsciiLetter(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    drive = UpperAscii(static_cast<unsigned char>(path[0]));
    rest = path + 2;
    if (!IsSeparator(*rest)) return false;  // "C:x" is relative to a drive's own directory
  } else if (IsSeparator(path[0])) {
    for (const char* c = path; IsSeparator(path[1]) && *c != '\0'; c++) {
      if (!IsSeparator(*c)) return false;  // a share or a device path
    }
    drive = CurrentDrive();
  }
  if (drive == 0) return false;
  wcscpy(out, L"\\\\?\\C:");
  out[4] = drive;
  int32_t used = DRIVE_PREFIX_LENGTH;
  for (const char* c = rest; *c != '\0';) {
    const char* end = c;
    while (*end != '\0' && !IsSeparator(*end)) end++;
    if (end > c && !AppendName(out, &used, c, static_cast<int32_t>(end - c))) return false;
    c = *end != '\0' ? end + 1 : end;
  }
  if (used == DRIVE_PREFIX_LENGTH) wcscpy(out + used, L"\\");
  return true;
}

static bool IsRootHost(const WCHAR* host) { return WideLength(host) == DRIVE_ROOT_LENGTH; }

static const WCHAR* LastName(const WCHAR* host) { return wcsrchr(host, L'\\') + 1; }

static bool IsAsciiWord(const WCHAR* text, int32_t length, const char* word) {
  if (length != static_cast<int32_t>(strlen(word))) return false;
  for (int32_t i = 0; i < length; i++) {
    if (UpperAscii(text[i]) != static_cast<WCHAR>(word[i])) return false;
  }
  return true;
}

// Whether Windows takes `name` for a device in every directory: CON, PRN, AUX, NUL, COM1 to COM9
// and LPT1 to LPT9, also with an extension ("aux.txt"), and CONIN$ and CONOUT$.
static bool IsDeviceName(const WCHAR* name) {
  static const char* const DEVICES[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  int32_t base = 0;
  while (name[base] != L'\0' && name[base] != L'.') base++;
  while (base > 0 && name[base - 1] == L' ') base--;
  for (const char* device : DEVICES) {
    if (IsAsciiWord(name, base, device)) return true;
  }
  int32_t whole = WideLength(name);
  while (whole > 0 && (name[whole - 1] == L' ' || name[whole - 1] == L'.')) whole--;
  return IsAsciiWord(name, whole, "CONIN$") || IsAsciiWord(name, whole, "CONOUT$");
}

// ---- Identities and the paths Windows gives ----------------------------------------------------
//
// An entry is told by its volume and file index. Where it lies is told by the path Windows gives
// a handle on it, in the "\\?\C:\a\b" form with its drive: under Wine, the host's own path of
// what was opened, host links followed, and normalized as no path of Windows is: one trailing dot
// of each directory name and every trailing dot and blank of the last name are dropped
// ("\\?\C:\a.\b. " reads "\\?\C:\a\b").

static bool IsSameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

static bool IsPlainDir(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The attributes of the entry open on `entry` and those its path `host` shows, together, its
// identity stored in `*info`: Wine opens a host symbolic link as what it leads to and shows it as
// a link by its path only, and a failed query sets every bit.
static DWORD KindOf(HANDLE entry, const WCHAR* host, BY_HANDLE_FILE_INFORMATION* info) {
  if (GetFileInformationByHandle(entry, info) == 0) return INVALID_FILE_ATTRIBUTES;
  return info->dwFileAttributes | GetFileAttributesW(host);
}

static HANDLE OpenEntry(const WCHAR* host, DWORD access) {
  return CreateFileW(host, access | FILE_READ_ATTRIBUTES, ANY_SHARING, nullptr, OPEN_EXISTING,
                     ENTRY_FLAGS, nullptr);
}

// Reads the identity of the directory at `host` into `*info`, the last name never followed.
// Returns false when it is gone or no plain directory.
static bool IdentityOf(const WCHAR* host, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE dir = OpenEntry(host, 0);
  if (dir == INVALID_HANDLE_VALUE) return false;
  const bool plain = IsPlainDir(KindOf(dir, host, info));
  CloseHandle(dir);
  return plain;
}

// Writes the path that Windows gives the entry open on `entry` into `out` (HOST_PATH_SIZE
// characters), and returns its length, or 0 when it tells none with a drive. Wine tells no final
// path longer than MAX_PATH; the object's name, the same path in the "\??\" form, serves then.
static int32_t FinalPathOf(HANDLE entry, WCHAR* out) {
  const DWORD final = GetFinalPathNameByHandleW(entry, out, HOST_PATH_SIZE, VOLUME_NAME_DOS);
  if (final >= DRIVE_ROOT_LENGTH && final < static_cast<DWORD>(HOST_PATH_SIZE)) {
    return static_cast<int32_t>(final);
  }
  ULONG returned = 0;
  if (NtQueryObject(entry, ObjectNameInformation, &ObjectName, sizeof ObjectName, &returned) != 0) {
    return 0;
  }
  const UNICODE_STRING& name = ObjectName.info.Name;
  const int32_t length = name.Length / static_cast<int32_t>(sizeof(WCHAR));
  const WCHAR* text = name.Buffer;
  if (length < DRIVE_ROOT_LENGTH || length >= HOST_PATH_SIZE || wcsncmp(text, L"\\??\\", 4) != 0 ||
      !IsAsciiLetter(text[4]) || text[5] != L':' || text[6] != L'\\') {
    return 0;
  }
  wmemcpy(out, text, static_cast<size_t>(length));
  out[1] = L'\\';
  out[length] = L'\0';
  return length;
}

static bool IsDotOrBlank(WCHAR c) { return c == L'.' || c == L' '; }

// Where the last name of `path`, of `length` characters, begins.
static int32_t LastNameAt(const WCHAR* path, int32_t length) {
  while (length > 0 && path[length - 1] != L'\\') length--;
  return length;
}

static bool IsSameText(const WCHAR* a, const WCHAR* b, int32_t length) {
  return wmemcmp(a, b, static_cast<size_t>(length)) == 0;
}

// ---- Recorded directories ----------------------------------------------------------------------
//
// A subdirectory that a directory search returns is recorded under the path the walk will give
// it (JoinChildPath of the current path and its name), with its identity; one whose identity
// cannot be read is recorded as unknown, and is never entered or removed; the target is recorded
// when SetTarget names it. A subdirectory whose path outgrows a slot is never entered, so it
// takes no record, and the table holds at most what the walk's lists can (501 directories). The
// records are found again in the shared table (shared.h); what is known of each lies in
// Records.dirs, at the slot of its path.

// Records `path` as the directory whose identity is `*identity`, or as unknown when `identity` is
// null, in place of any record it had.
static void RecordDir(const char* path, const BY_HANDLE_FILE_INFORMATION* identity) {
  const int32_t slot = SlotOf(Records.table, path);
  if (slot < 0) return;
  if (!IsRecorded(Records.table, slot) && !FillSlot(Records.table, slot, path)) return;
  RecordedDir& dir = Records.dirs[slot];
  dir.known = identity != nullptr;
  if (identity == nullptr) return;
  dir.volume = identity->dwVolumeSerialNumber;
  dir.indexHigh = identity->nFileIndexHigh;
  dir.indexLow = identity->nFileIndexLow;
}

// Whether the directory whose identity is `info` is the one recorded under `path`. A path that
// took no record is none of the tree's, which only a search or SetTarget records.
static bool IsRecordedAs(const char* path, const BY_HANDLE_FILE_INFORMATION& info) {
  const int32_t slot = FindRecorded(Records.table, path);
  if (slot < 0) return false;
  const RecordedDir& dir = Records.dirs[slot];
  return dir.known && dir.volume == info.dwVolumeSerialNumber &&
         dir.indexHigh == info.nFileIndexHigh && dir.indexLow == info.nFileIndexLow;
}

// ---- Twins of the target -----------------------------------------------------------------------
//
// Where the paths Windows gives drop a trailing dot from each directory name (Wine's do), a
// directory beside one on the target's path whose name has one trailing dot more reads as that
// one: a host link to a file in it reads as a file of the tree. Such a twin of the target, or of
// a directory above it, leaves no file whose place can be told, and none is deleted.

// Whether the directory at `dir` (a host path of `length` characters) and the one named as it
// with a dot added are two directories that the paths Windows gives cannot tell apart.
static bool IsTwinned(WCHAR* dir, int32_t length) {
  BY_HANDLE_FILE_INFORMATION plain{};
  BY_HANDLE_FILE_INFORMATION dotted{};
  WCHAR* shown = Twins.twinShown;
  if (length + 2 >= HOST_PATH_SIZE || !IdentityOf(dir, &plain)) return false;
  wcscpy(dir + length, L".");
  const HANDLE twin = OpenEntry(dir, 0);
  dir[length] = L'\0';
  if (twin == INVALID_HANDLE_VALUE) return false;
  const int32_t shownLength = FinalPathOf(twin, shown);
  const bool twinned = GetFileInformationByHandle(twin, &dotted) != 0 &&
                       (dotted.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       !IsSameFile(plain, dotted) && shownLength > 0 &&
                       shown[shownLength - 1] != L'.';
  CloseHandle(twin);
  return twinned;
}

// Appends `name` (`length` characters, a name as the paths Windows gives show it, or the
// target's own without its last trailing dot) to the host path `dir` of `*used` characters as
// the directory that stands there: the name, or the name with a dot added. Returns false when the
// two are twins, or the path does not fit.
static bool AppendUntwinned(WCHAR* dir, int32_t* used, const WCHAR* name, int32_t length) {
  if (*used + length + 3 >= HOST_PATH_SIZE) return false;
  dir[(*used)++] = L'\\';
  wmemcpy(dir + *used, name, static_cast<size_t>(length));
  *used += length;
  dir[*used] = L'\0';
  if (length > 0 && name[length - 1] == L'.') {
    wcscpy(dir + (*used)++, L".");  // a name that ends in a dot stands there with one more
    return true;
  }
  if (IsTwinned(dir, *used)) return false;
  if (GetFileAttributesW(dir) == INVALID_FILE_ATTRIBUTES) wcscpy(dir + (*used)++, L".");
  return true;
}

// Looks for a twin of the target open on `target`, whose host path is `host`, and of each
// directory above it, walking down from the drive's root along the path Windows gives the target.
static void LookForTwins(HANDLE target, const WCHAR* host) {
  WCHAR* shown = Twins.targetShown;
  WCHAR* dir = Twins.walked;
  const int32_t length = FinalPathOf(target, shown);
  if (length < DRIVE_ROOT_LENGTH || shown[DRIVE_PREFIX_LENGTH - 1] != L':') return;
  wmemcpy(dir, shown, DRIVE_PREFIX_LENGTH);
  dir[DRIVE_PREFIX_LENGTH] = L'\0';
  int32_t used = DRIVE_PREFIX_LENGTH;
  const int32_t lastAt = LastNameAt(shown, length);
  for (int32_t at = DRIVE_ROOT_LENGTH; at < lastAt;) {
    int32_t end = at;
    while (shown[end] != L'\\') end++;
    if (!AppendUntwinned(dir, &used, shown + at, end - at)) {
      Twins.found = true;
      return;
    }
    at = end + 1;
  }
  const WCHAR* name = LastName(host);
  int32_t nameLength = WideLength(name);
  if (nameLength > 0 && name[nameLength - 1] == L'.') nameLength--;
  Twins.found = !AppendUntwinned(dir, &used, name, nameLength);
}

// ---- The target --------------------------------------------------------------------------------
//
// SetTarget records the target as the directory its path leads to when the run names it, right
// before the walk first tries to remove it: the only directory recorded by its path rather than
// by a search. It is entered and removed, as every recorded directory, only while its path still
// leads to that directory. Where the root cannot be made current, the nearest directory above
// the target is (LeaveTree).

// Records the target at `host` under `path` as the directory its path leads to now, and looks for
// the twins of its path. It is opened for its attributes only, which the starting directory,
// held by the process without delete sharing, allows too.
static void RecordTarget(const WCHAR* host, const char* path) {
  const HANDLE dir = OpenEntry(host, 0);
  if (dir == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (IsPlainDir(KindOf(dir, host, &info))) {
    RecordDir(path, &info);
    LookForTwins(dir, host);
  }
  CloseHandle(dir);
}

uint32_t SetTarget(const char* path) {
  if (!ToHostPath(path, Target.host)) {
    Target.host[0] = L'\0';
    return NO_ERROR;
  }
  if (!IsRootHost(Target.host)) RecordTarget(Target.host, path);  // a root is never removed
  return NO_ERROR;
}

// ---- The current directory ---------------------------------------------------------------------
//
// The current directory is the process's and this back end's: its host path names every entry
// of a search and every bare name, and a handle holds it while it is walked. Entering a
// directory first lets go of the one before, so that when the walk is over and the root is
// entered, no directory of the tree is current or held. Where the root cannot be made current,
// the nearest directory above the target is.

static void LetGoOfCurrent() {
  if (Current.handle != nullptr) CloseHandle(Current.handle);
  Current.handle = nullptr;
  Current.host[0] = L'\0';
  Current.path.text[0] = '\0';
  Current.shown[0] = L'\0';
}

// Writes into Current.shown the path that the paths Windows gives the entries of the directory
// open on `dir` begin with, before the backslash and the entry's name: the directory's own path,
// with its last name written as a directory name of a longer path where Windows gave it with its
// trailing dots and blanks dropped (Wine then drops one trailing dot of it only). `host` is the
// directory's host path, whose last name is the name as it was read or typed.
static void ReadShownPath(HANDLE dir, const WCHAR* host) {
  WCHAR* shown = Current.shown;
  const int32_t length = FinalPathOf(dir, shown);
  if (length == 0) {
    shown[0] = L'\0';  // no file of it is taken for one of the tree
    return;
  }
  const WCHAR* name = LastName(host);
  int32_t kept = WideLength(name);
  int32_t stripped = kept;
  while (stripped > 0 && IsDotOrBlank(name[stripped - 1])) stripped--;
  const int32_t shownAt = LastNameAt(shown, length);
  if (stripped == kept || length - shownAt != stripped ||
      !IsSameText(shown + shownAt, name, stripped)) {
    return;
  }
  if (name[kept - 1] == L'.') kept--;
  wmemcpy(shown + shownAt, name, static_cast<size_t>(kept));
  shown[shownAt + kept] = L'\0';
}

// Takes the directory at `host`, entered by `path`, as the current directory.
static void SetCurrent(const WCHAR* host, const char* path) {
  wcscpy(Current.host, host);
  CopyText(Current.path.text, path);
}

// Writes the host path of the entry `name` of the current directory into `out`. Returns false when
// no directory is current, or `name` is no single name Windows can hold, or does not fit.
static bool ToHostName(const char* name, WCHAR* out) {
  if (Current.host[0] == L'\0' || name[0] == '\0' || IsDotName(name) || !IsNameText(name)) {
    return false;
  }
  wcscpy(out, Current.host);
  int32_t used = WideLength(out);
  if (out[used - 1] != L'\\') out[used++] = L'\\';
  out[used] = L'\0';
  return AppendWide(out, &used, HOST_PATH_SIZE, name, static_cast<int32_t>(strlen(name)));
}

// Whether the directory open on `dir`, at `host`, may be entered by `path`: no reparse point and,
// when `path` was recorded, still the directory recorded. Stores its identity in `*info`.
static bool IsEnterable(HANDLE dir, const WCHAR* host, const char* path,
                        BY_HANDLE_FILE_INFORMATION* info) {
  if (!IsPlainDir(KindOf(dir, host, info))) return false;
  return FindRecorded(Records.table, path) < 0 || IsRecordedAs(path, *info);
}

// Makes the nearest directory above the target current, which lies outside the tree.
static void LeaveTree() {
  WCHAR* above = Current.above;
  wcscpy(above, Target.host);
  for (WCHAR* cut = wcsrchr(above, L'\\'); cut != nullptr && cut - above >= DRIVE_ROOT_LENGTH;
       cut = wcsrchr(above, L'\\')) {
    *cut = L'\0';
    if (SetCurrentDirectoryW(above) != 0) return;
  }
}

// A root is no directory of the tree: it is made current, which needs no listing of it, and
// never checked as a walked directory (Wine shows the root of a drive that is the host's / as a
// reparse point).
static uint32_t EnterRoot(const WCHAR* host, const char* path) {
  if (SetCurrentDirectoryW(host) != 0) {
    SetCurrent(host, path);
    return NO_ERROR;
  }
  LeaveTree();
  return ERROR_PATH_NOT_FOUND;
}

// Windows deletes on the walk's own thread only.
void BeginDeletion() {}

void EndDeletion() {}

uint32_t ChangeDir(const char* path) {
  WCHAR* host = Current.entering;
  LetGoOfCurrent();
  if (!ToHostPath(path, host)) return ERROR_PATH_NOT_FOUND;
  if (IsRootHost(host)) return EnterRoot(host, path);
  // Held without delete sharing: while it is open, neither it nor a directory above it can be
  // renamed, so the path set below still leads to it.
  const HANDLE dir =
      CreateFileW(host, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, ENTRY_FLAGS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return ERROR_PATH_NOT_FOUND;
  if (!IsEnterable(dir, host, path, &Current.info) || SetCurrentDirectoryW(host) == 0) {
    CloseHandle(dir);
    return ERROR_PATH_NOT_FOUND;
  }
  Current.handle = dir;
  ReadShownPath(dir, host);
  SetCurrent(host, path);
  return NO_ERROR;
}

// ---- Deletion ----------------------------------------------------------------------------------
//
// An entry is deleted through a handle on itself (a link, never what it leads to), and only when
// that handle is the entry its path named: the same kind of entry as the path shows, and, for a
// file, one that the path Windows gives the handle places in the current directory under its
// name; under Wine a host symbolic link opens as what it leads to, and deleting through it would
// delete that. A deletion counts only once the entry is gone: Wine accepts one that the host
// refuses when the handle closes.
//
// The owner's repair of a directory of the tree is the clearing of its read-only bit: Windows
// removes no read-only directory, and Wine shows a directory whose owner may not write it as
// read-only, and gives the owner write permission when the bit is cleared.

static uint32_t ErrorClassOf(DWORD error, const WCHAR* host) {
  // ERROR_FILE_NOT_FOUND tells of the directory itself, ERROR_PATH_NOT_FOUND of one on its path;
  // a device name stands for a device in every directory, which is there but no directory.
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                       error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME;
  return missing && !IsDeviceName(LastName(host)) ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
}

// Opens the entry at `host` to change its attributes. Wine refuses an unprivileged user write
// access to a read-only file, and yet changes its attributes through a handle without it (as its
// own SetFileAttributesW does); Windows needs the access.
static HANDLE OpenForAttributes(const WCHAR* host) {
  const HANDLE entry = OpenEntry(host, FILE_WRITE_ATTRIBUTES);
  if (entry != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return entry;
  return OpenEntry(host, 0);
}

// The disposition that deletes regardless of the read-only attribute (Windows 10 from 1809 on).
static const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
static const DWORD DISPOSE_DELETE = 0x01;
static const DWORD DISPOSE_IGNORING_READ_ONLY = 0x10;

// Whether `error` tells that a disposition, or one of its flags, is unknown to Windows or the file
// system.
static bool IsUnknownDisposition(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_LEVEL;
}

// Marks the entry open on `entry` for deletion; it goes when the handle is closed. Where Windows
// offers it, the deletion ignores the read-only attribute, which so stays on every other name of
// a file; elsewhere (Wine, older systems) a read-only entry is refused until its attribute is
// cleared.
static bool DeleteOpen(HANDLE entry) {
  if (!Deletion.plainOnly) {
    DWORD flags = DISPOSE_DELETE | DISPOSE_IGNORING_READ_ONLY;
    if (SetFileInformationByHandle(entry, DISPOSITION_EX, &flags, sizeof flags) != 0) return true;
    if (!IsUnknownDisposition(GetLastError())) return false;
    Deletion.plainOnly = true;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Whether the entry whose identity was `was` is gone from `host`: nothing stands there, or
// another entry does. An entry that cannot be looked at (one pending deletion while another
// handle holds it, one in a directory that may not be searched) is taken as still there.
static bool IsGone(const WCHAR* host, const BY_HANDLE_FILE_INFORMATION& was) {
  const HANDLE entry = OpenEntry(host, 0);
  if (entry == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION now{};
  const bool other = GetFileInformationByHandle(entry, &now) != 0 && !IsSameFile(was, now);
  CloseHandle(entry);
  return other;
}

// Clears the read-only bit of the entry open on `entry`. Returns true when it was set and is now
// cleared.
static bool ClearReadOnlyOf(HANDLE entry) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) == 0 ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // No bit at all, and a time of 0, tell Windows to leave that field as it is.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Whether the directory open on `dir`, at `host`, is the one recorded under `path`, a plain
// directory; stores its identity in `*info`.
static bool IsRecordedDir(HANDLE dir, const WCHAR* host, const char* path,
                          BY_HANDLE_FILE_INFORMATION* info) {
  return IsPlainDir(KindOf(dir, host, info)) && IsRecordedAs(path, *info);
}

// Removes the directory at `host` when it is the one recorded under `path`. Returns NO_ERROR when
// it is gone, or the host's error.
static DWORD RemoveRecordedDir(const WCHAR* host, const char* path) {
  const HANDLE dir = OpenEntry(host, DELETE);
  if (dir == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD error = ERROR_ACCESS_DENIED;  // a link, or another directory, is none of the tree's
  if (IsRecordedDir(dir, host, path, &info)) error = DeleteOpen(dir) ? NO_ERROR : GetLastError();
  CloseHandle(dir);
  if (error == NO_ERROR && !IsGone(host, info)) error = ERROR_ACCESS_DENIED;
  return error;
}

// Gives the directory recorded under `path`, at `host`, the owner's repair. Returns true when it
// changed something.
static bool RepairDir(const WCHAR* host, const char* path) {
  const HANDLE dir = OpenForAttributes(host);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool cleared = IsRecordedDir(dir, host, path, &info) && ClearReadOnlyOf(dir);
  CloseHandle(dir);
  return cleared;
}

uint32_t RemoveDir(const char* path) {
  WCHAR* host = Deletion.dirHost;
  if (!ToHostPath(path, host)) return ERROR_PATH_NOT_FOUND;
  if (IsRootHost(host)) return ERROR_ACCESS_DENIED;
  DWORD error = RemoveRecordedDir(host, path);
  if (error == ERROR_ACCESS_DENIED && RepairDir(host, path)) error = RemoveRecordedDir(host, path);
  return error == NO_ERROR ? NO_ERROR : ErrorClassOf(error, host);
}

// Whether the entry open on `entry`, whose identity is `info`, lies in the current directory
// under the name that `host` ends in, as the path Windows gives it tells: that path is the current
// directory's as its entries show it, a backslash and the name, or under Wine the name without
// its trailing dots and blanks, on the current directory's volume. Where no such path is told,
// or the target has a twin, the entry is not taken for one of the tree.
static bool IsEntryOfCurrent(HANDLE entry, const WCHAR* host,
                             const BY_HANDLE_FILE_INFORMATION& info) {
  WCHAR* reached = Deletion.reached;
  const int32_t length = FinalPathOf(entry, reached);
  const int32_t dirLength = WideLength(Current.shown);
  if (Twins.found || length == 0 || dirLength == 0 ||
      info.dwVolumeSerialNumber != Current.info.dwVolumeSerialNumber ||
      LastNameAt(reached, length) != dirLength + 1 ||
      !IsSameText(reached, Current.shown, dirLength)) {
    return false;
  }
  const WCHAR* name = LastName(host);
  int32_t nameLength = WideLength(name);
  const int32_t shownLength = length - dirLength - 1;
  if (shownLength != nameLength) {
    while (nameLength > 0 && IsDotOrBlank(name[nameLength - 1])) nameLength--;
  }
  return shownLength == nameLength && IsSameText(reached + dirLength + 1, name, nameLength);
}

// Whether the entry open on `entry`, at `host`, may be deleted as a file: a file, or a link, the
// same kind of entry as its path shows, and the one its path names; never a plain directory.
// Stores its identity in `*info`.
static bool IsFileEntry(HANDLE entry, const WCHAR* host, BY_HANDLE_FILE_INFORMATION* info) {
  if (GetFileInformationByHandle(entry, info) == 0) return false;
  const DWORD kind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const DWORD shown = GetFileAttributesW(host);
  return shown != INVALID_FILE_ATTRIBUTES && (info->dwFileAttributes & kind) == (shown & kind) &&
         !IsPlainDir(shown) && IsEntryOfCurrent(entry, host, *info);
}

uint32_t RemoveFile(const char* name) {
  WCHAR* host = Deletion.fileHost;
  if (!ToHostName(name, host)) return ERROR_INVALID_NAME;
  const HANDLE entry = OpenEntry(host, DELETE);
  if (entry == INVALID_HANDLE_VALUE) {
    // A file that is gone from the current directory since its search, taken by another
    // process, counts as deleted.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? NO_ERROR : ErrorClassOf(error, host);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool marked = IsFileEntry(entry, host, &info) && DeleteOpen(entry);
  CloseHandle(entry);
  return marked && IsGone(host, info) ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// Gives the current directory, one of the tree's, the owner's repair: under Wine, a directory
// whose owner may not write it lets nothing in it be deleted until then. Returns true when it
// changed something.
static bool RepairCurrentDir() {
  if (Current.handle == nullptr) return false;
  const HANDLE dir = OpenForAttributes(Current.host);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool cleared = IsPlainDir(KindOf(dir, Current.host, &info)) &&
                       IsSameFile(info, Current.info) && ClearReadOnlyOf(dir);
  CloseHandle(dir);
  return cleared;
}

uint32_t ClearReadOnly(const char* name) {
  WCHAR* host = Deletion.clearHost;
  if (!ToHostName(name, host)) return ERROR_INVALID_NAME;
  const HANDLE entry = OpenForAttributes(host);
  if (entry == INVALID_HANDLE_VALUE) return ErrorClassOf(GetLastError(), host);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ours = IsFileEntry(entry, host, &info);
  bool cleared = ours && ClearReadOnlyOf(entry);
  CloseHandle(entry);
  if (ours && RepairCurrentDir()) cleared = true;
  return cleared ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// ---- Searches ----------------------------------------------------------------------------------
//
// One search at a time, over the current directory. A name whose UTF-8 form does not fit the
// record, or that cannot be written in UTF-8 exactly, or that holds a character no Windows name
// holds (Wine shows host names such as "a\b" or "a<LF>b" as they are), can name no entry: the
// file search returns it as a file, the name itself or a placeholder that holds '<' and '>', so
// that its deletion fails and it is reported and left, with its directories; the directory search
// never returns it, so that no path is made of it.

static const int32_t PLACEHOLDER_PREFIX = 100;  // bytes of the name a placeholder shows

static void EndSearch() {
  if (Search.handle != nullptr) FindClose(Search.handle);
  Search.handle = nullptr;
}

// Records the subdirectory `name` of the current directory so that entering it can check it is
// still that directory; one whose identity cannot be read (gone, no longer a plain directory, or
// one that may not be opened) as unknown, so that entering it fails and the walk names it.
static void RecordSubdir(const char* name) {
  // No path is made without a current path; the walk reports a path that outgrows its slot and
  // never enters it.
  PathSlot child;
  if (Current.path.text[0] == '\0' || JoinChildPath(child.text, Current.path.text, name) != 0) {
    return;
  }
  WCHAR* host = Search.childHost;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ToHostName(name, host) && IdentityOf(host, &info);
  RecordDir(child.text, known ? &info : nullptr);
}

// Writes a placeholder for the name in Search.found into `name`: '<', its first bytes, "...>".
static void PlaceholderOf(char* name) {
  char* text = Search.placeholder;
  bool exact = true;
  const WCHAR* found = Search.found.cFileName;
  const int32_t length = ToUtf8(found, WideLength(found), text, sizeof Search.placeholder, &exact);
  int32_t cut = length < 0 ? 0 : length < PLACEHOLDER_PREFIX ? length : PLACEHOLDER_PREFIX;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  text[cut] = '\0';
  name[0] = '<';
  memcpy(name + 1, text, static_cast<size_t>(cut));
  memcpy(name + 1 + cut, "...>", 5);
}

// Places the entry in Search.found in `*buf` when the search's mask admits it; false when it is
// passed over.
static bool PlaceFound(FILEFINDBUF3* buf) {
  const WIN32_FIND_DATAW& found = Search.found;
  const uint32_t known = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;
  uint32_t attributes = found.dwFileAttributes & known;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) attributes &= ~FILE_DIRECTORY;
  bool exact = true;
  const int32_t length = ToUtf8(found.cFileName, WideLength(found.cFileName), buf->achName,
                                sizeof buf->achName, &exact);
  const bool usable = length > 0 && exact && IsNameText(buf->achName);
  const uint32_t hiding = (attributes & FILE_DIRECTORY) != 0 ? FILE_HIDDEN | FILE_SYSTEM : 0;
  const uint32_t asFile = attributes & ~FILE_DIRECTORY;
  if (!usable) {
    // A plain directory, or a file the file search would return, goes to the file search only.
    if ((Search.mask & FILE_DIRECTORY) != 0 || (attributes & hiding) != 0 ||
        !SearchAdmits(Search.mask, asFile)) {
      return false;
    }
    if (length < 0 || !exact) PlaceholderOf(buf->achName);
    buf->attrFile = asFile;
    return true;
  }
  if (!SearchAdmits(Search.mask, attributes)) return false;
  if ((attributes & FILE_DIRECTORY) != 0 && !IsDotName(buf->achName)) RecordSubdir(buf->achName);
  buf->attrFile = attributes;
  return true;
}

// Places the entry in Search.found, where `found` says there is one, or the next one that the
// mask admits, in `*buf`.
static uint32_t PlaceNext(FILEFINDBUF3* buf, bool found) {
  for (; found; found = FindNextFileW(Search.handle, &Search.found) != 0) {
    if (PlaceFound(buf)) return NO_ERROR;
  }
  EndSearch();
  return ERROR_NO_MORE_FILES;
}

uint32_t DosFindFirst(const char*, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf, uint32_t,
                      uint32_t* count, uint32_t) {
  WCHAR* pattern = Search.pattern;
  EndSearch();
  *hdir = HDIR_SYSTEM;
  *count = 0;
  const int32_t length = WideLength(Current.host);
  if (length == 0 || length + 2 >= HOST_PATH_SIZE) return ERROR_NO_MORE_FILES;
  wcscpy(pattern, Current.host);
  wcscpy(pattern + length, Current.host[length - 1] == L'\\' ? L"*" : L"\\*");
  Search.mask = attribute;
  const HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &Search.found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  Search.handle = search != INVALID_HANDLE_VALUE ? search : nullptr;
  const uint32_t rc = PlaceNext(buf, Search.handle != nullptr);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  if (Search.handle == nullptr) return ERROR_NO_MORE_FILES;
  const uint32_t rc = PlaceNext(buf, FindNextFileW(Search.handle, &Search.found) != 0);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

// ---- Drive, current directory, process ---------------------------------------------------------

uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical) {
  // No drive (a share, or a start elsewhere) is 0, which no drive's query answers.
  const WCHAR drive = CurrentDrive();
  *disk = drive != 0 ? static_cast<uint32_t>(drive - L'A' + 1) : 0;
  *logical = GetLogicalDrives();
  return NO_ERROR;
}

static bool HasControlCharacter(const char* text) {
  for (; *text != '\0'; text++) {
    if (static_cast<unsigned char>(*text) < 0x20) return true;
  }
  return false;
}

// Answers for the drive the run started on, the only one whose current directory the command
// asks for.
uint32_t DosQueryCurrentDir(uint32_t disk, char* buf, uint32_t* len) {
  const WCHAR* dir = ReadCwd();
  if (disk < 1 || disk > 26 || dir == nullptr || UpperAscii(dir[0]) != L'A' + disk - 1 ||
      IsStartedElsewhere(dir)) {
    if (*len > 0) buf[0] = '\0';
    return ERROR_PATH_NOT_FOUND;
  }
  const WCHAR* rest = dir + 3;
  int32_t length = WideLength(rest);
  while (length > 0 && rest[length - 1] == L'\\') length--;  // Wine may end it in a backslash
  bool exact = true;
  const int32_t room = *len > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(*len);
  const int32_t written = ToUtf8(rest, length, buf, room, &exact);
  if (written < 0 || !exact || HasControlCharacter(buf)) {
    if (room > 0) buf[0] = '\0';
    return written < 0 ? ERROR_BUFFER_OVERFLOW : ERROR_INVALID_NAME;
  }
  return NO_ERROR;
}

void DosExit(uint32_t, uint32_t result) { ExitProcess(result); }

// Whether the final path `full` names the top of a drive, a share or a volume: "\\?\C:\",
// "\\?\UNC\srv\share\", "\\?\Volume{...}\".
static bool IsRootText(const WCHAR* full) {
  int32_t top = 1;  // names that make up the drive, share or volume
  if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) full += 4;
  if (_wcsnicmp(full, L"UNC\\", 4) == 0) {
    full += 4;
    top = 2;
  }
  int32_t names = 0;
  for (const WCHAR* c = full; *c != L'\0'; c++) {
    if (*c != L'\\' && (c == full || c[-1] == L'\\')) names++;
  }
  return names <= top;
}

int32_t IsDriveRoot(const char* path) {
  WCHAR* host = Root.host;
  WCHAR* reached = Root.reached;
  if (!ToHostPath(path, host)) return 0;
  if (IsRootHost(host)) return 1;
  // The directory it leads to, through the links of its path and of its last name.
  const HANDLE dir = CreateFileW(host, FILE_READ_ATTRIBUTES, ANY_SHARING, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return 0;
  bool root = false;
  static const DWORD FORMS[] = {VOLUME_NAME_GUID, VOLUME_NAME_DOS};
  for (const DWORD form : FORMS) {
    const DWORD length = GetFinalPathNameByHandleW(dir, reached, HOST_PATH_SIZE, form);
    if (length > 0 && length < static_cast<DWORD>(HOST_PATH_SIZE)) {
      root = IsRootText(reached);
      break;
    }
  }
  CloseHandle(dir);
  return root ? 1 : 0;
}

// ---- Console -----------------------------------------------------------------------------------
//
// The console's screen buffer, opened by name rather than through the standard output handle, so
// that a redirected standard output gets nothing. Texts come in UTF-8 and go into the cells in
// UTF-16, one cell for each UTF-16 character. A text is shown whole wherever the cursor stands:
// when it would run past the end of the buffer, the buffer scrolls up first. Moving the cursor
// right behind the text just written puts it behind the text's last cell, wherever that fell
// (the command counts the text's bytes, which may be more than its cells).

static bool ConsoleOpen() {
  if (Console.handle == nullptr) {
    Console.handle =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return Console.handle != INVALID_HANDLE_VALUE;
}

// Scrolls the buffer, whose state is `info`, up so that the cell at index `last` lies in it.
// Returns the rows it moved.
static int32_t MakeRoom(int32_t last, const CONSOLE_SCREEN_BUFFER_INFO& info) {
  const int32_t width = info.dwSize.X;
  const int32_t height = info.dwSize.Y;
  if (last < width * height) return 0;
  int32_t rows = (last - width * height) / width + 1;
  if (rows > height - 1) rows = height - 1;
  const SMALL_RECT moved{0, static_cast<SHORT>(rows), static_cast<SHORT>(width - 1),
                         static_cast<SHORT>(height - 1)};
  CHAR_INFO blank{};
  blank.Char.UnicodeChar = L' ';
  blank.Attributes = info.wAttributes;
  ScrollConsoleScreenBufferW(Console.handle, &moved, nullptr, COORD{0, 0}, &blank);
  return rows;
}

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = 0;
  *col = 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!ConsoleOpen() || GetConsoleScreenBufferInfo(Console.handle, &info) == 0) return 0;
  *row = static_cast<uint16_t>(info.dwCursorPosition.Y);
  *col = static_cast<uint16_t>(info.dwCursorPosition.X);
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  Console.textPending = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (len == 0 || !ConsoleOpen() || GetConsoleScreenBufferInfo(Console.handle, &info) == 0 ||
      info.dwSize.X <= 0 || info.dwSize.Y <= 0) {
    return 0;
  }
  WCHAR* cells = Console.cells;
  const int count = MultiByteToWideChar(CP_UTF8, 0, str, len, cells, CONSOLE_TEXT_SIZE);
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) {
    if (IsShownAsSubstitute(cells[i])) cells[i] = L'?';  // a name must not steer the console
  }
  const int32_t width = info.dwSize.X;
  int32_t start = row * width + col;
  start -= MakeRoom(start + count, info) * width;
  if (start < 0) start = 0;
  const COORD at{static_cast<SHORT>(start % width), static_cast<SHORT>(start / width)};
  DWORD written = 0;
  WriteConsoleOutputCharacterW(Console.handle, cells, static_cast<DWORD>(count), at, &written);
  DWORD coloured = 0;
  FillConsoleOutputAttribute(Console.handle, *attr, written, at, &coloured);
  int32_t end = start + static_cast<int32_t>(written);
  if (end >= width * info.dwSize.Y) end = width * info.dwSize.Y - 1;
  Console.textPending = true;
  Console.textRow = row;
  Console.textCol = col;
  Console.textLength = len;
  Console.textEnd = COORD{static_cast<SHORT>(end % width), static_cast<SHORT>(end / width)};
  return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t) {
  const bool behindText = Console.textPending && row == Console.textRow &&
                          col == static_cast<uint16_t>(Console.textCol + Console.textLength);
  Console.textPending = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!ConsoleOpen() || GetConsoleScreenBufferInfo(Console.handle, &info) == 0) return 0;
  if (behindText) {
    SetConsoleCursorPosition(Console.handle, Console.textEnd);
    return 0;
  }
  // A position past the end of its row goes on at the start of the rows below, as far as the
  // last cell of the buffer.
  const int32_t width = info.dwSize.X > 0 ? info.dwSize.X : 1;
  int32_t y = row + col / width;
  int32_t x = col % width;
  if (y >= info.dwSize.Y) {
    y = info.dwSize.Y - 1;
    x = width - 1;
  }
  SetConsoleCursorPosition(Console.handle, COORD{static_cast<SHORT>(x), static_cast<SHORT>(y)});
  return 0;
}

uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  Console.textPending = false;
  if (!ConsoleOpen()) return 0;
  WCHAR* text = Console.tty;
  const int count = MultiByteToWideChar(CP_UTF8, 0, str, len, text, CONSOLE_TEXT_SIZE);
  DWORD written = 0;
  if (count > 0) WriteConsoleW(Console.handle, text, static_cast<DWORD>(count), &written, nullptr);
  return 0;
}
