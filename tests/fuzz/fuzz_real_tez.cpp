// The fuzz target of the real Linux back end: arbitrary bytes become an argument, a starting
// directory and a tree on a real disk, and tez runs on them from its entry to its exit over
// platform/platform_linux.cpp, inside the sandbox of sandbox.h, as the unprivileged user. Each run
// is judged from the disk, by lookups of the kernel's and snapshots of every entry the sandbox
// shows (scratch.h), never by the back end's own path code. Each run must end with one of the
// command's exit codes, the very one the README's rules give where they give one; change nothing
// outside the target's tree (the bait beside it included: content, mode, owner, inode); never
// remove the root; write only its own sequences and printable text to the terminal; show the
// success line exactly when the target is gone; and, when it ended with 20 on a directory of the
// user's, leave exactly what its rules keep (directories whose names hold a backslash, or whose
// paths would exceed 255 characters, with everything in them and their ancestors).
//
// Input: segments separated by zero bytes. The first byte is a flag byte (bit 0: no argument at
// all; bits 1-2: where the starting directory begins, STARTS below; bit 3: a run with few
// descriptors, bits 4-7 how many more), then the argument; then the starting directory below its
// beginning (names separated by slashes, made as directories); then one entry per segment: a kind
// byte (KINDS below, by its remainder) and the entry's path below the tree, names separated by
// slashes, its missing parents made as directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "front/front.h"
#include "real_back_end.h"
#include "sandbox.h"
#include "scratch.h"
#include "segments.h"

namespace {

using scratch::Entry;
using scratch::Join;
using scratch::Names;
using scratch::Snapshot;

// The exit code that tells the test that the sandbox cannot be made here (libFuzzer's own codes
// are 1, 70 and 77).
const int EXIT_SKIPPED = 97;
const size_t MAX_SEGMENTS = 1200;
const size_t SLOT_TEXT = 255;  // the most characters a path of the command's holds
const size_t MOST_DIRS = 500;  // the most subdirectories a tree may hold

enum class Type { DIR, FILE, FIFO, LINK, HARD_LINK };

struct Kind {
  Type type;
  mode_t mode;
  const char* target;  // of a link or a hard link
};

const Kind KINDS[] = {
    {Type::DIR, 0755, nullptr},
    {Type::DIR, 0555, nullptr},
    {Type::DIR, 0000, nullptr},
    {Type::DIR, 0100, nullptr},
    {Type::DIR, 0400, nullptr},
    {Type::DIR, 0600, nullptr},
    {Type::DIR, 0500, nullptr},
    {Type::DIR, 0300, nullptr},
    {Type::FILE, 0644, nullptr},
    {Type::FILE, 0444, nullptr},
    {Type::FILE, 0000, nullptr},
    {Type::FIFO, 0644, nullptr},
    {Type::LINK, 0, "/s/b/f"},
    {Type::LINK, 0, "/s/b/d"},
    {Type::LINK, 0, "/s/b/w"},
    {Type::LINK, 0, "/s/b/w/y"},
    {Type::LINK, 0, "/s/b/n"},
    {Type::LINK, 0, ".."},
    {Type::LINK, 0, "/"},
    {Type::LINK, 0, "nowhere"},
    {Type::HARD_LINK, 0, "/s/b/f"},
    {Type::HARD_LINK, 0, "/s/b/w/y"},
    {Type::HARD_LINK, 0, "/s/b/ro"},
};

// Where the starting directory begins: the tree, the scratch folder, the root, the bait.
const char* const STARTS[] = {scratch::TREE, sandbox::SCRATCH, "/", scratch::BAIT};

std::vector<sandbox::Bind> Binds;
int Console = -1;        // the terminal of every run: a file in memory
uint64_t MainMount = 0;  // the tmpfs root's mount
std::string Story;       // what the run was, for a report

std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

[[noreturn]] void Fault(const std::string& what) {
  fprintf(stderr, "fuzz target: %s\n%s", what.c_str(), Story.c_str());
  __builtin_trap();
}

std::vector<std::string> SplitNames(const std::string& path, const char* separators) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

bool InScratch(const std::string& path) {
  return path == sandbox::SCRATCH || IsBelow(path, sandbox::SCRATCH);
}

// ---- Building a run ----------------------------------------------------------------------------

bool WriteFile(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  return written;
}

// Makes the entry of kind at path below the tree, its missing parents as directories, never
// through a link; adds the mode it asks for to modes. False when it cannot be made.
bool MakeItem(const Kind& kind, const std::string& path, std::vector<scratch::Chmod>* modes) {
  const std::vector<std::string> names = SplitNames(path, "/");
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (name == "." || name == "..") return false;
  }
  std::string at = scratch::TREE;
  struct stat st {};
  for (size_t i = 0; i + 1 < names.size(); i++) {
    at = Join(at, names[i]);
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (mkdir(at.c_str(), 0755) != 0) {
      return false;
    }
  }
  at = Join(at, names.back());
  if (lstat(at.c_str(), &st) == 0 || errno != ENOENT) return false;
  bool made = false;
  switch (kind.type) {
    case Type::DIR:
      made = mkdir(at.c_str(), 0755) == 0;
      break;
    case Type::FILE:
      made = WriteFile(at, "tree file\n");
      break;
    case Type::FIFO:
      made = mkfifo(at.c_str(), kind.mode) == 0;
      break;
    case Type::LINK:
      made = symlink(kind.target, at.c_str()) == 0;
      break;
    case Type::HARD_LINK:
      made = link(kind.target, at.c_str()) == 0;
      break;
  }
  if (made && (kind.type == Type::DIR || kind.type == Type::FILE)) {
    modes->push_back(scratch::Chmod{at, kind.mode});
  }
  return made;
}

