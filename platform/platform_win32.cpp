// The Windows back end, on the ANSI Win32 API. A path of the command's is a Windows path as it
// stands: a drive prefix or a leading backslash, backslashes between names.
//
// Windows turns a path into a name of its own before it uses it: it drops trailing dots and
// blanks, folds runs of backslashes and takes names such as "nul" for devices. A bare name that a
// search returned is therefore always used below the full path of its directory in the "\\?\"
// form, which Windows takes as written. A subdirectory whose path Windows would turn into another
// is a system directory: never entered, never removed.
//
// Reparse points (junctions, symbolic links, mounted folders) are never entered: both searches
// return them as files, so the file search deletes the link and never its target. Each directory
// that a directory search returns is recorded with its volume and file index, and entering it
// checks that its path still leads to that very directory. The directory being walked is held
// open without delete sharing, so neither it nor a directory above it can be renamed under the
// walk.
#include "platform/platform.h"

// After platform.h: windows.h defines the same result codes again, as macros of equal value.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cctype>
#include <cstring>

static const DWORD HOST_PATH_SIZE = 1024;

// ---- Paths -------------------------------------------------------------------------------------

// Writes the full Windows path of path into out (HOST_PATH_SIZE bytes). Returns false when it
// cannot be resolved or does not fit.
static bool FullPathOf(const char* path, char* out) {
  const DWORD length = GetFullPathNameA(path, HOST_PATH_SIZE, out, nullptr);
  return length > 0 && length < HOST_PATH_SIZE;
}

// Writes dir, a backslash unless dir ends in one, and name into out. Returns false when the
// result does not fit.
static bool JoinPath(const char* dir, const char* name, char* out, size_t room) {
  const size_t dirLength = strlen(dir);
  const bool separate = dirLength > 0 && dir[dirLength - 1] != '\\';
  const size_t nameLength = strlen(name);
  if (dirLength + (separate ? 1 : 0) + nameLength >= room) return false;
  memcpy(out, dir, dirLength);
  if (separate) out[dirLength] = '\\';
  memcpy(out + dirLength + (separate ? 1 : 0), name, nameLength + 1);
  return true;
}

static bool StartsWith(const char* text, const char* start) {
  return strncmp(text, start, strlen(start)) == 0;
}

// Whether a full path names the top of a drive, a share or a volume: "C:\", "\\srv\share\",
// "\\?\C:\", "\\?\Volume{...}\".
static bool IsRootText(const char* full) {
  int32_t top = 1;  // names that make up the drive, share or volume
  if (StartsWith(full, "\\\\?\\") || StartsWith(full, "\\\\.\\")) {
    full += 4;
    if (_strnicmp(full, "UNC\\", 4) == 0) {
      full += 4;
      top = 2;
    }
  } else if (StartsWith(full, "\\\\")) {
    full += 2;
    top = 2;
  }
  int32_t names = 0;
  for (const char* c = full; *c != '\0'; c++) {
    if (*c != '\\' && (c == full || c[-1] == '\\')) names++;
  }
  return names <= top;
}

// ---- Recorded directories ----------------------------------------------------------------------

// A directory that a directory search returned, found again by a hash of its full path.
struct SeenDir {
  uint64_t key;
  DWORD volume;
  DWORD indexHigh;
  DWORD indexLow;
  bool used;
};

// Twice what the walk can record, so that probing stays short.
static const int32_t SEEN_DIRS = 1024;
static SeenDir Seen[SEEN_DIRS];

static uint64_t HashPath(const char* full) {
  uint64_t hash = 14695981039346656037ull;
  for (; *full != '\0'; full++) {
    hash = (hash ^ static_cast<unsigned char>(*full)) * 1099511628211ull;
  }
  return hash;
}

static int32_t SlotOf(uint64_t key, int32_t probe) {
  return static_cast<int32_t>((key + static_cast<uint64_t>(probe)) % SEEN_DIRS);
}

static int32_t FindSeen(uint64_t key) {
  for (int32_t probe = 0; probe < SEEN_DIRS; probe++) {
    const int32_t i = SlotOf(key, probe);
    if (!Seen[i].used) return -1;
    if (Seen[i].key == key) return i;
  }
  return -1;
}

