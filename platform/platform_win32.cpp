// The Windows back end, on the native file API of ntdll and the wide (UTF-16) Win32 API. Every
// text inside the command is UTF-8: the arguments, the paths, the names a search returns and the
// messages. They are converted here and nowhere else, exactly or not at all, so that no name
// passes through the ANSI code page, which would show it with '?' or as a look-alike ("ｏｌｄ" as
// "old").
//
// Only the target is opened by a path, the one the user typed. Every other directory of the tree
// and every file is opened relative to a handle of the directory it lies in, by its name as the
// search of that directory gave it, never following a reparse point (NtCreateFile with a root
// directory and FILE_OPEN_REPARSE_POINT), checked against what that search found (its volume
// and file ID; a directory, that it is no reparse point), and deleted or changed through that
// handle; a path is made of it only for the screen. A directory is opened through its parents from
// the target, each checked in turn, so that no swap of a directory for another, or for a junction,
// between the search and the use reaches outside the tree. The directory being walked is held open
// without delete sharing: no Windows program can rename it or a directory above it under the walk.
//
// Under Wine the host follows a host symbolic link even when asked for the link itself, and its
// file IDs are the Linux inodes, a link's being what it leads to: a link and what it leads to
// cannot be told apart by their identities. What tells them apart is the path Windows gives the
// handle (Wine's is the host's real path of what was opened): an entry counts as one of the tree
// only where that path places it in its directory under its own name. Those paths drop trailing
// dots and blanks, write a byte that starts no UTF-8 character as U+FFFD and a backslash of a host
// name as a separator, so two entries can read alike: where a directory above the target, or the
// target, has such a look-alike, no file is deleted at all. Wine also accepts deletions that the
// host refuses when the handle closes: an entry counts as deleted only once it is gone.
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

// ntdll's listing of a directory through its handle, which winternl.h leaves out.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE dir, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID context, PIO_STATUS_BLOCK io, PVOID entries,
                                               ULONG length, FILE_INFORMATION_CLASS kind,
                                               BOOLEAN single, PUNICODE_STRING mask,
                                               BOOLEAN restart);

// The longest path of the "\\?\" form, with its zero.
static const int32_t HOST_PATH_SIZE = 32768;
static const int32_t DRIVE_PREFIX_LENGTH = 6;  // "\\?\C:"
static const int32_t DRIVE_ROOT_LENGTH = 7;    // "\\?\C:\"
// A name as a search returns it: at most 255 UTF-16 characters on Windows and under Wine.
static const int32_t NAME_SIZE = 256;
// What one read of a directory's entries returns at most.
static const ULONG LISTING_SIZE = 64 * 1024;
// The UTF-16 form of a console text: as many characters as its bytes at most (65,535).
static const int32_t CONSOLE_TEXT_SIZE = 65536;

static const ULONG ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The directory being walked is held so: neither it nor a directory above it can be renamed.
static const ULONG NO_DELETE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
static const ACCESS_MASK DIR_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

// NT status codes this back end tells apart (ntstatus.h would clash with windows.h).
static const NTSTATUS NT_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
static const NTSTATUS NT_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
static const NTSTATUS NT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
static const NTSTATUS NT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
static const NTSTATUS NT_PATH_INVALID = static_cast<NTSTATUS>(0xC0000039);
static const NTSTATUS NT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
static const NTSTATUS NT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003B);
static const NTSTATUS NT_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);

// The disposition that deletes regardless of the read-only attribute (Windows 10 from 1809 on).
static const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
static const DWORD DISPOSE_DELETE = 0x01;
static const DWORD DISPOSE_IGNORING_READ_ONLY = 0x10;

// ---- State -------------------------------------------------------------------------------------
//
// Everything the back end keeps between calls, one value-initialised struct per section, in the
// order of the sections, so that a fresh process and a struct set back to {} are the same; all
// zeros then (a null handle stands for none), so that none takes room in tez.exe. Each struct
// also holds the buffers in which its section's functions build host paths and names, one for
// each function: at 64 KiB (HOST_PATH_SIZE characters) the paths are static rather than on the
// stack. They hold nothing from one call to the next; the back end runs on the walk's thread
// only, and no two functions share one, so that a call never overwrites a text that its caller
// still reads.

// Where the run started, as the process tells it.
struct StartingPlace {
  WCHAR drive;                     // the letter of the drive the run started on; 0 until read
  WCHAR cwd[HOST_PATH_SIZE];       // ReadCwd: the process's current directory
  WCHAR windowsDir[MAX_PATH + 1];  // IsStartedElsewhere: the Windows directory
};
static StartingPlace Start{};

// The host's own buffers: OpenPath's NT form of a path, and FinalPathOf's room for the name
// Windows gives an object, asked for where Wine tells no final path.
union ObjectNameRoom {
  OBJECT_NAME_INFORMATION info;
  WCHAR room[sizeof(OBJECT_NAME_INFORMATION) / sizeof(WCHAR) + HOST_PATH_SIZE];
};
struct HandleRoom {
  WCHAR ntPath[HOST_PATH_SIZE];
  ObjectNameRoom objectName;
};
static HandleRoom Handles{};

// The entries of a directory, one read of them at a time.
struct Listing {
  int32_t at;   // where the next entry of `entries` begins; -1 when they are used up, -2 at the end
  bool failed;  // a read failed before the end
  alignas(8) BYTE entries[LISTING_SIZE];
};

// What is known of a recorded directory, at the slot of its path in Records.table.
struct RecordedDir {
  DWORD volume;  // its volume and file ID, where `known`
  DWORD indexHigh;
  DWORD indexLow;
  bool known;     // its identity could be read; one recorded as unknown is never entered or removed
  bool isTarget;  // the target, named by its path; any other lies in the directory at `parent`
  int32_t parent;  // the slot of the directory whose search recorded it
};

// The directories recorded, by the paths the walk gives them, with what was found of each, and
// the buffers in which a directory is opened through its parents.
struct RecordedDirs {
  RecordTable table;
  RecordedDir dirs[RECORD_SLOTS];
  WCHAR name[NAME_SIZE];              // OpenChild: the directory's name
  WCHAR parentName[NAME_SIZE];        // IsRecordedChild: its parent's name
  WCHAR parentShown[HOST_PATH_SIZE];  // IsRecordedChild: the path Windows gives its parent
  WCHAR childShown[HOST_PATH_SIZE];   // IsRecordedChild: the path Windows gives it
};
static RecordedDirs Records{};

// Whether the target or a directory above it has a look-alike that the paths Windows gives cannot
// tell from it, looked for when SetTarget records the target.
struct LookAlikeCheck {
  bool found;                    // one was found: no file is taken for one of the tree
  WCHAR shown[HOST_PATH_SIZE];   // LookForLookAlikes: the path Windows gives the target
  WCHAR walked[HOST_PATH_SIZE];  // StepDown: the path down to a directory so far
  WCHAR name[NAME_SIZE];         // CountLookAlikes, FindNameOf: the name of the entry found
  Listing listing;               // CountLookAlikes, FindNameOf: the entries of a directory
};
static LookAlikeCheck LookAlikes{};

// The target that SetTarget named: its record, and its host path, by which alone it is opened,
// and above which LeaveTree goes where the root cannot be entered.
struct TargetTree {
  PathSlot path;               // as SetTarget was handed it
  WCHAR host[HOST_PATH_SIZE];  // empty before SetTarget or when it has none
  int32_t slot;                // its record, where it was a plain directory when SetTarget named it
  WCHAR name[NAME_SIZE];       // its own name, as its directory lists it; empty when not known
};
static TargetTree Target{};

// The current directory, held open by this back end while it is walked.
struct CurrentDir {
  HANDLE handle;  // null when none is held
  bool recorded;  // it is the recorded directory at `slot`: its entries may be recorded and used
  int32_t slot;
  BY_HANDLE_FILE_INFORMATION info;  // its identity, while `handle` holds it
  WCHAR shown[HOST_PATH_SIZE];      // the path Windows gives it, as its entries' paths begin;
                                    // empty when it tells none
  WCHAR name[NAME_SIZE];            // TakeAsCurrent: its own name
  WCHAR entering[HOST_PATH_SIZE];   // ChangeDir: the host path of the directory to enter
  WCHAR above[HOST_PATH_SIZE];      // LeaveTree: the directories above the target, in turn
};
static CurrentDir Current{};