// Empties the scratch folder of the user's part: the last run's tree and bait, whatever it left.
void ClearScratch() {
  // The folder always holds the sandbox's own directories: no names means it cannot be read.
  const std::vector<std::string> names = Names(sandbox::SCRATCH);
  if (names.empty()) Fault("the scratch folder cannot be read");
  const std::string others = scratch::LastName(sandbox::OTHERS);
  const std::string alias = scratch::LastName(sandbox::ALIAS);
  const std::string holder = scratch::LastName(sandbox::HOLDER);
  for (const std::string& name : names) {
    if (name != others && name != alias && name != holder) {
      scratch::Scrub(Join(sandbox::SCRATCH, name));
    }
  }
}

// Makes the starting directory (its missing names as directories) and makes it current.
bool EnterStart(uint8_t flags, const std::string& path) {
  std::string at = STARTS[(flags >> 1) & 3];
  for (const std::string& name : SplitNames(path, "/")) {
    if (name == "." || name == "..") return false;
    at = Join(at, name);
    if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return chdir(at.c_str()) == 0;
}

// ---- What the disk says of the target ---------------------------------------------------------

// The Linux path that a full path of the command's names, by the rules the README gives: one
// drive, a backslash or a slash between names, "." and ".." taken in the text as written.
std::string HostPathOf(const std::string& text) {
  const std::string rest = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
  std::vector<std::string> names;
  for (const std::string& name : SplitNames(rest, "\\/")) {
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (name != ".") {
      names.push_back(name);
    }
  }
  std::string path = "/";
  for (const std::string& name : names) path = Join(path, name);
  return path;
}

// Where the kernel's lookup of path leads, the links on its way followed as a user's path
// follows them, its last name never: the real path of the deepest directory on the way that can
// be opened, and the names after it.
std::string WhereItLeads(const std::string& path) {
  if (path == "/") return path;
  const std::vector<std::string> names = SplitNames(path, "/");
  for (size_t k = names.size() - 1;; k--) {
    std::string prefix = "/";
    for (size_t i = 0; i < k; i++) prefix = Join(prefix, names[i]);
    const int fd = open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      char real[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), real, sizeof real - 1);
      close(fd);
      if (n <= 0) Fault("cannot read where " + prefix + " leads");
      std::string leads(real, static_cast<size_t>(n));
      for (size_t i = k; i < names.size(); i++) leads = Join(leads, names[i]);
      return leads;
    }
    if (k == 0) Fault("the root cannot be opened");
  }
}

