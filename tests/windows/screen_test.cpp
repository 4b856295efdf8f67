// What tez.exe writes, and where: nothing to a redirected standard output, no colours with
// NO_COLOR, messages longer than their row, and messages on the last row of the screen buffer.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows/support.h"

namespace support {
namespace {

// ---- Redirected output --------------------------------------------------------------------------

// Every message goes to the console screen: standard output and error, sent to a file, stay empty.
TEST(TezOutput, RedirectedStandardOutputStaysEmpty) {
  struct Row {
    const char* argument;
    DWORD exitCode;
    std::vector<const char*> screen;
  };
  static const Row ROWS[] = {
      {nullptr, 1, USAGE_SCREEN},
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
    ExpectRows(shot.rows, expected);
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
    ExpectRows(shot, expected);
    GetConsoleScreenBufferInfo(Screen(), &info);
    EXPECT_EQ(info.dwCursorPosition.X, 0);
    EXPECT_EQ(info.dwCursorPosition.Y, last);
  }
}

}  // namespace
}  // namespace support