// What deletion has learnt of this Windows, and the texts of what it works on.
struct DeletionState {
  bool plainOnly;  // Windows or its file system knows no deletion that ignores the read-only bit
  WCHAR dirHost[HOST_PATH_SIZE];  // RemoveDir: the directory's host path
  WCHAR name[NAME_SIZE];          // OpenFileEntry: the entry's name
  WCHAR reached[HOST_PATH_SIZE];  // IsInCurrent: the path Windows gives the entry
};
static DeletionState Deletion{};

// The one search, over the current directory, and the entry it placed last, whose identity the
// deletion of that name checks.
struct SearchState {
  bool open;                                      // a search is under way
  uint32_t mask;                                  // the attribute bits it was opened with
  WCHAR name[NAME_SIZE];                          // PlaceFound: the name of the entry being placed
  bool placed;                                    // an entry was placed since the search was opened
  char placedName[sizeof FILEFINDBUF3::achName];  // as placed
  LARGE_INTEGER placedId;                         // its file ID as the search found it
  char placeholder[3 * MAX_PATH + 1];  // PlaceholderOf: the UTF-8 form of the name it stands for
  Listing listing;                     // the entries of the current directory
};
static SearchState Search{};

// IsDriveRoot's host path of its argument, and the path Windows gives what that leads to.
struct RootCheck {
  WCHAR host[HOST_PATH_SIZE];
  WCHAR reached[HOST_PATH_SIZE];
};
static RootCheck Root{};

// The console's screen buffer, whether colours are left out and the attribute then written, and
// the last attributed write: where it was asked to start, its length in bytes, and the cell right
// behind its text, for the cursor move that follows it.
struct ConsoleState {
  HANDLE handle;        // null until opened; INVALID_HANDLE_VALUE when there is none
  bool plain;           // NO_COLOR is set and not empty
  WORD plainAttribute;  // the screen buffer's own attribute as the run began
  bool textPending;     // the last console call was an attributed write
  uint16_t textRow;
  uint16_t textCol;
  uint16_t textLength;
  COORD textEnd;
  WCHAR cells[CONSOLE_TEXT_SIZE];  // VioWrtCharStrAtt: the text, one cell for each character
  WCHAR tty[CONSOLE_TEXT_SIZE];    // VioWrtTTY: the text
};
static ConsoleState Console{};

// ---- Host calls --------------------------------------------------------------------------------
//
// Every call of a function of Windows or ntdll is made here, one wrapper for each, so that a
// test can make any of them fail.

// NtCreateFile of the existing entry `name` (`length` characters) of the directory open on `root`,
// or of the NT path `name` when `root` is null; the handle is synchronous.
static NTSTATUS CreateFileAt(HANDLE root, const WCHAR* name, int32_t length, ACCESS_MASK access,
                             ULONG sharing, ULONG options, HANDLE* out) {
  const USHORT bytes = static_cast<USHORT>(length * static_cast<int32_t>(sizeof(WCHAR)));
  UNICODE_STRING text{bytes, bytes, const_cast<WCHAR*>(name)};
  OBJECT_ATTRIBUTES object{};
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  *out = nullptr;
  const NTSTATUS status =
      NtCreateFile(out, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &io, nullptr, 0,
                   sharing, FILE_OPEN, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status != 0) *out = nullptr;
  return status;
}

static void CloseEntry(HANDLE entry) { CloseHandle(entry); }

// One read of the entries of the directory open on `dir` into `entries`, from the first on when
// `restart`.
static NTSTATUS ReadEntries(HANDLE dir, BYTE* entries, bool restart) {
  IO_STATUS_BLOCK io{};
  return NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, entries, LISTING_SIZE,
                              FileIdBothDirectoryInformation, FALSE, nullptr, restart);
}

static bool QueryInformation(HANDLE entry, void* out, DWORD size, FILE_INFO_BY_HANDLE_CLASS kind) {
  return GetFileInformationByHandleEx(entry, kind, out, size) != 0;
}

// Sets the information of the class `kind` of the entry open on `entry`. Returns 0, or the host's
// error.
static DWORD SetInformation(HANDLE entry, void* in, DWORD size, FILE_INFO_BY_HANDLE_CLASS kind) {
  return SetFileInformationByHandle(entry, kind, in, size) != 0 ? 0 : GetLastError();
}

static NTSTATUS QueryObjectName(HANDLE entry, ObjectNameRoom* out) {
  ULONG returned = 0;
  return NtQueryObject(entry, ObjectNameInformation, out, sizeof *out, &returned);
}

static bool InformationOf(HANDLE entry, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(entry, info) != 0;
}

static DWORD FinalPathName(HANDLE entry, WCHAR* out, DWORD form) {
  return GetFinalPathNameByHandleW(entry, out, HOST_PATH_SIZE, form);
}

static DWORD AttributesAt(const WCHAR* host) { return GetFileAttributesW(host); }

static bool MakeCurrent(const WCHAR* host) { return SetCurrentDirectoryW(host) != 0; }

static DWORD CurrentDirectory(WCHAR* out) { return GetCurrentDirectoryW(HOST_PATH_SIZE, out); }

static UINT WindowsDirectory(WCHAR* out) { return GetWindowsDirectoryW(out, MAX_PATH + 1); }

static bool IsSameTextIgnoringCase(const WCHAR* a, int32_t aLength, const WCHAR* b,
                                   int32_t bLength) {
  return CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}

static DWORD DriveMap() { return GetLogicalDrives(); }

// Whether the environment variable `name` is set to a text that is not empty.
static bool HasSetting(const WCHAR* name) {
  WCHAR value[2];
  return GetEnvironmentVariableW(name, value, 2) != 0;
}

static int FromUtf8(const char* utf8, int32_t length, WCHAR* out, int32_t room, bool exact) {
  return MultiByteToWideChar(CP_UTF8, exact ? MB_ERR_INVALID_CHARS : 0, utf8, length, out, room);
}

[[noreturn]] static void EndProcess(uint32_t code) { ExitProcess(code); }

