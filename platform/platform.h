// The host operations this command uses, and nothing more: the current drive and directory, the
// target of the run and whether a path is the drive's root, the two directory searches of the
// walk, file and directory deletion, the read-only clear, the start and end of the deletion phase,
// the process exit, and the four console operations. One back end per host implements them
// (platform_linux.cpp on Linux, platform_win32.cpp on Windows); CMake links exactly one, with
// shared.cpp, the rules that every back end shares (shared.h).
//
// Every operation is called from the command's one thread. A back end may run threads of its own
// from the first ChangeDir into the tree to EndDeletion: they never call back into the command, and
// they delete nothing but between BeginDeletion and EndDeletion. Before, they may look ahead of
// the first walk (open and read the directories it will enter); ChangeDir and the searches may
// then wait for them.
//
// Paths handed in are the command's own (paths/paths.h): an optional drive prefix ("C:"), then
// names separated by backslashes, a leading backslash for the root of the current drive; each
// fits a slot. A back end never cuts one. Bare names from a search are used exactly as the search
// returned them.
//
// The owner's repair: where a directory of the tree (the target or below, never the directory
// that holds the target) denies its owner reading, searching or writing, and the user running the
// command owns it, a back end whose host has such permissions (Linux) gives its owner read, write
// and search permission and tries once more. The operations below say where they repair.
//
// The order of calls. The walk (removal/) calls these operations in an order that the back ends
// rely on only where this says so; any other order is served, at the cost this says:
// - SetTarget names the target first; then RemoveDir of the target, by its path, before any
//   ChangeDir: a target that is an empty directory goes at once. Only the directory SetTarget
//   named is entered by its path with the owner's repair.
// - A subdirectory is entered only after a directory search of its parent, made current, returned
//   it: that search records it. A subdirectory of a directory that a search has listed, which took
//   no record there, is never entered.
// - A directory entered before (the walk that deletes enters every directory that the first walk
//   entered) is entered again only while its name in the directory it was entered from still
//   names it; a back end may keep it open in between, and checks that name instead of opening it
//   again.
// - A file search that follows a directory search of the same current directory, with no
//   ChangeDir between, may return the entries as that search read them rather than read the
//   directory again: an entry deleted since is still returned, and RemoveFile counts it deleted.
// - BeginDeletion comes once, between the first walk, which deletes nothing, and the walk that
//   deletes; EndDeletion after the walk that deletes and first thing at every end of the run,
//   before its last line is written. Files are deleted only in between, where a back end may
//   delete ahead of the walk on threads of its own, and ChangeDir may then wait for them.
// - After EndDeletion, ChangeDir("\") makes the root current, and then RemoveDir removes the
//   directories of the tree, deepest first: none of them is current while they are removed. The
//   Windows back end holds none of them open then (Windows removes none that is); the Linux back
//   end keeps each open, and removes each by its name in its parent's open directory.
// - A VioSetCurPos right after a VioWrtCharStrAtt, to the row of that write and its col plus its
//   len, stands for "right behind the text just written", wherever the console put its last cell.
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

// Stores the number of the current drive (1 for A, 3 for C) in `*disk` and the map of drives in
// `*logical`. Returns NO_ERROR.
uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical);

// Writes the current directory of drive `disk` into `buf` (`*len` bytes of room): no drive, no
// leading backslash, zero-terminated, empty at the root. Returns NO_ERROR; ERROR_BUFFER_OVERFLOW
// when it and its zero do not fit; ERROR_INVALID_NAME when a name in it cannot be written as a
// path of the command's; ERROR_PATH_NOT_FOUND when it cannot be found. `buf` holds no partial
// path on failure.
uint32_t DosQueryCurrentDir(uint32_t disk, char* buf, uint32_t* len);

// Ends the process with `result` as its exit code. Never returns.
[[noreturn]] void DosExit(uint32_t action, uint32_t result);

// Names `path` as the target: the directory whose tree the run removes. Of the directories
// entered by their paths, only it is given the owner's repair. Call it once, before the first
// ChangeDir into the tree and the first RemoveDir. Returns NO_ERROR.
uint32_t SetTarget(const char* path);

// Makes `path` the current directory for the searches and bare names that follow. A directory
// that a directory search returned is entered only if it is still that very directory, reached
// without following a symbolic link, on the same mount; a path that ends in a symbolic link is
// never entered, nor is a subdirectory that its search returned without recording it. The target
// and the directories of its tree are entered with the owner's repair. Between BeginDeletion and
// EndDeletion it may wait until nothing more is deleted ahead in the directory. Returns NO_ERROR,
// or a nonzero code when the directory cannot be made current.
uint32_t ChangeDir(const char* path);

