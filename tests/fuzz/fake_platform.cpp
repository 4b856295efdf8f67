/*
 * Answers the command's platform calls from a tree held in memory, so a run can walk and delete
 * without touching a disk. Paths are resolved against the current node, and a successful deletion
 * only marks a node dead. The stage starts at START, moves to WALKING with the first ChangeDir
 * after SetTarget, to DELETING with BeginDeletion and to REMOVING with EndDeletion. Calls that
 * break this order, or that would delete outside the guarded tree, trap instead of returning an
 * error. Ordinary failures, such as a missing name, come back as error codes. Reset must run
 * before each new tree is built.
 */
#include "fake_platform.h"

#include <cstdio>
#include <cstring>

#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/shared.h"

namespace fake {

// A node's index is its identity: parents, Current, Guard and the open search all hold indices.
// Dead nodes therefore stay in the vector until Reset, because erasing one would shift the others.
std::vector<Node> Nodes;
int Current = 0;
int Guard = -1;
std::vector<Written> Screen;
uint32_t ExitCode = 0;
std::jmp_buf Jump;
bool TargetSet = false;
Phase Stage = Phase::START;

namespace {

const size_t SLOT_TEXT = 255;  // the longest path or message text the command may hand over

// Ends the process at once, so that libFuzzer reports the input that got here.
[[noreturn]] void Fault(const char* what) {
  fprintf(stderr, "fake platform: %s\n", what);
  __builtin_trap();
}

// Looks at no more than 256 bytes, so even a text without a terminator is caught: 255 characters
// pass, 256 trap.
void CheckText(const char* text, const char* what) {
  if (strnlen(text, SLOT_TEXT + 1) > SLOT_TEXT) Fault(what);
}

// Dead nodes are passed over, so a deleted name counts as missing and can be added again as a new
// node. The comparison is exact, case included.
int Child(int parent, const std::string& name) {
  for (size_t i = 0; i < Nodes.size(); i++) {
    if (Nodes[i].alive && Nodes[i].parent == parent && Nodes[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Climbs from the node to the root and puts each name in front, so the result reads from the top
// down. The root adds no name and gives an empty list.
std::vector<std::string> NamesOf(int node) {
  std::vector<std::string> names;
  for (; node > 0; node = Nodes[static_cast<size_t>(node)].parent) {
    names.insert(names.begin(), Nodes[static_cast<size_t>(node)].name);
  }
  return names;
}

bool HasChildren(int node) {
  for (const Node& n : Nodes) {
    if (n.alive && n.parent == node) return true;
  }
  return false;
}

// The directory and system bits are worked out here at each query and are not stored in the node.
uint32_t AttributesOf(const Node& node) {
  uint32_t attributes = node.attributes;
  if (node.dir) attributes |= FILE_DIRECTORY;
  // As on Linux: a directory that no path of the command's can name is a system directory.
  if (node.dir && !IsNameOfPath(node.name.c_str())) attributes |= FILE_SYSTEM;
  return attributes;
}

// The one search: the entries of a directory as they were when it opened, "." and ".." first.
std::vector<int> SearchEntries;
size_t SearchNext = 0;
uint32_t SearchMask = 0;
// Negative, so that they cannot be mistaken for node indices, and different from -1, which stands
// for no node.
const int DOT = -2;
const int DOT_DOT = -3;

// Shared by DosFindFirst and DosFindNext: moves on to the next entry that fits and fills the
// record with it. The position is kept between calls, so entries already passed do not come back.
uint32_t Place(FILEFINDBUF3* buf) {
  while (SearchNext < SearchEntries.size()) {
    const int entry = SearchEntries[SearchNext++];
    // The list was taken when the search opened, and a file may have been deleted since.
    if (entry >= 0 && !Nodes[static_cast<size_t>(entry)].alive) continue;
    const uint32_t attributes =
        entry < 0 ? FILE_DIRECTORY : AttributesOf(Nodes[static_cast<size_t>(entry)]);
    if (!SearchAdmits(SearchMask, attributes)) continue;
    const std::string name = entry == DOT       ? "."
                             : entry == DOT_DOT ? ".."
                                                : Nodes[static_cast<size_t>(entry)].name;
    buf->attrFile = attributes;
    memcpy(buf->achName, name.c_str(), name.size() + 1);
    return NO_ERROR;
  }
  return ERROR_NO_MORE_FILES;
}

}  // namespace

// The root has to be node 0, since the climbs stop there and Resolve starts there.
void Reset() {
  Nodes.assign(1, Node{"", -1, true, 0, false, true});
  Current = 0;
  Guard = -1;
  Screen.clear();
  ExitCode = 0;
  TargetSet = false;
  Stage = Phase::START;
  SearchEntries.clear();
}

// A name already present returns its node unchanged: the kind, attributes and stuck flag passed
// with the duplicate are ignored.
int Add(int parent, const std::string& name, bool dir, uint32_t attributes, bool stuck) {
  if (parent < 0 || !Nodes[static_cast<size_t>(parent)].dir) return -1;
  if (name.empty() || IsDotName(name.c_str()) || name.size() > SLOT_TEXT) return -1;
  if (name.find('/') != std::string::npos) return -1;
  const int existing = Child(parent, name);
  if (existing >= 0) return existing;
  Nodes.push_back(Node{name, parent, dir, attributes, stuck, true});
  return static_cast<int>(Nodes.size() - 1);
}

// Builds the full list of names first and looks it up afterwards. With A\B current, "..\C" starts
// as A, B, drops B and appends C, giving A\C. A name cancelled by a following ".." is thus never
// looked up and need not exist.
int Resolve(const char* path) {
  path = AfterDrive(path);
  // A leading backslash or slash roots a path.
  const bool rooted = IsSeparator(path[0]);
  std::vector<std::string> names = rooted ? std::vector<std::string>{} : NamesOf(Current);
  // Names are taken in the text, ".." included, as the Linux back end does.
  for (const char* p = path; *p != '\0';) {
    size_t length = 0;
    while (p[length] != '\0' && !IsSeparator(p[length])) length++;
    const int32_t dots = DotsOf(p, length);
    if (dots == 2) {
      // At the root ".." has nothing to drop and stays there.
      if (!names.empty()) names.pop_back();
    } else if (length > 0 && dots == 0) {
      names.emplace_back(p, length);
    }
    p += length;
    if (*p != '\0') p++;
  }
  int node = 0;
  for (const std::string& name : names) {
    if (!Nodes[static_cast<size_t>(node)].dir) return -1;
    node = Child(node, name);
    if (node < 0) return -1;
  }
  return node;
}

// A node counts as within itself. With root -1 the loop ends before any match, so a Guard of -1
// permits no deletion.
bool Within(int node, int root) {
  for (; node >= 0; node = Nodes[static_cast<size_t>(node)].parent) {
    if (node == root) return true;
  }
  return false;
}

std::string PathOf(int node) {
  std::string path;
  for (const std::string& name : NamesOf(node)) path += (path.empty() ? "" : "\\") + name;
  return path;
}

}  // namespace fake

using fake::Nodes;

uint32_t DosQueryCurrentDisk(uint32_t* disk, uint32_t* logical) {
  *disk = 3;
  *logical = 1u << 2;
  return NO_ERROR;
}

// The path has no drive and no leading backslash, and is empty at the root. The length must also
// cover the terminator: A\B needs 4 bytes.
uint32_t DosQueryCurrentDir(uint32_t, char* buf, uint32_t* len) {
  const std::string path = fake::PathOf(fake::Current);
  for (int node = fake::Current; node > 0; node = Nodes[static_cast<size_t>(node)].parent) {
    if (!IsNameOfPath(Nodes[static_cast<size_t>(node)].name.c_str())) return ERROR_INVALID_NAME;
  }
  if (path.size() + 1 > *len) return ERROR_BUFFER_OVERFLOW;
  memcpy(buf, path.c_str(), path.size() + 1);
  return NO_ERROR;
}

void DosExit(uint32_t, uint32_t result) {
  if (fake::Stage == fake::Phase::DELETING) fake::Fault("the run ended before EndDeletion");
  fake::ExitCode = result;
  // Control goes back to the setjmp that filled Jump, whose function must still be running; the
  // caller never resumes.
  std::longjmp(fake::Jump, 1);
}

void BeginDeletion() {
  if (fake::Stage != fake::Phase::WALKING) {
    fake::Fault("BeginDeletion other than once, after the first walk");
  }
  fake::Stage = fake::Phase::DELETING;
}

// Does nothing in any other stage, so a repeated call is harmless.
void EndDeletion() {
  if (fake::Stage == fake::Phase::DELETING) fake::Stage = fake::Phase::REMOVING;
}

uint32_t SetTarget(const char* path) {
  fake::CheckText(path, "SetTarget handed a path longer than a slot");
  fake::TargetSet = true;
  return NO_ERROR;
}

uint32_t ChangeDir(const char* path) {
  fake::CheckText(path, "ChangeDir handed a path longer than a slot");
  const int node = fake::Resolve(path);
  if (node == 0 && fake::Stage == fake::Phase::DELETING) {
    fake::Fault("the root made current before EndDeletion");
  }
  // The stage advances even when the directory turns out not to exist.
  if (fake::TargetSet && fake::Stage == fake::Phase::START) fake::Stage = fake::Phase::WALKING;
  if (node < 0 || !Nodes[static_cast<size_t>(node)].dir) return ERROR_PATH_NOT_FOUND;
  // The first walk can still enter such a directory. Its children stay alive but can no longer be
  // reached by a path, and the current directory does not change.
  if (Nodes[static_cast<size_t>(node)].vanishes && fake::Stage == fake::Phase::DELETING) {
    Nodes[static_cast<size_t>(node)].alive = false;  // removed by another process just now
    return ERROR_PATH_NOT_FOUND;
  }
  fake::Current = node;
  return NO_ERROR;
}

// The guard is checked last, so only a removal that would succeed can trap for being outside the
// target.
uint32_t RemoveDir(const char* path) {
  fake::CheckText(path, "RemoveDir handed a path longer than a slot");
  if (!fake::TargetSet) fake::Fault("a directory removed before SetTarget named the target");
  if (fake::Stage == fake::Phase::WALKING || fake::Stage == fake::Phase::DELETING) {
    fake::Fault("a directory removed before the walk that deletes has ended");
  }
  if (fake::Stage == fake::Phase::REMOVING && fake::Guard >= 0 &&
      fake::Within(fake::Current, fake::Guard)) {
    fake::Fault("a directory removed while one of the tree is current");
  }
  const int node = fake::Resolve(path);
  if (node < 0) return ERROR_PATH_NOT_FOUND;
  if (node == 0 || !Nodes[static_cast<size_t>(node)].dir || fake::HasChildren(node)) {
    return ERROR_ACCESS_DENIED;
  }
  if (!fake::Within(node, fake::Guard)) fake::Fault("a directory outside the target removed");
  Nodes[static_cast<size_t>(node)].alive = false;
  return NO_ERROR;
}

uint32_t RemoveFile(const char* name) {
  fake::CheckText(name, "RemoveFile handed a name longer than a slot");
  if (fake::Stage != fake::Phase::DELETING)
    fake::Fault("a file deleted outside the walk that deletes");
  // The name is matched as a direct entry of the current directory and not resolved as a path.
  const int node = fake::Child(fake::Current, name);
  if (node < 0) return ERROR_PATH_NOT_FOUND;
  fake::Node& file = Nodes[static_cast<size_t>(node)];
  // ClearReadOnly lifts the read-only refusal, but a stuck file goes on being refused.
  if (file.dir || file.stuck || (file.attributes & FILE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  if (!fake::Within(node, fake::Guard)) fake::Fault("a file outside the target deleted");
  file.alive = false;
  return NO_ERROR;
}

uint32_t ClearReadOnly(const char* name) {
  fake::CheckText(name, "ClearReadOnly handed a name longer than a slot");
  if (fake::Stage != fake::Phase::DELETING) {
    fake::Fault("a file unprotected outside the walk that deletes");
  }
  const int node = fake::Child(fake::Current, name);
  if (node < 0) return ERROR_PATH_NOT_FOUND;
  if (!fake::Within(node, fake::Guard)) fake::Fault("a file outside the target unprotected");
  Nodes[static_cast<size_t>(node)].attributes &= ~FILE_READONLY;
  return NO_ERROR;
}

uint32_t DosFindFirst(const char* mask, uint32_t* hdir, uint32_t attribute, FILEFINDBUF3* buf,
                      uint32_t cbBuf, uint32_t* count, uint32_t level) {
  if (strcmp(mask, "*.*") != 0 || *hdir != HDIR_SYSTEM || *count != 1 ||
      cbBuf != sizeof(FILEFINDBUF3) || level != FIL_STANDARD) {
    fake::Fault("a search opened with other arguments than the walk's");
  }
  // There is a single search, so opening another replaces the one before. The root lists no dot
  // entries.
  fake::SearchEntries.clear();
  if (fake::Current != 0) fake::SearchEntries = {fake::DOT, fake::DOT_DOT};
  for (size_t i = 0; i < Nodes.size(); i++) {
    if (Nodes[i].alive && Nodes[i].parent == fake::Current) {
      fake::SearchEntries.push_back(static_cast<int>(i));
    }
  }
  fake::SearchNext = 0;
  fake::SearchMask = attribute;
  const uint32_t rc = fake::Place(buf);
  *count = rc == NO_ERROR ? 1 : 0;
  return rc;
}

uint32_t DosFindNext(uint32_t, FILEFINDBUF3* buf, uint32_t cbBuf, uint32_t* count) {
  if (cbBuf != sizeof(FILEFINDBUF3)) fake::Fault("a search continued with another record");
  const uint32_t rc = fake::Place(buf);
  *count = rc == NO_ERROR ? 1 : 0;
  return rc;
}

int32_t IsDriveRoot(const char* path) { return fake::Resolve(path) == 0 ? 1 : 0; }

uint16_t VioGetCurPos(uint16_t* row, uint16_t* col, uint16_t) {
  *row = 0;
  *col = 0;
  return 0;
}

uint16_t VioWrtCharStrAtt(const char* str, uint16_t len, uint16_t, uint16_t, const uint8_t* attr,
                          uint16_t) {
  if (len > fake::SLOT_TEXT) fake::Fault("a text longer than the message buffer written");
  // The length excludes the terminator, so a NUL within the first len bytes means the caller
  // counted too far.
  if (strnlen(str, len) != len) fake::Fault("a text written past its end");
  // The run's last line, the two blanks, comes after the threads have stopped.
  if (fake::Stage == fake::Phase::DELETING && std::string(str, len) == "  ") {
    fake::Fault("the closing line written before EndDeletion");
  }
  fake::Screen.push_back(fake::Written{std::string(str, len), *attr});
  return 0;
}

uint16_t VioSetCurPos(uint16_t, uint16_t, uint16_t) { return 0; }

uint16_t VioWrtTTY(const char*, uint16_t, uint16_t) { return 0; }