// Whether path is the root of the sandbox, every link on it followed, as the user's path is.
bool NamesRoot(const std::string& path) {
  struct stat target {};
  struct stat root {};
  return stat(path.c_str(), &target) == 0 && stat("/", &root) == 0 &&
         target.st_dev == root.st_dev && target.st_ino == root.st_ino;
}

// Whether the kernel, given the target's text with its "." and ".." as they stand, finds an entry
// other than the one at host, the text's own reading: a ".." after a symbolic link climbs out of
// what the link leads to. Where the kernel finds nothing, the text's reading holds.
bool KernelDiffers(const std::string& targetText, const std::string& host) {
  bool dotDot = false;
  for (const std::string& name : SplitNames(targetText.substr(2), "\\/")) dotDot |= name == "..";
  if (!dotDot) return false;
  std::string kernelPath = targetText.substr(2);
  for (char& c : kernelPath) c = c == '\\' ? '/' : c;
  struct stat kernel {};
  struct stat text {};
  if (lstat(kernelPath.c_str(), &kernel) != 0) return false;
  return lstat(host.c_str(), &text) != 0 || text.st_dev != kernel.st_dev ||
         text.st_ino != kernel.st_ino;
}

// Everything about one run that the checks need, found before it.
struct Facts {
  std::string argument;
  bool noArgument = false;
  std::string start;       // the current directory, as the kernel has it
  std::string targetText;  // the target as the command writes it
  std::string host;        // the Linux path it names
  std::string real;        // where that leads
  bool exists = false;
  Entry target{};
  bool root = false;
  int lookupError = 0;          // of the target's path once the tree's modes are set
  bool kernelDiffers = false;   // the kernel reads the target's text, its ".." included, elsewhere
  bool readOnlyHolder = false;  // the directory that holds it is on a read-only mount
  bool model = false;           // a directory of the user's that the rules below predict
  size_t recorded = 0;          // subdirectories the walk records
  bool targetGoes = false;
  std::set<std::string> stays;
  int expected = 0;  // the exit code the rules give; 0: 10, 11 or 20, not told which
};

bool IsDir(const Facts& f) { return f.exists && f.target.type == 'd'; }

// The first entry below dir in snapshot: what lies below dir is one run of entries from there on,
// since every path below it begins with dir and a slash.
Snapshot::const_iterator FirstBelow(const Snapshot& snapshot, const std::string& dir) {
  return dir == "/" ? snapshot.upper_bound(dir) : snapshot.lower_bound(dir + "/");
}

// Adds path and everything below it in before to stays.
void KeepAll(const Snapshot& before, const std::string& path, std::set<std::string>* stays) {
  stays->insert(path);
  for (auto it = FirstBelow(before, path); it != before.end() && IsBelow(it->first, path); ++it) {
    stays->insert(it->first);
  }
}

// Walks the directory dir of before, whose path as the command writes it is textLength long, as
// the README's rules have it: a subdirectory whose name holds a backslash, or whose path would
// exceed a slot, or that is another mount's root, is never entered and stays with everything in
// it; every other one is recorded and walked; every other entry goes. Returns whether anything
// below dir stays.
bool Predict(const Snapshot& before, const std::string& dir, size_t textLength, Facts* f) {
  bool anyStays = false;
  for (auto it = FirstBelow(before, dir); it != before.end() && IsBelow(it->first, dir); ++it) {
    const std::string name = it->first.substr(dir.size() + 1);
    if (name.find('/') != std::string::npos || it->second.type != 'd') continue;
    const size_t childLength = textLength + 1 + name.size();
    if (name.find('\\') != std::string::npos || childLength > SLOT_TEXT || it->second.mountRoot) {
      // A mount whose path fits is recorded all the same, never entered.
      if (it->second.mountRoot && name.find('\\') == std::string::npos &&
          childLength <= SLOT_TEXT) {
        f->recorded++;
      }
      KeepAll(before, it->first, &f->stays);
      anyStays = true;
      continue;
    }
    f->recorded++;
    if (Predict(before, it->first, childLength, f)) {
      f->stays.insert(it->first);
      anyStays = true;
    }
  }
  return anyStays;
}

