/*
 * Wraps the Linux calls thinly and builds on them the check that a name or descriptor still leads
 * to a directory seen before, and the repair of its permissions. StatusAt fills an Identity and
 * IsSameDir compares two of them; CheckedOpen applies that comparison to a new descriptor,
 * StillNames to a name, and RepairDirNamed before it changes a mode. No state is kept here:
 * callers hold the descriptors and the Identity records, some of which are updated in place.
 */
#include "platform/host_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

// ---- Host calls --------------------------------------------------------------------------------

int OpenAt(int dirFd, const char* name, int flags) { return openat(dirFd, name, flags); }

int Close(int fd) { return close(fd); }

int UnlinkAt(int dirFd, const char* name, int flags) { return unlinkat(dirFd, name, flags); }

int RemovePath(const char* path) { return rmdir(path); }

ssize_t ReadEntries(int fd, char* buf, size_t size) { return getdents64(fd, buf, size); }

off_t Rewind(int fd) { return lseek(fd, 0, SEEK_SET); }

int StatAt(int dirFd, const char* name, struct stat* st, int flags) {
  return fstatat(dirFd, name, st, flags);
}

int ChangeModeOf(int fd, mode_t mode) { return fchmod(fd, mode); }

int ChangeModeAt(const char* path, mode_t mode) { return chmod(path, mode); }

int DuplicateAbove(int fd, int lowest) { return fcntl(fd, F_DUPFD_CLOEXEC, lowest); }

long FileSystemTypeOf(int fd) {
  struct statfs fs {};
  // The 0 of a failed call equals none of the magic numbers tested below, so CountsSubdirs and
  // KeepsInodes then answer false.
  return fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

bool StatusAt(int dirFd, const char* name, int flags, Identity* id) {
  struct statx sx {};
  const unsigned int wanted =
      STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_UID | STATX_MNT_ID;
  if (statx(dirFd, name, flags | AT_NO_AUTOMOUNT, wanted, &sx) != 0) return false;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  id->mode = sx.stx_mode;
  id->uid = sx.stx_uid;
  id->mount = sx.stx_mnt_id;
  id->mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
  id->mountRoot = (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  // A count the kernel did not report becomes 0, which cannot pass for the 2 links of a directory
  // without subdirectories.
  id->nlink = (sx.stx_mask & STATX_NLINK) != 0 ? sx.stx_nlink : 0;
  return true;
}

// ---- Identities --------------------------------------------------------------------------------

bool SameMount(const Identity& a, const Identity& b) {
  if (a.mountKnown && b.mountKnown) return a.mount == b.mount;
  return a.dev == b.dev;
}

// ext2, 3 and 4 (one magic number for all three), tmpfs and XFS: the file systems that count a
// directory's subdirectories in its link count and keep its inode number while it exists.
static bool IsExtTmpfsOrXfs(long type) {
  return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == XFS_SUPER_MAGIC;
}

bool CountsSubdirs(int fd) { return IsExtTmpfsOrXfs(FileSystemTypeOf(fd)); }

bool KeepsInodes(int fd) {
  const long type = FileSystemTypeOf(fd);
  return IsExtTmpfsOrXfs(type) || type == BTRFS_SUPER_MAGIC;
}

bool IsSameDir(const Identity& was, const Identity& now) {
  return S_ISDIR(now.mode) && now.dev == was.dev && SameMount(was, now) && now.ino == was.ino;
}

bool StillNames(int holderFd, const char* name, Identity* was) {
  Identity now{};
  if (!StatusAt(holderFd, name, AT_SYMLINK_NOFOLLOW, &now) || !IsSameDir(*was, now)) return false;
  was->mode = now.mode;
  was->nlink = now.nlink;
  return true;
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int CheckedOpen(int fd, const Identity* was, Identity* id) {
  if (fd < 0) return -1;
  // With AT_EMPTY_PATH the empty name makes statx read the descriptor itself, so what is checked
  // is what was opened, even if the name has changed since.
  if (StatusAt(fd, "", AT_EMPTY_PATH, id) && (was == nullptr || IsSameDir(*was, *id))) return fd;
  Close(fd);
  return -1;
}

bool RepairDir(int fd, bool pathOnly, Identity* id) {
  if ((id->mode & S_IRWXU) == S_IRWXU || id->uid != geteuid()) return false;
  // A status mode of 040555 gives 0555 | 0700 = 0755 here, and id->mode ends as 040755: the type
  // bits stay out of the chmod but are kept in the status.
  const mode_t mode = (id->mode & 07777) | S_IRWXU;
  int rc = 0;
  if (pathOnly) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    rc = ChangeModeAt(proc, mode);
  } else {
    rc = ChangeModeOf(fd, mode);
  }
  if (rc != 0) return false;
  id->mode = (id->mode & ~static_cast<mode_t>(07777)) | mode;
  return true;
}

bool RepairDirNamed(int dirFd, const char* name, const Identity* was) {
  // O_PATH needs no permission on the directory itself, so one that denies its owner reading can
  // still be opened here.
  const int fd = OpenAt(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Identity id{};
  // The checks come before the repair and use the same descriptor, so a name swapped after the
  // open cannot turn the mode change to another directory.
  const bool ok = StatusAt(fd, "", AT_EMPTY_PATH, &id) && S_ISDIR(id.mode) &&
                  (was == nullptr || IsSameDir(*was, id)) && RepairDir(fd, true, &id);
  Close(fd);
  return ok;
}
