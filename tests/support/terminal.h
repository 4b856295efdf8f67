// Runs a program on a pseudo-terminal read by libvterm, so end-to-end tests can check what a
// person at the console would see: characters, colours and where the cursor was left.
#pragma once

#include <climits>
#include <string>
#include <vector>

namespace support {

// Colours are PC palette numbers: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown,
// 7 light grey, plus 8 for the bright variants. -1 is the terminal's default colour. Colours a
// PC console cannot show come through as 16..255 (xterm 256-colour index) or -2 (direct RGB).
inline constexpr int DEFAULT_COLOUR = -1;
inline constexpr int RGB_COLOUR = -2;

struct TermCell {
  char32_t ch;  // U+0020 for a cell never written, U+0000 for the right half of a wide character
  int fore;
  int back;
};

struct TermScreen {
  int rows = 0;
  int cols = 0;
  std::vector<std::string> text;  // one UTF-8 string per row, trailing blanks trimmed
  std::vector<std::vector<TermCell>> cells;
  int cursorRow = 0;
  int cursorCol = 0;

  // Row r's text, or "" when r is off the screen.
  std::string Row(int r) const;
  // The characters of n cells of row r from column col on (fewer at the edge of the screen), as
  // UTF-8; the right half of a wide character adds nothing.
  std::string Cells(int r, int col, int n) const;
};

struct TermRun {
  TermScreen screen;
  int exitCode = -1;  // the child's exit status, or -1 when it died by a signal or timed out
  bool timedOut = false;
  std::string rawOutput;  // every byte read from the pty master
};

struct TermOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
  std::string cwd;                // working directory of the child; empty keeps the caller's
  int rows = 25;
  int cols = 80;
  // Bytes fed to the emulator before the child runs, e.g. 24 lines so the cursor starts on the
  // last row. Replies the emulator makes to them are dropped.
  std::string preamble;
  // When set, the child's stdout/stderr go to these files (created or truncated) instead of the
  // pty; its controlling terminal is still the pty. Relative paths are taken from the caller's
  // folder, not cwd.
  std::string stdoutFile;
  std::string stderrFile;
  // Runs the child in a new session with no pty at all: stdin is /dev/null, stdout/stderr go to
  // the files above or /dev/null. The screen then shows only the preamble.
  bool noControllingTerminal = false;
  // "NAME=value" entries added to (or replacing in) the child's environment, "NAME" one left out
  // of it. TERM is xterm-256color unless set (or left out) here.
  std::vector<std::string> env;
  // After this the child's process group is killed with SIGKILL.
  int timeoutMs = 20000;
};

TermRun RunInTerminal(const TermOptions& options);

// The screen as text for failure messages: each row between bars, followed by a line of colour
// letters where the row has any non-default colour, and a legend naming the letters; rows from
// mostRows on are left out, saying so.
std::string ScreenDump(const TermScreen& screen, int mostRows = INT_MAX);

// Exit status, timeout flag, ScreenDump and the raw pty bytes with control bytes escaped, for a
// failure message: bounded (the first few rows with text, the first few hundred bytes, a few KiB
// in all, saying what it left out) unless whole.
std::string RunDump(const TermRun& run, bool whole = false);

// Human name of a PC palette number as used in ScreenDump, e.g. "bright red" for 12.
std::string ColourName(int colour);

}  // namespace support