// Removes the empty directory at `path`. Returns NO_ERROR when removed, ERROR_PATH_NOT_FOUND when
// it (or a directory of its path) does not exist, another nonzero code when the removal is
// refused, a path that names no directory included. Where a directory of the tree refuses the
// removal of its subdirectory, it is given the owner's repair and the removal tried once more.
uint32_t RemoveDir(const char* path);

// Deletes the entry `name` of the current directory; a symbolic link is deleted as a link.
// Returns NO_ERROR, also when the entry is already gone, or a nonzero code.
uint32_t RemoveFile(const char* name);

// Clears the read-only state of the entry `name` of the current directory so that a second
// RemoveFile may succeed; every other attribute stays. Never follows a symbolic link. Where what
// protects the entry is its directory (on Linux), the current directory, one of the tree's, is
// given the owner's repair instead. Returns NO_ERROR when something changed, or a nonzero code.
uint32_t ClearReadOnly(const char* name);

// Opens a search of the current directory on `*hdir`, ending the search open on it before, and
// places its first entry in `*buf`. `mask` is "*.*" (every name); `attribute` admits entries by
// the may-have rule (SearchAdmits in shared.h): a hidden or system entry only when `attribute`
// carries that bit, a directory only when it carries FILE_DIRECTORY. `*count` is 1 on entry and
// on return the number of entries placed. Returns NO_ERROR when an entry was placed, a nonzero
// code when there is none.
//
// A subdirectory that the directory search returns is recorded, so that ChangeDir can tell it
// again, unless its path (the current directory's path as ChangeDir was handed it, and its name,
// joined as JoinChildPath joins them) would not fit a path slot: the walk then reports it and
// never enters it. One that cannot be recorded, or whose status cannot be read, is returned
// unrecorded, so that entering it fails and the walk reports it; none is passed over. An entry
// whose type cannot be told is returned by the file search as a file.
uint32_t DosFindFirst(const char* mask, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf,
                      uint32_t cbBuf, uint32_t* count, uint32_t level);

// Places the next entry of the search on `hdir` in `*buf`. Returns NO_ERROR, or a nonzero code
// that ends the search. Deleting the entry last returned does not disturb the search.
uint32_t DosFindNext(uint32_t hdir, FILEFINDBUF3* buf, uint32_t cbBuf, uint32_t* count);

// Says that the first walk over the tree, which deletes nothing, has entered every directory
// that the walk that deletes enters again, in the same order. From here on a back end may delete,
// on threads of its own and in that order, the entries of those directories that are not the
// subdirectories their searches returned, ahead of the walk: a directory is made current only once
// nothing more is deleted in it, and its searches then show what stayed. A directory whose name no
// longer names it when its turn comes is left to the walk, with every one after it. Called once.
void BeginDeletion();

// Stops every thread that deletes ahead of the walk and waits until none is at work; nothing is
// deleted on a thread, nor any file, from here on. May be called when none was started, and again.
void EndDeletion();

// Returns 1 when `path` names the root directory of the drive, 0 otherwise (not found included).
int32_t IsDriveRoot(const char* path);

// The console of character cells. Rows and columns count from 0. Results are always 0; a console
// that cannot be reached makes every call a no-op.
//
// Stores the cursor position in `*row` and `*col`.
uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t hvio);
// Writes `len` characters of `str` from `row`, `col` on, each with the colour attribute `*attr`
// (background in the high four bits, foreground in the low four); the cursor does not move. A
// character that IsShownAsSubstitute (shared.h) names is shown as '?'.
uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t row, uint16_t col,
                          const uint8_t* attr, uint16_t hvio);
// Moves the cursor to `row`, `col`. Right after a VioWrtCharStrAtt, a move to its row and its col
// plus its len puts the cursor right behind the text as the console shows it, which for a text of
// characters wider than a byte may be short of that column.
uint16_t VioSetCurPos(uint16_t row, uint16_t col, uint16_t hvio);
// Teletype output of `len` characters of `str` at the cursor: carriage return, line feed,
// scrolling at the last row; the cursor follows.
uint16_t VioWrtTTY(const char* str, uint16_t len, uint16_t hvio);
