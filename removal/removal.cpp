#include "removal/removal.h"

#include <cstring>

#include "console/console.h"
#include "front/front.h"
#include "platform/platform.h"

int32_t AllRemoved = 1;

// Pending directories, taken from the top, and every directory in the order of discovery; the
// target is in DirList only, so DirList always fills up first.
static PathSlot DirStack[MAX_DIRS + 1];
static int32_t DirStackDepth = 0;
static PathSlot DirList[MAX_DIRS + 1];
static int32_t DirListCount = 0;

static PathSlot CurrentPath;
static PathSlot ChildPath;
static FILEFINDBUF3 DirRecord;
static FILEFINDBUF3 FileRecord;

static const char* const NO_MORE_DIRS = "EMPTY";
static const uint32_t FILE_SEARCH_MASK = FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY;

int32_t PushDir(const char* path) {
  if (DirStackDepth > MAX_DIRS || DirListCount > MAX_DIRS) {
    ShowMessage(COLOR_LIGHT_RED, "TEZ: Out of stack space! dir '%s'", path, 1);
    Terminate(EXIT_STACK);
  }
  CopyText(DirStack[DirStackDepth++].text, path);
  CopyText(DirList[DirListCount++].text, path);
  return 0;
}

PathSlot PopDir() {
  PathSlot top;
  if (DirStackDepth == 0) {
    CopyText(top.text, NO_MORE_DIRS);
  } else {
    top = DirStack[--DirStackDepth];
  }
  return top;
}

// Records the subdirectory `name` of the current path. A path that would not fit its slot is not
// recorded, since a cut path could name another directory; the walk that deletes reports it.
static void PushChild(const char* name, bool deleting) {
  if (JoinChildPath(ChildPath.text, CurrentPath.text, name) == 0) {
    PushDir(ChildPath.text);
    return;
  }
  if (!deleting) return;
  SetColor(COLOR_LIGHT_RED, COLOR_BLACK);
  FormatMsg("TEZ: Path too long: '%s", CurrentPath.text);
  AppendMsg(ChildSeparator(CurrentPath.text));
  AppendMsg(name);
  WriteColor(AppendMsg("'."), 1);
  SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
}

static void RecordSubdirs(bool deleting) {
  uint32_t handle = HDIR_SYSTEM;
  uint32_t count = 1;
  uint32_t rc = DosFindFirst("*.*", &handle, FILE_DIRECTORY, &DirRecord, sizeof DirRecord, &count,
                             FIL_STANDARD);
  while (rc == NO_ERROR) {
    if ((DirRecord.attrFile & FILE_DIRECTORY) != 0 && !IsDotName(DirRecord.achName)) {
      PushChild(DirRecord.achName, deleting);
    }
    rc = DosFindNext(handle, &DirRecord, sizeof DirRecord, &count);
  }
}

// Deletes the file `name` of the current directory, once more after clearing its read-only state.
static void DeleteFile(const char* name) {
  if (RemoveFile(name) == NO_ERROR) return;
  ClearReadOnly(name);
  if (RemoveFile(name) == NO_ERROR) return;
  ShowMessage(COLOR_LIGHT_RED, "TEZ: Cannot delete '%s'.", name, 1);
  SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
}

static void DeleteFiles() {
  uint32_t handle = HDIR_SYSTEM;
  uint32_t count = 1;
  uint32_t rc = DosFindFirst("*.*", &handle, FILE_SEARCH_MASK, &FileRecord, sizeof FileRecord,
                             &count, FIL_STANDARD);
  while (rc == NO_ERROR) {
    DeleteFile(FileRecord.achName);
    rc = DosFindNext(handle, &FileRecord, sizeof FileRecord, &count);
  }
}

static void WalkDir(bool deleting) {
  if (ChangeDir(CurrentPath.text) != NO_ERROR) {
    ShowMessage(COLOR_LIGHT_RED, "TEZ: Cannot change to directory '%s'.", CurrentPath.text, 0);
    Terminate(EXIT_CHDIR);
  }
  RecordSubdirs(deleting);
  if (deleting) DeleteFiles();
}

// Walks the tree from `target` depth first, last found first, recording every directory in the
// lists; deletes the files of each directory it enters when `deleting`. Ends the run on a directory
// that cannot be entered or on full lists, as PushDir does.
static void WalkTree(const PathSlot& target, bool deleting) {
  DirStackDepth = 0;
  DirListCount = 0;
  DirList[DirListCount++] = target;
  CurrentPath = target;
  do {
    WalkDir(deleting);
    CurrentPath = PopDir();
  } while (strcmp(CurrentPath.text, NO_MORE_DIRS) != 0);
}

// Removes every recorded directory, last discovered first, so that each goes after its
// subdirectories; a failure is reported and the rest are still tried.
static void RemoveRecorded() {
  for (int32_t i = DirListCount - 1; i >= 0; i--) {
    const uint32_t rc = RemoveDir(DirList[i].text);
    if (rc == NO_ERROR) continue;
    ShowMessage(COLOR_LIGHT_RED,
                rc == ERROR_PATH_NOT_FOUND
                    ? "TEZ: Directory '%s' not found."
                    : "TEZ: Cannot remove directory: '%s' (Permission denied).",
                DirList[i].text, 1);
    AllRemoved = 0;
    SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
  }
}

int32_t DeleteTree(const char* path) {
  if (CopyText(CurrentPath.text, path) != 0) {
    AllRemoved = 0;  // Callers hand in paths that fit; a longer one is never acted on.
    return 0;
  }
  SetTarget(CurrentPath.text);
  const uint32_t rc = RemoveDir(CurrentPath.text);
  if (rc == NO_ERROR) return 5;
  if (rc == ERROR_PATH_NOT_FOUND) {
    ShowMessage(COLOR_LIGHT_RED, "TEZ: Directory '%s' not found.", CurrentPath.text, 0);
    Terminate(EXIT_NOTFOUND);
  }
  // A first walk that deletes nothing meets every condition that would end the walk half way,
  // so that a tree which cannot be removed to its end is left whole. The second walk checks
  // every directory again as it enters it: the tree may have changed in between.
  const PathSlot target = CurrentPath;
  WalkTree(target, false);
  BeginDeletion();
  WalkTree(target, true);
  EndDeletion();
  ChangeDir("\\");
  RemoveRecorded();
  return 0;
}
