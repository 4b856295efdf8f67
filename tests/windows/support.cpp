/*
 * Builds the disk, console and process scaffolding on which each case runs tez.exe and checks what
 * it left behind. A case makes its folder and tree, clears the screen buffer, starts tez.exe,
 * waits for its exit code and then compares the rows read back. The clearing must come before the
 * run, because reading back tells written cells from untouched ones by the attribute that clearing
 * gave them. StartTez hands over a process handle and EndOf closes it. Paths to the disk functions
 * pass through Literal, and texts are converted between UTF-8 and UTF-16 at the Windows calls.
 */
#include "tests/windows/support.h"

#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace support {

// ---- Text ---------------------------------------------------------------------------------------

std::wstring Wide(const std::string& text) {
  // UTF-8 never has fewer bytes than its UTF-16 form has units, so one unit per byte plus the
  // terminator is enough. The length -1 makes the call count the terminator, which the resize
  // takes off again: empty text gives 1 and ends as 0.
  std::wstring wide(text.size() + 1, L'\0');
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so three per unit always fits.
  std::string text(wide.size() * 3 + 1, '\0');
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(),
                                         static_cast<int>(text.size()), nullptr, nullptr);
  text.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
  return text;
}

std::string Expand(std::string text, const std::string& folder) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    // For "C:\t\x", "%D" gives the whole text, "%R" gives "\t\x" and "%S" gives "/t/x".
    std::string with = text[at + 1] == 'D' ? folder : folder.substr(2);
    if (text[at + 1] == 'S') std::replace(with.begin(), with.end(), '\\', '/');
    text.replace(at, 2, with);
    // The search goes on behind the inserted text, so a percent sign in the folder's own name is
    // not expanded again.
    at += with.size();
  }
  return text;
}

// ---- Disk ---------------------------------------------------------------------------------------

std::wstring Literal(const std::string& path) { return L"\\\\?\\" + Wide(path); }

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Literal(path).c_str()); }

