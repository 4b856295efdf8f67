// End-to-end runs of tez.exe on trees made for each case in a fresh folder. tez.exe runs as a
// child of this process and shares its console; what it wrote is read back from the console's
// screen buffer, each run of cells with its colour attribute.
//
// Texts are UTF-8 here and UTF-16 towards Windows, so that a case can name what the ANSI code
// page of tez.exe cannot.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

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

// Writes every "%D" of text as folder and every "%R" as folder without its drive.
std::string Expand(std::string text, const std::string& folder) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    const std::string with = text[at + 1] == 'D' ? folder : folder.substr(2);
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

// A fresh folder for one case, removed with all it holds when the case is done.
class CaseFolder {
 public:
  CaseFolder() {
    static int serial = 0;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    path_ = std::string(temp) + "tez-" + std::to_string(GetCurrentProcessId()) + "-" +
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
// the cursor at its top left.
void ClearScreen(SHORT width) {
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
// to the last cell that was written.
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
    text += Utf8(chars.substr(i, 1));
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

// Runs tez.exe in folder with argument (none when it is null), its standard output and error
// sent to output when that is given, and returns its exit code.
DWORD RunTez(const std::string& folder, const char* argument, HANDLE output = nullptr) {
  std::wstring command = L"\"" + Wide(TezPath()) + L"\"";
  if (argument != nullptr) command += L" \"" + Wide(argument) + L"\"";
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
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                      directory.c_str(), &startup, &process)) {
    ADD_FAILURE() << "tez.exe did not start: error " << GetLastError();
    return 0;
  }
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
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
    {"NamesWindowsWouldChange",
     {{"old\\", 0}, {"old\\nul.txt", 0}, {"old\\dot.", 0}, {"old\\blank ", 0}, {"old\\con\\", 0}},
     "old",
     20,
     {"{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
     {"old\\con"},
     {"old\\nul.txt", "old\\dot.", "old\\blank "},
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

// Under Wine, a host symbolic link to a directory, in the folder that the CTest fixture makes. The
// walk neither enters it nor deletes through it; Wine opens such a link as its target even when
// asked for the link itself, so the link cannot be removed as a link and stays with its parent.
TEST(WineHostLink, NeitherEnteredNorDeletedThrough) {
  char folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("TEZ_HOST_LINK_CASE", folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) GTEST_SKIP() << "no host link folder was made";
  if (!IsLink(std::string(folder) + "\\old\\link")) GTEST_SKIP() << "the host shows no link";
  ASSERT_NO_FATAL_FAILURE(ClearScreen(200));
  EXPECT_EQ(RunTez(folder, "old"), 20u);
  ExpectScreen({"{C}TEZ: Cannot delete 'link'.",
                "{C}TEZ: Cannot remove directory: '%D\\old' (Permission denied).", "{7}  "},
               folder);
  EXPECT_FALSE(Exists(std::string(folder) + "\\old\\f.txt"));
  EXPECT_TRUE(Exists(std::string(folder) + "\\outside\\keep.txt"));
  EXPECT_TRUE(Exists(std::string(folder) + "\\outside\\sub"));
}

}  // namespace
