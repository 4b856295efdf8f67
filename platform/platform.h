// The host operations this command uses, and nothing more: the current drive and directory, the
// two directory searches of the walk, file and directory deletion, the read-only clear, the
// process exit, and the four console operations. One back end per host implements them
// (platform_linux.cpp on Linux, platform_win32.cpp on Windows); CMake links exactly one.
//
// Paths handed in are the command's own: an optional drive prefix ("C:"), then names separated by
// backslashes, a leading backslash for the root of the current drive. A back end never cuts one.
// Bare names from a search are used exactly as the search returned them.
#pragma once

#include <cstdint>

// Host result codes the callers know.
constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_INVALID_NAME = 123;

// Attribute bits of a search record.
constexpr uint32_t FILE_READONLY = 0x01;
constexpr uint32_t FILE_HIDDEN = 0x02;
constexpr uint32_t FILE_SYSTEM = 0x04;
constexpr uint32_t FILE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ARCHIVED = 0x20;

constexpr uint32_t HDIR_SYSTEM = 1;
constexpr uint32_t FIL_STANDARD = 1;
constexpr uint32_t EXIT_PROCESS = 1;

// One search result: the entry's attribute bits and its zero-terminated name.
struct FILEFINDBUF3 {
  uint32_t attrFile;
  char achName[256];
  uint8_t reserved[28];
};
static_assert(sizeof(FILEFINDBUF3) == 288);

// Stores the number of the current drive (1 for A, 3 for C) in *disk and the map of drives in
// *logical. Returns NO_ERROR.
uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical);

// Writes the current directory of drive disk into buf (*len bytes of room): no drive, no leading
// backslash, zero-terminated, empty at the root. Returns NO_ERROR; ERROR_BUFFER_OVERFLOW when it
// and its zero do not fit; ERROR_INVALID_NAME when a name in it cannot be written as a path of the
// command's; ERROR_PATH_NOT_FOUND when it cannot be found. buf holds no partial path on failure.
uint32_t DosQueryCurrentDir(uint32_t disk, char* buf, uint32_t* len);

// Ends the process with result as its exit code. Never returns.
[[noreturn]] void DosExit(uint32_t action, uint32_t result);

// Makes path the current directory for the searches and bare names that follow. A directory that
// a directory search returned is entered only if it is still that very directory, reached without
// following a symbolic link, on the same mount; a path that ends in a symbolic link is never
// entered, nor is a subdirectory that its search returned without recording it. Where the owner
// of a directory of the tree (the target or below) may not read or search it, and the user running
// the command owns it, the owner is given that permission first. Returns NO_ERROR, or a nonzero
// code when the directory cannot be made current.
uint32_t ChangeDir(const char* path);

// Removes the empty directory at path. Returns NO_ERROR when removed, ERROR_PATH_NOT_FOUND when it
// (or a directory of its path) does not exist, another nonzero code when the removal is refused,
// a path that names no directory included.
uint32_t RemoveDir(const char* path);

// Deletes the entry name of the current directory; a symbolic link is deleted as a link. Returns
// NO_ERROR, also when the entry is already gone, or a nonzero code.
uint32_t RemoveFile(const char* name);

// Clears the read-only state of the entry name of the current directory so that a second
// RemoveFile may succeed; every other attribute stays. Never follows a symbolic link. Where what
// protects the entry is its directory (on Linux), the current directory, one of the tree's, is
// given write and search permission for its owner when the user running the command owns it.
// Returns NO_ERROR when something changed, or a nonzero code.
uint32_t ClearReadOnly(const char* name);

// Opens a search of the current directory on *hdir, ending the search open on it before, and
// places its first entry in *buf. mask is "*.*" (every name); attribute admits entries by the
// may-have rule: a hidden or system entry only when attribute carries that bit, a directory only
// when it carries FILE_DIRECTORY. *count is 1 on entry and on return the number of entries placed.
// Returns NO_ERROR when an entry was placed, a nonzero code when there is none.
//
// A subdirectory that the directory search returns is recorded, so that ChangeDir can tell it
// again, unless its path (the current directory's path as ChangeDir was handed it, a backslash
// unless that is "\", and its name) would not fit a path slot: the walk then reports it and never
// enters it. One that cannot be recorded, or whose status cannot be read, is returned unrecorded,
// so that entering it fails and the walk reports it; none is passed over. An entry whose type
// cannot be told is returned by the file search as a file.
uint32_t DosFindFirst(const char* mask, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf,
                      uint32_t cbBuf, uint32_t* count, uint32_t level);

// Places the next entry of the search on hdir in *buf. Returns NO_ERROR, or a nonzero code that
// ends the search. Deleting the entry last returned does not disturb the search.
uint32_t DosFindNext(uint32_t hdir, FILEFINDBUF3* buf, uint32_t cbBuf, uint32_t* count);

// Returns 1 when path names the root directory of the drive, 0 otherwise (not found included).
int32_t IsDriveRoot(const char* path);

// The console of character cells. Rows and columns count from 0. Results are always 0; a console
// that cannot be reached makes every call a no-op.
//
// Stores the cursor position.
uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t hvio);
// Writes len characters of str from row, col on, each with the colour attribute *attr (background
// in the high four bits, foreground in the low four); the cursor does not move. A control character
// or a bidirectional control is shown as a visible substitute.
uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t hvio);
// Moves the cursor to row, col.
uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t hvio);
// Teletype output of len characters at the cursor: carriage return, line feed, scrolling at the
// last row; the cursor follows.
uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t hvio);
