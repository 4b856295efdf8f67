// What every test that runs tez on real trees knows of the disk, found by its own means (lstat,
// statx, readlink, the kernel's own lookups), never through tez's path code: a fresh folder per
// test, trees built from short descriptions, snapshots of entries with their identities, and the
// removal of whatever a run left. Free of GoogleTest, so that the fuzz targets share it: each
// maker throws std::runtime_error, with the reason, when the system refuses it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace support {

// What failed and why: "what: " and the text of errno.
std::string Reason(const std::string& what);
// Throws std::runtime_error with Reason(what) unless ok.
void Check(bool ok, const std::string& what);

// ---- Temporary folders -------------------------------------------------------------------------

// A fresh folder /tmp/tez-PURPOSE-XXXXXX for one test, or for one of the support library's own
// jobs (the programs an unprivileged run takes, a held run's FIFOs, a shim log), open to every user
// so that the unprivileged runs can reach what the test gives them. The destructor removes it with
// everything in it, as Scrub does, in the process that made it only: a forked child that ends by
// exit() leaves it to its parent.
class TempDir {
 public:
  explicit TempDir(const std::string& purpose = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
  pid_t owner_;
};

// Removes path and everything in it: immutable and append-only flags are cleared and each
// directory is given read, write and search permission for its owner first (where the caller may
// change them), and neither a link nor a mount is crossed. A mount at path itself stays.
void Scrub(const std::string& path);

// ---- Trees -------------------------------------------------------------------------------------

// Builds entries below root, making the directories on their paths as needed. Each entry is
// "KIND path", "f path = content" or "l path -> target": d directory, f file (holding "data"
// unless content is given), r read-only file (0444), p FIFO, l symbolic link, i immutable file.
// Returns "" or why the file system refused an immutable flag.
std::string BuildTree(const std::string& root, const std::vector<std::string>& entries);
// A tree below root (made too): depth levels of fanout subdirectories d0.., files f0.. in each.
void MakeTree(const std::string& root, int depth, int fanout, int files);
// For names and modes that a description cannot hold: one directory, file or link.
void MakeDir(const std::string& path, mode_t mode = 0755);
void MakeFile(const std::string& path, const std::string& content = "data");
void MakeLink(const std::string& target, const std::string& path);
// Gives the whole tree at path to uid, and to the group of that number (links included, not
// followed).
void ChownTree(const std::string& path, uid_t uid);
// Sets or clears the immutable flag of a file; returns "" or the reason it failed.
std::string SetImmutable(const std::string& path, bool on);
bool Exists(const std::string& path);  // without following a link
// The names in the directory at path, "." and ".." left out, opened without following a link;
// none when it cannot be read.
std::vector<std::string> Names(const std::string& path);
// The first entry of the directory at path whose type its listing gives (readdir's d_type), as
// "NAME has type N"; "" when none has one, "cannot read PATH" when it cannot be read.
std::string TypedEntry(const std::string& path);
// The permission bits of path, without following a link; 0 when it cannot be read.
mode_t ModeOf(const std::string& path);
// The path of `name` in the directory at `dir`.
std::string Join(const std::string& dir, const std::string& name);
// The path of the directory that holds path ("/" for "/x"), and its last name.
std::string Holder(const std::string& path);
std::string LastName(const std::string& path);

// ---- Snapshots ---------------------------------------------------------------------------------

// What is compared of an entry: its type ('d', 'f', 'l', 'p' for a FIFO, '?'), permission bits,
// owner, group, inode and mount, and for a file its content, for a link its target.
struct Entry {
  char type;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  ino_t ino;
  uint64_t mount;
  bool mountRoot;  // the root of a mount
  std::string data;
  bool operator==(const Entry&) const = default;
};

// Entries by path.
using Snapshot = std::map<std::string, Entry>;

// How a snapshot is taken. The defaults name each entry by its path relative to the top ("" for
// the top) and go into every mount below it.
struct Walk {
  bool absolute = false;    // name each entry by its absolute path instead
  bool crossMounts = true;  // otherwise a mount below the top is listed, not what it holds,
  std::string alsoEnter{};  // but for this one
  // A directory or file of the caller's that denies the caller reading or search is given that
  // permission once its mode has been taken, so that what lies below can be seen: only for
  // looking after a run.
  bool open = false;
};

// The status of path without following a link; false when it cannot be read (errno tells).
bool Stat(const std::string& path, Entry* entry);
// Every entry from path down, path itself included; no link is followed.
Snapshot Take(const std::string& path, const Walk& walk = {});
// The paths from path down (path itself as ""), as Take names them; none when path is gone.
std::set<std::string> PathsBelow(const std::string& path);
// One line of what is compared of an entry.
std::string Describe(const Entry& entry);
// The differences between two snapshots, one line each, at most DIFF_LINES of them and then how
// many more, so that a failure message stays short however big the tree; empty when they are equal.
constexpr size_t DIFF_LINES = 20;
std::string Diff(const Snapshot& before, const Snapshot& after);

}  // namespace support
