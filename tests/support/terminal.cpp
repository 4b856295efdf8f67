/*
 * Runs a program under forkpty or, without a terminal, under plain fork, and turns what it wrote
 * to the pty into a grid of cells. RunInTerminal builds a ChildPlan, starts an Emulator, feeds it
 * the preamble, hands over to RunOnPty or RunDetached, and reads the grid back even after a
 * timeout. On the pty, Pump carries bytes both ways: output goes to the raw log and the emulator,
 * and the emulator's replies go back to the child. One deadline, taken before the fork, bounds the
 * run. The dump functions work on the finished result alone.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// How long to keep reading after a kill, so output already queued on the pty still reaches the
// screen without letting a process outside the group hold the run open.
constexpr int DRAIN_AFTER_KILL_MS = 500;
// Poll slice while the child still runs, so its exit is noticed even if it keeps the pty quiet.
constexpr int POLL_SLICE_MS = 20;
// What libvterm stores in chars[0] of the cell that a double-width character spills into; it marks
// the cell and is not a code point.
constexpr uint32_t WIDE_RIGHT_HALF = 0xFFFFFFFFu;

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

// StartEmulator hands this object's address to the reply callback, so an Emulator has to stay
// where it is from then on. The screen belongs to the VTerm and goes with it.
struct Emulator {
  std::unique_ptr<VTerm, VTermDeleter> vt;
  VTermScreen* screen = nullptr;
  std::string replies;  // what the emulator wants to send back, e.g. cursor position reports
};

// Runs inside vterm_input_write, so it only gathers the bytes; Pump sends them once the feed has
// returned.
void CollectReply(const char* bytes, size_t len, void* user) {
  static_cast<Emulator*>(user)->replies.append(bytes, len);
}

void StartEmulator(Emulator& em, int rows, int cols) {
  em.vt.reset(vterm_new(rows, cols));
  if (!em.vt) throw std::runtime_error("vterm_new failed");
  // Set before the first byte is fed, or the bytes of a multi-byte character would be taken one by
  // one.
  vterm_set_utf8(em.vt.get(), 1);
  vterm_output_set_callback(em.vt.get(), CollectReply, &em);
  em.screen = vterm_obtain_screen(em.vt.get());
  vterm_screen_reset(em.screen, 1);
}

void Feed(Emulator& em, const char* bytes, size_t len) {
  while (len > 0) {
    const size_t used = vterm_input_write(em.vt.get(), bytes, len);
    // The loop goes on from however many bytes were taken; a return of 0 ends it, since trying
    // again would spin.
    if (used == 0) break;
    bytes += used;
    len -= used;
  }
}

// Writes every byte unless the pty has gone away, in which case the rest no longer matters.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ANSI has red in bit 0 and blue in bit 2, the PC palette the other way round, so the table swaps
// the two bits. ANSI 1 (red) gives 4, and ANSI 9 gives 4 + 8 = 12.
int PcFromAnsi(int ansi) {
  static const int PC_OF_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return PC_OF_ANSI[ansi % 8] + (ansi >= 8 ? 8 : 0);
}

int ColourOf(const VTermColor& colour, bool fore) {
  // The default mark is kept beside the colour's own value, so it is looked at first; otherwise a
  // default cell would come out as an ordinary colour.
  if (fore ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return DEFAULT_COLOUR;
  }
  if (!VTERM_COLOR_IS_INDEXED(&colour)) return RGB_COLOUR;
  const int index = colour.indexed.idx;
  // Only the first 16 indexes are reordered: 9 becomes 12, while 196 stays 196.
  return index < 16 ? PcFromAnsi(index) : index;
}

// The size of the code point picks one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is
// 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
void AppendUtf8(std::string& out, char32_t ch) {
  const uint32_t c = ch;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends the cell's text to rowText: nothing for the right half of a wide character, several
// code points where combining marks were written.
TermCell ReadCell(const Emulator& em, int row, int col, std::string& rowText) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(em.screen, VTermPos{row, col}, &cell);
  TermCell out{U' ', ColourOf(cell.fg, true), ColourOf(cell.bg, false)};
  // Tested before any text is added, or the marker would be encoded as a character. The cell still
  // takes its column in cells, so after a wide character an offset in the row's text is no longer
  // a column.
  if (cell.chars[0] == WIDE_RIGHT_HALF) {
    out.ch = U'\0';
    return out;
  }
  if (cell.chars[0] == 0) {
    // The space keeps later text in its column; ReadScreen trims those left at the end of the row.
    rowText += ' ';
    return out;
  }
  // The cell keeps the base character alone; combining marks reach only rowText, so
  // TermScreen::Cells does not show them.
  out.ch = cell.chars[0];
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    AppendUtf8(rowText, cell.chars[i]);
  }
  return out;
}

TermScreen ReadScreen(const Emulator& em, int rows, int cols) {
  vterm_screen_flush_damage(em.screen);
  TermScreen screen;
  screen.rows = rows;
  screen.cols = cols;
  for (int r = 0; r < rows; ++r) {
    std::string rowText;
    std::vector<TermCell> cells;
    for (int c = 0; c < cols; ++c) cells.push_back(ReadCell(em, r, c, rowText));
    // For a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row is
    // erased. For "ab  " it returns 1 and erasing starts at 2.
    rowText.erase(rowText.find_last_not_of(' ') + 1);
    screen.text.push_back(rowText);
    screen.cells.push_back(cells);
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(em.vt.get()), &cursor);
  screen.cursorRow = cursor.row;
  screen.cursorCol = cursor.col;
  return screen;
}

// Everything the child needs is built before fork, so the child only makes system calls.
struct ChildPlan {
  // argv and envp point into argvText and envText, and the paths point into the TermOptions, so
  // both objects must stay unchanged until the child has called execve.
  std::vector<std::string> argvText;
  std::vector<char*> argv;
  std::vector<std::string> envText;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  const char* stdoutFile = nullptr;
  const char* stderrFile = nullptr;
};

// Without '=' find returns npos and substr keeps the whole entry, so "NAME=value" and "NAME" both
// give "NAME".
std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment with TERM naming what libvterm emulates, overridden by the test's own
// entries; an entry without '=' leaves that variable out.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  for (const std::string& e : extra) names.push_back(EnvName(e));
  // Worked out before TERM joins the list below, or it would come out true whatever the test gave.
  const bool termGiven = std::find(names.begin(), names.end(), "TERM") != names.end();
  // The inherited TERM is held back in any case. The default replaces it only if the test did not
  // mention TERM, so an entry "TERM" alone leaves the child with none.
  names.push_back("TERM");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (std::find(names.begin(), names.end(), EnvName(entry)) == names.end()) env.push_back(entry);
  }
  if (!termGiven) env.push_back("TERM=xterm-256color");
  for (const std::string& e : extra) {
    if (e.find('=') != std::string::npos) env.push_back(e);
  }
  return env;
}

// execve wants writable pointers closed by a null one. They hold only while the vector and its
// strings are left alone, which is why MakePlan copies the strings into the plan first.
std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void MakePlan(const TermOptions& options, ChildPlan& plan) {
  // The child uses argv[0] as the path to run, so an empty list is refused before anything is
  // forked.
  if (options.argv.empty()) throw std::invalid_argument("TermOptions.argv is empty");
  plan.argvText = options.argv;
  plan.argv = PointersTo(plan.argvText);
  plan.envText = ChildEnvironment(options.env);
  plan.envp = PointersTo(plan.envText);
  plan.cwd = OrNull(options.cwd);
  plan.stdoutFile = OrNull(options.stdoutFile);
  plan.stderrFile = OrNull(options.stderrFile);
}

// Plain write, because stdio's buffers in the child are a copy of the parent's and _exit does not
// flush them. A failed write has nowhere left to be reported.
void WriteText(int fd, const char* text) {
  if (write(fd, text, strlen(text)) < 0) return;
}

[[noreturn]] void ChildFail(const char* what) {
  // Read before the writes, which could change errno. The message goes to whatever descriptor 2 is
  // open on by then, the screen or stderrFile for instance.
  const char* reason = strerror(errno);
  WriteText(2, "terminal harness: ");
  WriteText(2, what);
  WriteText(2, ": ");
  WriteText(2, reason);
  WriteText(2, "\n");
  _exit(127);
}

void Redirect(int fd, const char* path, int flags) {
  const int opened = open(path, flags, 0644);
  if (opened < 0) ChildFail(path);
  // open gives the lowest free descriptor, which is fd itself if fd was closed; closing it then
  // would undo the redirection.
  if (opened != fd) {
    dup2(opened, fd);
    close(opened);
  }
}

[[noreturn]] void ExecChild(const ChildPlan& plan, bool detached) {
  // Blocked and ignored signals outlast execve, so a caller that blocks signals or ignores SIGPIPE
  // would otherwise pass that on to the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (detached) {
    // Leaves the caller's terminal and makes the child leader of its own process group, which the
    // kill of -pid in KillChild relies on. On the other path forkpty has already done this.
    setsid();
    Redirect(0, "/dev/null", O_RDONLY);
    Redirect(1, plan.stdoutFile ? plan.stdoutFile : "/dev/null", writeFlags);
    Redirect(2, plan.stderrFile ? plan.stderrFile : "/dev/null", writeFlags);
  } else {
    if (plan.stdoutFile) Redirect(1, plan.stdoutFile, writeFlags);
    if (plan.stderrFile) Redirect(2, plan.stderrFile, writeFlags);
  }
  // Has to follow the redirections, or relative output paths would be resolved in cwd. A relative
  // argv[0] is looked up from the new folder.
  if (plan.cwd && chdir(plan.cwd) != 0) ChildFail(plan.cwd);
  // Nothing but the standard three (and the terminal), as a user's shell starts a program.
  close_range(3, ~0U, 0);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  ChildFail(plan.argv[0]);
}

// Rounds up, so 0.2 ms left gives 1 and the last millisecond is not spent in polls of zero length.
// A deadline gone by gives 0, not a negative number, which poll would take as no limit.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

bool Reaped(pid_t pid, int& status) {
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD counts as reaped because there is no child left to wait for. Callers stop asking once
  // this is true.
  return r == pid || (r < 0 && errno == ECHILD);
}

void WaitBlocking(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Group first so helpers the child started die with it; the pid itself covers a child killed
// before it made its own group.
void KillChild(pid_t pid, bool reaped, int& status) {
  kill(-pid, SIGKILL);
  // A reaped pid may already belong to another process, so only the group is signalled then.
  if (reaped) return;
  kill(pid, SIGKILL);
  WaitBlocking(pid, status);
}

// Waits up to waitMs for pty output and feeds it on. Returns true once the slave side is closed
// and everything it wrote has been read.
bool Pump(int master, Emulator& em, std::string& raw, int waitMs) {
  pollfd p{master, POLLIN, 0};
  const int ready = poll(&p, 1, waitMs);
  // A timeout and an interrupted poll both mean nothing to read yet; the caller's loop comes back.
  if (ready <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(master, buffer, sizeof buffer);
  // On Linux, reading the master fails with EIO once the last slave descriptor is closed and the
  // queue is empty, so an error is the usual end of output.
  if (n < 0) return errno != EINTR && errno != EAGAIN;
  if (n == 0) return true;
  raw.append(buffer, static_cast<size_t>(n));
  Feed(em, buffer, static_cast<size_t>(n));
  // Answered after the chunk that asked, since the child may be blocked waiting for a cursor
  // report; cleared so that no reply is sent twice.
  WriteAll(master, em.replies);
  em.replies.clear();
  return false;
}

void Drain(int master, Emulator& em, std::string& raw) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(DRAIN_AFTER_KILL_MS);
  while (MsLeft(until) > 0 && !Pump(master, em, raw, MsLeft(until))) {
  }
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void RunOnPty(const TermOptions& options, const ChildPlan& plan, Emulator& em, TermRun& run,
              Clock::time_point deadline) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.cols);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  if (pid == 0) ExecChild(plan, false);
  int status = 0;
  bool reaped = false;
  bool closed = false;
  // Neither condition is enough alone: a child can exit with output still queued, or close the pty
  // and run on.
  while (!(reaped && closed)) {
    if (!reaped) reaped = Reaped(pid, status);
    // Looked at again before the clock, so a child reaped just now is not counted as timed out.
    if (reaped && closed) break;
    const int left = MsLeft(deadline);
    if (left == 0) {
      run.timedOut = true;
      break;
    }
    if (!closed) {
      // Once the child is reaped only the pty is left to watch, so the wait may last until the
      // deadline. A helper that keeps the slave open holds the run until then.
      closed = Pump(master, em, run.rawOutput, reaped ? left : std::min(left, POLL_SLICE_MS));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
  if (run.timedOut) {
    KillChild(pid, reaped, status);
    if (!closed) Drain(master, em, run.rawOutput);
  }
  close(master);
  run.exitCode = run.timedOut ? -1 : ExitCodeOf(status);
}

// There is no output to read here, so the loop only asks for the exit, at most 5 ms apart.
void RunDetached(const ChildPlan& plan, TermRun& run, Clock::time_point deadline) {
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) ExecChild(plan, true);
  int status = 0;
  while (!Reaped(pid, status)) {
    const int left = MsLeft(deadline);
    if (left == 0) {
      run.timedOut = true;
      KillChild(pid, false, status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
  }
  run.exitCode = run.timedOut ? -1 : ExitCodeOf(status);
}

const char* const COLOUR_NAMES[16] = {"black",      "blue",           "green",        "cyan",
                                      "red",        "magenta",        "brown",        "light grey",
                                      "dark grey",  "bright blue",    "bright green", "bright cyan",
                                      "bright red", "bright magenta", "yellow",       "white"};

const std::string LEGEND_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Letters go out in order of first use, so one Legend has to serve a whole dump for a letter to
// mean the same pair in each row.
struct Legend {
  std::vector<std::pair<int, int>> pairs;  // (fore, back), index = letter
};

char LetterFor(Legend& legend, const TermCell& cell) {
  if (cell.fore == DEFAULT_COLOUR && cell.back == DEFAULT_COLOUR) return '.';
  const std::pair<int, int> key{cell.fore, cell.back};
  auto it = std::find(legend.pairs.begin(), legend.pairs.end(), key);
  if (it == legend.pairs.end()) {
    legend.pairs.push_back(key);
    // push_back may move the storage, so the iterator is taken anew.
    it = legend.pairs.end() - 1;
  }
  const size_t index = static_cast<size_t>(it - legend.pairs.begin());
  // Pairs beyond the 52 letters share '?', and ScreenDump's legend stops at the same count.
  return index < LEGEND_LETTERS.size() ? LEGEND_LETTERS[index] : '?';
}

std::string ColourLine(Legend& legend, const std::vector<TermCell>& cells) {
  std::string line;
  for (const TermCell& cell : cells) line += LetterFor(legend, cell);
  // Leaves "" for a row in default colours, which callers take as nothing to show; two default
  // cells and a coloured one give "..a".
  line.erase(line.find_last_not_of('.') + 1);
  return line;
}

int LastRowToShow(const TermScreen& screen) {
  int last = screen.cursorRow;
  // A legend of its own, so colours in rows that the dump leaves out do not get into the printed
  // one.
  Legend scratch;
  for (int r = 0; r < screen.rows; ++r) {
    const size_t i = static_cast<size_t>(r);
    // Text alone is not enough: spaces on a coloured background are trimmed to "" but still show.
    if (!screen.text[i].empty() || !ColourLine(scratch, screen.cells[i]).empty()) {
      last = std::max(last, r);
    }
  }
  return last;
}

// What a dump for a failure message shows at most: the first rows that hold text (a row holds at
// most a few hundred characters) and the first bytes of the raw output.
constexpr int DUMP_ROWS = 8;
constexpr size_t DUMP_BYTES = 512;

std::string Escaped(const std::string& raw) {
  std::string out;
  for (const char c : raw) {
    // char may be signed; as unsigned, UTF-8 bytes from 0x80 up pass through instead of counting
    // as control bytes.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\033') {
      out += "\\e";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string TermScreen::Row(int r) const {
  if (r < 0 || static_cast<size_t>(r) >= text.size()) return "";
  return text[static_cast<size_t>(r)];
}

std::string TermScreen::Cells(int r, int col, int n) const {
  std::string out;
  if (r < 0 || static_cast<size_t>(r) >= cells.size()) return out;
  // A negative col moves the start to 0 but not the end: col -2 with n 5 gives columns 0..2.
  for (int c = std::max(col, 0); c < col + n && c < cols; ++c) {
    const char32_t ch = cells[static_cast<size_t>(r)][static_cast<size_t>(c)].ch;
    if (ch != U'\0') AppendUtf8(out, ch);
  }
  return out;
}

TermRun RunInTerminal(const TermOptions& options) {
  ChildPlan plan;
  MakePlan(options, plan);
  Emulator em;
  StartEmulator(em, options.rows, options.cols);
  Feed(em, options.preamble.data(), options.preamble.size());
  // Left in place, these would go to the child with its first output, as input it never asked for.
  em.replies.clear();
  TermRun run;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  if (options.noControllingTerminal) {
    RunDetached(plan, run, deadline);
  } else {
    RunOnPty(options, plan, em, run, deadline);
  }
  run.screen = ReadScreen(em, options.rows, options.cols);
  return run;
}

std::string ColourName(int colour) {
  if (colour == DEFAULT_COLOUR) return "default";
  if (colour == RGB_COLOUR) return "rgb";
  if (colour >= 0 && colour < 16) return COLOUR_NAMES[colour];
  return "xterm " + std::to_string(colour);
}

std::string ScreenDump(const TermScreen& screen, int mostRows) {
  std::string out = "screen " + std::to_string(screen.rows) + "x" + std::to_string(screen.cols) +
                    ", cursor at row " + std::to_string(screen.cursorRow) + " col " +
                    std::to_string(screen.cursorCol) + "\n";
  Legend legend;
  const int last = LastRowToShow(screen);
  // last is an index and mostRows a count, so with 8 rows allowed a last of 8 already leaves row 8
  // out.
  if (last >= mostRows) {
    out += "    (rows 0.." + std::to_string(mostRows - 1) + " of 0.." + std::to_string(last) +
           " shown)\n";
  }
  // The test against screen.rows matters for an empty TermScreen, where last is 0 from the cursor
  // but there is no row 0.
  for (int r = 0; r <= last && r < screen.rows && r < mostRows; ++r) {
    char label[16];
    std::snprintf(label, sizeof label, "%3d", r);
    out += std::string(label) + " |" + screen.Row(r) + "|\n";
    const std::string colours = ColourLine(legend, screen.cells[static_cast<size_t>(r)]);
    if (!colours.empty()) out += "    " + colours + "\n";
  }
  // Said only when no row was cut, since the rows after last are the blank ones.
  if (last + 1 < screen.rows && last < mostRows) {
    out += "    (rows " + std::to_string(last + 1) + ".." + std::to_string(screen.rows - 1) +
           " blank)\n";
  }
  out += "colours: . = default on default";
  for (size_t i = 0; i < legend.pairs.size() && i < LEGEND_LETTERS.size(); ++i) {
    out += std::string(", ") + LEGEND_LETTERS[i] + " = " + ColourName(legend.pairs[i].first) +
           " on " + ColourName(legend.pairs[i].second);
  }
  return out + "\n";
}

std::string RunDump(const TermRun& run, bool whole) {
  // The limit counts bytes before escaping, so the text shown can be longer: an ESC byte takes two
  // characters.
  const size_t bytes = whole ? run.rawOutput.size() : std::min(run.rawOutput.size(), DUMP_BYTES);
  std::string out = "exit code " + std::to_string(run.exitCode) +
                    (run.timedOut ? ", timed out" : "") + "\n" +
                    ScreenDump(run.screen, whole ? run.screen.rows : DUMP_ROWS) + "raw output (" +
                    std::to_string(run.rawOutput.size()) + " bytes):\n" +
                    Escaped(run.rawOutput.substr(0, bytes)) + "\n";
  if (bytes < run.rawOutput.size()) {
    out += "(the first " + std::to_string(bytes) + " bytes)\n";
  }
  return out;
}

}  // namespace support
