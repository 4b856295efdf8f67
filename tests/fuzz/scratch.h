// What the fuzz target of the real back end knows of the disk, found by its own means (lstat,
// statx, readlink, the kernel's own lookups), never through the back end's path code: snapshots
// of entries with their identities, the removal of a scratch tree, and the bait that stands beside
// every tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scratch {

constexpr const char* TREE = "/s/t";  // the tree that an input builds
constexpr const char* BAIT = "/s/b";  // the user's bait beside it, built afresh for every run

// What is compared of an entry: its type ('d', 'f', 'l', 'p' for a FIFO, '?'), permission bits,
// owner, group, inode and mount, and for a file its content, for a link its target.
struct Entry {
  char type;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  ino_t ino;
  uint64_t mount;
  bool mountRoot;  // the root of a mount: a snapshot lists it and goes no further
  std::string data;
  bool operator==(const Entry&) const = default;
};

// Entries by absolute path.
using Snapshot = std::map<std::string, Entry>;

// A change of permission bits that a tree asks for, made once everything is in place.
struct Chmod {
  std::string path;
  mode_t mode;
};

// The status of path without following a link; false when it cannot be read (errno tells).
bool Stat(const std::string& path, Entry* entry);

// Every entry from path down, path itself included, by lstat: no link is followed, and no mount
// point below path but the user's tmpfs is entered (it is listed, not its content). With open, a
// directory or file of the user's that denies the user reading or search is given that permission
// once its mode has been taken, so that what lies below can be seen: only for looking after a run.
Snapshot Take(const std::string& path, bool open);

// Removes path and everything in it, giving each directory of the user's write and search first.
void Scrub(const std::string& path);

// Makes the bait: a file, a read-only file, a directory with a file, a write-protected directory
// (0555) with a file and a directory, an unreadable directory (000) with a file; and in the
// user's tmpfs, its holder and it emptied first, a file and a directory with a file. Its
// write-protected and unreadable modes are added to modes.
bool MakeBait(std::vector<Chmod>* modes);

// Applies modes, deepest path first, so that a directory made unreadable does not hide those
// below it; each mode is written into before as well.
void ApplyModes(std::vector<Chmod> modes, Snapshot* before);

// The path of the directory that holds path ("/" for "/x"), and its last name.
std::string Holder(const std::string& path);
std::string LastName(const std::string& path);

}  // namespace scratch
