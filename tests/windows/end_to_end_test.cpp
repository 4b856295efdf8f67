// End-to-end runs of tez.exe on trees made for each case in a fresh folder. tez.exe runs as a
// child of this process and shares its console; what it wrote is read back from the console's
// screen buffer, each run of cells with its colour attribute.
//
// Texts are UTF-8 here and UTF-16 towards Windows, so that a case can name what the ANSI code
// page of tez.exe cannot.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  std::string text(wide.size() * 3 + 1, '\0');
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(),
                                         static_cast<int>(text.size()), nullptr, nullptr);
  text.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
  return text;
}

// Writes every "%D" of text as folder, every "%R" as folder without its drive and every "%S" as
// that with slashes for its backslashes.
std::string Expand(std::string text, const std::string& folder) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    std::string with = text[at + 1] == 'D' ? folder : folder.substr(2);
    if (text[at + 1] == 'S') std::replace(with.begin(), with.end(), '\\', '/');
    text.replace(at, 2, with);
    at += with.size();
  }
  return text;
}

// ---- Disk ---------------------------------------------------------------------------------------

// The "\\?\" form, so that names such as "nul.txt" or "dot." are made and found as written.
std::wstring Literal(const std::string& path) { return L"\\\\?\\" + Wide(path); }

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Literal(path).c_str()); }

bool Exists(const std::string& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

void MakeDir(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(Literal(path).c_str(), nullptr)) << path;
}

void MakeFile(const std::string& path) {
  const HANDLE file = CreateFileW(Literal(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, "tez", 3, &written, nullptr);
  CloseHandle(file);
}

// Removes what a case left behind, links as links, whatever its attributes.
void RemoveAll(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(Literal(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(Literal(path).c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((Literal(path) + L"\\*").c_str(), &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
      const std::string name = Utf8(found.cFileName);
      if (name != "." && name != "..") RemoveAll(path + "\\" + name);
    }
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
  RemoveDirectoryW(Literal(path).c_str());
}

// The folder that holds the case folders: TEZ_CASE_ROOT when it is set (the runs on a drive of
// Wine's default layout, or on one whose root cannot be entered), else the temporary folder.
std::string CaseRoot() {
  wchar_t root[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"TEZ_CASE_ROOT", root, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) length = GetTempPathW(MAX_PATH, root);
  std::string path = Utf8(std::wstring(root, length));
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// A fresh folder for one case, removed with all it holds when the case is done.
class CaseFolder {
 public:
  CaseFolder() {
    static int serial = 0;
    path_ = CaseRoot() + "\\tez-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++serial);
    RemoveAll(path_);
    CreateDirectoryW(Literal(path_).c_str(), nullptr);
  }
  ~CaseFolder() { RemoveAll(path_); }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One entry of a tree: a directory when path ends in a backslash, otherwise a file.
struct Entry {
  const char* path;
  DWORD attributes;
};

// Makes the entries below folder, parents before children; the attributes go on last, so that a
// read-only or hidden directory can still be filled.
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
  for (auto entry = tree.rbegin(); entry != tree.rend(); ++entry) {
    std::string path = folder + "\\" + entry->path;
    if (path.back() == '\\') path.pop_back();
    if (entry->attributes != 0) SetFileAttributesW(Literal(path).c_str(), entry->attributes);
  }
}

// ---- Console ------------------------------------------------------------------------------------

// The console screen buffer that tez.exe writes to.
HANDLE Screen() {
  static const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return screen;
}

const WORD UNWRITTEN = 0x00;  // black on black: the attribute of cells that nothing wrote
const SHORT SCREEN_ROWS = 60;

// Empties the screen buffer, made width columns wide so that no message of a case wraps, and puts
// the cursor at its top left. Rows that scrolling brings in count as unwritten too.
void ClearScreen(SHORT width) {
  SetConsoleTextAttribute(Screen(), UNWRITTEN);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  SetConsoleScreenBufferSize(Screen(), COORD{width, info.dwSize.Y});
  GetConsoleScreenBufferInfo(Screen(), &info);
  ASSERT_EQ(info.dwSize.X, width);
  ASSERT_GE(info.dwSize.Y, SCREEN_ROWS);
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  DWORD done = 0;
  FillConsoleOutputCharacterW(Screen(), L' ', cells, COORD{0, 0}, &done);
  FillConsoleOutputAttribute(Screen(), UNWRITTEN, cells, COORD{0, 0}, &done);
  SetConsoleCursorPosition(Screen(), COORD{0, 0});
}

// One row as "{3}text{7}  ": each run of cells of one attribute after that attribute in hex, up
// to the last cell that was written. A character beyond 16 bits takes two cells.
std::string ReadRow(SHORT row) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  std::wstring chars(width, L' ');
  std::vector<WORD> attributes(width, UNWRITTEN);
  DWORD read = 0;
  ReadConsoleOutputCharacterW(Screen(), chars.data(), width, COORD{0, row}, &read);
  ReadConsoleOutputAttribute(Screen(), attributes.data(), width, COORD{0, row}, &read);
  size_t end = width;
  while (end > 0 && attributes[end - 1] == UNWRITTEN) end--;
  std::string text;
  for (size_t i = 0; i < end; i++) {
    if (i == 0 || attributes[i] != attributes[i - 1]) {
      char mark[8];
      std::snprintf(mark, sizeof mark, "{%X}", attributes[i]);
      text += mark;
    }
    const bool pair = IS_HIGH_SURROGATE(chars[i]) && i + 1 < end && IS_LOW_SURROGATE(chars[i + 1]);
    text += Utf8(chars.substr(i, pair ? 2 : 1));
    if (pair) i++;
  }
  return text;
}

// What tez.exe left on the screen: the written rows and where the cursor stands.
struct ScreenShot {
  std::vector<std::string> rows;
  COORD cursor;
};

ScreenShot ReadScreen() {
  ScreenShot shot{};
  for (SHORT row = 0; row < SCREEN_ROWS; row++) shot.rows.push_back(ReadRow(row));
  while (!shot.rows.empty() && shot.rows.back().empty()) shot.rows.pop_back();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  shot.cursor = info.dwCursorPosition;
  return shot;
}

// ---- Runs ---------------------------------------------------------------------------------------

std::string TezPath() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length);
  return path.substr(0, path.rfind('\\') + 1) + "tez.exe";
}

// The argument in double quotes as the start-up splits a command line: backslashes before a
// quote, the closing one included, are doubled, and a quote is escaped.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// This process's environment with the setting `setting` ("NAME=value") in place of any of its
// name, as CreateProcessW takes it.
std::wstring EnvironmentWith(const std::wstring& setting) {
  const std::wstring name = setting.substr(0, setting.find(L'=') + 1);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, name.c_str(), name.size()) != 0) block += std::wstring(entry) + L'\0';
  }
  FreeEnvironmentStringsW(strings);
  return block + setting + L'\0';
}

// How StartTez starts tez.exe beyond its folder and argument.
struct StartOptions {
  HANDLE output = nullptr;  // where its standard output and error go, when not null
  std::wstring setting;     // an environment setting ("NAME=value") it gets, when not empty
};