bool Exists(const std::string& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool IsLink(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a path that names nothing
  // would count as a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void MakeDir(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(Literal(path).c_str(), nullptr)) << path;
}

void MakeFile(const std::string& path) {
  const HANDLE file = CreateFileW(Literal(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  // CREATE_NEW refuses an existing file, so a tree that lists the same file twice fails here. The
  // assertion leaves only this function; a test that must stop wraps its call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, "tez", 3, &written, nullptr);
  CloseHandle(file);
}

void RemoveAll(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Windows refuses to delete a read-only file or directory, so the attributes are cleared first.
  // The kind of entry is still judged below from the value read before this.
  SetFileAttributesW(Literal(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(Literal(path).c_str());
    return;
  }
  // A link is not entered, since that would delete what its target holds; RemoveDirectoryW then
  // removes the link alone.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((Literal(path) + L"\\*").c_str(), &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
      const std::string name = Utf8(found.cFileName);
      if (name != "." && name != "..") RemoveAll(path + "\\" + name);
    }
    // The search has to be closed before the directory is removed, because its open handle would
    // keep the directory in place.
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
  RemoveDirectoryW(Literal(path).c_str());
}

// The folder that holds the case folders: TEZ_CASE_ROOT when it is set (the runs on a drive of
// Wine's default layout, or on one whose root cannot be entered), else the temporary folder.
static std::string CaseRoot() {
  wchar_t root[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"TEZ_CASE_ROOT", root, MAX_PATH);
  // The call returns 0 for an unset variable and the needed size for one that does not fit; in
  // both cases the buffer holds no usable path.
  if (length == 0 || length >= MAX_PATH) length = GetTempPathW(MAX_PATH, root);
  std::string path = Utf8(std::wstring(root, length));
  // GetTempPathW ends its path with a backslash. It is dropped because the "\\?\" form does not
  // merge the double backslash that joining would give.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

CaseFolder::CaseFolder() {
  static int serial = 0;
  // The process id keeps test processes running side by side apart, the serial keeps the cases of
  // one process apart: the second case of process 4120 gets "tez-4120-2". Ids are reused, so a
  // folder left by an earlier process is removed first.
  path_ = CaseRoot() + "\\tez-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++serial);
  RemoveAll(path_);
  CreateDirectoryW(Literal(path_).c_str(), nullptr);
}

CaseFolder::~CaseFolder() { RemoveAll(path_); }

void MakeTree(const std::string& folder, const std::vector<Entry>& tree) {
  for (const Entry& entry : tree) {
    std::string path = folder + "\\" + entry.path;
    if (path.back() == '\\') {
      path.pop_back();
      MakeDir(path);
    } else {
      MakeFile(path);
    }
  }
  // Going backwards gives the children their attributes before their parents get theirs. An entry
  // with 0 keeps the attributes it was created with.
  for (auto entry = tree.rbegin(); entry != tree.rend(); ++entry) {
    std::string path = folder + "\\" + entry->path;
    if (path.back() == '\\') path.pop_back();
    if (entry->attributes != 0) SetFileAttributesW(Literal(path).c_str(), entry->attributes);
  }
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((Literal(dir) + L"\\*").c_str(), &found);
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    names.push_back(Utf8(found.cFileName));
  }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ContentOf(const std::string& path) {
  const HANDLE file = CreateFileW(Literal(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  char text[64] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - 1, &read, nullptr);
  CloseHandle(file);
  // Built with the count of bytes read, so zero bytes in the file are kept, and a failed read
  // gives the empty text.
  return std::string(text, read);
}

std::string HostTrees() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"TEZ_HOST_TREES", folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? Utf8(std::wstring(folder, length)) : "";
}

bool IsPrivileged() {
  const std::string file = HostTrees() + "\\probe\\tez-probe";
  const HANDLE probe = CreateFileW(Literal(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  // CREATE_NEW fails on a file that exists, so a probe left behind would make the next call answer
  // false.
  DeleteFileW(Literal(file).c_str());
  return true;
}

// ---- Screen -------------------------------------------------------------------------------------

HANDLE Screen() {
  // Opened at the first call and kept until the process ends. CONOUT$ reaches the console even
  // when standard output is redirected.
  static const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return screen;
}

void ClearScreen(SHORT width) {
  // Scrolling fills new rows with the current attribute, so that is set here as well as the cells'
  // own.
  SetConsoleTextAttribute(Screen(), UNWRITTEN);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  SetConsoleScreenBufferSize(Screen(), COORD{width, info.dwSize.Y});
  // The size is read again because the console may refuse the change; the assertions then stop the
  // case before it compares rows wrapped at another width.
  GetConsoleScreenBufferInfo(Screen(), &info);
  ASSERT_EQ(info.dwSize.X, width);
  ASSERT_GE(info.dwSize.Y, SCREEN_ROWS);
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  DWORD done = 0;
  FillConsoleOutputCharacterW(Screen(), L' ', cells, COORD{0, 0}, &done);
  FillConsoleOutputAttribute(Screen(), UNWRITTEN, cells, COORD{0, 0}, &done);
  SetConsoleCursorPosition(Screen(), COORD{0, 0});
}

std::string ReadRow(SHORT row) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  std::wstring chars(width, L' ');
  std::vector<WORD> attributes(width, UNWRITTEN);
  DWORD read = 0;
  ReadConsoleOutputCharacterW(Screen(), chars.data(), width, COORD{0, row}, &read);
  ReadConsoleOutputAttribute(Screen(), attributes.data(), width, COORD{0, row}, &read);
  // Only unwritten cells at the end are cut. Blanks written in a colour stay and can be checked,
  // and an untouched row gives the empty text.
  size_t end = width;
  while (end > 0 && attributes[end - 1] == UNWRITTEN) end--;
  std::string text;
  for (size_t i = 0; i < end; i++) {
    // Cells "ab" in attribute 3 followed by two blanks in 7 become "{3}ab{7}  ".
    if (i == 0 || attributes[i] != attributes[i - 1]) {
      char mark[8];
      std::snprintf(mark, sizeof mark, "{%X}", attributes[i]);
      text += mark;
    }
    // Both halves of a surrogate pair are converted together, since neither half alone has a UTF-8
    // form.
    const bool pair = IS_HIGH_SURROGATE(chars[i]) && i + 1 < end && IS_LOW_SURROGATE(chars[i + 1]);
    text += Utf8(chars.substr(i, pair ? 2 : 1));
    if (pair) i++;
  }
  return text;
}

ScreenShot ReadScreen() {
  ScreenShot shot{};
  for (SHORT row = 0; row < SCREEN_ROWS; row++) shot.rows.push_back(ReadRow(row));
  while (!shot.rows.empty() && shot.rows.back().empty()) shot.rows.pop_back();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  shot.cursor = info.dwCursorPosition;
  return shot;
}

// `row` for a report: cut to 200 bytes, and in quotes.
// (Built by appends, so that GCC 12 does not take it for an overlapping copy.)
static std::string Shown(const std::string& row) {
  const size_t MOST = 200;
  std::string shown = "\"";
  shown.append(row, 0, MOST);
  shown.append(row.size() > MOST ? "\"..." : "\"");
  return shown;
}

void ExpectRows(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  const size_t rows = std::max(actual.size(), expected.size());
  std::string report;
  int differing = 0;
  for (size_t i = 0; i < rows; i++) {
    // Stands in for a row that one side lacks, so a missing row still differs from an empty one.
    const std::string none = "(no row)";
    const std::string& is = i < actual.size() ? actual[i] : none;
    const std::string& was = i < expected.size() ? expected[i] : none;
    if (is == was) continue;
    if (++differing <= 3) {
      report += "\n  row " + std::to_string(i) + ": " + Shown(is) + "\n   expected " + Shown(was);
    }
  }
  if (differing == 0) return;
  ADD_FAILURE() << differing << " of " << rows << " rows differ (" << actual.size() << " written, "
                << expected.size() << " expected); the first:" << report;
}

void ExpectScreen(const std::vector<const char*>& rows, const std::string& folder) {
  const ScreenShot shot = ReadScreen();
  std::vector<std::string> expected{BANNER};
  for (const char* row : rows) expected.push_back(Expand(row, folder));
  ExpectRows(shot.rows, expected);
  EXPECT_EQ(shot.cursor.X, 0);
  // The banner counts as a row: with one row given, the cursor must stand on row 2.
  EXPECT_EQ(shot.cursor.Y, static_cast<SHORT>(expected.size()));
}

// ---- Runs ---------------------------------------------------------------------------------------

static std::string TezPath() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length);
  // Keeps the path up to and including its last backslash, so tez.exe must lie beside the test
  // program.
  return path.substr(0, path.rfind('\\') + 1) + "tez.exe";
}

// The argument in double quotes as the start-up splits a command line: backslashes before a
// quote, the closing one included, are doubled, and a quote is escaped.
static std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning: a\b stays as it is,
    // while a\"b becomes a\\\"b.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// This process's environment with the setting `setting` ("NAME=value") in place of any of its
// name, as CreateProcessW takes it.
static std::wstring EnvironmentWith(const std::wstring& setting) {
  // The name keeps its equals sign, so "NO_COLOR=" does not also match a longer name such as
  // "NO_COLORS=".
  const std::wstring name = setting.substr(0, setting.find(L'=') + 1);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, name.c_str(), name.size()) != 0) block += std::wstring(entry) + L'\0';
  }
  FreeEnvironmentStringsW(strings);
  // The block must end with an empty string: the zero added here ends the setting, and the
  // string's own terminator ends the block.
  return block + setting + L'\0';
}

