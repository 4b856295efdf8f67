// A file system without entry types, for the tests: a FUSE passthrough that serves a backing
// folder at a mount point, every call made on the backing folder's own entries (inode numbers
// included, with use_ino), but whose directory listings give no entry its type (DT_UNKNOWN), as
// XFS without ftype, NFS without its extended listing and many FUSE file systems do. It runs in
// the foreground, on many threads, until it is unmounted or ended by a signal.
//
//   tez_untyped_fs BACKING MOUNTPOINT
//
// Meant to be mounted by root (tests/support's UntypedMount), with allow_other so that the
// unprivileged user's runs reach it and default_permissions so that the kernel makes the same
// permission checks for them as on any other file system; every call is then made as root. An
// entry made through it is given to the user who made it.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The backing folder: every path of the mount is taken relative to it.
int Backing = -1;

// The path of the mount's entry `path` ("/a/b") relative to the backing folder.
const char* Rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int Result(int rc) { return rc == 0 ? 0 : -errno; }

// Gives the entry just made at `path` to the user who made it through the mount.
int GiveToCaller(const char* path) {
  const fuse_context* caller = fuse_get_context();
  if (geteuid() != 0 || caller->uid == 0) return 0;
  return Result(fchownat(Backing, Rel(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

// Makes an entry by `make`, a call that returns 0 or -1 with errno, and gives it to its maker.
template <typename Make>
int Made(const char* path, Make make) {
  if (make() != 0) return -errno;
  return GiveToCaller(path);
}

void* Init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;      // the backing folder's inode numbers, not the library's own
  config->hard_remove = 1;  // an open file is removed, not hidden under another name
  // Plain listings: an extended one would carry each entry's attributes, and with them its type.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS);
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  return Result(fstatat(Backing, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buf, size_t size) {
  const ssize_t n = readlinkat(Backing, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int MakeNode(const char* path, mode_t mode, dev_t device) {
  return Made(path, [&] {
    return S_ISFIFO(mode) ? mkfifoat(Backing, Rel(path), mode)
                          : mknodat(Backing, Rel(path), mode, device);
  });
}

int MakeDir(const char* path, mode_t mode) {
  return Made(path, [&] { return mkdirat(Backing, Rel(path), mode); });
}

int Unlink(const char* path) { return Result(unlinkat(Backing, Rel(path), 0)); }

int RemoveDir(const char* path) { return Result(unlinkat(Backing, Rel(path), AT_REMOVEDIR)); }

int SymLink(const char* target, const char* path) {
  return Made(path, [&] { return symlinkat(target, Backing, Rel(path)); });
}

// RENAME_EXCHANGE and RENAME_NOREPLACE included.
int Rename(const char* from, const char* to, unsigned int flags) {
  return Result(renameat2(Backing, Rel(from), Backing, Rel(to), flags));
}

int Link(const char* from, const char* to) {
  return Result(linkat(Backing, Rel(from), Backing, Rel(to), 0));
}

// The kernel never changes the mode of a link: a path here names what a link led to.
int ChangeMode(const char* path, mode_t mode, fuse_file_info*) {
  return Result(fchmodat(Backing, Rel(path), mode, 0));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return Result(fchownat(Backing, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) return Result(ftruncate(static_cast<int>(file->fh), size));
  const int fd = openat(Backing, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = Result(ftruncate(fd, size));
  close(fd);
  return rc;
}

int Open(const char* path, fuse_file_info* file) {
  const int fd = openat(Backing, Rel(path), file->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* file) {
  const int fd = openat(Backing, Rel(path), file->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return GiveToCaller(path);
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t n = pread(static_cast<int>(file->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t n = pwrite(static_cast<int>(file->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) { return Result(fstatvfs(Backing, st)); }

int Release(const char*, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int Fsync(const char*, int, fuse_file_info* file) {
  return Result(fsync(static_cast<int>(file->fh)));
}

int UpdateTimes(const char* path, const struct timespec times[2], fuse_file_info*) {
  return Result(utimensat(Backing, Rel(path), times, AT_SYMLINK_NOFOLLOW));
}

// The whole listing, read afresh from the backing folder at every call: the library asks again
// from the start whenever the directory is read from its start (rewinddir, lseek to 0), and keeps
// the rest for the reads that follow. Each entry carries its inode number and no type.
int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  const int fd = openat(Backing, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    struct stat st {};
    st.st_ino = entry->d_ino;  // and st_mode 0: the type stays unknown
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      error = ENOMEM;
      break;
    }
  }
  closedir(dir);
  return -error;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MakeNode;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.utimens = UpdateTimes;
  ops.readdir = ReadDir;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
    return 2;
  }
  Backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Backing < 0) {
    fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], strerror(errno));
    return 1;
  }
  umask(0);  // the modes the callers asked for, which the kernel has masked already
  // max_idle_threads is given because libfuse 3.14 warns on every start where it is left unset.
  std::vector<std::string> args = {
      argv[0], "-f", "-o",
      "allow_other,default_permissions,max_idle_threads=16,fsname=tez-untyped,subtype=untyped",
      argv[2]};
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(arg.data());
  const fuse_operations ops = Operations();
  return fuse_main(static_cast<int>(raw.size()), raw.data(), &ops, nullptr);
}