// Starts tez.exe in folder with argument (none when it is null) as options say. Returns its
// process, or null when it did not start.
HANDLE StartTez(const std::string& folder, const std::wstring* argument,
                const StartOptions& options) {
  const HANDLE output = options.output;
  std::wstring command = L"\"" + Wide(TezPath()) + L"\"";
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

// StartTez with a UTF-8 argument.
HANDLE StartTez(const std::string& folder, const char* argument, HANDLE output = nullptr) {
  const std::wstring wide = argument != nullptr ? Wide(argument) : L"";
  StartOptions options;
  options.output = output;
  return StartTez(folder, argument != nullptr ? &wide : nullptr, options);
}

// Waits for the run of tez.exe in process to end and returns its exit code.
DWORD EndOf(HANDLE process) {
  if (process == nullptr) return 0;
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

// Runs tez.exe as StartTez does and returns its exit code.
DWORD RunTez(const std::string& folder, const char* argument, HANDLE output = nullptr) {
  return EndOf(StartTez(folder, argument, output));
}

const char* const BANNER = "{3}TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)";

// Checks the screen against the banner and then rows, each "%D" standing for folder; the cursor
// must stand at the start of the row after them.
void ExpectScreen(const std::vector<const char*>& rows, const std::string& folder) {
  const ScreenShot shot = ReadScreen();
  std::vector<std::string> expected{BANNER};
  for (const char* row : rows) expected.push_back(Expand(row, folder));
  EXPECT_EQ(shot.rows, expected);
  EXPECT_EQ(shot.cursor.X, 0);
  EXPECT_EQ(shot.cursor.Y, static_cast<SHORT>(expected.size()));
}

// ---- Cases --------------------------------------------------------------------------------------

struct Case {
  const char* name;
  std::vector<Entry> tree;
  const char* argument;  // null: no argument at all
  DWORD exitCode;
  std::vector<const char*> screen;  // the rows below the banner
  std::vector<const char*> kept;    // entries still there afterwards
  std::vector<const char*> gone;    // entries removed
  const char* locked;               // a file held open without delete sharing during the run
};

const DWORD RO = FILE_ATTRIBUTE_READONLY;
const DWORD HIDDEN = FILE_ATTRIBUTE_HIDDEN;
const DWORD SYSTEM = FILE_ATTRIBUTE_SYSTEM;

const char* const DONE_OLD = "{E}Directory 'old' has been deleted.{7}  ";

static const Case CASES[] = {
    {"NoArgument",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     nullptr,
     1,
     {"{7}Usage: TEZ directory", "{7} Deletes all files and directories under and including given",
      "{7} directory. No prompting is done and read-only or other protected",
      "{7} files are also deleted."},
     {"old\\f.txt"},
     {},
     nullptr},
    {"DriveLetter",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "C:\\x",
     15,
     {"{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    {"DriveLetterOfTheTree",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%D\\old",
     15,
     {"{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    {"NotFound",
     {{"old\\", 0}},
     "missing",
     19,
     {"{C}TEZ: Directory '%D\\missing' not found.{7}  "},
     {"old"},
     {},
     nullptr},
    {"NotFoundBelowAFile",
     {{"file.txt", 0}},
     "file.txt\\sub",
     19,
     {"{C}TEZ: Directory '%D\\file.txt\\sub' not found.{7}  "},
     {"file.txt"},
     {},
     nullptr},
    {"FileAsTarget",
     {{"file.txt", 0}},
     "file.txt",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\file.txt'.{7}  "},
     {"file.txt"},
     {},
     nullptr},
    {"EmptyTarget", {{"old\\", 0}}, "old", 20, {DONE_OLD}, {}, {"old"}, nullptr},
    {"RootedTarget",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%R\\old",
     20,
     {"{E}Directory '%R\\old' has been deleted.{7}  "},
     {},
     {"old"},
     nullptr},
    {"RootedBySlashes",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "%S/old",
     20,
     {"{E}Directory '%S/old' has been deleted.{7}  "},
     {},
     {"old"},
     nullptr},
    {"ReadOnlyFileAfterTheRetry",
     {{"old\\", 0}, {"old\\ro.txt", RO}, {"old\\plain.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"HiddenAndSystemFiles",
     {{"old\\", 0},
      {"old\\hidden.txt", HIDDEN},
      {"old\\system.sys", SYSTEM},
      {"old\\all.dat", HIDDEN | SYSTEM | RO}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"NestedTree",
     {{"old\\", 0},
      {"old\\f.txt", 0},
      {"old\\a\\", 0},
      {"old\\a\\f.txt", RO},
      {"old\\a\\a1\\", 0},
      {"old\\a\\a1\\f.txt", 0},
      {"old\\b\\", 0},
      {"old\\b\\b1\\", 0},
      {"old\\b\\b1\\b2\\", 0},
      {"old\\b\\b1\\b2\\f.txt", 0},
      {"old\\EMPTY\\", 0},
      {"old\\.dot\\", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"HiddenSubdirectoryStaysWithItsParents",
     {{"old\\", 0},
      {"old\\a\\", 0},
      {"old\\a\\f.txt", 0},
      {"old\\a\\h\\", HIDDEN},
      {"old\\a\\h\\keep.txt", 0},
      {"old\\b\\", 0},
      {"old\\b\\f.txt", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old\\a' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\h\\keep.txt"},
     {"old\\a\\f.txt", "old\\b"},
     nullptr},
    {"SystemSubdirectoryStaysWithItsParents",
     {{"old\\", 0}, {"old\\s\\", SYSTEM}, {"old\\s\\keep.txt", 0}, {"old\\f.txt", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\s\\keep.txt"},
     {"old\\f.txt"},
     nullptr},
    {"FileInUseStays",
     {{"old\\", 0}, {"old\\a\\", 0}, {"old\\a\\locked.txt", 0}, {"old\\b\\", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot delete 'locked.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old\\a' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\locked.txt"},
     {"old\\b"},
     "old\\a\\locked.txt"},
    // Each name is used as written, never as the one Windows would make of it.
    {"NamesWindowsWouldChange",
     {{"old\\", 0},
      {"old\\nul.txt", 0},
      {"old\\dot.", 0},
      {"old\\blank ", 0},
      {"old\\con\\", 0},
      {"old\\con\\f.txt", 0},
      {"old\\dots.. \\", 0},
      {"old\\dots.. \\f.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old\\nul.txt", "old\\dot.", "old\\blank ", "old\\con", "old\\dots.. ", "old"},
     nullptr},
    // Names of dots and blanks only, which Windows would take for no name, name directories too.
    {"NamesOfDotsAndBlanksOnly",
     {{"old\\", 0},
      {"old\\...\\", 0},
      {"old\\...\\f.txt", 0},
      {"old\\. \\", 0},
      {"old\\. \\f.txt", 0},
      {"old\\.. \\", 0},
      {"old\\.. \\....\\", 0},
      {"old\\.. \\....\\f.", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"NamesOutsideTheCodePage",
     {{"\xC3\x84lt\\", 0},
      {"\xC3\x84lt\\\xC3\xA9t\xC3\xA9.txt", 0},
      {"\xC3\x84lt\\\xE4\xB8\xAD.txt", 0}},
     "\xC3\x84lt",
     20,
     {"{E}Directory '\xC3\x84lt' has been deleted.{7}  "},
     {},
     {"\xC3\x84lt"},
     nullptr},
    {"ControlCharacterShownAsSubstitute",
     {},
     "bad\tname",
     19,
     {"{C}TEZ: Directory '%D\\bad?name' not found.{7}  "},
     {},
     {},
     nullptr},
    {"BidirectionalControlsShownAsSubstitutes",
     {},
     "a\u202Eb\u2066c\u200Fd\u061Ce\u202Af",
     19,
     {"{C}TEZ: Directory '%D\\a?b?c?d?e?f' not found.{7}  "},
     {},
     {},
     nullptr},
    // Names in many scripts, with characters beyond 16 bits and combining marks.
    {"NamesInManyScripts",
     {{"old\\", 0},
      {"old\\日本語.txt", 0},
      {"old\\Привет.txt", RO},
      {"old\\😀.dat", 0},
      {"old\\Cafe\u0301.txt", HIDDEN},
      {"old\\日本\\", 0},
      {"old\\日本\\語.txt", 0},
      {"old\\Каталог\\", 0},
      {"old\\Каталог\\файл.txt", 0},
      {"old\\😀🎉\\", 0},
      {"old\\😀🎉\\𝄞.txt", 0},
      {"old\\n\u0303o\u0308\\", 0},
      {"old\\n\u0303o\u0308\\a\u030A.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {},
     {"old"},
     nullptr},
    {"TargetInJapanese",
     {{"日本語\\", 0}, {"日本語\\子\\", 0}, {"日本語\\子\\f.txt", 0}},
     "日本語",
     20,
     {"{E}Directory '日本語' has been deleted.{7}  "},
     {},
     {"日本語"},
     nullptr},
    {"TargetInCyrillic",
     {{"Старый\\", 0}, {"Старый\\Папка\\", 0}, {"Старый\\Папка\\файл.txt", 0}},
     "Старый",
     20,
     {"{E}Directory 'Старый' has been deleted.{7}  "},
     {},
     {"Старый"},
     nullptr},
    {"TargetWithCharactersBeyondSixteenBits",
     {{"😀old\\", 0}, {"😀old\\🎉\\", 0}, {"😀old\\🎉\\f.txt", 0}},
     "😀old",
     20,
     {"{E}Directory '😀old' has been deleted.{7}  "},
     {},
     {"😀old"},
     nullptr},
    {"TargetWithCombiningMarks",
     {{"Cafe\u0301\\", 0}, {"Cafe\u0301\\s\u0327\\", 0}, {"Cafe\u0301\\s\u0327\\f.txt", 0}},
     "Cafe\u0301",
     20,
     {"{E}Directory 'Cafe\u0301' has been deleted.{7}  "},
     {},
     {"Cafe\u0301"},
     nullptr},
    // Look-alikes: the code page would show each as the other.
    {"FullwidthLookAlikeOfTheTarget",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"ｏｌｄ\\", 0}, {"ｏｌｄ\\f.txt", 0}},
     "ｏｌｄ",
     20,
     {"{E}Directory 'ｏｌｄ' has been deleted.{7}  "},
     {"old\\f.txt"},
     {"ｏｌｄ"},
     nullptr},
    {"AccentedLookAlikeOfTheTarget",
     {{"Archive\\", 0}, {"Archive\\f.txt", 0}, {"Ārchive\\", 0}, {"Ārchive\\f.txt", 0}},
     "Ārchive",
     20,
     {"{E}Directory 'Ārchive' has been deleted.{7}  "},
     {"Archive\\f.txt"},
     {"Ārchive"},
     nullptr},
    // A fullwidth backslash is a character of the name, no separator: a\b stays in its hidden
    // directory, and the bait beside the tree stays.
    {"FullwidthBackslashInAName",
     {{"old\\", 0}, {"old\\a\\", HIDDEN}, {"old\\a\\b", 0}, {"old\\a＼b", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\a\\b"},
     {"old\\a＼b"},
     nullptr},
    {"FullwidthBackslashReachingOutOfTheTree",
     {{"bait.txt", 0}, {"old\\", 0}, {"old\\..＼bait.txt", 0}},
     "old",
     20,
     {DONE_OLD},
     {"bait.txt"},
     {"old"},
     nullptr},
    // Trailing blanks and dots are part of the name typed.
    {"TrailingBlankNamesNoOtherDirectory",
     {{"old2\\", 0}, {"old2\\f.txt", 0}},
     "old2 ",
     19,
     {"{C}TEZ: Directory '%D\\old2 ' not found.{7}  "},
     {"old2\\f.txt"},
     {},
     nullptr},
    {"TrailingDotAndBlankNameNoOtherDirectory",
     {{"old5\\", 0}, {"old5\\f.txt", 0}},
     "old5. ",
     19,
     {"{C}TEZ: Directory '%D\\old5. ' not found.{7}  "},
     {"old5\\f.txt"},
     {},
     nullptr},
    {"TargetWithATrailingBlankGoesWhole",
     {{"old2\\", 0},
      {"old2\\f.txt", 0},
      {"old2 \\", 0},
      {"old2 \\f.txt", 0},
      {"old2 \\b\\", 0},
      {"old2 \\b\\f.txt", 0}},
     "old2 ",
     20,
     {"{E}Directory 'old2 ' has been deleted.{7}  "},
     {"old2\\f.txt"},
     {"old2 "},
     nullptr},
    {"DirectoryNamedLikeADevice",
     {{"con\\", 0}, {"con\\f.txt", 0}, {"con\\aux\\", 0}, {"con\\aux\\nul", 0}},
     "con",
     20,
     {"{E}Directory 'con' has been deleted.{7}  "},
     {},
     {"con"},
     nullptr},
    {"WildcardsAreNotExpanded",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "o*",
     19,
     {"{C}TEZ: Directory '%D\\o*' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // A share is no path of the current drive: it names nothing there.
    {"ShareNamesNothingOnTheDrive",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "\\\\tez-no-server\\share\\old",
     19,
     {"{C}TEZ: Directory '\\\\tez-no-server\\share\\old' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // A share is no path of the current drive even where the drive's own folder of that path
    // exists: the case folder's old, which the share's path would name from the root, stays.
    {"ShareOfTheCaseFolderNamesNothingOnTheDrive",
     {{"old\\", 0}, {"old\\f.txt", 0}},
     "\\%R\\old",
     19,
     {"{C}TEZ: Directory '\\%R\\old' not found.{7}  "},
     {"old\\f.txt"},
     {},
     nullptr},
    // DEL is a control character like the others below 32.
    {"DeleteShownAsSubstitute",
     {},
     "bad\x7Fname",
     19,
     {"{C}TEZ: Directory '%D\\bad?name' not found.{7}  "},
     {},
     {},
     nullptr},
    // A file beside the target with a name that reads like the target's own is no directory of
    // its path: the tree goes whole.
    {"FileNamedLikeTheTargetsTwin",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"old.", 0}},
     "old",
     20,
     {DONE_OLD},
     {"old."},
     {"old"},
     nullptr},
    // The starting directory itself is a tree like any other; the run leaves it before removing it.
    {"DotIsTheStartingDirectory",
     {{"old\\", 0}, {"old\\f.txt", 0}, {"f.txt", 0}},
     ".",
     20,
     {"{E}Directory '.' has been deleted.{7}  "},
     {},
     {"old", "f.txt"},
     nullptr},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TezRun : public testing::TestWithParam<Case> {};

TEST_P(TezRun, LeavesScreenExitCodeAndDisk) {
  const Case& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), c.tree));
  HANDLE lock = INVALID_HANDLE_VALUE;
  if (c.locked != nullptr) {
    lock = CreateFileW(Literal(folder.Path() + "\\" + c.locked).c_str(), GENERIC_READ,
                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  }
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  const std::string argument = c.argument != nullptr ? Expand(c.argument, folder.Path()) : "";
  const DWORD code = RunTez(folder.Path(), c.argument != nullptr ? argument.c_str() : nullptr);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  EXPECT_EQ(code, c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : c.kept) EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Cases, TezRun, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

// ---- Arguments that name no directory of the tree -----------------------------------------------

const std::vector<const char*> USAGE_SCREEN = {
    "{7}Usage: TEZ directory", "{7} Deletes all files and directories under and including given",
    "{7} directory. No prompting is done and read-only or other protected",
    "{7} files are also deleted."};
const std::vector<const char*> DRIVE_SCREEN = {
    "{C}TEZ: TEZ.EXE does not accept drive letters.{7}  "};

struct ArgumentCase {
  const char* name;
  const char* argument;
  DWORD exitCode;
  std::vector<const char*> screen;
};

static const ArgumentCase ARGUMENT_CASES[] = {
    // Blanks and dots that Windows drops from the end of a name leave no name: the usage case,
    // as for an empty argument, rather than the starting directory.
    {"Blank", " ", 1, USAGE_SCREEN},
    {"Blanks", "   ", 1, USAGE_SCREEN},
    {"Dots", "...", 1, USAGE_SCREEN},
    {"DotAndBlank", ". ", 1, USAGE_SCREEN},
    {"BlankDotBlank", " . ", 1, USAGE_SCREEN},
    {"DotDotBlank", ".. ", 1, USAGE_SCREEN},
    // Device paths reach every drive of the host: refused as a drive letter is.
    {"LiteralDevicePath", "\\\\?\\%D\\old", 15, DRIVE_SCREEN},
    {"LocalDevicePath", "\\\\.\\%D\\old", 15, DRIVE_SCREEN},
    {"DevicePathWithSlashes", "//?/%D/old", 15, DRIVE_SCREEN},
    {"DevicePathWithMixedSeparators", "/\\.\\%D\\old", 15, DRIVE_SCREEN},
    {"DevicePathOfAVolume", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\old", 15,
     DRIVE_SCREEN},
    {"DevicePathOfAShare", "\\\\?\\UNC\\tez-no-server\\share", 15, DRIVE_SCREEN},
    {"DeviceNamespaceItself", "\\\\.", 15, DRIVE_SCREEN},
    // A device name is no directory, and no root either: the target cannot be entered.
    {"Console", "con", 10, {"{C}TEZ: Cannot change to directory '%D\\con'.{7}  "}},
    {"Null", "nul", 10, {"{C}TEZ: Cannot change to directory '%D\\nul'.{7}  "}},
    {"SerialPort", "com1", 10, {"{C}TEZ: Cannot change to directory '%D\\com1'.{7}  "}},
    {"PrinterInCapitals", "PRN", 10, {"{C}TEZ: Cannot change to directory '%D\\PRN'.{7}  "}},
    {"DeviceWithAnExtension",
     "aux.txt",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\aux.txt'.{7}  "}},
    {"ConsoleOutput", "CONOUT$", 10, {"{C}TEZ: Cannot change to directory '%D\\CONOUT$'.{7}  "}},
    {"DeviceBelowTheTarget",
     "old\\lpt1.log",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\lpt1.log'.{7}  "}},
};

void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class TezArgument : public testing::TestWithParam<ArgumentCase> {};

TEST_P(TezArgument, LeavesTheTreeWhole) {
  const ArgumentCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(
      MakeTree(folder.Path(), {{"old\\", 0}, {"old\\f.txt", 0}, {"old\\sub\\", 0}, {"f.txt", 0}}));
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), Expand(c.argument, folder.Path()).c_str()), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : {"old\\f.txt", "old\\sub", "f.txt"}) {
    EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(Arguments, TezArgument, testing::ValuesIn(ARGUMENT_CASES),
                         [](const testing::TestParamInfo<ArgumentCase>& row) {
                           return row.param.name;
                         });

// ---- Arguments relative to a directory below the case folder ---------------------------------

// Runs of tez.exe started in a directory below the case folder, with an argument given in UTF-16,
// which can hold what no UTF-8 text holds.
struct BelowCase {
  const char* name;
  std::vector<Entry> tree;
  const char* start;  // below the case folder
  std::wstring argument;
  DWORD exitCode;
  std::vector<const char*> screen;  // "%D" the case folder
  std::vector<const char*> kept;
  std::vector<const char*> gone;
};

static const BelowCase BELOW_CASES[] = {
    // ".." names the parent of the starting directory, which goes with the starting directory.
    {"DotDotIsTheParent",
     {{"parent\\", 0}, {"parent\\f.txt", 0}, {"parent\\start\\", 0}, {"keep.txt", 0}},
     "parent\\start",
     L"..",
     20,
     {"{E}Directory '..' has been deleted.{7}  "},
     {"keep.txt"},
     {"parent"}},
    // A lone surrogate names no directory: it is no part of any name, and never joined with the
    // character after it into one that another name holds.
    {"LoneSurrogateNamesNoDirectory",
     {{"x\uFFFDy\\", 0}, {"x\uFFFDy\\f.txt", 0}},
     "",
     L"x\xD800y",
     19,
     {"{C}TEZ: Directory '%D\\x?y' not found.{7}  "},
     {"x\uFFFDy\\f.txt"},
     {}},
};

void PrintTo(const BelowCase& c, std::ostream* out) { *out << c.name; }

class TezBelow : public testing::TestWithParam<BelowCase> {};

TEST_P(TezBelow, LeavesScreenExitCodeAndDisk) {
  const BelowCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), c.tree));
  const std::string start = folder.Path() + (c.start[0] != '\0' ? "\\" : "") + c.start;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(EndOf(StartTez(start, &c.argument, StartOptions{})), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  for (const char* kept : c.kept) EXPECT_TRUE(Exists(folder.Path() + "\\" + kept)) << kept;
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Below, TezBelow, testing::ValuesIn(BELOW_CASES),
                         [](const testing::TestParamInfo<BelowCase>& row) {
                           return row.param.name;
                         });

// ---- Limits -------------------------------------------------------------------------------------

// A tree may hold 500 subdirectories in all: one of exactly 500 goes whole, one of 501 ends the run
// when its first walk finds the 501st, before anything is deleted.
TEST(TezLimits, FiveHundredSubdirectoriesGoAndTheFiveHundredAndFirstEndsTheRun) {
  struct Row {
    int subdirectories;  // d000, d001, ... in old, each holding f.txt
    DWORD exitCode;
    std::vector<const char*> screen;
  };
  static const Row ROWS[] = {
      {500, 20, {DONE_OLD}},
      {501, 11, {"{C}TEZ: Out of stack space! dir '%D\\old\\d500'", "{7}  "}},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.subdirectories);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    for (int i = 0; i < row.subdirectories; i++) {
      char name[8];
      std::snprintf(name, sizeof name, "d%03d", i);
      ASSERT_NO_FATAL_FAILURE(MakeDir(old + "\\" + name));
      ASSERT_NO_FATAL_FAILURE(MakeFile(old + "\\" + name + "\\f.txt"));
    }
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder.Path(), "old"), row.exitCode);
    ExpectScreen(row.screen, folder.Path());
    EXPECT_EQ(Exists(old + "\\d000\\f.txt"), row.exitCode != 20);
    EXPECT_EQ(Exists(old), row.exitCode != 20);
  }
}

// The suite runs with the ANSI code page that most Windows machines have, so that the names
// outside it are tried as users meet them.
TEST(TezLocale, AnsiCodePageIsThatOfAnEnglishWindows) { EXPECT_EQ(GetACP(), 1252u); }

// ---- Long paths ---------------------------------------------------------------------------------

// Files are deleted whatever the length of their full path, in a directory whose own path fits a
// slot (at most 255 characters, reached from 257 on).
TEST(TezLongPath, FilesGoWhateverTheLengthOfTheirPath) {
  static const size_t LENGTHS[] = {254, 255, 256, 257, 258, 259, 260, 261, 300, 400, 510};
  for (const size_t length : LENGTHS) {
    SCOPED_TRACE(length);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    const size_t dirLength = std::min<size_t>(length - 2, 255);
    const std::string dir = old + "\\" + std::string(dirLength - old.size() - 1, 'd');
    const std::string file = dir + "\\" + std::string(length - dir.size() - 1, 'f');
    ASSERT_EQ(file.size(), length);
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    ASSERT_NO_FATAL_FAILURE(MakeDir(dir));
    ASSERT_NO_FATAL_FAILURE(MakeFile(file));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
    ExpectScreen({DONE_OLD}, folder.Path());
    EXPECT_FALSE(Exists(old));
  }
}

// The starting directory fills a slot of 255 characters at most; joined to it, a relative
// argument must fit one too. A message is cut where the message buffer ends.
TEST(TezLongPath, StartingDirectoryFitsASlot) {
  struct Row {
    size_t length;  // of the starting directory
    DWORD exitCode;
    const char* message;  // "%S" the starting directory
  };
  static const Row ROWS[] = {
      {253, 19, "TEZ: Directory '%S\\x' not found."},
      {254, 17, "TEZ: Path too long: 'x'."},
      {255, 17, "TEZ: Path too long: 'x'."},
      {256, 16, "TEZ: Cannot read the current directory as a path."},
      {258, 16, "TEZ: Cannot read the current directory as a path."},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.length);
    CaseFolder folder;
    const std::string start =
        folder.Path() + "\\" + std::string(row.length - folder.Path().size() - 1, 's');
    ASSERT_NO_FATAL_FAILURE(MakeDir(start));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(300));
    EXPECT_EQ(RunTez(start, "x"), row.exitCode);
    std::string message = row.message;
    const size_t mark = message.find("%S");
    if (mark != std::string::npos) message.replace(mark, 2, start);
    const std::string screen = "{C}" + message.substr(0, 255) + "{7}  ";
    ExpectScreen({screen.c_str()}, folder.Path());
  }
}

// A subdirectory whose path does not fit a slot is reported, never entered, and stays with its
// ancestors; the message is cut where the message buffer ends.
TEST(TezLongPath, DirectoryBeyondASlotIsReportedAndLeft) {
  static const size_t LENGTHS[] = {256, 257, 260, 300};
  for (const size_t length : LENGTHS) {
    SCOPED_TRACE(length);
    CaseFolder folder;
    const std::string old = folder.Path() + "\\old";
    const std::string holder = old + "\\" + std::string(100 - old.size() - 1, 'h');
    const std::string deep = holder + "\\" + std::string(length - holder.size() - 1, 'd');
    ASSERT_NO_FATAL_FAILURE(MakeDir(old));
    ASSERT_NO_FATAL_FAILURE(MakeDir(holder));
    ASSERT_NO_FATAL_FAILURE(MakeFile(holder + "\\f.txt"));
    ASSERT_NO_FATAL_FAILURE(MakeDir(deep));
    ASSERT_NO_FATAL_FAILURE(MakeFile(deep + "\\keep.txt"));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(600));
    EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
    const std::string rows[] = {
        "{C}" + ("TEZ: Path too long: '" + deep + "'.").substr(0, 255),
        "{C}TEZ: Cannot remove directory: '" + holder + "' (Permission denied).",
        "{C}TEZ: Cannot remove directory: '" + old + "' (Permission denied).", "{7}  "};
    ExpectScreen({rows[0].c_str(), rows[1].c_str(), rows[2].c_str(), rows[3].c_str()},
                 folder.Path());
    EXPECT_TRUE(Exists(deep + "\\keep.txt"));
    EXPECT_FALSE(Exists(holder + "\\f.txt"));
  }
}

// ---- Redirected output --------------------------------------------------------------------------

// Every message goes to the console screen: standard output and error, sent to a file, stay empty.
TEST(TezOutput, RedirectedStandardOutputStaysEmpty) {
  struct Row {
    const char* argument;
    DWORD exitCode;
    std::vector<const char*> screen;
  };
  static const Row ROWS[] = {
      {nullptr,
       1,
       {"{7}Usage: TEZ directory",
        "{7} Deletes all files and directories under and including given",
        "{7} directory. No prompting is done and read-only or other protected",
        "{7} files are also deleted."}},
      {"old", 20, {DONE_OLD}},
      {"missing", 19, {"{C}TEZ: Directory '%D\\missing' not found.{7}  "}},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.argument != nullptr ? row.argument : "(no argument)");
    CaseFolder folder;
    ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0}, {"old\\f.txt", 0}}));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE output =
        CreateFileW(Literal(folder.Path() + "\\out.txt").c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_NEW, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder.Path(), row.argument, output), row.exitCode);
    LARGE_INTEGER size{};
    GetFileSizeEx(output, &size);
    CloseHandle(output);
    EXPECT_EQ(size.QuadPart, 0);
    ExpectScreen(row.screen, folder.Path());
  }
}

// With NO_COLOR set to anything but the empty text, every text is written in the console's own
// attribute as the run began (here white on blue, which tez.exe itself never writes), the texts
// and their places as in colour.
TEST(TezOutput, NoColorWritesEveryTextInTheConsolesOwnAttribute) {
  struct Row {
    const char* setting;
    const char* argument;
    DWORD exitCode;
    std::vector<const char*> screen;  // the whole screen, banner included
  };
  static const Row ROWS[] = {
      {"NO_COLOR=1",
       "missing",
       19,
       {"{1F}TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)",
        "{1F}TEZ: Directory '%D\\missing' not found.  "}},
      {"NO_COLOR=no",
       "old",
       20,
       {"{1F}TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)",
        "{1F}Directory 'old' has been deleted.  "}},
      {"NO_COLOR=", "old", 20, {BANNER, DONE_OLD}},
  };
  const WORD OWN = 0x1F;
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.setting);
    CaseFolder folder;
    ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0}, {"old\\f.txt", 0}}));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    SetConsoleTextAttribute(Screen(), OWN);
    const std::wstring argument = Wide(row.argument);
    StartOptions options;
    options.setting = Wide(row.setting);
    EXPECT_EQ(EndOf(StartTez(folder.Path(), &argument, options)), row.exitCode);
    SetConsoleTextAttribute(Screen(), UNWRITTEN);
    std::vector<std::string> expected;
    for (const char* text : row.screen) expected.push_back(Expand(text, folder.Path()));
    const ScreenShot shot = ReadScreen();
    EXPECT_EQ(shot.rows, expected);
    EXPECT_EQ(shot.cursor.X, 0);
    EXPECT_EQ(shot.cursor.Y, static_cast<SHORT>(expected.size()));
  }
}

// ---- Long rows ----------------------------------------------------------------------------------

// A message longer than its row goes on at the start of the next one, and what follows it (the
// closing blanks, the line break) comes right behind its end.
TEST(TezScreen, MessageLongerThanTheRowWrapsAndTheBlanksFollowIt) {
  CaseFolder folder;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(Screen(), &info);
  const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
  const std::string message = "TEZ: Directory '" + folder.Path() + "\\' not found.";
  const std::string name(static_cast<size_t>(width) + 20 - message.size(), 'x');
  const std::string wrapped = "TEZ: Directory '" + folder.Path() + "\\" + name + "' not found.";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(width));
  EXPECT_EQ(RunTez(folder.Path(), name.c_str()), 19u);
  const std::string first = "{C}" + wrapped.substr(0, static_cast<size_t>(width));
  const std::string rest = "{C}" + wrapped.substr(static_cast<size_t>(width)) + "{7}  ";
  ExpectScreen({first.c_str(), rest.c_str()}, folder.Path());
}

// With the cursor on the last row of the screen buffer, a message longer than a row is shown
// whole: the buffer scrolls up first and the closing blanks follow the message's end. A text that
// fills its last row leaves the cursor at the start of the next, as the console's own output does.
TEST(TezScreen, MessageOnTheLastRowScrollsTheBufferFirst) {
  struct Row {
    const char* name;
    size_t overhang;  // characters of the message beyond one row
    // The last rows: "%1" the message's first, "%2" the rest, "%F" the closing line feed's.
    std::vector<const char*> bottom;
  };
  static const Row ROWS[] = {
      {"a little longer", 20, {"%1", "%2{7}  ", "%F"}},
      {"blanks to the end of the row", 78, {"%1", "%2{7}  ", "", "%F"}},
      {"blanks over the end of the row", 79, {"%1", "%2{7} ", "{7} ", "%F"}},
      {"two full rows", 80, {"%1", "%2", "{7}  ", "%F"}},
  };
  const SHORT width = 80;
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    CaseFolder folder;
    const std::string message = "TEZ: Directory '" + folder.Path() + "\\' not found.";
    const std::string name(static_cast<size_t>(width) + row.overhang - message.size(), 'x');
    const std::string shown = "TEZ: Directory '" + folder.Path() + "\\" + name + "' not found.";
    ASSERT_NO_FATAL_FAILURE(ClearScreen(width));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(Screen(), &info);
    const SHORT last = static_cast<SHORT>(info.dwSize.Y - 1);
    // The row that the console's own line feed brings in at the bottom, as the closing one will.
    SetConsoleCursorPosition(Screen(), COORD{0, last});
    DWORD done = 0;
    WriteConsoleW(Screen(), L"\r\n", 2, &done, nullptr);
    const std::string fed = ReadRow(last);
    ASSERT_NO_FATAL_FAILURE(ClearScreen(width));
    SetConsoleCursorPosition(Screen(), COORD{0, last});
    EXPECT_EQ(RunTez(folder.Path(), name.c_str()), 19u);
    std::vector<std::string> expected{BANNER};
    for (const std::string text : row.bottom) {
      if (text == "%F") {
        expected.push_back(fed);
        continue;
      }
      const size_t mark = text.find('%');
      if (mark == std::string::npos) {
        expected.push_back(text);
        continue;
      }
      const std::string part = text[mark + 1] == '1' ? shown.substr(0, static_cast<size_t>(width))
                                                     : shown.substr(static_cast<size_t>(width));
      expected.push_back("{C}" + part + text.substr(mark + 2));
    }
    std::vector<std::string> shot;
    const int first = last + 1 - static_cast<int>(expected.size());
    for (int r = first; r <= last; r++) shot.push_back(ReadRow(static_cast<SHORT>(r)));
    EXPECT_EQ(shot, expected);
    GetConsoleScreenBufferInfo(Screen(), &info);
    EXPECT_EQ(info.dwCursorPosition.X, 0);
    EXPECT_EQ(info.dwCursorPosition.Y, last);
  }
}

// ---- Links --------------------------------------------------------------------------------------

// Makes a link at link to the directory target, or says in why what this host lacks.
using LinkMaker = bool (*)(const std::string& link, const std::string& target, std::string* why);

bool IsLink(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The mount point record of a junction; the Windows SDK keeps it in a driver header only.
struct JunctionRecord {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  WCHAR names[512];
};

bool MakeJunction(const std::string& link, const std::string& target, std::string* why) {
  if (!CreateDirectoryW(Literal(link).c_str(), nullptr)) {
    *why = "cannot make the junction's directory";
    return false;
  }
  const HANDLE dir =
      CreateFileW(Literal(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  JunctionRecord record{};
  record.tag = IO_REPARSE_TAG_MOUNT_POINT;
  record.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  record.printOffset = static_cast<WORD>(record.substituteLength + sizeof(WCHAR));
  record.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  memcpy(record.names, substitute.c_str(), record.substituteLength);
  memcpy(record.names + substitute.size() + 1, print.c_str(), record.printLength);
  record.dataLength =
      static_cast<WORD>(8u + record.printOffset + record.printLength + sizeof(WCHAR));
  DWORD returned = 0;
  const BOOL set =
      DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, &record,
                      static_cast<DWORD>(8 + record.dataLength), nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(dir);
  if (set && IsLink(link)) return true;
  *why = "FSCTL_SET_REPARSE_POINT fails with error " + std::to_string(error);
  RemoveDirectoryW(Literal(link).c_str());
  return false;
}

bool MakeDirectorySymlink(const std::string& link, const std::string& target, std::string* why) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2;  // unprivileged, in developer mode
  if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags)) {
    *why = "CreateSymbolicLinkW fails with error " + std::to_string(GetLastError());
    return false;
  }
  if (IsLink(link)) return true;
  *why = "CreateSymbolicLinkW reports success but makes no link";
  return false;
}

struct LinkCase {
  const char* name;
  LinkMaker make;
  const char* argument;
  DWORD exitCode;
  std::vector<const char*> screen;
  std::vector<const char*> gone;
};

// The link's target lies outside the tree, beside it in the case folder.
static const LinkCase LINK_CASES[] = {
    {"JunctionInsideTheTree", MakeJunction, "old", 20, {DONE_OLD}, {"old"}},
    {"DirectorySymlinkInsideTheTree", MakeDirectorySymlink, "old", 20, {DONE_OLD}, {"old"}},
    {"JunctionAsTarget",
     MakeJunction,
     "old\\link",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link'.{7}  "},
     {}},
    {"DirectorySymlinkAsTarget",
     MakeDirectorySymlink,
     "old\\link",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link'.{7}  "},
     {}},
    {"JunctionAsTargetWithTrailingSeparators",
     MakeJunction,
     "old\\link\\/\\",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link\\/\\'.{7}  "},
     {}},
    {"DirectorySymlinkAsTargetWithTrailingSeparators",
     MakeDirectorySymlink,
     "old\\link//",
     10,
     {"{C}TEZ: Cannot change to directory '%D\\old\\link//'.{7}  "},
     {}},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class TezLink : public testing::TestWithParam<LinkCase> {};

TEST_P(TezLink, TargetOutsideTheTreeStays) {
  const LinkCase& c = GetParam();
  CaseFolder folder;
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0},
                                                   {"old\\f.txt", 0},
                                                   {"outside\\", 0},
                                                   {"outside\\keep.txt", 0},
                                                   {"outside\\sub\\", 0}}));
  std::string why;
  if (!c.make(folder.Path() + "\\old\\link", folder.Path() + "\\outside", &why)) {
    GTEST_SKIP() << "this host cannot make the link: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), c.argument), c.exitCode);
  ExpectScreen(c.screen, folder.Path());
  EXPECT_TRUE(Exists(folder.Path() + "\\outside\\keep.txt"));
  EXPECT_TRUE(Exists(folder.Path() + "\\outside\\sub"));
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder.Path() + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(Links, TezLink, testing::ValuesIn(LINK_CASES),
                         [](const testing::TestParamInfo<LinkCase>& row) {
                           return row.param.name;
                         });

// The folder of the host-made trees (tests/windows/host-trees), or "" when there is none.
std::string HostTrees() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"TEZ_HOST_TREES", folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? Utf8(std::wstring(folder, length)) : "";
}

