// Removal of one directory tree: a depth-first walk that deletes every file and records every
// directory, then the removal of the recorded directories, deepest first.
#pragma once

#include <cstdint>

#include "paths/paths.h"

constexpr int32_t MAX_DIRS = 500;

// 1 until the removal of a recorded directory fails; never set back.
extern int32_t AllRemoved;

// Removes the tree at `path` (a full path of at most 255 characters), which it names as the
// platform's target. Returns 5 when `path` was an empty directory and is gone, 0 when the walk and
// the removal of the recorded directories have run to their end; clears AllRemoved when a
// directory stayed. Ends the run through Terminate when `path` is not found (EXIT_NOTFOUND), a
// directory cannot be made current (EXIT_CHDIR) or the tree holds more than MAX_DIRS
// subdirectories (EXIT_STACK). Leaves the root current.
int32_t DeleteTree(const char* path);

// Records `path` as pending and as discovered. Returns 0; on full lists reports the path and ends
// the run through Terminate (EXIT_STACK).
int32_t PushDir(const char* path);

// Takes the most recently recorded pending path, or "EMPTY" when none is pending.
PathSlot PopDir();