static HANDLE OpenScreen() {
  return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

static bool ScreenInfo(CONSOLE_SCREEN_BUFFER_INFO* info) {
  return GetConsoleScreenBufferInfo(Console.handle, info) != 0;
}

static DWORD WriteCells(const WCHAR* cells, DWORD count, COORD at) {
  DWORD written = 0;
  WriteConsoleOutputCharacterW(Console.handle, cells, count, at, &written);
  return written;
}

static void FillAttribute(WORD attribute, DWORD count, COORD at) {
  DWORD done = 0;
  FillConsoleOutputAttribute(Console.handle, attribute, count, at, &done);
}

static void ScrollScreen(const SMALL_RECT& moved, const CHAR_INFO& blank) {
  ScrollConsoleScreenBufferW(Console.handle, &moved, nullptr, COORD{0, 0}, &blank);
}

static void PlaceCursor(COORD at) { SetConsoleCursorPosition(Console.handle, at); }

static void WriteText(const WCHAR* text, DWORD count) {
  DWORD written = 0;
  WriteConsoleW(Console.handle, text, count, &written, nullptr);
}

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
  const int written = FromUtf8(utf8, length, out + *used, left, true);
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

static bool IsSameText(const WCHAR* a, const WCHAR* b, int32_t length) {
  return wmemcmp(a, b, static_cast<size_t>(length)) == 0;
}

// Writes the UTF-16 form of the name `name` into `out` (NAME_SIZE characters). Returns its length,
// or -1 when it cannot be carried over exactly or does not fit.
static int32_t ToWideName(const char* name, WCHAR* out) {
  int32_t used = 0;
  out[0] = L'\0';
  return AppendWide(out, &used, NAME_SIZE, name, static_cast<int32_t>(strlen(name))) ? used : -1;
}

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

// Whether `name`, a bare name handed in, can be the name of an entry of a directory.
static bool IsUsableName(const char* name) {
  return name[0] != '\0' && !IsDotName(name) && IsNameText(name);
}

static WCHAR UpperAscii(WCHAR c) { return c >= L'a' && c <= L'z' ? static_cast<WCHAR>(c - 32) : c; }

static bool IsAsciiLetter(WCHAR c) { return UpperAscii(c) >= L'A' && UpperAscii(c) <= L'Z'; }

// Reads the process's current directory into Start.cwd and returns where its drive letter stands
// ("C:\x", or "\\?\C:\x"), or nullptr when it has none (a share) or cannot be read.
static const WCHAR* ReadCwd() {
  const DWORD length = CurrentDirectory(Start.cwd);
  if (length == 0 || length >= static_cast<DWORD>(HOST_PATH_SIZE)) return nullptr;
  const WCHAR* dir = wcsncmp(Start.cwd, L"\\\\?\\", 4) == 0 ? Start.cwd + 4 : Start.cwd;
  if (!IsAsciiLetter(dir[0]) || dir[1] != L':' || dir[2] != L'\\') return nullptr;
  return dir;
}

// Whether the process may stand elsewhere than in the directory it was started from. Wine
// starts a program in the Windows directory when the directory of the host shell that starts it
// has no Windows path that Wine can make current (one of 259 characters or more), and says so
// only on the standard error; a Windows program so started (cmd /c, start) hands that directory
// on to what it starts. Nothing tells such a start from one in the Windows directory itself, so
// the Windows directory never counts as the directory the run started in: a relative target
// would be taken there. `dir` is the current directory, from its drive letter on.
static bool IsStartedElsewhere(const WCHAR* dir) {
  WCHAR* windows = Start.windowsDir;
  int32_t length = static_cast<int32_t>(WindowsDirectory(windows));
  int32_t dirLength = WideLength(dir);
  if (length == 0 || length > MAX_PATH) return false;
  while (length > 0 && windows[length - 1] == L'\\') length--;
  while (dirLength > 0 && dir[dirLength - 1] == L'\\') dirLength--;
  return IsSameTextIgnoringCase(dir, dirLength, windows, length);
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

// The last name of a path of the command's.
static const char* LastNameOf(const char* path) {
  const char* cut = strrchr(path, PATH_SEPARATOR);
  return cut != nullptr ? cut + 1 : path;
}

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

// ---- Handles, identities and the paths Windows gives --------------------------------------------
//
// An entry is opened as itself (FILE_OPEN_REPARSE_POINT), relative to a handle of its directory,
// and told by its volume and file ID. Where it lies is told by the path Windows gives a handle on
// it, in the "\\?\C:\a\b" form with its drive: under Wine, the host's own path of what was
// opened, host links followed, and normalized as no path of Windows is: trailing dots and blanks
// are dropped from its names (all of them from the last, one dot from any other), so they are
// compared without them.

// Whether a failure to open `name` tells that nothing stands there, or on its path: a device name
// stands for a device in every directory, which is there but no directory.
static bool IsMissing(NTSTATUS status, const WCHAR* name) {
  const bool missing = status == NT_NAME_NOT_FOUND || status == NT_PATH_NOT_FOUND ||
                       status == NT_NAME_INVALID || status == NT_PATH_INVALID ||
                       status == NT_PATH_SYNTAX_BAD || status == NT_NOT_A_DIRECTORY;
  return missing && !IsDeviceName(name);
}

// Opens the entry `name` (`length` characters) of the directory open on `dir` as itself: a reparse
// point is opened, never followed (which Wine does all the same for a host link).
static NTSTATUS OpenAt(HANDLE dir, const WCHAR* name, int32_t length, ACCESS_MASK access,
                       ULONG sharing, HANDLE* out) {
  return CreateFileAt(dir, name, length, access, sharing,
                      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, out);
}

// Opens the entry at the host path `host` with the NtCreateFile `options`, through its NT form
// ("\??\C:\x").
static NTSTATUS OpenPathWith(const WCHAR* host, ACCESS_MASK access, ULONG sharing, ULONG options,
                             HANDLE* out) {
  WCHAR* nt = Handles.ntPath;
  wcscpy(nt, host);
  nt[1] = L'?';
  return CreateFileAt(nullptr, nt, WideLength(nt), access, sharing, options, out);
}

// Opens the entry at the host path `host` as OpenAt does.
static NTSTATUS OpenPath(const WCHAR* host, ACCESS_MASK access, ULONG sharing, HANDLE* out) {
  return OpenPathWith(host, access, sharing, FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT,
                      out);
}

// Opens again the entry open on `entry` for a change of its attributes, by no name at all, so
// that it is that very entry. Wine refuses an unprivileged user write access to a read-only file,
// and yet changes its attributes through a handle without it; Windows needs the access. Returns
// null when it cannot.
static HANDLE ReopenForAttributes(HANDLE entry) {
  HANDLE again = nullptr;
  const NTSTATUS status = OpenAt(entry, L"", 0, FILE_WRITE_ATTRIBUTES, ANY_SHARING, &again);
  if (status == NT_ACCESS_DENIED) OpenAt(entry, L"", 0, 0, ANY_SHARING, &again);
  return again;
}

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
  if (!InformationOf(entry, info)) return INVALID_FILE_ATTRIBUTES;
  return info->dwFileAttributes | AttributesAt(host);
}

// Writes the path that Windows gives the entry open on `entry` into `out` (HOST_PATH_SIZE
// characters), and returns its length, or 0 when it tells none with a drive. Wine tells no final
// path longer than MAX_PATH; the object's name, the same path in the "\??\" form, serves then.
static int32_t FinalPathOf(HANDLE entry, WCHAR* out) {
  const DWORD final = FinalPathName(entry, out, VOLUME_NAME_DOS);
  if (final >= DRIVE_ROOT_LENGTH && final < static_cast<DWORD>(HOST_PATH_SIZE)) {
    return static_cast<int32_t>(final);
  }
  ObjectNameRoom& object = Handles.objectName;
  if (QueryObjectName(entry, &object) != 0) return 0;
  const UNICODE_STRING& name = object.info.Name;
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

// Reads the first entries of the directory open on `dir` into `listing`. Returns false when it
// cannot be listed at all.
static bool StartListing(HANDLE dir, Listing& listing) {
  const NTSTATUS status = ReadEntries(dir, listing.entries, true);
  listing.failed = status != 0 && status != NT_NO_MORE_FILES;
  listing.at = status == 0 ? 0 : -2;
  return !listing.failed;
}

// The next entry of `listing`, read on from the directory open on `dir` where those read are
// used up; null at the end, and where a read fails (`listing.failed` then).
static const FILE_ID_BOTH_DIR_INFORMATION* NextListed(HANDLE dir, Listing& listing) {
  if (listing.at == -1) {
    const NTSTATUS status = ReadEntries(dir, listing.entries, false);
    listing.failed = status != 0 && status != NT_NO_MORE_FILES;
    listing.at = status == 0 ? 0 : -2;
  }
  if (listing.at < 0) return nullptr;
  const auto* entry =
      reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(listing.entries + listing.at);
  listing.at =
      entry->NextEntryOffset != 0 ? listing.at + static_cast<int32_t>(entry->NextEntryOffset) : -1;
  return entry;
}

static int32_t NameLengthOf(const FILE_ID_BOTH_DIR_INFORMATION& entry) {
  return static_cast<int32_t>(entry.FileNameLength / sizeof(WCHAR));
}

static bool IsDotOrBlank(WCHAR c) { return c == L'.' || c == L' '; }

// The length of the name `name` of `length` characters as the last name of a path that Wine gives
// shows it: without its trailing dots and blanks.
static int32_t AsLastName(const WCHAR* name, int32_t length) {
  while (length > 0 && IsDotOrBlank(name[length - 1])) length--;
  return length;
}

// The length of the name `name` of `length` characters as a name before the last of a path that
// Wine gives shows it: without one trailing dot.
static int32_t AsInnerName(const WCHAR* name, int32_t length) {
  return length > 0 && name[length - 1] == L'.' ? length - 1 : length;
}

// Where the last name of `path`, of `length` characters, begins.
static int32_t LastNameAt(const WCHAR* path, int32_t length) {
  while (length > 0 && path[length - 1] != L'\\') length--;
  return length;
}

// Rewrites `shown`, the path that Windows gives a directory whose own name is `name` (`length`
// characters), into the form that it takes in the paths of the directory's entries: under Wine
// the last name loses all its trailing dots and blanks, a name before the last only one trailing
// dot. Returns false when `shown` does not end in the name.
static bool AsParentPath(WCHAR* shown, const WCHAR* name, int32_t length) {
  const int32_t shownLength = WideLength(shown);
  const int32_t at = LastNameAt(shown, shownLength);
  const int32_t last = shownLength - at;
  if (last == length && IsSameText(shown + at, name, length)) return true;  // as Windows keeps it
  if (last != AsLastName(name, length) || !IsSameText(shown + at, name, last)) return false;
  const int32_t inner = AsInnerName(name, length);
  wmemcpy(shown + at, name, static_cast<size_t>(inner));
  shown[at + inner] = L'\0';
  return true;
}

// Whether `shown`, the path Windows gives an entry, places it in the directory whose path, in the
// form of its entries' paths (AsParentPath), is `dir`, under the name `name` of `length`
// characters: the drive, letter case and every character count.
static bool IsShownAt(const WCHAR* shown, const WCHAR* dir, const WCHAR* name, int32_t length) {
  const int32_t dirLength = WideLength(dir);
  if (WideLength(shown) <= dirLength || !IsSameText(shown, dir, dirLength) ||
      shown[dirLength] != L'\\') {
    return false;
  }
  const WCHAR* rest = shown + dirLength + 1;
  const int32_t restLength = WideLength(rest);
  return (restLength == length || restLength == AsLastName(name, length)) &&
         IsSameText(rest, name, restLength);
}

// ---- Recorded directories ----------------------------------------------------------------------
//
// A subdirectory that a directory search returns is recorded under the path the walk will give
// it (JoinChildPath of the current path and its name), with the identity that search found, and
// the slot of the directory it lies in; the target is recorded when SetTarget names it. A path is
// recorded once: a later search of its directory keeps what the first found, so that a directory
// is entered again only while its name still names the one entered first. A subdirectory whose
// path outgrows a slot is never entered, so it takes no record, and the table holds at most what
// the walk's lists can (501 directories). The records are found again in the shared table
// (shared.h); what is known of each lies in Records.dirs, at the slot of its path.
//
// A recorded directory is opened through its parents: the target by its path, any other relative
// to its parent, opened so in turn, each checked to be the directory recorded, a plain directory,
// and, by the paths Windows gives, the entry of its parent of that name.

// Records `path` as the directory whose identity is `*identity`, or as unknown when `identity` is
// null, lying in the directory at slot `parent` unless it `isTarget`; a path recorded before
// keeps its record.
static void RecordDir(const char* path, const BY_HANDLE_FILE_INFORMATION* identity, bool isTarget,
                      int32_t parent) {
  const int32_t slot = SlotOf(Records.table, path);
  if (slot < 0 || IsRecorded(Records.table, slot)) return;
  if (!FillSlot(Records.table, slot, path)) return;
  RecordedDir& dir = Records.dirs[slot];
  dir.known = identity != nullptr;
  dir.isTarget = isTarget;
  dir.parent = parent;
  if (identity == nullptr) return;
  dir.volume = identity->dwVolumeSerialNumber;
  dir.indexHigh = identity->nFileIndexHigh;
  dir.indexLow = identity->nFileIndexLow;
}

// Whether the directory whose identity is `info` is the one recorded at `slot`.
static bool IsRecordedAs(int32_t slot, const BY_HANDLE_FILE_INFORMATION& info) {
  const RecordedDir& dir = Records.dirs[slot];
  return dir.known && dir.volume == info.dwVolumeSerialNumber &&
         dir.indexHigh == info.nFileIndexHigh && dir.indexLow == info.nFileIndexLow;
}

// Opens the target by its path, as itself (`access`, `sharing`), and checks that it is still the
// plain directory that SetTarget recorded. Returns the failure to open it, or NT_ACCESS_DENIED
// when another entry stands there.
static NTSTATUS OpenTarget(ACCESS_MASK access, ULONG sharing, HANDLE* out) {
  const NTSTATUS status = OpenPath(Target.host, access, sharing, out);
  if (status != 0) return status;
  BY_HANDLE_FILE_INFORMATION info{};
  if (IsPlainDir(KindOf(*out, Target.host, &info)) && IsRecordedAs(Target.slot, info)) return 0;
  CloseEntry(*out);
  *out = nullptr;
  return NT_ACCESS_DENIED;
}

// Writes the own name of the recorded directory at `slot` into `out` (NAME_SIZE characters): as
// its parent's search gave it, or, for the target, as its directory lists it, else as typed.
// Returns its length, or -1 when it cannot be written.
static int32_t OwnNameOf(int32_t slot, WCHAR* out) {
  if (!Records.dirs[slot].isTarget) {
    return ToWideName(LastNameOf(RecordedPath(Records.table, slot)), out);
  }
  const WCHAR* name = Target.name[0] != L'\0' ? Target.name : LastName(Target.host);
  if (WideLength(name) >= NAME_SIZE) return -1;
  wcscpy(out, name);
  return WideLength(out);
}

// Writes into `shown` the path that Windows gives the recorded directory at `slot`, open on `dir`,
// in the form of its entries' paths (AsParentPath), and its own name into `name` (NAME_SIZE
// characters). Returns false when Windows tells no such path that ends in its name.
static bool ReadParentPath(HANDLE dir, int32_t slot, WCHAR* shown, WCHAR* name) {
  const int32_t length = OwnNameOf(slot, name);
  return length > 0 && FinalPathOf(dir, shown) > 0 && AsParentPath(shown, name, length);
}

// Whether the directory open on `dir`, of the name `name` (`length` characters) in the directory
// open on `parent`, is the one recorded at `slot` and is placed there by the paths Windows gives.
static bool IsRecordedChild(HANDLE dir, HANDLE parent, int32_t slot, const WCHAR* name,
                            int32_t length) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InformationOf(dir, &info) || !IsPlainDir(info.dwFileAttributes) ||
      !IsRecordedAs(slot, info)) {
    return false;
  }
  return ReadParentPath(parent, Records.dirs[slot].parent, Records.parentShown,
                        Records.parentName) &&
         FinalPathOf(dir, Records.childShown) > 0 &&
         IsShownAt(Records.childShown, Records.parentShown, name, length);
}