// What a host link leads to, in each tree of links, all of which must come through a run whole.
struct LinkTree {
  const char* tree;
  std::vector<const char*> outside;  // below the tree
};

// outside holds a file and a directory, or nothing, so that a deletion or a removal through a
// link would succeed.
static const LinkTree LINK_TREES[] = {{"links", {"outside\\keep.txt", "outside\\sub"}},
                                      {"empty-link", {"outside"}}};

// Under Wine, a host symbolic link to a directory, in the folder that the CTest fixture makes. The
// walk neither enters it nor deletes through it; Wine opens such a link as its target even when
// asked for the link itself, so the link cannot be removed as a link and stays with its parent.
TEST(WineHostLink, NeitherEnteredNorDeletedThrough) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const LinkTree& tree : LINK_TREES) {
    SCOPED_TRACE(tree.tree);
    const std::string folder = HostTrees() + "\\" + tree.tree;
    if (!IsLink(folder + "\\old\\link")) GTEST_SKIP() << "the host shows no link";
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    ExpectScreen({"{C}TEZ: Cannot delete 'link'.",
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
    for (const char* kept : tree.outside) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
  }
}

// A target that is a host link is never followed, however many separators of either kind end it:
// Wine shows the link as a plain directory when it is asked with a trailing backslash.
TEST(WineHostLink, TargetIsNotFollowedWhateverSeparatorsEndIt) {
  static const char* const ARGUMENTS[] = {"toplink",    "toplink\\",     "toplink/",
                                          "toplink\\/", "toplink\\\\\\", "toplink//"};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const LinkTree& tree : LINK_TREES) {
    const std::string folder = HostTrees() + "\\" + tree.tree;
    if (!IsLink(folder + "\\toplink")) GTEST_SKIP() << "the host shows no link";
    for (const char* argument : ARGUMENTS) {
      SCOPED_TRACE(std::string(tree.tree) + ": " + argument);
      ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
      EXPECT_EQ(RunTez(folder, argument), 10u);
      // Messages write every separator as a backslash.
      std::string path = argument;
      for (char& c : path) c = c == '/' ? '\\' : c;
      const std::string row = "{C}TEZ: Cannot change to directory '%D\\" + path + "'.{7}  ";
      ExpectScreen({row.c_str()}, folder);
      for (const char* kept : tree.outside) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
    }
  }
}

