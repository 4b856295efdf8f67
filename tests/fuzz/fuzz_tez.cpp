// The fuzz target: arbitrary bytes become an argument, a starting directory and a tree on the
// in-memory drive, and tez runs on them from its entry to its exit. Besides the fake platform's
// own traps, each run must end with one of the command's exit codes, delete nothing when the
// argument names no directory or the root, and show the success line exactly when the target
// is gone.
//
// Input: segments separated by zero bytes. The first byte is a flag byte (bit 0: no argument at
// all); then the argument; then the starting directory (names separated by slashes, made as
// directories); then one entry per segment: a kind byte (bit 0 directory, bit 1 read-only, bit 2
// hidden, bit 3 system, bit 4 cannot be deleted, bit 6 a directory that another process
// removes as the walk that deletes is about to enter it, the others unused: the seeds set bit 5, so
// that no kind byte is zero) and its path from the root, names separated by slashes, so that a name
// may hold a backslash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "front/front.h"
#include "platform/platform.h"
#include "removal/removal.h"
#include "segments.h"

namespace {

const size_t MAX_SEGMENTS = 700;

// Makes the entry at path (names separated by slashes), its parents as directories.
int MakeEntry(const std::string& path, bool dir, uint32_t attributes, bool stuck) {
  int node = 0;
  size_t start = 0;
  while (node >= 0) {
    const size_t end = path.find('/', start);
    const std::string name = path.substr(start, end == std::string::npos ? end : end - start);
    if (end == std::string::npos) return fake::Add(node, name, dir, attributes, stuck);
    if (!name.empty()) node = fake::Add(node, name, true, 0, false);
    start = end + 1;
  }
  return node;
}

[[noreturn]] void Fault(const char* what) {
  fprintf(stderr, "fuzz target: %s\n", what);
  __builtin_trap();
}

bool IsExitCode(uint32_t code) {
  for (int32_t known : {EXIT_USAGE, EXIT_CHDIR, EXIT_STACK, EXIT_DRIVE, EXIT_CURDIR, EXIT_TOOLONG,
                        EXIT_NOTFOUND, EXIT_DONE}) {
    if (code == static_cast<uint32_t>(known)) return true;
  }
  return false;
}

// The success line is the command's only yellow text.
bool ShowedSuccess() {
  const uint8_t YELLOW_ON_BLACK = 14;
  for (const fake::Written& written : fake::Screen) {
    if (written.attribute == YELLOW_ON_BLACK) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> segments = Segments(data, size, MAX_SEGMENTS);
  if (segments.size() < 3 || segments[0].empty()) return 0;
  const bool noArgument = (segments[0][0] & 1) != 0;
  const std::string argument = segments[0].substr(1);
  fake::Reset();
  const int start = MakeEntry(segments[1], true, 0, false);
  for (size_t i = 2; i < segments.size(); i++) {
    if (segments[i].empty()) continue;
    const auto kind = static_cast<uint8_t>(segments[i][0]);
    const uint32_t attributes = ((kind & 2) != 0 ? FILE_READONLY : 0) |
                                ((kind & 4) != 0 ? FILE_HIDDEN : 0) |
                                ((kind & 8) != 0 ? FILE_SYSTEM : 0);
    const int node =
        MakeEntry(segments[i].substr(1), (kind & 1) != 0, attributes, (kind & 16) != 0);
    if (node > 0 && (kind & 64) != 0) fake::Nodes[static_cast<size_t>(node)].vanishes = true;
  }
  fake::Current = start < 0 ? 0 : start;
  const int target = noArgument ? -1 : fake::Resolve(argument.c_str());
  // Only a directory other than the root is the command's to remove.
  const bool removable = target > 0 && fake::Nodes[static_cast<size_t>(target)].dir;
  fake::Guard = removable ? target : -1;
  AllRemoved = 1;

  const char* argv[] = {"TEZ", argument.c_str(), nullptr};
  if (setjmp(fake::Jump) == 0) RunCommand(noArgument ? 1 : 2, argv);

  // TEZ_FUZZ_TRACE=1 shows each run, for reading what a seed or a found input does.
  if (getenv("TEZ_FUZZ_TRACE") != nullptr) {
    for (const fake::Written& written : fake::Screen) {
      fprintf(stderr, "  [%2d] %s\n", written.attribute, written.text.c_str());
    }
    fprintf(stderr, "exit %u\n", fake::ExitCode);
  }
  if (!IsExitCode(fake::ExitCode)) Fault("an exit code the command does not have");
  if (fake::ExitCode == EXIT_DONE) {
    const bool gone = removable && !fake::Nodes[static_cast<size_t>(target)].alive;
    if (ShowedSuccess() != gone) Fault("the success line does not tell whether the target went");
  } else if (ShowedSuccess()) {
    Fault("a success line in a run that did not go to its end");
  }
  return 0;
}