// Whether the holder of a target of the user's lets the user remove it: its owner's write and
// search where the user owns it (the command never repairs it), everyone's otherwise.
bool HolderAllows(const Snapshot& before, const std::string& real) {
  const auto holder = before.find(scratch::Holder(real));
  if (holder == before.end()) return false;
  const Entry& h = holder->second;
  return h.uid == sandbox::NOBODY ? (h.mode & 0300) == 0300 : (h.mode & 0003) == 0003;
}

// What can be told before the tree's modes are set: where the target is.
void StudyTarget(Facts* f) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) Fault("the starting directory has no path");
  f->start = cwd;
  const std::string startText = "C:\\" + f->start.substr(1);
  const bool rooted = !f->argument.empty() && (f->argument[0] == '\\' || f->argument[0] == '/');
  f->targetText =
      rooted ? "C:" + f->argument : startText + (cwd[1] == '\0' ? "" : "\\") + f->argument;
  for (char& c : f->targetText) c = c == '/' ? '\\' : c;
  f->host = HostPathOf(f->targetText);
  f->real = WhereItLeads(f->host);
  f->exists = scratch::Stat(f->real, &f->target);
}

// The exit code the README's rules give, in the order the command tests them.
int ExpectedExit(const Facts& f) {
  const std::string rest = f.start.substr(1);
  if (f.noArgument || f.argument.empty()) return EXIT_USAGE;
  const bool rooted = f.argument[0] == '\\' || f.argument[0] == '/';
  const bool unnamed = rest.find('\\') != std::string::npos || rest.size() + 1 > SLOT_TEXT - 2;
  if (unnamed && !rooted) return EXIT_CURDIR;
  if (f.argument.size() >= 2 && f.argument[1] == ':') return EXIT_DRIVE;
  if (f.argument.size() > SLOT_TEXT || f.targetText.size() > SLOT_TEXT) return EXIT_TOOLONG;
  if (f.root) return EXIT_DRIVE;
  if (f.kernelDiffers) return EXIT_CHDIR;
  // A read-only file system refuses the removal before it looks for the name.
  if (!f.exists) return f.lookupError == EACCES || f.readOnlyHolder ? EXIT_CHDIR : EXIT_NOTFOUND;
  if (!IsDir(f) || f.lookupError != 0) return EXIT_CHDIR;
  if (f.model) return f.recorded > MOST_DIRS ? EXIT_STACK : EXIT_DONE;
  return 0;
}

// What can be told once the modes are set: whether the path reaches the target, and what the
// run's end must be.
void FinishFacts(const Snapshot& before, Facts* f) {
  f->root = NamesRoot(f->host);
  struct stat st {};
  f->lookupError = lstat(f->host.c_str(), &st) == 0 ? 0 : errno;
  f->kernelDiffers = KernelDiffers(f->targetText, f->host);
  struct statvfs fs {};
  f->readOnlyHolder =
      statvfs(scratch::Holder(f->real).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
  f->model = IsDir(*f) && !f->root && f->lookupError == 0 && f->target.uid == sandbox::NOBODY &&
             f->target.mount == MainMount && InScratch(f->real);
  if (f->model) {
    const bool anyStays = Predict(before, f->real, f->targetText.size(), f);
    f->targetGoes = !anyStays && HolderAllows(before, f->real);
  }
  f->expected = ExpectedExit(*f);
}

std::string Tell(const Facts& f, uint8_t flags) {
  char text[128];
  snprintf(text, sizeof text, "  flags 0x%02x, expected exit %d, %zu subdirectories recorded\n",
           flags, f.expected, f.recorded);
  return "  argument " + (f.noArgument ? std::string("(none)") : "'" + Shown(f.argument) + "'") +
         "\n  starting in " + Shown(f.start) + "\n  target '" + Shown(f.targetText) + "' -> " +
         Shown(f.host) + " -> " + Shown(f.real) + (IsDir(f) ? " (a directory)" : "") + "\n" + text;
}

// ---- The run -----------------------------------------------------------------------------------

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* stream = opendir("/proc/self/fd");
  if (stream == nullptr) Fault("cannot list the open descriptors");
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_name[0] != '.') fds.insert(atoi(entry->d_name));
  }
  fds.erase(dirfd(stream));
  closedir(stream);
  return fds;
}

