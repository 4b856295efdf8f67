// The Windows start-up. The command line arrives in UTF-16 (wmain, linked with -municode) and the
// command takes its argument in UTF-8, converted exactly; a lone surrogate, which no UTF-8 text
// holds, becomes '?', which no name holds. An argument that Windows reads as no name at all,
// blanks and dots that it drops from the end of a name (" ", "...", ". "), reaches the command
// empty, which is the usage case: Windows would make it the starting directory itself. "." and
// ".." name directories and stay.
#include <windows.h>

#include <cwchar>

#include "front/front.h"

// Room for the longest command line Windows passes, 32,767 UTF-16 characters of 3 bytes each.
static char ArgumentText[3 * 32768];

static bool IsNoName(const wchar_t* argument) {
  if (wcscmp(argument, L".") == 0 || wcscmp(argument, L"..") == 0) return false;
  for (; *argument != L'\0'; argument++) {
    if (*argument != L' ' && *argument != L'.') return false;
  }
  return true;
}

// Writes argument into ArgumentText in UTF-8, each lone surrogate of it as '?'.
static void TakeArgument(wchar_t* argument) {
  for (wchar_t* c = argument; *c != L'\0'; c++) {
    if (IS_HIGH_SURROGATE(c[0]) && IS_LOW_SURROGATE(c[1])) {
      c++;
    } else if (IS_HIGH_SURROGATE(c[0]) || IS_LOW_SURROGATE(c[0])) {
      *c = L'?';
    }
  }
  WideCharToMultiByte(CP_UTF8, 0, argument, -1, ArgumentText, sizeof ArgumentText, nullptr,
                      nullptr);
}

int wmain(int argc, wchar_t** argv) {
  const char* arguments[] = {"TEZ", ArgumentText, nullptr};
  if (argc >= 2 && !IsNoName(argv[1])) TakeArgument(argv[1]);
  RunCommand(argc < 2 ? argc : 2, arguments);
}