// Opens the recorded directory at `slot`, no target, relative to its parent open on `parent`.
// Returns as OpenTarget does.
static NTSTATUS OpenChild(HANDLE parent, int32_t slot, ACCESS_MASK access, ULONG sharing,
                          HANDLE* out) {
  WCHAR* name = Records.name;
  const int32_t length = ToWideName(LastNameOf(RecordedPath(Records.table, slot)), name);
  if (length <= 0) return NT_NAME_INVALID;
  const NTSTATUS status = OpenAt(parent, name, length, access, sharing, out);
  if (status != 0) return status;
  if (IsRecordedChild(*out, parent, slot, name, length)) return 0;
  CloseEntry(*out);
  *out = nullptr;
  return NT_ACCESS_DENIED;
}

// Opens the recorded directory at `slot` through its parents, as OpenTarget and OpenChild do; the
// current directory serves as the parent where it is that. A directory above it that cannot be
// opened so makes it missing.
static NTSTATUS OpenRecorded(int32_t slot, ACCESS_MASK access, ULONG sharing, HANDLE* out) {
  const RecordedDir& dir = Records.dirs[slot];
  *out = nullptr;
  if (!dir.known) return NT_ACCESS_DENIED;
  if (dir.isTarget) return OpenTarget(access, sharing, out);
  if (Current.recorded && Current.slot == dir.parent) {
    return OpenChild(Current.handle, slot, access, sharing, out);
  }
  HANDLE parent = nullptr;
  if (OpenRecorded(dir.parent, DIR_ACCESS, ANY_SHARING, &parent) != 0) return NT_PATH_NOT_FOUND;
  const NTSTATUS status = OpenChild(parent, slot, access, sharing, out);
  CloseEntry(parent);
  return status;
}

// ---- Look-alikes above the target --------------------------------------------------------------
//
// Where the paths Windows gives two entries read alike, a host link in the tree to a file in the
// other reads as a file of the tree. Inside the tree that other is of the tree too; above it, it
// lies outside, and then no file of the tree can be told from one outside: none is deleted. So
// SetTarget walks down from the drive's root along the path Windows gives the target, and in each
// directory counts the entries that read as the next name does in the paths of the files below
// it: directories that read the same (Wine drops one trailing dot of such a name, and shows a byte
// that starts no UTF-8 character as U+FFFD, so that two host names can read the same), and host
// names with a backslash that read as a path through it. Anything but the one directory of that
// name is a look-alike. The target itself is found in its directory by its file ID, which also
// gives its own name, as letter case and trailing dots and blanks have it. A directory that cannot
// be listed (drive R: of the suite, whose root its user may only pass through) cannot be looked
// into; the walk goes on below it by the path.

