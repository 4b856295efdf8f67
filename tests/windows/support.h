// What the Windows suite's tests share: texts in UTF-8 and UTF-16, the disk (case folders, trees,
// the host-made trees), the console screen that tez.exe writes and its reading back, the runs of
// tez.exe, and the tables' rows. Every test runs the built tez.exe as a child of its own process,
// on trees it makes in its own folder, and reads what it wrote from the console's screen buffer,
// each run of cells with its colour attribute.
//
// Texts are UTF-8 here and UTF-16 towards Windows, so that a case can name what the ANSI code
// page of tez.exe cannot. A failing comparison of screens says which rows differ, the first few
// of them, in a report of a few KiB at most.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/table.h"

namespace support {
namespace {
using support::PrintTo;  // for the rows of the tables, which each file keeps in this namespace
}  // namespace

// ---- Text ---------------------------------------------------------------------------------------

// The UTF-16 form of the UTF-8 `text`, and the UTF-8 form of the UTF-16 `wide`.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& wide);

// `text` with every "%D" written as `folder`, every "%R" as `folder` without its drive and every
// "%S" as that with slashes for its backslashes.
std::string Expand(std::string text, const std::string& folder);

// ---- Disk ---------------------------------------------------------------------------------------

const DWORD RO = FILE_ATTRIBUTE_READONLY;
const DWORD HIDDEN = FILE_ATTRIBUTE_HIDDEN;
const DWORD SYSTEM = FILE_ATTRIBUTE_SYSTEM;

// The "\\?\" form of `path`, so that names such as "nul.txt" or "dot." are made and found as
// written.
std::wstring Literal(const std::string& path);

// The attributes of what `path` names, INVALID_FILE_ATTRIBUTES when nothing; whether something.
DWORD AttributesOf(const std::string& path);
bool Exists(const std::string& path);

// Whether `path` names a junction or a symbolic link, or under Wine a host link to a directory.
bool IsLink(const std::string& path);

// Make the directory, or the file holding "tez", at `path`; a failure fails the test.
void MakeDir(const std::string& path);
void MakeFile(const std::string& path);

// Removes what `path` names, with all it holds, links as links, whatever its attributes.
void RemoveAll(const std::string& path);

// A fresh folder for one case, below TEZ_CASE_ROOT where it is set (the runs on a drive of Wine's
// default layout, or on one whose root cannot be entered), else below the temporary folder;
// removed with all it holds when the case is done.
class CaseFolder {
 public:
  CaseFolder();
  ~CaseFolder();
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One entry of a tree: a directory when `path` ends in a backslash, otherwise a file.
struct Entry {
  const char* path;
  DWORD attributes;
};

// Makes the entries of `tree` below `folder`, parents before children; the attributes go on last,
// so that a read-only or hidden directory can still be filled.
void MakeTree(const std::string& folder, const std::vector<Entry>& tree);

// The names in the directory `dir` as a search shows them, "." and ".." included, sorted.
std::vector<std::string> NamesIn(const std::string& dir);

// What the file at `path` holds (its first 63 bytes), or "" when it cannot be read.
std::string ContentOf(const std::string& path);

// The folder of the host-made trees (tests/windows/host-trees, TEZ_HOST_TREES), or "" when there
// is none.
std::string HostTrees();

// Whether this process may write where modes forbid it, as root may: it can make a file in the
// host tree probe, of mode 555.
bool IsPrivileged();

// ---- Screen -------------------------------------------------------------------------------------

const WORD UNWRITTEN = 0x00;  // black on black: the attribute of cells that nothing wrote
const SHORT SCREEN_ROWS = 60;

// The console screen buffer that tez.exe writes to.
HANDLE Screen();

// Empties the screen buffer, made `width` columns wide so that no message of a case wraps, and
// puts the cursor at its top left. Rows that scrolling brings in count as unwritten too.
void ClearScreen(SHORT width);

// Row `row` as "{3}text{7}  ": each run of cells of one attribute after that attribute in hex, up
// to the last cell that was written. A character beyond 16 bits takes two cells.
std::string ReadRow(SHORT row);

// What tez.exe left on the screen: the written rows and where the cursor stands.
struct ScreenShot {
  std::vector<std::string> rows;
  COORD cursor;
};
ScreenShot ReadScreen();

// Checks that `actual` is `expected`, row by row; a difference fails the test with a report of
// the number of differing rows and the first three of them, each cut to 200 bytes.
void ExpectRows(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

const char* const BANNER = "{3}TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)";
const char* const DONE_OLD = "{E}Directory 'old' has been deleted.{7}  ";
// The usage text, as an argument that names nothing shows it.
const std::vector<const char*> USAGE_SCREEN = {
    "{7}Usage: TEZ directory", "{7} Deletes all files and directories under and including given",
    "{7} directory. No prompting is done and read-only or other protected",
    "{7} files are also deleted."};

// Checks the screen against the banner and then `rows`, each "%D" (and "%R", "%S", as Expand has
// them) standing for `folder`; the cursor must stand at the start of the row after them.
void ExpectScreen(const std::vector<const char*>& rows, const std::string& folder);

// ---- Runs ---------------------------------------------------------------------------------------

// How long one run of tez.exe may take before the test fails and ends it.
const DWORD RUN_TIME_LIMIT_MS = 30000;

// How StartTez starts tez.exe beyond its folder and argument.
struct StartOptions {
  HANDLE output = nullptr;  // where its standard output and error go, when not null
  std::wstring setting;     // an environment setting ("NAME=value") it gets, when not empty
};

// Starts tez.exe in `folder` with `argument` (none when it is null) as `options` say. Returns its
// process, or null when it did not start (the test fails then).
HANDLE StartTez(const std::string& folder, const std::wstring* argument,
                const StartOptions& options);

// StartTez with a UTF-8 `argument`, its standard output and error sent to `output` when that is
// given.
HANDLE StartTez(const std::string& folder, const char* argument, HANDLE output = nullptr);

// Waits for the run of tez.exe in `process` to end and returns its exit code. A run that takes
// longer than RUN_TIME_LIMIT_MS fails the test and is ended.
DWORD EndOf(HANDLE process);

// Runs tez.exe as StartTez does and returns its exit code.
DWORD RunTez(const std::string& folder, const char* argument, HANDLE output = nullptr);

}  // namespace support
