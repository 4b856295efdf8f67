// What the fuzz target of the real back end knows of the disk, by the shared disk library's own
// means (tests/support/disk.h), never through the back end's path code: snapshots of the sandbox
// by absolute path, the removal of a scratch tree, and the bait that stands beside every tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/disk.h"

namespace scratch {

constexpr const char* TREE = "/s/t";  // the tree that an input builds
constexpr const char* BAIT = "/s/b";  // the user's bait beside it, built afresh for every run

using support::Entry;
using support::Holder;
using support::Join;
using support::LastName;
using support::Names;
using support::Scrub;
using support::Snapshot;
using support::Stat;

// A change of permission bits that a tree asks for, made once everything is in place.
struct Chmod {
  std::string path;
  mode_t mode;
};

// Every entry from path down, path itself included, by absolute path: no link is followed, and no
// mount point below path but the user's tmpfs is entered (it is listed, not its content). With
// open, a directory or file of the user's that denies the user reading or search is given that
// permission once its mode has been taken, so that what lies below can be seen: only for looking
// after a run.
Snapshot Take(const std::string& path, bool open);

// Makes the bait: a file, a read-only file, a directory with a file, a write-protected directory
// (0555) with a file and a directory, an unreadable directory (000) with a file; and in the
// user's tmpfs, its holder and it emptied first, a file and a directory with a file. Its
// write-protected and unreadable modes are added to modes.
bool MakeBait(std::vector<Chmod>* modes);

// Applies modes, deepest path first, so that a directory made unreadable does not hide those
// below it; each mode is written into before as well.
void ApplyModes(std::vector<Chmod> modes, Snapshot* before);

}  // namespace scratch