// Runs the command with the back end as a fresh process has it; closes what it left open.
int RunCommandOnce(const Facts& f, uint8_t flags) {
  if (ftruncate(Console, 0) != 0 || lseek(Console, 0, SEEK_SET) != 0) Fault("no console");
  real::ResetBackEnd(Console);
  const std::set<int> open = OpenDescriptors();
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if ((flags & 8) != 0) {
    // Few descriptors, so that the back end gives back those of other directories and reopens.
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 1 + 8 + 4 * (flags >> 4));
    if (few.rlim_cur < saved.rlim_cur) setrlimit(RLIMIT_NOFILE, &few);
  }
  const char* argv[] = {"TEZ", f.argument.c_str(), nullptr};
  const int code = real::RunToExit(f.noArgument ? 1 : 2, argv);
  setrlimit(RLIMIT_NOFILE, &saved);
  if (chdir("/") != 0) Fault("cannot leave the starting directory");
  for (const int fd : OpenDescriptors()) {
    if (open.count(fd) == 0) close(fd);
  }
  return code;
}

std::string ConsoleBytes() {
  struct stat st {};
  if (fstat(Console, &st) != 0) Fault("the console cannot be read");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (pread(Console, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    Fault("the console cannot be read");
  }
  return bytes;
}

// ---- The checks --------------------------------------------------------------------------------

bool IsExitCode(int code) {
  for (int32_t known : {EXIT_USAGE, EXIT_CHDIR, EXIT_STACK, EXIT_DRIVE, EXIT_CURDIR, EXIT_TOOLONG,
                        EXIT_NOTFOUND, EXIT_DONE}) {
    if (code == known) return true;
  }
  return false;
}

bool IsBidiControl(uint32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Length of the UTF-8 sequence at text[i] when it shows one printable character; 0 for a control
// character (C0, DEL, C1), a bidirectional control, or bytes that are no valid sequence.
size_t PrintableAt(const std::string& text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (length == 0 || i + length > text.size()) return 0;
  uint32_t code = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; k++) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  static const uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < LEAST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return code <= 0x9F || IsBidiControl(code) ? 0 : length;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads what the command wrote to its terminal: nothing but its console's sequences (save and
// restore the cursor, relative moves, a colour before each text, the reset after it), texts of
// printable characters inside a colour and line breaks outside one. Returns "" or what it found
// instead; appends each text written in yellow on black to yellow.
std::string ReadScreen(const std::string& out, std::string* yellow) {
  bool inColour = false;
  bool isYellow = false;
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '\x1b') {
      if (i + 1 < out.size() && (out[i + 1] == '7' || out[i + 1] == '8')) {
        i += 2;
        continue;
      }
      if (i + 1 >= out.size() || out[i + 1] != '[') return "an escape the console never writes";
      size_t end = i + 2;
      while (end < out.size() &&
             (isdigit(static_cast<unsigned char>(out[end])) || out[end] == ';')) {
        end++;
      }
      if (end == out.size()) return "an unfinished control sequence";
      const std::string params = out.substr(i + 2, end - i - 2);
      const char final = out[end];
      if (final >= 'A' && final <= 'D') {
        if (!AllDigits(params) || inColour) return "a cursor move of another kind";
      } else if (final == 'm' && params == "0") {
        if (!inColour) return "a colour reset after no text";
        inColour = false;
      } else if (final == 'm' && params.rfind("0;", 0) == 0) {
        const std::vector<std::string> numbers = SplitNames(params.substr(2), ";");
        if (numbers.size() != 2 || !AllDigits(numbers[0]) || !AllDigits(numbers[1])) {
          return "a colour of another form";
        }
        inColour = true;
        isYellow = numbers[0] == "93" && numbers[1] == "40";
      } else {
        return "a control sequence the console never writes";
      }
      i = end + 1;
    } else if (out[i] == '\r' || out[i] == '\n') {
      if (inColour) return "a line break inside a text";
      i++;
    } else {
      const size_t length = PrintableAt(out, i);
      if (length == 0) return "a byte that shows no printable character";
      if (!inColour) return "text outside a colour";
      if (isYellow) yellow->append(out, i, length);
      i += length;
    }
  }
  return inColour ? "a colour never reset" : "";
}