// Records the identity of the directory at full; false when the table is full.
static bool AddSeen(const char* full, const BY_HANDLE_FILE_INFORMATION& info) {
  const uint64_t key = HashPath(full);
  for (int32_t probe = 0; probe < SEEN_DIRS; probe++) {
    const int32_t i = SlotOf(key, probe);
    if (!Seen[i].used || Seen[i].key == key) {
      Seen[i] =
          SeenDir{key, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
      return true;
    }
  }
  return false;
}

static bool IsSameDir(const SeenDir& seen, const BY_HANDLE_FILE_INFORMATION& info) {
  return seen.volume == info.dwVolumeSerialNumber && seen.indexHigh == info.nFileIndexHigh &&
         seen.indexLow == info.nFileIndexLow;
}

// ---- The current directory ---------------------------------------------------------------------

static char CurDir[HOST_PATH_SIZE];  // its full path; empty before the first ChangeDir
static HANDLE CurDirHandle = INVALID_HANDLE_VALUE;

// Writes the entry name of the current directory in the "\\?\" form. Returns false before the
// first ChangeDir and when the result does not fit.
static bool ToHostPath(const char* name, char* out) {
  if (CurDir[0] == '\0') return false;
  const char* dir = CurDir;
  const char* prefix = "\\\\?\\";
  if (StartsWith(CurDir, "\\\\?\\") || StartsWith(CurDir, "\\\\.\\")) {
    prefix = "";
  } else if (StartsWith(CurDir, "\\\\")) {
    prefix = "\\\\?\\UNC";
    dir = CurDir + 1;
  }
  const size_t prefixLength = strlen(prefix);
  memcpy(out, prefix, prefixLength);
  return JoinPath(dir, name, out + prefixLength, HOST_PATH_SIZE - prefixLength);
}

// Reads the attributes and the identity of what path names, the last name never followed.
static bool IdentityOf(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE file =
      CreateFileA(path, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, info) != 0;
  CloseHandle(file);
  return known;
}

static bool IsPlainDir(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// A directory may be entered when it is no reparse point and, when a directory search returned
// it, still the directory that the search saw.
static bool IsEnterable(HANDLE dir, const char* full) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(dir, &info) == 0) return false;
  // Wine follows a host symbolic link on opening and shows it as a reparse point only by name;
  // a failed query sets every bit.
  if (!IsPlainDir(info.dwFileAttributes | GetFileAttributesA(full))) return false;
  const int32_t index = FindSeen(HashPath(full));
  return index < 0 || IsSameDir(Seen[index], info);
}