// Whether the name `entry` (`entryLength` characters) reads as `name` (`length` characters) as a
// name before the last of a path, in the paths Windows or Wine give.
static bool ReadsAsInner(const WCHAR* entry, int32_t entryLength, const WCHAR* name,
                         int32_t length) {
  if (entryLength != length) entryLength = AsInnerName(entry, entryLength);
  return entryLength == length && IsSameText(entry, name, length);
}

// Whether the entry `entry` of a directory reads as a directory of the name `name` (`length`
// characters) before the last name of a path, or as a path through it.
static bool ReadsAs(const FILE_ID_BOTH_DIR_INFORMATION& entry, const WCHAR* name, int32_t length) {
  const WCHAR* text = entry.FileName;
  const int32_t total = NameLengthOf(entry);
  int32_t head = 0;
  while (head < total && text[head] != L'\\') head++;
  if (head < total) return head == length && IsSameText(text, name, length);
  return (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         ReadsAsInner(text, total, name, length);
}

// Stores the name of `entry` in LookAlikes.name, where it fits.
static void KeepName(const FILE_ID_BOTH_DIR_INFORMATION& entry) {
  const int32_t length = NameLengthOf(entry);
  if (length >= NAME_SIZE) return;
  wmemcpy(LookAlikes.name, entry.FileName, static_cast<size_t>(length));
  LookAlikes.name[length] = L'\0';
}

// Counts the entries of the directory open on `dir` that read as the name `name` (`length`
// characters), and stores the name of the last one in LookAlikes.name. Returns the count, or -1
// when `dir` cannot be listed; a listing cut short counts as one with look-alikes.
static int32_t CountLookAlikes(HANDLE dir, const WCHAR* name, int32_t length) {
  Listing& listing = LookAlikes.listing;
  if (!StartListing(dir, listing)) return -1;
  int32_t count = 0;
  for (const FILE_ID_BOTH_DIR_INFORMATION* entry = NextListed(dir, listing); entry != nullptr;
       entry = NextListed(dir, listing)) {
    if (!ReadsAs(*entry, name, length)) continue;
    KeepName(*entry);
    count++;
  }
  return listing.failed ? count + 2 : count;
}

// Finds the entry of the directory open on `dir` whose file ID is that of `info`, and stores its
// name in LookAlikes.name. Returns false when there is none; `*listed` tells whether `dir` could
// be listed.
static bool FindNameOf(HANDLE dir, const BY_HANDLE_FILE_INFORMATION& info, bool* listed) {
  Listing& listing = LookAlikes.listing;
  *listed = StartListing(dir, listing);
  if (!*listed) return false;
  for (const FILE_ID_BOTH_DIR_INFORMATION* entry = NextListed(dir, listing); entry != nullptr;
       entry = NextListed(dir, listing)) {
    if (entry->FileId.LowPart == info.nFileIndexLow &&
        static_cast<DWORD>(entry->FileId.HighPart) == info.nFileIndexHigh &&
        NameLengthOf(*entry) > 0 && NameLengthOf(*entry) < NAME_SIZE) {
      KeepName(*entry);
      return true;
    }
  }
  return false;
}

// Appends the name `name` (`length` characters) to the path LookAlikes.walked. Returns false when
// it does not fit.
static bool WalkOn(const WCHAR* name, int32_t length) {
  WCHAR* walked = LookAlikes.walked;
  int32_t used = WideLength(walked);
  if (used + length + 2 >= HOST_PATH_SIZE) return false;
  if (walked[used - 1] != L'\\') walked[used++] = L'\\';
  wmemcpy(walked + used, name, static_cast<size_t>(length));
  walked[used + length] = L'\0';
  return true;
}

// Opens the next directory down, of the name `name` (`length` characters, as it reads in the path
// Windows gives the target) in the directory open on `dir` (null where it could not be opened),
// into `*next`. Returns false when `dir` holds a look-alike of the name.
static bool StepDown(HANDLE dir, const WCHAR* name, int32_t length, HANDLE* next) {
  if (!WalkOn(name, length)) return false;
  const int32_t count = dir != nullptr ? CountLookAlikes(dir, name, length) : -1;
  if (count < 0) {
    OpenPath(LookAlikes.walked, DIR_ACCESS, ANY_SHARING, next);
    return true;
  }
  const WCHAR* real = LookAlikes.name;
  return count == 1 && OpenAt(dir, real, WideLength(real), DIR_ACCESS, ANY_SHARING, next) == 0;
}

// Finds the target, whose identity is `info`, in the directory open on `dir` (null where it could
// not be opened), and stores its own name in Target.name. Returns false when `dir` does not hold
// it, or holds a look-alike of it.
static bool FindTarget(HANDLE dir, const BY_HANDLE_FILE_INFORMATION& info) {
  bool listed = false;
  if (dir == nullptr || !FindNameOf(dir, info, &listed)) return dir == nullptr || !listed;
  wcscpy(Target.name, LookAlikes.name);
  const int32_t length = WideLength(Target.name);
  return CountLookAlikes(dir, Target.name, AsInnerName(Target.name, length)) == 1;
}

// Looks for a look-alike of the target open on `target`, whose identity is `info`, and of each
// directory above it.
static void LookForLookAlikes(HANDLE target, const BY_HANDLE_FILE_INFORMATION& info) {
  WCHAR* shown = LookAlikes.shown;
  const int32_t length = FinalPathOf(target, shown);
  if (length < DRIVE_ROOT_LENGTH || shown[DRIVE_PREFIX_LENGTH - 1] != L':') return;
  wmemcpy(LookAlikes.walked, shown, DRIVE_ROOT_LENGTH);
  LookAlikes.walked[DRIVE_ROOT_LENGTH] = L'\0';
  HANDLE dir = nullptr;
  OpenPath(LookAlikes.walked, DIR_ACCESS, ANY_SHARING, &dir);
  const int32_t lastAt = LastNameAt(shown, length);
  bool found = false;
  for (int32_t at = DRIVE_ROOT_LENGTH; at < lastAt && !found;) {
    int32_t end = at;
    while (shown[end] != L'\\') end++;
    HANDLE next = nullptr;
    found = !StepDown(dir, shown + at, end - at, &next);
    if (dir != nullptr) CloseEntry(dir);
    dir = next;
    at = end + 1;
  }
  LookAlikes.found = found || !FindTarget(dir, info);
  if (dir != nullptr) CloseEntry(dir);
}

// ---- The target --------------------------------------------------------------------------------
//
// SetTarget records the target as the directory its path leads to when the run names it, right
// before the walk first tries to remove it: the only directory recorded by its path rather than
// by a search. It is entered and removed, as every recorded directory, only while its path still
// leads to that directory. Where the root cannot be made current, the nearest directory above
// the target is (LeaveTree).

// Records the target at `host` under `path` as the directory its path leads to now, and looks for
// look-alikes of its path. It is opened for its attributes only, which the starting directory,
// held by the process without delete sharing, allows too.
static void RecordTarget(const WCHAR* host, const char* path) {
  HANDLE dir = nullptr;
  if (OpenPath(host, 0, ANY_SHARING, &dir) != 0) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (IsPlainDir(KindOf(dir, host, &info))) {
    RecordDir(path, &info, true, 0);
    Target.slot = FindRecorded(Records.table, path);
    LookForLookAlikes(dir, info);
  }
  CloseEntry(dir);
}

uint32_t SetTarget(const char* path) {
  CopyText(Target.path.text, path);
  if (!ToHostPath(path, Target.host)) {
    Target.host[0] = L'\0';
    return NO_ERROR;
  }
  if (!IsRootHost(Target.host)) RecordTarget(Target.host, path);  // a root is never removed
  return NO_ERROR;
}

// Whether `path` is the target's, or a path in a recorded directory, that took no record: a
// directory that the walk would enter by it is none of the tree's.
static bool IsUnrecordedOfTree(const char* path) {
  if (FindRecorded(Records.table, path) >= 0) return false;
  if (strcmp(path, Target.path.text) == 0) return true;
  PathSlot parent;
  CopyText(parent.text, path);
  char* cut = strrchr(parent.text, PATH_SEPARATOR);
  if (cut == nullptr) return false;
  cut[cut == parent.text ? 1 : 0] = '\0';
  return FindRecorded(Records.table, parent.text) >= 0;
}

// ---- The current directory ---------------------------------------------------------------------
//
// The current directory of the searches and bare names is this back end's: the handle it holds.
// A recorded directory is entered through its parents, held without delete sharing and never made
// the process's, so that no path is used while it is walked; any other directory (the root, the
// starting directory) is entered by its path and made the process's too. Entering a directory
// first lets go of the one before, so that when the walk is over and the root is entered, no
// directory of the tree is current or held. Where the root cannot be made current, the nearest
// directory above the target is.

static void LetGoOfCurrent() {
  if (Current.handle != nullptr) CloseEntry(Current.handle);
  Current.handle = nullptr;
  Current.recorded = false;
  Current.shown[0] = L'\0';
}

// Takes the directory open on `dir` as the current directory, recorded at `slot` when `recorded`.
static void TakeAsCurrent(HANDLE dir, bool recorded, int32_t slot) {
  LetGoOfCurrent();
  Current.handle = dir;
  Current.recorded = recorded;
  Current.slot = slot;
  InformationOf(dir, &Current.info);
  if (!recorded || !ReadParentPath(dir, slot, Current.shown, Current.name)) {
    Current.shown[0] = L'\0';  // no file of it is taken for one of the tree
  }
}

// Makes the nearest directory above the target current, which lies outside the tree.
static void LeaveTree() {
  WCHAR* above = Current.above;
  wcscpy(above, Target.host);
  for (WCHAR* cut = wcsrchr(above, L'\\'); cut != nullptr && cut - above >= DRIVE_ROOT_LENGTH;
       cut = wcsrchr(above, L'\\')) {
    *cut = L'\0';
    if (MakeCurrent(above)) return;
  }
}

// A root is no directory of the tree: it is made current, which needs no listing of it, and
// never checked as a walked directory (Wine shows the root of a drive that is the host's / as a
// reparse point).
static uint32_t EnterRoot(const WCHAR* host) {
  LetGoOfCurrent();
  if (MakeCurrent(host)) return NO_ERROR;
  LeaveTree();
  return ERROR_PATH_NOT_FOUND;
}

// Enters the directory at `host`, none of the tree's, by its path, never by a reparse point.
static uint32_t EnterByPath(const WCHAR* host) {
  HANDLE dir = nullptr;
  if (OpenPath(host, DIR_ACCESS, ANY_SHARING, &dir) != 0) return ERROR_PATH_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!IsPlainDir(KindOf(dir, host, &info)) || !MakeCurrent(host)) {
    CloseEntry(dir);
    return ERROR_PATH_NOT_FOUND;
  }
  TakeAsCurrent(dir, false, 0);
  return NO_ERROR;
}

