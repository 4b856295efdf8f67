// What the end-to-end tests share: a fresh temporary folder per test, trees built from short
// descriptions, runs of the built tez in a pseudo-terminal, and checks of the screen they leave.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/terminal.h"

namespace e2e {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it (immutable flags and write protection
// lifted first) when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& Path() const { return path_; }
  // The folder as tez names it: C: and the Linux path with backslashes.
  std::string DosPath() const;

 private:
  fs::path path_;
};

// Builds entries below root. Each entry is "KIND path" or "l path -> target":
// d directory, f empty file, r read-only file (0444), p FIFO, l symbolic link,
// i immutable file (returns false when the file system refuses the flag).
bool BuildTree(const fs::path& root, const std::vector<std::string>& entries);

bool Exists(const fs::path& path);  // without following a final symbolic link

// One coloured piece of a screen row.
struct Piece {
  std::string text;
  int fore;
};
using Line = std::vector<Piece>;

inline const char* const BANNER = "TEZ.EXE - Written by Tovask. Version 1.4 11/8/2000 (OS/2)";
inline const int CYAN = 3;
inline const int GREY = 7;
inline const int RED = 12;
inline const int YELLOW = 14;

// Runs tez with args (no program name) in cwd on a terminal of 80x25.
TermRun RunTez(const std::vector<std::string>& args, const fs::path& cwd,
               const std::string& preamble = "");

// Checks that the rows from firstRow on hold exactly these lines (each piece in its colour on
// black, nothing after the last piece), and that the cursor ends at column 0 of the row below.
void ExpectLines(const TermRun& run, int firstRow, const std::vector<Line>& lines);

// Replaces every "@" in text with the DOS form of folder, e.g. C:\tmp\tez-e2e-1\OLD for "@\OLD".
std::string WithFolder(const std::string& text, const TempDir& folder);

}  // namespace e2e
