/*
 * Prepares a disposable tree for a test, runs the TEZ binary in a terminal and compares the screen
 * cell by cell. BuildTree fills a folder such as the one a TempDir owns, RunTez starts the binary
 * in the directory it is given, and ExpectLines reads the TermRun that comes back. The TempDir
 * must outlive the run, because its destructor lifts immutable flags and missing permissions and
 * then deletes the tree.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace e2e {

// Works from the top down: a directory gets its owner permissions back before it is listed, since
// without them its entries could not be reached. Links are left alone, because chmod would follow
// them to a target that may lie outside the tree.
static void LiftProtection(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open. The flag is cleared before
  // the chmod below, which the kernel refuses on an immutable inode.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }
  chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) LiftProtection(entry.path());
}

TempDir::TempDir() {
  char name[] = "/tmp/tez-e2e-XXXXXX";
  path_ = mkdtemp(name);
}

TempDir::~TempDir() {
  LiftProtection(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::DosPath() const {
  std::string dos = "C:" + path_.string();
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return dos;
}

static bool SetImmutable(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  // The flags are written back only when they could be read, so the file's other flags survive.
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

bool BuildTree(const fs::path& root, const std::vector<std::string>& entries) {
  bool ok = true;
  for (const std::string& entry : entries) {
    const char kind = entry[0];
    std::string rest = entry.substr(2);
    std::string target;
    // For "l a/b -> c", rest is "a/b -> c", the arrow is found at 3 and the target starts at 7.
    if (const size_t arrow = rest.find(" -> "); arrow != std::string::npos) {
      target = rest.substr(arrow + 4);
      rest = rest.substr(0, arrow);
    }
    const fs::path path = root / rest;
    if (kind == 'd') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    if (kind == 'l') {
      fs::create_symlink(target, path);
    } else if (kind == 'p') {
      // The call stands left of && so that it runs even after an earlier entry has failed.
      ok = mkfifo(path.c_str(), 0644) == 0 && ok;
    } else {
      // The temporary stream closes at the end of this statement, so the data is written before
      // the file is protected.
      std::ofstream(path) << "data";
      if (kind == 'r') fs::permissions(path, fs::perms(0444));
      if (kind == 'i') ok = SetImmutable(path) && ok;
    }
  }
  return ok;
}

bool Exists(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TermRun RunTez(const std::vector<std::string>& args, const fs::path& cwd,
               const std::string& preamble) {
  TermOptions options;
  options.argv.push_back(TEZ_BINARY);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd.string();
  options.preamble = preamble;
  return RunInTerminal(options);
}

static const TermCell& At(const TermScreen& screen, int row, int col) {
  return screen.cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

// The characters of row from col on, n of them, as UTF-8.
static std::string CellText(const TermScreen& screen, int row, int col, int n) {
  std::string text;
  for (int c = col; c < col + n && c < screen.cols; c++) {
    const char32_t ch = At(screen, row, c).ch;
    if (ch < 0x80) {
      text += static_cast<char>(ch);
    } else {
      text += '?';
    }
  }
  return text;
}

void ExpectLines(const TermRun& run, int firstRow, const std::vector<Line>& lines) {
  const TermScreen& screen = run.screen;
  SCOPED_TRACE(RunDump(run));
  ASSERT_FALSE(run.timedOut);
  int row = firstRow;
  for (const Line& line : lines) {
    int col = 0;
    for (const Piece& piece : line) {
      // CellText gives one byte per cell, so the byte length of a piece is also its width in
      // columns.
      const int n = static_cast<int>(piece.text.size());
      EXPECT_EQ(CellText(screen, row, col, n), piece.text) << "row " << row;
      for (int c = col; c < col + n && c < screen.cols; c++) {
        EXPECT_EQ(At(screen, row, c).fore, piece.fore) << "row " << row << " col " << c;
        EXPECT_EQ(At(screen, row, c).back, 0) << "row " << row << " col " << c;
      }
      col += n;
    }
    // Asking for screen.cols cells covers the rest of the row from any column, as CellText stops
    // at the right edge.
    EXPECT_EQ(CellText(screen, row, col, screen.cols).find_first_not_of(' '), std::string::npos)
        << "row " << row << " goes on after the expected text";
    row++;
  }
  EXPECT_EQ(screen.cursorRow, row);
  EXPECT_EQ(screen.cursorCol, 0);
}

std::string WithFolder(const std::string& text, const TempDir& folder) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += folder.DosPath();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace e2e