// Windows deletes on the walk's own thread only.
void BeginDeletion() {}

void EndDeletion() {}

uint32_t ChangeDir(const char* path) {
  WCHAR* host = Current.entering;
  if (!ToHostPath(path, host)) {
    LetGoOfCurrent();
    return ERROR_PATH_NOT_FOUND;
  }
  if (IsRootHost(host)) return EnterRoot(host);
  const int32_t slot = FindRecorded(Records.table, path);
  if (slot < 0) {
    LetGoOfCurrent();
    return IsUnrecordedOfTree(path) ? ERROR_PATH_NOT_FOUND : EnterByPath(host);
  }
  HANDLE dir = nullptr;
  if (OpenRecorded(slot, DIR_ACCESS, NO_DELETE_SHARING, &dir) != 0) {
    LetGoOfCurrent();
    return ERROR_PATH_NOT_FOUND;
  }
  TakeAsCurrent(dir, true, slot);
  return NO_ERROR;
}

// ---- Deletion ----------------------------------------------------------------------------------
//
// An entry is deleted through a handle on itself (a link, never what it leads to), opened relative
// to its directory, and only when that handle is the entry its search found: the same volume and
// file ID, a directory no reparse point and a file no plain directory, and one that the path
// Windows gives the handle places in its directory under its name; under Wine a host symbolic
// link opens as what it leads to, and deleting through it would delete that. A deletion counts
// only once the entry is gone: Wine accepts one that the host refuses when the handle closes.
//
// The owner's repair of a directory of the tree is the clearing of its read-only bit: Windows
// removes no read-only directory, and Wine shows a directory whose owner may not write it as
// read-only, and gives the owner write permission when the bit is cleared. One rule, RepairDir,
// serves the current directory that keeps a file (ClearReadOnly), the directory removed and the
// directory that refuses its removal (RemoveDir).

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
    const DWORD error = SetInformation(entry, &flags, sizeof flags, DISPOSITION_EX);
    if (error == 0) return true;
    if (!IsUnknownDisposition(error)) return false;
    Deletion.plainOnly = true;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetInformation(entry, &disposition, sizeof disposition, FileDispositionInfo) == 0;
}