// What the file at path holds, or "" when it cannot be read.
std::string ContentOf(const std::string& path) {
  const HANDLE file = CreateFileW(Literal(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  char text[64] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - 1, &read, nullptr);
  CloseHandle(file);
  return std::string(text, read);
}

// Under Wine, a host symbolic link to a file outside the tree opens as that file, even when
// asked for the link itself: neither a deletion nor a change of attributes goes through it. Each
// such link is reported and stays with its parent; the files it leads to keep what they hold
// and their read-only attribute.
TEST(WineHostLink, FileOutsideIsNeitherDeletedNorChangedThrough) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\file-link";
  if (!Exists(folder + "\\old\\link")) GTEST_SKIP() << "the host shows no link";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, "old"), 20u);
  ExpectScreen({"{C}TEZ: Cannot delete 'link'.", "{C}TEZ: Cannot delete 'ro'.",
                "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
               folder);
  EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
  EXPECT_EQ(ContentOf(folder + "\\outside\\f.txt"), "keep\n");
  EXPECT_EQ(ContentOf(folder + "\\outside\\ro.txt"), "keep\n");
  EXPECT_NE(AttributesOf(folder + "\\outside\\ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
}

// Wine shows a host name as it is, backslash and all: such a name is one name, which no path can
// hold, never a path out of its directory or into another. Its deletion fails and is reported,
// then its directory's removal: the bait beside the tree stays, and a\b is not taken for the
// tree's a\b, which goes with a.
TEST(WineHostNames, BackslashInANameIsNoSeparator) {
  struct Row {
    const char* tree;
    const char* name;
    const char* kept;  // beside old
  };
  static const Row ROWS[] = {{"backslash", "..\\bait.txt", "bait.txt"},
                             {"backslash-in", "a\\b", nullptr}};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    const std::string deleting = "{C}TEZ: Cannot delete '" + std::string(row.name) + "'.";
    ExpectScreen({deleting.c_str(),
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    if (row.kept != nullptr) {
      EXPECT_TRUE(Exists(folder + "\\" + row.kept));
    }
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
    EXPECT_FALSE(Exists(folder + "\\old\\a"));
  }
}

// A name whose UTF-8 form is longer than the 255 bytes of a search record is never cut into
// another name: the file search returns it under a placeholder that names nothing, its deletion
// fails and is reported, and it stays with its directories; a directory of such a name is never
// entered. Under Wine such a name comes from host bytes that are no UTF-8, each shown as U+FFFD.
TEST(WineHostNames, NameLongerThanTheRecordIsReportedAndLeft) {
  struct Row {
    const char* tree;
    const char* kept;  // below old, after the 100 characters of the name
  };
  static const Row ROWS[] = {{"long-file", ".txt"}, {"long-dir", "\\keep.txt"}};
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  std::string name;
  for (int i = 0; i < 100; i++) name += "\uFFFD";
  std::string shown;  // '<', the first 99 bytes of the name (33 characters), "...>"
  for (int i = 0; i < 33; i++) shown += "\uFFFD";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    const std::string entry = folder + "\\old\\" + name + row.kept;
    if (!Exists(entry)) GTEST_SKIP() << "the host shows no such name";
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, "old"), 20u);
    const std::string deleting = "{C}TEZ: Cannot delete '<" + shown + "...>'.";
    ExpectScreen({deleting.c_str(),
                  "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
                 folder);
    EXPECT_TRUE(Exists(entry));
    EXPECT_FALSE(Exists(folder + "\\old\\f.txt"));
  }
}

// Under Wine, host symbolic links to files outside the tree whose targets' paths read almost as
// their own: in letter case only, in a trailing dot of a directory name (which the paths Wine
// gives drop), in the drive only, and a whole tree of such links that cp -rs made of one at the
// same path on another drive. None is deleted or changed through: each is reported and stays with
// its directories, and what it leads to keeps what it holds and its read-only attribute.
struct HostLinkCase {
  const char* name;
  const char* tree;
  const char* argument;
  std::vector<const char*> screen;
  std::vector<const char*> keeping;   // files below the tree still holding "keep"
  std::vector<const char*> readOnly;  // files below the tree still read-only
  std::vector<const char*> gone;
};

static const HostLinkCase HOST_LINK_CASES[] = {
    // A host name with a backslash beside the tree reads as a path into it: no file of the tree
    // can be told from that one, and none is deleted.
    {"TargetNamedWithABackslashBesideTheTree",
     "backslash-link",
     "old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'notes.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"view.txt"},
     {"view.txt"},
     {}},
    // A folder beside the target whose host name reads as the target's (U+FFFD for a byte that
    // starts no UTF-8 character) leaves no file of the tree that can be told from one of it.
    {"TargetReadingAsAFolderBesideIt",
     "fffd-link",
     "o\uFFFD",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'x'.",
      "{C}TEZ: Cannot remove directory: '%D\\o\uFFFD' (Permission denied).", "{7}  "},
     {"view\\x"},
     {},
     {}},
    // A link to a file whose name is as long as its own: its name is compared, not its length, so
    // that the file, which the walk itself leaves, is not deleted through the link.
    {"TargetOfTheLinksLength",
     "length-link",
     "old",
     {"{C}TEZ: Cannot delete 'a.txt'.", "{C}TEZ: Cannot delete 'b?txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"view.txt"},
     {},
     {}},
    {"TargetInACaseVariantOfTheTree",
     "case-link",
     "old",
     {"{C}TEZ: Cannot delete 'keep.txt'.", "{C}TEZ: Cannot delete 'ro.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"OLD\\keep.txt", "OLD\\ro.txt"},
     {"OLD\\ro.txt"},
     {"old\\f.txt"}},
    // The twin old. of the target leaves no file whose place can be told: none is deleted.
    {"TargetInATwinOfTheTree",
     "dot-link",
     "old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old.\\keep.txt"},
     {},
     {}},
    // A twin of a folder above the target does the same.
    {"TargetBelowATwinOfItsFolder",
     "dot-above",
     "a.\\old",
     {"{C}TEZ: Cannot delete 'f.txt'.", "{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\a.\\old' (Permission denied).", "{7}  "},
     {"a\\old\\keep.txt"},
     {},
     {}},
    // What a link leads to is read through the link, which stays.
    {"TargetAtTheSamePathOnAnotherDrive",
     "drive-link",
     "old",
     {"{C}TEZ: Cannot delete 'keep.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\keep.txt"},
     {},
     {"old\\f.txt"}},
    {"SymbolicLinkCopyOfATreeOnAnotherDrive",
     "link-copy",
     "proj",
     {"{C}TEZ: Cannot delete 'a.txt'.", "{C}TEZ: Cannot delete 'b.txt'.",
      "{C}TEZ: Cannot remove directory: '%D\\proj\\sub' (Permission denied).",
      "{C}TEZ: Cannot remove directory: '%D\\proj' (Permission denied).", "{7}  "},
     {"proj\\a.txt", "proj\\sub\\b.txt"},
     {},
     {}},
};

void PrintTo(const HostLinkCase& c, std::ostream* out) { *out << c.name; }

class WineHostFileLink : public testing::TestWithParam<HostLinkCase> {};

TEST_P(WineHostFileLink, NeitherDeletedNorChangedThrough) {
  const HostLinkCase& c = GetParam();
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\" + c.tree;
  if (!Exists(folder)) GTEST_SKIP() << "no host tree " << c.tree;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, c.argument), 20u);
  ExpectScreen(c.screen, folder);
  for (const char* kept : c.keeping) EXPECT_EQ(ContentOf(folder + "\\" + kept), "keep\n") << kept;
  for (const char* kept : c.readOnly) {
    EXPECT_NE(AttributesOf(folder + "\\" + kept) & FILE_ATTRIBUTE_READONLY, 0u) << kept;
  }
  for (const char* gone : c.gone) EXPECT_FALSE(Exists(folder + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(HostLinks, WineHostFileLink, testing::ValuesIn(HOST_LINK_CASES),
                         [](const testing::TestParamInfo<HostLinkCase>& row) {
                           return row.param.name;
                         });

// Drives T: and U: of the suite's prefix share one volume serial (wine-run writes it), so that a
// link to the same path on the other drive differs from its own path in the drive letter only.
TEST(WineDrives, TheSuitesTwoDrivesShareOneVolumeSerial) {
  DWORD serials[2] = {};
  const wchar_t* const ROOTS[] = {L"T:\\", L"U:\\"};
  for (int i = 0; i < 2; i++) {
    if (!GetVolumeInformationW(ROOTS[i], nullptr, 0, &serials[i], nullptr, nullptr, nullptr, 0)) {
      GTEST_SKIP() << "this prefix has no drive " << Utf8(ROOTS[i]);
    }
  }
  EXPECT_EQ(serials[0], serials[1]);
}

// The names in the directory dir, as a search shows them.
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

// Under Wine, host directories whose names differ in letter case only, which Windows names alike:
// the typed name opens one of them. tez.exe removes the one it opened, and while the typed name
// still opens the other, that one is reported and no success line is shown.
TEST(WineHostNames, DirectoryTheTypedNameStillOpensIsReported) {
  struct Row {
    const char* tree;
    const char* argument;
    DWORD exitCode;
    std::vector<const char*> screen;
    const char* left;  // the one directory left, or null when either may be
  };
  static const Row ROWS[] = {
      {"case-pair",
       "old",
       20,
       {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
       "OLD"},
      {"case-pair-typed",
       "Old",
       20,
       {"{C}TEZ: Cannot remove directory: '%D\\Old' (Permission denied).", "{7}  "},
       nullptr},
      // The empty one goes at the first attempt; the other is no tree that was named.
      {"case-pair-empty",
       "Old",
       10,
       {"{C}TEZ: Cannot change to directory '%D\\Old'.{7}  "},
       nullptr},
  };
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.tree);
    const std::string folder = HostTrees() + "\\" + row.tree;
    if (NamesIn(folder).size() != 4) {
      GTEST_SKIP() << "the host shows no two directories";
    }
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    EXPECT_EQ(RunTez(folder, row.argument), row.exitCode);
    ExpectScreen(row.screen, folder);
    const std::vector<std::string> names = NamesIn(folder);
    ASSERT_EQ(names.size(), 3u);
    if (row.left != nullptr) {
      EXPECT_EQ(names[2], row.left);
    }
  }
}

// Wine shows host names with control characters as they are; no Windows name holds one. Such a
// directory is reported under its name, the control characters shown as '?', and stays with its
// parent, what it holds included.
TEST(WineHostNames, DirectoryNamedWithControlCharactersIsNamed) {
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\control-names";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, "old"), 20u);
  ExpectScreen({"{C}TEZ: Cannot delete 'a?b'.", "{C}TEZ: Cannot delete 'e?c'.",
                "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
               folder);
  const std::vector<std::string> kept{".", "..", "a\nb",
                                      "e\x1b"
                                      "c"};
  EXPECT_EQ(NamesIn(folder + "\\old"), kept);
}

// Whether this process may write where modes forbid it, as root may: it can make a file in the
// host tree probe, of mode 555.
bool IsPrivileged() {
  const std::string file = HostTrees() + "\\probe\\tez-probe";
  const HANDLE probe = CreateFileW(Literal(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  DeleteFileW(Literal(file).c_str());
  return true;
}

// How a run ends, for the owner of the tree and for a user with privilege.
struct Outcome {
  DWORD exitCode;
  std::vector<const char*> screen;
  std::vector<const char*> kept;
  std::vector<const char*> gone;
};

struct ModeCase {
  const char* name;
  const char* tree;
  const char* argument;
  Outcome owner;
  Outcome privileged;
  const char* needs = nullptr;  // an entry below the tree that the host may not have made
};

const char* const CANNOT_DELETE_FIFO = "{C}TEZ: Cannot delete 'fifo'.";
const char* const CANNOT_DELETE_SOCK = "{C}TEZ: Cannot delete 'sock'.";
const char* const OLD_REFUSED = "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).";
const char* const HOLDER_REFUSES =
    "{C}TEZ: Cannot remove directory: '%D\\holder\\old' (Permission denied).";
const char* const DONE_HOLDER_OLD = "{E}Directory 'holder\\old' has been deleted.{7}  ";

// Under Wine, trees of host modes. Wine accepts the removal of a directory that the host then
// refuses, and shows a directory whose owner may not write it as read-only.
static const ModeCase MODE_CASES[] = {
    // A directory that stays is never said to be deleted.
    {"HolderThatMayNotBeWritten",
     "holder",
     "holder\\old",
     {20, {HOLDER_REFUSES, "{7}  "}, {"holder\\old"}, {"holder\\old\\f.txt"}},
     {20, {DONE_HOLDER_OLD}, {"holder"}, {"holder\\old"}}},
    {"EmptyTargetInAHolderThatMayNotBeWritten",
     "holder-empty",
     "holder\\old",
     {20, {HOLDER_REFUSES, "{7}  "}, {"holder\\old"}, {}},
     {20, {DONE_HOLDER_OLD}, {"holder"}, {"holder\\old"}}},
    // The owner's repair of a directory of the tree lets what it holds go.
    {"DirectoryThatItsOwnerMayNotWrite",
     "ro-dir",
     "old",
     {20, {DONE_OLD}, {}, {"old"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // The owner's repair of a directory that refuses the removal of its subdirectory lets that go.
    {"DirectoryThatRefusesItsSubdirectorysRemoval",
     "ro-parent",
     "old",
     {20, {DONE_OLD}, {}, {"old"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // Entries that Wine deletes for no one are reported and stay, with their directory: FIFOs,
    // sockets and devices (a Windows program cannot see FIFOs and sockets by their paths).
    {"SpecialFiles",
     "special-files",
     "old",
     {20, {CANNOT_DELETE_FIFO, CANNOT_DELETE_SOCK, OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}},
     {20, {CANNOT_DELETE_FIFO, CANNOT_DELETE_SOCK, OLD_REFUSED, "{7}  "}, {"old"}, {"old\\f.txt"}}},
    {"DeviceFile",
     "device-file",
     "old",
     {20, {"{C}TEZ: Cannot delete 'null'.", OLD_REFUSED, "{7}  "}, {"old\\null"}, {"old\\f.txt"}},
     {20, {"{C}TEZ: Cannot delete 'null'.", OLD_REFUSED, "{7}  "}, {"old\\null"}, {"old\\f.txt"}},
     "old\\null"},
    // The owner's files of modes 000 and 200, which Wine cannot open for their owner.
    {"FilesThatTheirOwnerMayNotRead",
     "mode-files",
     "old",
     {20,
      {"{C}TEZ: Cannot delete 'm000'.", "{C}TEZ: Cannot delete 'm200'.", OLD_REFUSED, "{7}  "},
      {"old\\m000", "old\\m200"},
      {"old\\f.txt"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // A read-only file of root's in the user's own directory: Wine deletes it for root only.
    {"ReadOnlyFileOfAnotherOwner",
     "root-file",
     "old",
     {20,
      {"{C}TEZ: Cannot delete 'root.txt'.", OLD_REFUSED, "{7}  "},
      {"old\\root.txt"},
      {"old\\f.txt"}},
     {20, {DONE_OLD}, {}, {"old"}}},
    // A directory that may not be opened is named, and ends the run before anything goes.
    {"DirectoryThatMayNotBeOpened",
     "locked-dir",
     "old",
     {10, {"{C}TEZ: Cannot change to directory '%D\\old\\z'.{7}  "}, {"old\\f.txt", "old\\z"}, {}},
     {20, {DONE_OLD}, {}, {"old"}}},
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class WineHostModes : public testing::TestWithParam<ModeCase> {};

TEST_P(WineHostModes, NothingStaysUnnamedOrIsSaidToGo) {
  const ModeCase& c = GetParam();
  if (HostTrees().empty()) GTEST_SKIP() << "no host trees were made";
  const std::string folder = HostTrees() + "\\" + c.tree;
  if (c.needs != nullptr && !Exists(folder + "\\" + c.needs)) {
    GTEST_SKIP() << "the host made no " << c.needs;
  }
  const Outcome& outcome = IsPrivileged() ? c.privileged : c.owner;
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, c.argument), outcome.exitCode);
  ExpectScreen(outcome.screen, folder);
  for (const char* kept : outcome.kept) EXPECT_TRUE(Exists(folder + "\\" + kept)) << kept;
  for (const char* gone : outcome.gone) EXPECT_FALSE(Exists(folder + "\\" + gone)) << gone;
}

INSTANTIATE_TEST_SUITE_P(HostModes, WineHostModes, testing::ValuesIn(MODE_CASES),
                         [](const testing::TestParamInfo<ModeCase>& row) {
                           return row.param.name;
                         });

// ---- A target renamed while tez.exe runs --------------------------------------------------------

// While the recorded directories are removed, none is held open, so another process may rename
// the target and put a new empty directory in its place, under its name or another case of it.
// The removal of the target must not take that one for it. The tree is a chain of directories,
// removed deepest first: when the deepest is gone, the target is renamed.
struct RaceCase {
  const char* name;
  const char* placed;  // the directory put in the target's place
};

static const RaceCase RACE_CASES[] = {{"SameName", "old"}, {"OtherCase", "OLD"}};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class TezRace : public testing::TestWithParam<RaceCase> {};

// Makes old\a\a...\a (depth directories) below folder and returns the deepest.
std::string MakeChain(const std::string& folder, int depth) {
  std::string dir = folder + "\\old";
  MakeDir(dir);
  for (int i = 0; i < depth; i++) MakeDir(dir += "\\a");
  MakeFile(dir + "\\f.txt");
  return dir;
}

// Renames the target old of folder once the directory deepest is gone, while tez.exe runs in
// process. Returns false when tez.exe ended first.
bool RenameWhenGone(const std::string& folder, const std::string& deepest, HANDLE process) {
  const std::wstring old = Literal(folder + "\\old");
  const std::wstring moved = Literal(folder + "\\moved");
  while (Exists(deepest)) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
  }
  while (MoveFileW(old.c_str(), moved.c_str()) == 0) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
  }
  return true;
}

TEST_P(TezRace, TargetRenamedDuringTheRemovalIsNotTakenForTheDirectoryInItsPlace) {
  const RaceCase& c = GetParam();
  for (int tries = 1;; tries++) {
    CaseFolder folder;
    const std::string deepest = MakeChain(folder.Path(), 100);
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    const HANDLE process = StartTez(folder.Path(), "old");
    ASSERT_NE(process, nullptr);
    const bool renamed = RenameWhenGone(folder.Path(), deepest, process);
    if (renamed) MakeDir(folder.Path() + "\\" + c.placed);
    const DWORD code = EndOf(process);
    if (!renamed) {
      ASSERT_LT(tries, 3) << "tez.exe ended before the target could be renamed";
      continue;
    }
    EXPECT_EQ(code, 20u);
    const ScreenShot shot = ReadScreen();
    ASSERT_GE(shot.cursor.Y, 2);
    EXPECT_EQ(
        ReadRow(static_cast<SHORT>(shot.cursor.Y - 2)),
        Expand("{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", folder.Path()));
    EXPECT_EQ(ReadRow(static_cast<SHORT>(shot.cursor.Y - 1)), "{7}  ");
    EXPECT_TRUE(Exists(folder.Path() + "\\" + c.placed));
    EXPECT_TRUE(Exists(folder.Path() + "\\moved"));
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, TezRace, testing::ValuesIn(RACE_CASES),
                         [](const testing::TestParamInfo<RaceCase>& row) {
                           return row.param.name;
                         });

// ---- Files taken by another process while tez.exe runs ------------------------------------------

// A file that the search of its directory returned and that another process deleted before
// tez.exe came to it is gone as tez.exe would have it gone: it counts as deleted, and no message
// names it. A search reads a directory some entries at a time (Wine some 70 short names), and a
// file gone before they are read is never returned: so once tez.exe has deleted the first file
// that its search returns, this process deletes a run of the files that follow it closely, ahead
// of tez.exe, which deletes more slowly.
struct TakenCase {
  const char* name;
  DWORD attributes;  // of each file
};

static const TakenCase TAKEN_CASES[] = {{"PlainFiles", 0}, {"ReadOnlyFiles", RO}};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class TezTakenFile : public testing::TestWithParam<TakenCase> {};

const int TAKEN_FILES = 100;
const size_t TAKEN_FROM = 8;  // the run of files taken, in the order a search returns them
const size_t TAKEN_TO = 48;

// The names in the directory dir, dots left out, in the order a search returns them.
std::vector<std::string> SearchOrderIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((Literal(dir) + L"\\*").c_str(), &found);
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    const std::string name = Utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  return names;
}

// Deletes the file at path as another process would, whatever its attributes. Returns false when
// it is gone already.
bool TakeFile(const std::string& path) {
  return SetFileAttributesW(Literal(path).c_str(), FILE_ATTRIBUTE_NORMAL) != 0 &&
         DeleteFileW(Literal(path).c_str()) != 0;
}

// Once the first of names in dir is gone, while tez.exe runs in process, deletes the files of dir
// from names[TAKEN_FROM] on, up to the one before names[TAKEN_TO], and stops at one that is gone.
// Returns how many it deleted.
int TakeFilesAheadOfTez(const std::string& dir, const std::vector<std::string>& names,
                        HANDLE process) {
  while (Exists(dir + "\\" + names.front())) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return 0;
  }
  int taken = 0;
  for (size_t i = TAKEN_FROM; i < TAKEN_TO && TakeFile(dir + "\\" + names[i]); i++) taken++;
  return taken;
}

TEST_P(TezTakenFile, CountsAsDeletedAndIsNotNamed) {
  const TakenCase& c = GetParam();
  for (int tries = 1;; tries++) {
    CaseFolder folder;
    const std::string dir = folder.Path() + "\\old";
    ASSERT_NO_FATAL_FAILURE(MakeDir(dir));
    for (int i = 0; i < TAKEN_FILES; i++) {
      const std::string file = dir + "\\f" + std::to_string(i) + ".txt";
      ASSERT_NO_FATAL_FAILURE(MakeFile(file));
      if (c.attributes != 0) SetFileAttributesW(Literal(file).c_str(), c.attributes);
    }
    const std::vector<std::string> names = SearchOrderIn(dir);
    ASSERT_EQ(names.size(), static_cast<size_t>(TAKEN_FILES));
    ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
    const HANDLE process = StartTez(folder.Path(), "old");
    ASSERT_NE(process, nullptr);
    const int taken = TakeFilesAheadOfTez(dir, names, process);
    const DWORD code = EndOf(process);
    if (taken == 0) {
      ASSERT_LT(tries, 3) << "tez.exe came to the files to take before this process took one";
      continue;
    }
    EXPECT_EQ(code, 20u);
    ExpectScreen({DONE_OLD}, folder.Path());
    EXPECT_FALSE(Exists(dir));
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(TakenFiles, TezTakenFile, testing::ValuesIn(TAKEN_CASES),
                         [](const testing::TestParamInfo<TakenCase>& row) {
                           return row.param.name;
                         });

// ---- Hard links ---------------------------------------------------------------------------------

// Whether Windows here deletes a file regardless of its read-only attribute (Windows 10 from 1809
// on; not Wine 8.0): it is tried on a read-only probe file, which then goes.
bool DeletesIgnoringReadOnly(const std::string& folder) {
  const std::string probe = folder + "\\probe";
  MakeFile(probe);
  SetFileAttributesW(Literal(probe).c_str(), FILE_ATTRIBUTE_READONLY);
  const HANDLE file =
      CreateFileW(Literal(probe).c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD flags = 0x01 | 0x10;  // delete, ignoring the read-only attribute
  const BOOL done = SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                               &flags, sizeof flags);
  CloseHandle(file);
  RemoveAll(probe);
  return done != 0;
}

// A read-only file of the tree that is also a name of a file outside is deleted without its
// attribute being cleared, which the outside name keeps.
TEST(TezHardLink, ReadOnlyFileOutsideKeepsItsAttribute) {
  CaseFolder folder;
  if (!DeletesIgnoringReadOnly(folder.Path())) {
    GTEST_SKIP() << "this Windows has no deletion that ignores the read-only attribute";
  }
  ASSERT_NO_FATAL_FAILURE(MakeTree(folder.Path(), {{"old\\", 0}, {"outside\\", 0}}));
  const std::string outside = folder.Path() + "\\outside\\ro.txt";
  ASSERT_NO_FATAL_FAILURE(MakeFile(outside));
  ASSERT_TRUE(CreateHardLinkW(Literal(folder.Path() + "\\old\\ro.txt").c_str(),
                              Literal(outside).c_str(), nullptr));
  SetFileAttributesW(Literal(outside).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder.Path(), "old"), 20u);
  ExpectScreen({DONE_OLD}, folder.Path());
  EXPECT_NE(AttributesOf(outside) & FILE_ATTRIBUTE_READONLY, 0u);
}

}  // namespace
