// The Linux calls of the back end (platform_linux.cpp) and of its deleting threads
// (ahead_linux.cpp), and what tells one directory from another. Each host function that they use
// is called from one wrapper here and nowhere else, so that a test that fails or holds a call (the
// pause shim) reaches every caller, the threads included. Internal to platform/: the command's own
// code never includes it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What tells one directory from another: device and inode, on a mount, with its owner and mode.
struct Identity {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  uid_t uid;
  uint64_t mount;
  bool mountKnown;  // the kernel names mounts (Linux 5.8 and later)
  bool mountRoot;
  uint32_t nlink;  // links to it: 2 and one for each subdirectory, where the file system counts
};

// ---- Host calls --------------------------------------------------------------------------------
// Each returns what the host function returns and leaves errno as it left it.

int OpenAt(int dirFd, const char* name, int flags);                   // openat
int Close(int fd);                                                    // close
int UnlinkAt(int dirFd, const char* name, int flags);                 // unlinkat
int RemovePath(const char* path);                                     // rmdir
ssize_t ReadEntries(int fd, char* buf, size_t size);                  // getdents64
off_t Rewind(int fd);                                                 // lseek to the start
int StatAt(int dirFd, const char* name, struct stat* st, int flags);  // fstatat
int ChangeModeOf(int fd, mode_t mode);                                // fchmod
int ChangeModeAt(const char* path, mode_t mode);                      // chmod
long FileSystemTypeOf(int fd);           // fstatfs: f_type, 0 on failure
int DuplicateAbove(int fd, int lowest);  // fcntl F_DUPFD_CLOEXEC

// The status of the entry `name` of `dirFd` (statx), read as `flags` say, into `*id`. Never
// repairs: a directory that denies its owner the search makes it fail.
bool StatusAt(int dirFd, const char* name, int flags, Identity* id);

// ---- Identities --------------------------------------------------------------------------------

// Whether a and b lie on one mount: where the kernel names mounts, by its mount id (a btrfs
// subvolume has a device number of its own on its parent's mount); elsewhere by the device.
bool SameMount(const Identity& a, const Identity& b);

// Whether the file system of `fd` counts a directory's subdirectories in its link count (ext2, 3
// and 4, tmpfs, XFS): a directory of 2 links there holds none.
bool CountsSubdirs(int fd);

// Whether the file system of `fd` keeps a directory's inode number for as long as the directory
// exists, open or not (ext2, 3 and 4, tmpfs, XFS, btrfs). Others may number it anew once their
// cache drops it: an overlay whose layers lie on other file systems does, for every directory. On
// every file system a directory's number stays while it is held open.
bool KeepsInodes(int fd);

// Whether `now` is the directory whose status was `was`: a directory on the same device and mount,
// with the same inode number. Where the file system does not keep inode numbers, only a status
// read while the directory was held open since `was` proves it. Links are never opened, so what
// is open is never one.
bool IsSameDir(const Identity& was, const Identity& now);

// Whether the name `name` of `holderFd`, looked at without following a link, still names the
// directory whose status was `*was`; where it does, `*was` takes its mode and link count as they
// are now.
bool StillNames(int holderFd, const char* name, Identity* was);

// Whether `a` and `b`, statuses read by StatAt, are of one file: the same device and inode.
bool IsSameFile(const struct stat& a, const struct stat& b);

// Reads the status of `fd`, just opened, into `*id`; returns `fd`, or -1 having closed it when the
// status cannot be read or `was` is given and `*id` is not the directory it was.
int CheckedOpen(int fd, const Identity* was, Identity* id);

// The owner's repair: gives a directory of the user's own tree read, write and search permission
// for its owner, so that it can be listed, searched and emptied; another user's directory is left
// as it is. `fd` is the directory open for reading, or, with `pathOnly`, an O_PATH descriptor of
// it, which fchmod refuses: that one is changed through /proc, which names the very directory it
// opened. `*id` is its status, whose mode follows the change. Returns true when it changed the
// mode.
bool RepairDir(int fd, bool pathOnly, Identity* id);

// Gives the directory `name` of `dirFd`, which denies its owner reading or searching, the owner's
// repair: only a directory, never through a link, and only the one whose status was `was` when it
// was recorded (any directory when `was` is null: the target). Returns true when it changed the
// mode.
bool RepairDirNamed(int dirFd, const char* name, const Identity* was);