// Clears the read-only bit of the entry open on `entry`. Returns true when it was set and is now
// cleared.
static bool ClearReadOnlyOf(HANDLE entry) {
  FILE_BASIC_INFO basic{};
  if (!QueryInformation(entry, &basic, sizeof basic, FileBasicInfo) ||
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
  return SetInformation(entry, &basic, sizeof basic, FileBasicInfo) == 0;
}

// Gives the directory open on `dir`, one of the tree's that was checked to be so, the owner's
// repair. Returns true when it changed something.
static bool RepairDir(HANDLE dir) {
  const HANDLE again = ReopenForAttributes(dir);
  if (again == nullptr) return false;
  const bool cleared = ClearReadOnlyOf(again);
  CloseEntry(again);
  return cleared;
}

// Whether the entry whose identity was `was` is gone from the name `name` (`length` characters)
// of the directory open on `dir`, or from the host path `name` where `dir` is null: nothing
// stands there, or another entry does. An entry that cannot be looked at (one pending deletion
// while another handle holds it, one in a directory that may not be searched) is taken as still
// there.
static bool IsGoneFrom(HANDLE dir, const WCHAR* name, int32_t length,
                       const BY_HANDLE_FILE_INFORMATION& was) {
  HANDLE entry = nullptr;
  const NTSTATUS status = dir != nullptr ? OpenAt(dir, name, length, 0, ANY_SHARING, &entry)
                                         : OpenPath(name, 0, ANY_SHARING, &entry);
  if (status != 0) return status == NT_NAME_NOT_FOUND || status == NT_PATH_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION now{};
  const bool other = InformationOf(entry, &now) && !IsSameFile(was, now);
  CloseEntry(entry);
  return other;
}

// Whether the path `host` opens a directory, whichever.
static bool OpensDirectory(const WCHAR* host) {
  HANDLE entry = nullptr;
  if (OpenPath(host, 0, ANY_SHARING, &entry) != 0) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool dir =
      InformationOf(entry, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseEntry(entry);
  return dir;
}

// Opens the recorded directory at `slot` for its removal (`access`), with its parent, open on
// `*parent`, unless it is the target; `*name` and `*length` then tell its name in the parent.
static NTSTATUS OpenForRemoval(int32_t slot, ACCESS_MASK access, HANDLE* parent, HANDLE* dir) {
  *parent = nullptr;
  const RecordedDir& record = Records.dirs[slot];
  if (!record.known) return NT_ACCESS_DENIED;
  if (record.isTarget) return OpenTarget(access, ANY_SHARING, dir);
  if (OpenRecorded(record.parent, DIR_ACCESS, ANY_SHARING, parent) != 0) return NT_PATH_NOT_FOUND;
  const NTSTATUS status = OpenChild(*parent, slot, access, ANY_SHARING, dir);
  if (status != 0) {
    CloseEntry(*parent);
    *parent = nullptr;
  }
  return status;
}

// Removes the recorded directory at `slot` once. Returns NO_ERROR when it is gone, or the class
// of the failure.
static uint32_t RemoveRecordedOnce(int32_t slot) {
  HANDLE parent = nullptr;
  HANDLE dir = nullptr;
  const NTSTATUS status = OpenForRemoval(slot, DELETE, &parent, &dir);
  if (status != 0)
    return IsMissing(status, LastName(Deletion.dirHost)) ? ERROR_PATH_NOT_FOUND
                                                         : ERROR_ACCESS_DENIED;
  BY_HANDLE_FILE_INFORMATION info{};
  InformationOf(dir, &info);
  const bool marked = DeleteOpen(dir);
  CloseEntry(dir);
  bool gone = false;
  if (marked && parent != nullptr) {
    gone = IsGoneFrom(parent, Records.name, WideLength(Records.name), info);
  } else if (marked) {
    gone = IsGoneFrom(nullptr, Target.host, 0, info);
  }
  if (parent != nullptr) CloseEntry(parent);
  return gone ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// Gives the recorded directory at `slot` the owner's repair, and the directory it lies in, which
// may be what refuses its removal, unless it is the target. Returns true when it changed
// something.
static bool RepairForRemoval(int32_t slot) {
  HANDLE parent = nullptr;
  HANDLE dir = nullptr;
  if (OpenForRemoval(slot, 0, &parent, &dir) != 0) return false;
  bool repaired = RepairDir(dir);
  CloseEntry(dir);
  if (parent != nullptr) {
    if (RepairDir(parent)) repaired = true;
    CloseEntry(parent);
  }
  return repaired;
}

// Whether the path `host`, of no recorded directory, is missing: such a path is never removed.
static uint32_t ClassOfUnrecorded(const WCHAR* host) {
  HANDLE entry = nullptr;
  const NTSTATUS status = OpenPath(host, 0, ANY_SHARING, &entry);
  if (status == 0) {
    CloseEntry(entry);
    return ERROR_ACCESS_DENIED;  // a link, a file, or another directory is none of the tree's
  }
  return IsMissing(status, LastName(host)) ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
}

uint32_t RemoveDir(const char* path) {
  WCHAR* host = Deletion.dirHost;
  if (!ToHostPath(path, host)) return ERROR_PATH_NOT_FOUND;
  if (IsRootHost(host)) return ERROR_ACCESS_DENIED;
  const int32_t slot = FindRecorded(Records.table, path);
  if (slot < 0) return ClassOfUnrecorded(host);
  uint32_t error = RemoveRecordedOnce(slot);
  if (error == ERROR_ACCESS_DENIED && RepairForRemoval(slot)) error = RemoveRecordedOnce(slot);
  // A directory that the typed name still opens (under Wine, another case of it) is reported,
  // never said to be deleted.
  if (error == NO_ERROR && Records.dirs[slot].isTarget && OpensDirectory(Target.host)) {
    return ERROR_ACCESS_DENIED;
  }
  return error;
}

// Whether the entry open on `entry`, of the name `name` (`length` characters), lies in the current
// directory under that name, as the path Windows gives it tells. Where no such path is told, or
// the target has a look-alike, the entry is not taken for one of the tree.
static bool IsInCurrent(HANDLE entry, const WCHAR* name, int32_t length) {
  WCHAR* reached = Deletion.reached;
  return !LookAlikes.found && Current.shown[0] != L'\0' && FinalPathOf(entry, reached) > 0 &&
         IsShownAt(reached, Current.shown, name, length);
}

// Whether the entry open on `entry`, of the name `name` (`length` characters), is the one the
// current search placed last, as a file: a file, or a link as itself, with the volume and file ID
// the search found, placed in the current directory; never a plain directory (what Wine opens for
// a host link to one). Stores its identity in `*info`.
static bool IsPlacedFile(HANDLE entry, const WCHAR* name, int32_t length,
                         BY_HANDLE_FILE_INFORMATION* info) {
  const LARGE_INTEGER id = Search.placedId;
  if (!InformationOf(entry, info) || IsPlainDir(info->dwFileAttributes)) return false;
  // A file system that tells no file ID in its listings (0) has its entries told by the rest.
  const bool sameId =
      id.QuadPart == 0 || (info->nFileIndexHigh == static_cast<DWORD>(id.HighPart) &&
                           info->nFileIndexLow == id.LowPart);
  return sameId && info->dwVolumeSerialNumber == Current.info.dwVolumeSerialNumber &&
         IsInCurrent(entry, name, length);
}

// What opening an entry that a search found came to.
enum class Opened { ENTRY, GONE, REFUSED };

// Opens the entry `name` of the current directory, the one the current search placed last, for
// `access` (for FILE_WRITE_ATTRIBUTES without it where Wine refuses it), and checks it is that
// entry (IsPlacedFile). GONE: nothing stands there any more.
static Opened OpenFileEntry(const char* name, ACCESS_MASK access, HANDLE* entry,
                            BY_HANDLE_FILE_INFORMATION* info) {
  WCHAR* wide = Deletion.name;
  const int32_t length = ToWideName(name, wide);
  if (Current.handle == nullptr || !Current.recorded || !Search.placed || length <= 0 ||
      strcmp(name, Search.placedName) != 0) {
    return Opened::REFUSED;
  }
  NTSTATUS status = OpenAt(Current.handle, wide, length, access, ANY_SHARING, entry);
  if (status == NT_ACCESS_DENIED && access == FILE_WRITE_ATTRIBUTES) {
    status = OpenAt(Current.handle, wide, length, 0, ANY_SHARING, entry);
  }
  if (status != 0) return status == NT_NAME_NOT_FOUND ? Opened::GONE : Opened::REFUSED;
  if (IsPlacedFile(*entry, wide, length, info)) return Opened::ENTRY;
  CloseEntry(*entry);
  return Opened::REFUSED;
}

uint32_t RemoveFile(const char* name) {
  if (!IsUsableName(name)) return ERROR_INVALID_NAME;
  HANDLE entry = nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  const Opened opened = OpenFileEntry(name, DELETE, &entry, &info);
  // A file that is gone from the current directory since its search, taken by another process,
  // counts as deleted.
  if (opened == Opened::GONE) return NO_ERROR;
  if (opened == Opened::REFUSED) return ERROR_ACCESS_DENIED;
  const bool marked = DeleteOpen(entry);
  CloseEntry(entry);
  const WCHAR* wide = Deletion.name;
  return marked && IsGoneFrom(Current.handle, wide, WideLength(wide), info) ? NO_ERROR
                                                                            : ERROR_ACCESS_DENIED;
}

uint32_t ClearReadOnly(const char* name) {
  if (!IsUsableName(name)) return ERROR_INVALID_NAME;
  HANDLE entry = nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  const Opened opened = OpenFileEntry(name, FILE_WRITE_ATTRIBUTES, &entry, &info);
  if (opened != Opened::ENTRY)
    return opened == Opened::GONE ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  bool cleared = ClearReadOnlyOf(entry);
  CloseEntry(entry);
  // Under Wine, a directory whose owner may not write it lets nothing in it be deleted until its
  // owner's repair.
  if (RepairDir(Current.handle)) cleared = true;
  return cleared ? NO_ERROR : ERROR_ACCESS_DENIED;
}

// ---- Searches ----------------------------------------------------------------------------------
//
// One search at a time, over the current directory, read through its handle. A name whose UTF-8
// form does not fit the record, or that cannot be written in UTF-8 exactly, or that holds a
// character no Windows name holds (Wine shows host names such as "a\b" or "a<LF>b" as they are),
// can name no entry: the file search returns it as a file, the name itself or a placeholder that
// holds '<' and '>', so that its deletion fails and it is reported and left, with its
// directories; the directory search never returns it, so that no path is made of it.

static const int32_t PLACEHOLDER_PREFIX = 100;  // bytes of the name a placeholder shows

static void EndSearch() {
  Search.open = false;
  Search.placed = false;
}

// Records the subdirectory `name` of the current directory, which the search found as `found`,
// so that entering it can check it is still that directory. A file system that tells no file ID
// in its listings (0) has it read from the directory itself; one whose identity cannot be read is
// recorded as unknown, so that entering it fails and the walk names it.
static void RecordSubdir(const char* name, const FILE_ID_BOTH_DIR_INFORMATION& found) {
  // No path is made but in a recorded directory; the walk reports a path that outgrows its slot
  // and never enters it.
  PathSlot child;
  if (!Current.recorded ||
      JoinChildPath(child.text, RecordedPath(Records.table, Current.slot), name) != 0) {
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwVolumeSerialNumber = Current.info.dwVolumeSerialNumber;
  info.nFileIndexHigh = static_cast<DWORD>(found.FileId.HighPart);
  info.nFileIndexLow = found.FileId.LowPart;
  bool known = found.FileId.QuadPart != 0;
  if (!known) {
    HANDLE dir = nullptr;
    known =
        OpenAt(Current.handle, found.FileName, NameLengthOf(found), 0, ANY_SHARING, &dir) == 0 &&
        InformationOf(dir, &info) && IsPlainDir(info.dwFileAttributes);
    if (dir != nullptr) CloseEntry(dir);
  }
  RecordDir(child.text, known ? &info : nullptr, false, Current.slot);
}

// Writes a placeholder for the name in Search.name into `name`: '<', its first bytes, "...>".
static void PlaceholderOf(char* name) {
  char* text = Search.placeholder;
  bool exact = true;
  const WCHAR* found = Search.name;
  const int32_t length = ToUtf8(found, WideLength(found), text, sizeof Search.placeholder, &exact);
  int32_t cut = length < 0 ? 0 : length < PLACEHOLDER_PREFIX ? length : PLACEHOLDER_PREFIX;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  text[cut] = '\0';
  name[0] = '<';
  memcpy(name + 1, text, static_cast<size_t>(cut));
  memcpy(name + 1 + cut, "...>", 5);
}

// Takes the name of `found` into Search.name. Returns false when it is longer than any name of a
// search (which no entry may have), and takes it cut then, for a placeholder.
static bool TakeName(const FILE_ID_BOTH_DIR_INFORMATION& found) {
  int32_t length = NameLengthOf(found);
  const bool fits = length < NAME_SIZE;
  if (!fits) length = NAME_SIZE - 1;
  wmemcpy(Search.name, found.FileName, static_cast<size_t>(length));
  Search.name[length] = L'\0';
  return fits;
}

// Places the entry `found` in `*buf` when the search's mask admits it; false when it is passed
// over.
static bool PlaceFound(const FILE_ID_BOTH_DIR_INFORMATION& found, FILEFINDBUF3* buf) {
  const uint32_t known = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;
  uint32_t attributes = found.FileAttributes & known;
  if ((found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) attributes &= ~FILE_DIRECTORY;
  const bool fits = TakeName(found);
  bool exact = true;
  const int32_t length =
      ToUtf8(Search.name, WideLength(Search.name), buf->achName, sizeof buf->achName, &exact);
  const bool usable = fits && length > 0 && exact && IsNameText(buf->achName);
  const uint32_t hiding = (attributes & FILE_DIRECTORY) != 0 ? FILE_HIDDEN | FILE_SYSTEM : 0;
  const uint32_t asFile = attributes & ~FILE_DIRECTORY;
  if (!usable) {
    // A plain directory, or a file the file search would return, goes to the file search only.
    if ((Search.mask & FILE_DIRECTORY) != 0 || (attributes & hiding) != 0 ||
        !SearchAdmits(Search.mask, asFile)) {
      return false;
    }
    if (!fits || length < 0 || !exact) PlaceholderOf(buf->achName);
    buf->attrFile = asFile;
    return true;
  }
  if (!SearchAdmits(Search.mask, attributes)) return false;
  if ((attributes & FILE_DIRECTORY) != 0 && !IsDotName(buf->achName)) {
    RecordSubdir(buf->achName, found);
  }
  buf->attrFile = attributes;
  return true;
}

// Places the next entry that the mask admits in `*buf`, as the one whose deletion is checked
// against it.
static uint32_t PlaceNext(FILEFINDBUF3* buf) {
  for (const FILE_ID_BOTH_DIR_INFORMATION* found =
           Search.open ? NextListed(Current.handle, Search.listing) : nullptr;
       found != nullptr; found = NextListed(Current.handle, Search.listing)) {
    if (!PlaceFound(*found, buf)) continue;
    Search.placed = true;
    CopyText(Search.placedName, buf->achName);
    Search.placedId = found->FileId;
    return NO_ERROR;
  }
  EndSearch();
  return ERROR_NO_MORE_FILES;
}

uint32_t DosFindFirst(const char*, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf, uint32_t,
                      uint32_t* count, uint32_t) {
  EndSearch();
  *hdir = HDIR_SYSTEM;
  *count = 0;
  if (Current.handle == nullptr) return ERROR_NO_MORE_FILES;
  Search.mask = attribute;
  Search.open = StartListing(Current.handle, Search.listing);
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  const uint32_t rc = PlaceNext(buf);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

// ---- Drive, current directory, process ---------------------------------------------------------

uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical) {
  // No drive (a share, or a start elsewhere) is 0, which no drive's query answers.
  const WCHAR drive = CurrentDrive();
  *disk = drive != 0 ? static_cast<uint32_t>(drive - L'A' + 1) : 0;
  *logical = DriveMap();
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

void DosExit(uint32_t, uint32_t result) { EndProcess(result); }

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
  HANDLE dir = nullptr;
  if (OpenPathWith(host, 0, ANY_SHARING, FILE_OPEN_FOR_BACKUP_INTENT, &dir) != 0) return 0;
  bool root = false;
  static const DWORD FORMS[] = {VOLUME_NAME_GUID, VOLUME_NAME_DOS};
  for (const DWORD form : FORMS) {
    const DWORD length = FinalPathName(dir, reached, form);
    if (length > 0 && length < static_cast<DWORD>(HOST_PATH_SIZE)) {
      root = IsRootText(reached);
      break;
    }
  }
  CloseEntry(dir);
  return root ? 1 : 0;
}

// ---- Console -----------------------------------------------------------------------------------
//
// The console's screen buffer, opened by name rather than through the standard output handle, so
// that a redirected standard output gets nothing. Texts come in UTF-8 and go into the cells in
// UTF-16, one cell for each UTF-16 character. A text is shown whole wherever the cursor stands:
// when it would run past the end of the buffer, the buffer scrolls up first. Moving the cursor
// right behind the text just written puts it behind the text's last cell, wherever that fell
// (the command counts the text's bytes, which may be more than its cells). Where the user asks
// for no colour (NO_COLOR set and not empty, as the common convention has it), every text is
// written in the screen buffer's own attribute as the run began.

static bool ConsoleOpen() {
  if (Console.handle == nullptr) {
    Console.handle = OpenScreen();
    CONSOLE_SCREEN_BUFFER_INFO info{};
    Console.plain = HasSetting(L"NO_COLOR");
    if (Console.handle != INVALID_HANDLE_VALUE && ScreenInfo(&info)) {
      Console.plainAttribute = info.wAttributes;
    }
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
  ScrollScreen(moved, blank);
  return rows;
}

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = 0;
  *col = 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!ConsoleOpen() || !ScreenInfo(&info)) return 0;
  *row = static_cast<uint16_t>(info.dwCursorPosition.Y);
  *col = static_cast<uint16_t>(info.dwCursorPosition.X);
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  Console.textPending = false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (len == 0 || !ConsoleOpen() || !ScreenInfo(&info) || info.dwSize.X <= 0 ||
      info.dwSize.Y <= 0) {
    return 0;
  }
  WCHAR* cells = Console.cells;
  const int count = FromUtf8(str, len, cells, CONSOLE_TEXT_SIZE, false);
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) {
    if (IsShownAsSubstitute(cells[i])) cells[i] = L'?';  // a name must not steer the console
  }
  const int32_t width = info.dwSize.X;
  int32_t start = row * width + col;
  start -= MakeRoom(start + count, info) * width;
  if (start < 0) start = 0;
  const COORD at{static_cast<SHORT>(start % width), static_cast<SHORT>(start / width)};
  const DWORD written = WriteCells(cells, static_cast<DWORD>(count), at);
  FillAttribute(Console.plain ? Console.plainAttribute : *attr, written, at);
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
  if (!ConsoleOpen() || !ScreenInfo(&info)) return 0;
  if (behindText) {
    PlaceCursor(Console.textEnd);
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
  PlaceCursor(COORD{static_cast<SHORT>(x), static_cast<SHORT>(y)});
  return 0;
}

uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  Console.textPending = false;
  if (!ConsoleOpen()) return 0;
  WCHAR* text = Console.tty;
  const int count = FromUtf8(str, len, text, CONSOLE_TEXT_SIZE, false);
  if (count > 0) WriteText(text, static_cast<DWORD>(count));
  return 0;
}
