// An in-memory drive C: behind platform/platform.h, for the fuzz target: a tree of nodes, the
// current directory, a console that keeps what is written, and a DosExit that jumps back to the
// fuzz loop. Every operation checks what the command hands it and traps on what must never
// happen: a path longer than a slot, a deletion outside the guarded tree, a text longer than the
// message buffer.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct Node {
  std::string name;
  int parent;  // -1 for the root
  bool dir;
  uint32_t attributes;  // FILE_READONLY, FILE_HIDDEN, FILE_SYSTEM
  bool stuck;           // a file that no deletion removes
  bool alive;
  bool vanishes = false;  // a directory that another process removes as the walk that deletes
                          // is about to enter it
};

struct Written {
  std::string text;
  uint8_t attribute;
};

extern std::vector<Node> Nodes;
extern int Current;
extern int Guard;  // deletions are allowed below and at this node only; -1: none at all
extern std::vector<Written> Screen;
extern uint32_t ExitCode;
extern std::jmp_buf Jump;
extern bool TargetSet;  // SetTarget was called; no directory is removed before it is

// Where the run stands in the order of calls that platform.h states, which every call checks.
enum class Phase {
  START,     // no directory of the tree entered yet
  WALKING,   // the first walk: nothing is deleted
  DELETING,  // from BeginDeletion to EndDeletion: files are deleted
  REMOVING,  // after EndDeletion: the recorded directories are removed
};
extern Phase Stage;

// Empties the drive to its root, makes the root current and clears the screen.
void Reset();
// The child name of parent, made when missing (as a directory when dir); -1 when name cannot be
// an entry ("", ".", "..") or parent is not a directory.
int Add(int parent, const std::string& name, bool dir, uint32_t attributes, bool stuck);
// The node a path of the command's names (drive prefix, names separated by backslashes or
// slashes, rooted by a leading backslash or slash, "." and ".." taken in the text), -1 when none.
int Resolve(const char* path);
bool Within(int node, int root);
// The current directory's path as the command's DosQueryCurrentDir gives it.
std::string PathOf(int node);

}  // namespace fake