uint32_t ChangeDir(const char* path) {
  char full[HOST_PATH_SIZE];
  if (!FullPathOf(path, full)) return ERROR_PATH_NOT_FOUND;
  // Held without delete sharing: while it is open, neither it nor a directory above it can be
  // renamed, so the path set below still leads to it.
  const HANDLE dir = CreateFileA(
      full, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return ERROR_PATH_NOT_FOUND;
  if (!IsEnterable(dir, full) || SetCurrentDirectoryA(full) == 0) {
    CloseHandle(dir);
    return ERROR_PATH_NOT_FOUND;
  }
  if (CurDirHandle != INVALID_HANDLE_VALUE) CloseHandle(CurDirHandle);
  CurDirHandle = dir;
  memcpy(CurDir, full, strlen(full) + 1);
  return NO_ERROR;
}

// ---- Deletion ----------------------------------------------------------------------------------

static uint32_t ErrorClassOf(DWORD error) {
  // ERROR_FILE_NOT_FOUND tells of the directory itself, ERROR_PATH_NOT_FOUND of one on its path;
  // a name Windows cannot hold names nothing that exists.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_ACCESS_DENIED;
}

// Clears the read-only bit of a directory, which Windows will not remove while it is set.
// Returns true when it changed something.
static bool UnprotectDir(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !IsPlainDir(attributes) ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  return SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

uint32_t RemoveDir(const char* path) {
  // A link is no directory of the tree; the file search removes the walk's own links.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (RemoveDirectoryA(path) != 0) return NO_ERROR;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && UnprotectDir(path)) {
    if (RemoveDirectoryA(path) != 0) return NO_ERROR;
    error = GetLastError();
  }
  return ErrorClassOf(error);
}

// Removes the link to a directory at host, which DeleteFileA refuses, through a handle on the
// link itself: what it leads to is never touched. Wine opens a host symbolic link as its target
// even so, and would remove that; there the link stays.
static bool RemoveLink(const char* host) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE link = CreateFileA(host, DELETE | FILE_READ_ATTRIBUTES, share, nullptr,
                                  OPEN_EXISTING, flags, nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_DISPOSITION_INFO disposition{TRUE};
  const DWORD linkBits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const bool removed =
      GetFileInformationByHandle(link, &info) != 0 &&
      (info.dwFileAttributes & linkBits) == linkBits &&
      SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  CloseHandle(link);
  return removed;
}

uint32_t RemoveFile(const char* name) {
  char host[HOST_PATH_SIZE];
  if (!ToHostPath(name, host)) return ERROR_INVALID_NAME;
  return DeleteFileA(host) != 0 || RemoveLink(host) ? NO_ERROR : ERROR_ACCESS_DENIED;
}

uint32_t ClearReadOnly(const char* name) {
  char host[HOST_PATH_SIZE];
  if (!ToHostPath(name, host)) return ERROR_INVALID_NAME;
  const DWORD attributes = GetFileAttributesA(host);
  if (attributes == INVALID_FILE_ATTRIBUTES) return ERROR_PATH_NOT_FOUND;
  // No bit at all would tell Windows to leave the attributes as they are.
  const DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return SetFileAttributesA(host, cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared) != 0
             ? NO_ERROR
             : ERROR_ACCESS_DENIED;
}

// ---- Searches ----------------------------------------------------------------------------------

// One search at a time, over the current directory.
static HANDLE Search = INVALID_HANDLE_VALUE;
static WIN32_FIND_DATAA Found;
static uint32_t SearchMask = 0;

static void EndSearch() {
  if (Search != INVALID_HANDLE_VALUE) FindClose(Search);
  Search = INVALID_HANDLE_VALUE;
}

static bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Records a subdirectory of the current directory so that entering it can check it is still that
// directory. Returns false when it is gone or no longer a plain directory. A subdirectory whose
// path Windows would turn into another, and one that cannot be recorded, become system
// directories.
static bool RecordSubdir(const char* name, uint32_t* attributes) {
  char path[HOST_PATH_SIZE];
  char full[HOST_PATH_SIZE];
  if (strchr(name, '?') != nullptr || !JoinPath(CurDir, name, path, sizeof path) ||
      !FullPathOf(path, full) || strcmp(full, path) != 0) {
    *attributes |= FILE_SYSTEM;
    return true;
  }
  char host[HOST_PATH_SIZE];
  BY_HANDLE_FILE_INFORMATION info{};
  if (!ToHostPath(name, host) || !IdentityOf(host, &info) || !IsPlainDir(info.dwFileAttributes)) {
    return false;
  }
  if (!AddSeen(full, info)) *attributes |= FILE_SYSTEM;
  return true;
}

// The name of the entry in Found that this command can use: the ANSI code page shows a
// character it lacks as '?', which no Windows name holds, so such a name is given by its short
// name where the volume keeps one.
static const char* UsableName() {
  if (strchr(Found.cFileName, '?') != nullptr && Found.cAlternateFileName[0] != '\0') {
    return Found.cAlternateFileName;
  }
  return Found.cFileName;
}

// Attribute bits of the entry in Found; Windows uses the same values for them. Returns false when
// the entry is to be passed over.
static bool AttributesOf(const char* name, uint32_t* attributes) {
  const uint32_t known = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;
  *attributes = Found.dwFileAttributes & known;
  if ((Found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) *attributes &= ~FILE_DIRECTORY;
  const uint32_t mayHave = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
  if ((*attributes & mayHave & ~SearchMask) != 0) return false;
  if ((*attributes & FILE_DIRECTORY) == 0 || IsDotName(name)) return true;
  return RecordSubdir(name, attributes) && (*attributes & FILE_SYSTEM & ~SearchMask) == 0;
}

// Places the entry in Found, or the next one that the mask admits, in *buf.
static uint32_t PlaceNext(FILEFINDBUF3* buf, bool found) {
  for (; found; found = FindNextFileA(Search, &Found) != 0) {
    const char* name = UsableName();
    uint32_t attributes = 0;
    const size_t length = strlen(name);
    if (length >= sizeof buf->achName || !AttributesOf(name, &attributes)) continue;
    buf->attrFile = attributes;
    memcpy(buf->achName, name, length + 1);
    return NO_ERROR;
  }
  EndSearch();
  return ERROR_NO_MORE_FILES;
}

uint32_t DosFindFirst(const char* mask, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf,
                      uint32_t, uint32_t* count, uint32_t) {
  EndSearch();
  *hdir = HDIR_SYSTEM;
  *count = 0;
  if (CurDir[0] == '\0') return ERROR_NO_MORE_FILES;
  SearchMask = attribute;
  Search = FindFirstFileA(mask, &Found);
  const uint32_t rc = PlaceNext(buf, Search != INVALID_HANDLE_VALUE);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t, uint32_t* count) {
  *count = 0;
  if (Search == INVALID_HANDLE_VALUE) return ERROR_NO_MORE_FILES;
  const uint32_t rc = PlaceNext(buf, FindNextFileA(Search, &Found) != 0);
  if (rc == NO_ERROR) *count = 1;
  return rc;
}

// ---- Drive, current directory, process ---------------------------------------------------------

uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical) {
  char cwd[HOST_PATH_SIZE];
  const DWORD length = GetCurrentDirectoryA(HOST_PATH_SIZE, cwd);
  const bool onDrive = length >= 2 && length < HOST_PATH_SIZE && cwd[1] == ':' &&
                       isalpha(static_cast<unsigned char>(cwd[0])) != 0;
  // A current directory on a share has no drive: 0, which no drive's query answers.
  *disk =
      onDrive ? static_cast<uint32_t>(toupper(static_cast<unsigned char>(cwd[0])) - 'A' + 1) : 0;
  *logical = GetLogicalDrives();
  return NO_ERROR;
}

uint32_t DosQueryCurrentDir(uint32_t disk, char* buf, uint32_t* len) {
  if (disk < 1 || disk > 26) return ERROR_PATH_NOT_FOUND;
  const char drive[3] = {static_cast<char>('A' + disk - 1), ':', '\0'};
  char full[HOST_PATH_SIZE];
  if (!FullPathOf(drive, full) || toupper(static_cast<unsigned char>(full[0])) != drive[0] ||
      full[1] != ':' || full[2] != '\\') {
    return ERROR_PATH_NOT_FOUND;
  }
  if (strchr(full, '?') != nullptr) return ERROR_INVALID_NAME;  // a character the code page lacks
  const char* rest = full + 3;
  size_t length = strlen(rest);
  while (length > 0 && rest[length - 1] == '\\') length--;  // Wine may end it in a backslash
  if (length + 1 > *len) return ERROR_BUFFER_OVERFLOW;
  memcpy(buf, rest, length);
  buf[length] = '\0';
  return NO_ERROR;
}

void DosExit(uint32_t, uint32_t result) { ExitProcess(result); }

int32_t IsDriveRoot(const char* path) {
  char full[HOST_PATH_SIZE];
  if (!FullPathOf(path, full)) return 0;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE dir = CreateFileA(full, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return 0;
  char reached[HOST_PATH_SIZE];
  const DWORD length = GetFinalPathNameByHandleA(dir, reached, HOST_PATH_SIZE, VOLUME_NAME_GUID);
  CloseHandle(dir);
  // The path as written, or the directory it leads to through links and "..".
  const bool root =
      IsRootText(full) || (length > 0 && length < HOST_PATH_SIZE && IsRootText(reached));
  return root ? 1 : 0;
}

// ---- Console -----------------------------------------------------------------------------------
//
// The console's screen buffer, opened by name rather than through the standard output handle, so
// that a redirected standard output gets nothing.

static HANDLE Console = nullptr;  // nullptr until opened; INVALID_HANDLE_VALUE when there is none

static bool ConsoleOpen() {
  if (Console == nullptr) {
    Console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return Console != INVALID_HANDLE_VALUE;
}

// The characters of one attributed write: names are in the ANSI code page, the console's cells
// hold characters.
static WCHAR Cells[65536];

static bool IsControl(WCHAR c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = 0;
  *col = 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!ConsoleOpen() || GetConsoleScreenBufferInfo(Console, &info) == 0) return 0;
  *row = static_cast<uint16_t>(info.dwCursorPosition.Y);
  *col = static_cast<uint16_t>(info.dwCursorPosition.X);
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t) {
  if (len == 0 || !ConsoleOpen()) return 0;
  const int count = MultiByteToWideChar(CP_ACP, 0, str, len, Cells, sizeof Cells / sizeof *Cells);
  for (int i = 0; i < count; i++) {
    if (IsControl(Cells[i])) Cells[i] = L'?';  // the console would show an odd glyph or none
  }
  const COORD at{static_cast<SHORT>(col), static_cast<SHORT>(row)};
  DWORD written = 0;
  WriteConsoleOutputCharacterW(Console, Cells, static_cast<DWORD>(count), at, &written);
  FillConsoleOutputAttribute(Console, *attr, written, at, &written);
  return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!ConsoleOpen() || GetConsoleScreenBufferInfo(Console, &info) == 0) return 0;
  // A text that ran past the end of its row went on at the start of the rows below, as far as
  // the last cell of the buffer.
  const int32_t width = info.dwSize.X > 0 ? info.dwSize.X : 1;
  int32_t y = row + col / width;
  int32_t x = col % width;
  if (y >= info.dwSize.Y) {
    y = info.dwSize.Y - 1;
    x = width - 1;
  }
  SetConsoleCursorPosition(Console, COORD{static_cast<SHORT>(x), static_cast<SHORT>(y)});
  return 0;
}

uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t) {
  if (!ConsoleOpen()) return 0;
  DWORD written = 0;
  WriteConsoleA(Console, str, len, &written, nullptr);
  return 0;
}