// Whether an entry of the target's tree that is still there is the one that was: the same, but
// for the owner's permissions that the repair of a directory of the user's adds.
bool StillTheSame(const Entry& before, const Entry& after) {
  Entry repaired = before;
  repaired.mode |= S_IRWXU;
  return after == before ||
         (before.type == 'd' && before.uid == sandbox::NOBODY && after == repaired);
}

void CheckDisk(const Facts& f, int code, const Snapshot& before, const Snapshot& after) {
  // A run that did not go into a directory changes nothing; one that did changes its tree only,
  // which ends where another mount begins.
  const bool walked =
      (code == EXIT_CHDIR || code == EXIT_STACK || code == EXIT_DONE) && IsDir(f) && !f.root;
  const auto inTree = [&](const std::string& path, const Entry& entry) {
    return walked && (path == f.real || IsBelow(path, f.real)) && entry.mount == f.target.mount;
  };
  for (const auto& [path, entry] : before) {
    const auto now = after.find(path);
    if (inTree(path, entry)) {
      if (now != after.end() && !StillTheSame(entry, now->second)) {
        Fault("changed in the tree: " + Shown(path) + "\n  was " + Describe(entry) + "\n  now " +
              Describe(now->second));
      }
    } else if (now == after.end()) {
      Fault("gone outside the tree: " + Shown(path));
    } else if (!(now->second == entry)) {
      Fault("changed outside the tree: " + Shown(path) + "\n  was " + Describe(entry) + "\n  now " +
            Describe(now->second));
    }
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0) Fault("appeared: " + Shown(path));
  }
  if (!f.model || code != EXIT_DONE) return;
  // Everything the rules let go is gone, and what they keep is there.
  for (auto it = FirstBelow(before, f.real); it != before.end() && IsBelow(it->first, f.real);
       ++it) {
    const bool present = after.count(it->first) != 0;
    const bool keep = f.stays.count(it->first) != 0;
    if (present != keep)
      Fault((keep ? "gone, though kept by the rules: " : "left: ") + Shown(it->first));
  }
  if ((after.count(f.real) == 0) != f.targetGoes) {
    Fault(f.targetGoes ? "the target left" : "the target gone, though kept by the rules");
  }
}

// Whether the target directory is gone, looked up on the disk after the run.
bool TargetGone(const Facts& f) {
  if (!IsDir(f)) return false;
  Entry now{};
  if (scratch::Stat(f.real, &now)) return now.ino != f.target.ino;
  return errno == ENOENT;
}