HANDLE StartTez(const std::string& folder, const std::wstring* argument,
                const StartOptions& options) {
  const HANDLE output = options.output;
  std::wstring command = L"\"" + Wide(TezPath()) + L"\"";
  // A null argument adds nothing, while an empty one is passed as a pair of quotes.
  if (argument != nullptr) command += L" " + Quoted(*argument);
  std::wstring environment;
  if (!options.setting.empty()) environment = EnvironmentWith(options.setting);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION process{};
  const std::wstring directory = Wide(folder);
  // Under load, Wine now and then fails to start a process with ERROR_INTERNAL_ERROR; nothing of
  // tez.exe has run then, so the start is tried again.
  DWORD error = ERROR_INTERNAL_ERROR;
  for (int tries = 0; tries < 3 && error == ERROR_INTERNAL_ERROR; tries++) {
    // Handles are inherited only when output is redirected, and the caller must have made that
    // handle inheritable. The command is passed as a writable buffer because CreateProcessW may
    // change it.
    error = CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != nullptr,
                           CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : environment.data(), directory.c_str(),
                           &startup, &process)
                ? ERROR_SUCCESS
                : GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    ADD_FAILURE() << "tez.exe did not start: error " << error;
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

HANDLE StartTez(const std::string& folder, const char* argument, HANDLE output) {
  const std::wstring wide = argument != nullptr ? Wide(argument) : L"";
  StartOptions options;
  options.output = output;
  return StartTez(folder, argument != nullptr ? &wide : nullptr, options);
}

DWORD EndOf(HANDLE process) {
  // StartTez has already failed the test when it returns null, so nothing more is reported.
  if (process == nullptr) return 0;
  DWORD code = 0;
  if (WaitForSingleObject(process, RUN_TIME_LIMIT_MS) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "tez.exe ran longer than " << RUN_TIME_LIMIT_MS / 1000 << " s; ended";
    TerminateProcess(process, 1);
    // Termination does not finish at once. Waiting lets the exit code become final and the process
    // let go of its folder before the case removes it.
    WaitForSingleObject(process, RUN_TIME_LIMIT_MS);
  }
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

DWORD RunTez(const std::string& folder, const char* argument, HANDLE output) {
  return EndOf(StartTez(folder, argument, output));
}

}  // namespace support
