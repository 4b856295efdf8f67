#include "front/front.h"

#include "console/console.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "removal/removal.h"

// The banner's version: the project's, from CMakeLists.txt, then the date and host it has always
// shown.
#ifndef TEZ_VERSION
#error "TEZ_VERSION is the project's version, which CMakeLists.txt defines"
#endif
static const char* const VERSION = TEZ_VERSION " 11/8/2000 (OS/2)";
static const char* const USAGE[] = {
    "Usage: TEZ directory",
    " Deletes all files and directories under and including given",
    " directory. No prompting is done and read-only or other protected",
    " files are also deleted.",
};
static const int32_t PREFIX_LENGTH = 3;  // drive letter, colon, backslash

// The current drive, like C:, and the current directory as the run began, like C:\ at the root
// and C:\WORK\OLD below it; empty when it cannot be named, and then never returned to.
static char Drive[] = "C:";
static char StartDir[PATH_SLOT_SIZE];
static char TargetText[PATH_SLOT_SIZE];
static char DisplayCopy[PATH_SLOT_SIZE];
static char WorkText[PATH_SLOT_SIZE];

[[noreturn]] static void ShowUsage() {
  for (const char* line : USAGE) WriteColor(FormatMsg(line, ""), 1);
  DosExit(EXIT_PROCESS, EXIT_USAGE);
}

// Ends the run with `code` on a refused argument or start: the message `format`, with `arg`, in
// light red, no line break.
[[noreturn]] static void Refuse(const char* format, const char* arg, int32_t code) {
  ShowMessage(COLOR_LIGHT_RED, format, arg, 0);
  SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
  Terminate(code);
}

// Returns 0 when StartDir names the current directory, the host's code when it cannot; StartDir
// is empty then.
static uint32_t CaptureStartDir() {
  uint32_t disk = 0;
  uint32_t drives = 0;
  DosQueryCurrentDisk(&disk, &drives);
  Drive[0] = static_cast<char>(64 + disk);
  StartDir[0] = Drive[0];
  StartDir[1] = ':';
  StartDir[2] = '\\';
  uint32_t room = sizeof StartDir - PREFIX_LENGTH;
  const uint32_t rc = DosQueryCurrentDir(disk, StartDir + PREFIX_LENGTH, &room);
  if (rc != NO_ERROR) StartDir[0] = '\0';
  return rc;
}

// A leading slash roots a path as a leading backslash does: every tool of the host reads "/x" as
// the root's x, and taking it below StartDir would remove a tree the user never named.
static bool IsRooted(const char* argument) { return IsSeparator(argument[0]); }

// Whether the argument is a device path ("\\?\D:\x", "\\.\D:\x", slashes either way), which
// reaches past the current drive to any drive of the host: it is refused as a drive letter is.
static bool IsDevicePath(const char* argument) {
  return IsSeparator(argument[0]) && IsSeparator(argument[1]) &&
         (argument[2] == '?' || argument[2] == '.') &&
         (argument[3] == '\0' || IsSeparator(argument[3]));
}

// Turns the target text into a full path in the command's own notation, as every message writes
// it: the drive, then names separated by backslashes, however the argument separated them. A
// rooted target is taken from the root of the drive, any other below StartDir. Two separators in
// front begin a share on Windows, which no drive letter may turn into a path of the drive: such a
// target is left without one. Returns 1 when it does not fit.
static int32_t ResolveTarget() {
  if (IsRooted(TargetText) && IsSeparator(TargetText[1])) {
    WorkText[0] = '\0';
  } else if (IsRooted(TargetText)) {
    CopyText(WorkText, Drive);
  } else {
    CopyText(WorkText, StartDir);
    const bool atRoot = StartDir[PREFIX_LENGTH] == '\0';
    if (!atRoot && AppendText(WorkText, "\\") != 0) return 1;
  }
  if (AppendText(WorkText, TargetText) != 0) return 1;
  for (char* c = WorkText; *c != '\0'; c++) {
    if (IsSeparator(*c)) *c = PATH_SEPARATOR;
  }
  return CopyText(TargetText, WorkText);
}

void RunCommand(int32_t argc, const char* const* argv) {
  SetColor(COLOR_CYAN, COLOR_BLACK);
  WriteColor(FormatMsg("TEZ.EXE - Written by Tovask. Version %s", VERSION), 1);
  SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
  // An empty argument would make the starting directory the target.
  if (argc < 2 || argv[1][0] == '\0') ShowUsage();
  const char* argument = argv[1];
  // Only a relative target depends on the current directory; for any other it is only where the
  // run returns at its end.
  if (CaptureStartDir() != NO_ERROR && !IsRooted(argument)) {
    Refuse("TEZ: Cannot read the current directory as a path.", "", EXIT_CURDIR);
  }
  if (argument[1] == ':' || IsDevicePath(argument)) {
    Refuse("TEZ: TEZ.EXE does not accept drive letters.", "", EXIT_DRIVE);
  }
  if (CopyText(TargetText, argument) != 0 || ResolveTarget() != 0) {
    Refuse("TEZ: Path too long: '%s'.", argument, EXIT_TOOLONG);
  }
  CopyText(DisplayCopy, argument);
  // One unquoted backslash must not remove the whole system.
  if (IsDriveRoot(TargetText) != 0) {
    Refuse("TEZ: TEZ.EXE does not remove the root directory.", "", EXIT_DRIVE);
  }
  DeleteTree(TargetText);
  if (AllRemoved != 0) {
    ShowMessage(COLOR_YELLOW, "Directory '%s' has been deleted.", DisplayCopy, 0);
  }
  Terminate(EXIT_DONE);
}

void Terminate(int32_t code) {
  EndDeletion();  // nothing is deleted any more once the run is ending
  ChangeDir(StartDir);
  SetColor(COLOR_LIGHT_GREY, COLOR_BLACK);
  WriteColor("  ", 1);
  DosExit(EXIT_PROCESS, static_cast<uint32_t>(code));
}