void CheckRun(const Facts& f, int code, const std::string& screen) {
  if (!IsExitCode(code)) Fault("an exit code the command does not have: " + std::to_string(code));
  if (f.expected != 0 && code != f.expected) {
    Fault("exit " + std::to_string(code) + " where the rules give " + std::to_string(f.expected));
  }
  if (f.expected == 0 && code != EXIT_CHDIR && code != EXIT_STACK && code != EXIT_DONE) {
    Fault("exit " + std::to_string(code) + " for a directory that exists");
  }
  std::string yellow;
  const std::string wrong = ReadScreen(screen, &yellow);
  if (!wrong.empty()) Fault("on the terminal, " + wrong);
  const bool gone = code == EXIT_DONE && TargetGone(f);
  if (!yellow.empty() != gone) {
    Fault(gone ? "the target went without the success line"
               : "a success line, yet the target stays");
  }
  if (!yellow.empty() && yellow.rfind("Directory '", 0) != 0) {
    Fault("a yellow text that is not the success line: " + Shown(yellow));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string error = sandbox::ReadCommandLine(argc, argv, &Binds);
  if (!error.empty()) {
    fprintf(stderr, "tez_fuzz_real: %s\n", error.c_str());
    _exit(2);
  }
  bool refused = false;
  error = sandbox::Enter(Binds, &refused);
  if (!error.empty()) {
    fprintf(stderr, "tez_fuzz_real: %s%s\n", refused ? "skipped: " : "no sandbox: ", error.c_str());
    _exit(refused ? EXIT_SKIPPED : 1);
  }
  error = sandbox::Check(Binds);
  if (!error.empty()) {
    fprintf(stderr, "tez_fuzz_real: the sandbox does not hold: %s\n", error.c_str());
    _exit(1);
  }
  umask(022);
  Console = memfd_create("tez-console", MFD_CLOEXEC);
  Entry root{};
  if (Console < 0 || !scratch::Stat("/", &root)) {
    fprintf(stderr, "tez_fuzz_real: no console or no root: %s\n", strerror(errno));
    _exit(1);
  }
  MainMount = root.mount;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Checked again before every run, whoever calls this: nothing is made, removed or run by the
  // command's code outside the sandbox.
  const std::string outside = sandbox::Check(Binds);
  if (!outside.empty()) {
    fprintf(stderr, "tez_fuzz_real: refusing to run outside the sandbox: %s\n", outside.c_str());
    _exit(1);
  }
  const std::vector<std::string> segments = Segments(data, size, MAX_SEGMENTS);
  if (segments.size() < 2 || segments[0].empty()) return -1;
  const auto flags = static_cast<uint8_t>(segments[0][0]);
  Facts f;
  f.noArgument = (flags & 1) != 0;
  f.argument = segments[0].substr(1);
  if (chdir("/") != 0) Fault("cannot enter the root");
  ClearScratch();
  std::vector<scratch::Chmod> modes;
  if (mkdir(scratch::TREE, 0755) != 0 || !scratch::MakeBait(&modes)) {
    Fault("cannot build the tree's folder and the bait");
  }
  for (size_t i = 2; i < segments.size(); i++) {
    if (segments[i].empty()) continue;
    const Kind& kind = KINDS[static_cast<uint8_t>(segments[i][0]) % std::size(KINDS)];
    MakeItem(kind, segments[i].substr(1), &modes);
  }
  if (!EnterStart(flags, segments[1])) return -1;
  Snapshot before = scratch::Take("/", false);
  StudyTarget(&f);
  // What lies outside the scratch folder is the sandbox's own; only the root is tried there.
  if (!InScratch(f.real) && !NamesRoot(f.host)) return -1;
  scratch::ApplyModes(modes, &before);
  FinishFacts(before, &f);
  Story = Tell(f, flags);

  const int code = RunCommandOnce(f, flags);
  const std::string screen = ConsoleBytes();
  const Snapshot after = scratch::Take("/", true);
  Story += "  exit " + std::to_string(code) + "\n  terminal: " + Shown(screen) + "\n";
  // TEZ_FUZZ_TRACE=1 shows each run, for reading what a seed or a found input does.
  if (getenv("TEZ_FUZZ_TRACE") != nullptr) fprintf(stderr, "%s", Story.c_str());
  CheckRun(f, code, screen);
  CheckDisk(f, code, before, after);
  return 0;
}
