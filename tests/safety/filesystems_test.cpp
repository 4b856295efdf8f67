// tez on real file systems made for the test, each where the ordinary checks meet an exception: an
// overlay whose layers lie on two file systems (it numbers its directories anew when the cache
// drops them), btrfs subvolumes inside the tree (each with a device number of its own, on its
// parent's mount), and file systems whose listings give no entry's type (an ext4 image without
// them, the suite's FUSE file system, and an ext4 image and a tmpfs whose types the pause shim
// clears). Every mount is made in a private mount namespace of the test process, so nothing
// outlives the test; a test skips, with the reason, where the machine cannot make its file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

// ---- Helpers -----------------------------------------------------------------------------------

// A table of runs on file systems made for each row: skipped, with the reason, where the test
// does not run as root or mounting is refused.
template <typename Row>
class RealFileSystem : public MountingTest<Row> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "not root: making, mounting and giving away a file system takes root";
    }
    MountingTest<Row>::SetUp();
  }
};

struct Output {
  int code;  // the exit code; 127 when the program is missing
  std::string text;
};

// Runs a system program from the folders Debian puts them in, its standard output and error
// captured together.
Output RunProgram(const std::vector<std::string>& argv) {
  std::string program;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (access((dir + argv[0]).c_str(), X_OK) == 0) {
      program = dir + argv[0];
      break;
    }
  }
  if (program.empty()) return {127, argv[0] + " is not installed"};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {126, std::string("pipe: ") + strerror(errno)};
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(program.c_str(), raw.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {126, "fork: " + text};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, text};
}

// Runs argv; "" or what went wrong, with the program's own words.
std::string Try(const std::vector<std::string>& argv) {
  const Output got = RunProgram(argv);
  if (got.code == 0) return "";
  if (got.code == 127) return got.text;
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); i++) line += " " + argv[i];
  return line + " (exit " + std::to_string(got.code) + "): " + got.text;
}

// Makes a sparse image of size MiB at image, formats it with mkfs (the image's path is added at
// the end) and mounts it on at through a loop device, which goes with the mount. Returns "" or
// why the machine cannot.
std::string MountImage(const std::string& image, int size, std::vector<std::string> mkfs,
                       const std::string& at) {
  if (!Exists("/dev/loop-control")) return "no loop devices: /dev/loop-control is missing";
  MakeFile(image, "");
  if (truncate(image.c_str(), off_t{size} * 1024 * 1024) != 0) {
    return "cannot size the image: " + std::string(strerror(errno));
  }
  mkfs.push_back(image);
  if (std::string error = Try(mkfs); !error.empty()) return error;
  MakeDir(at);
  return Try({"mount", "-o", "loop", image, at});
}

// Drops the kernel's cached directory entries and inodes; "" or why it cannot.
std::string DropCaches() {
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open /proc/sys/vm/drop_caches: ") + strerror(errno);
  const bool written = write(fd, "2", 1) == 1;
  std::string error = written ? "" : std::string("write: ") + strerror(errno);
  close(fd);
  return error;
}

// Drops the caches over and over from a thread of its own while it lives.
class CacheDropper {
 public:
  CacheDropper()
      : thread_([this] {
          while (!stop_) {
            if (DropCaches().empty()) drops_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CacheDropper() { Stop(); }
  CacheDropper(const CacheDropper&) = delete;
  CacheDropper& operator=(const CacheDropper&) = delete;
  // Stops the drops; returns how many there were.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return drops_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> drops_{0};
  std::thread thread_;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An overlay numbers its directories anew: what stays the same of a directory there is all but
// its inode number.
Snapshot WithoutDirInodes(Snapshot snapshot) {
  for (auto& [path, entry] : snapshot) {
    if (entry.type == 'd') entry.ino = 0;
  }
  return snapshot;
}

// What stays of a tree where path (relative to its top) stays: the top (""), every directory on
// the way to path, path itself, and below, the paths below path (relative to it; "" is ignored).
std::set<std::string> KeptWith(const std::string& path, const std::set<std::string>& below) {
  std::set<std::string> kept = {""};
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    kept.insert(path.substr(0, slash));
  kept.insert(path);
  for (const std::string& inside : below) {
    if (!inside.empty()) kept.insert(path + "/" + inside);
  }
  return kept;
}

// ---- An overlay across file systems ------------------------------------------------------------

enum class Attack { NONE, LINK, BIND };

struct OverlayCase {
  const char* name;
  Attack attack;  // made on T/A while tez waits to enter it, the caches just dropped
  int exitCode;
  std::vector<Message> messages;
};

const OverlayCase OVERLAYS[] = {
    // Held open from its search on, A keeps its number however often the caches drop: it is
    // entered by its name in its walked parent, the same directory on the same mount.
    {"RenumberedDirectoriesAreEntered", Attack::NONE, EXIT_DONE, {Deleted("T")}},
    // A link in the found directory's place is refused,
    {"DirSwappedForLinkIsNotEntered", Attack::LINK, EXIT_CHDIR, {CannotChange("merged/work/T/A")}},
    // and so is a mount on it: a bind of a directory of the same overlay, with the same device.
    {"MountOnFoundDirIsNotEntered", Attack::BIND, EXIT_CHDIR, {CannotChange("merged/work/T/A")}},
};

// root/lower, an ext4 image, holds the lower layer, layer/: work/T: A/{f0, sub/f0} and d0..d19,
// each with d0..d19 below, 422 directories in all with a file in each; and bait/{f0, sub/f0}. The
// upper layer and its work folder lie on a tmpfs at root/upper, or, with oneFileSystem, in the
// image beside the lower layer, so that every layer lies on one file system, as container images
// are mounted. The overlay is mounted on root/merged. With owner, the tree and the bait are
// NOBODY's. Returns "" or why the machine cannot make it.
std::string MakeOverlayLayout(const TempDir& root, bool oneFileSystem = false, bool owner = false) {
  const std::string image = root / "lower";
  if (std::string error =
          MountImage(root / "lower.img", 64, {"mke2fs", "-q", "-F", "-t", "ext4"}, image);
      !error.empty()) {
    return "no ext4 image for the lower layer (mke2fs of e2fsprogs, a loop device): " + error;
  }
  const std::string lower = image + "/layer";
  MakeDir(lower);
  MakeDir(lower + "/work");
  MakeTree(lower + "/work/T", 2, 20, 1);
  BuildTree(lower,
            {"f work/T/A/f0", "f work/T/A/sub/f0", "f bait/f0 = bait", "f bait/sub/f0 = bait"});
  if (owner) {
    ChownTree(lower + "/work", NOBODY);
    ChownTree(lower + "/bait", NOBODY);
  }
  const std::string upper = oneFileSystem ? image + "/upper" : root / "upper";
  MakeDir(upper);
  MakeDir(root / "merged");
  if (std::string error = oneFileSystem ? "" : MountTmpfs(upper); !error.empty()) {
    return "mounting not allowed: " + error;
  }
  MakeDir(upper + "/layer");
  MakeDir(upper + "/work");
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper +
                              "/layer,workdir=" + upper + "/work" + ",redirect_dir=on";
  if (mount("overlay", (root / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    return std::string("no overlay can be mounted here: ") + strerror(errno);
  }
  return "";
}

// tez waits before entering T\A, found by the search of T, while the caches are dropped over and
// over: every directory that tez does not hold open is renumbered, again and again.
class OverlayAcrossFileSystems : public RealFileSystem<OverlayCase> {};

TEST_P(OverlayAcrossFileSystems, IsRemovedThoughItRenumbers) {
  const OverlayCase& row = GetParam();
  if (std::string error = MakeOverlayLayout(root); !error.empty()) GTEST_SKIP() << error;
  const std::string merged = root / "merged";
  const ino_t was = InodeOf(merged + "/work/T/A");
  if (std::string error = DropCaches(); !error.empty()) {
    GTEST_SKIP() << "cannot drop the kernel's caches: " << error;
  }
  if (InodeOf(merged + "/work/T/A") == was) {
    GTEST_SKIP() << "this overlay keeps a directory's inode number when the cache drops it "
                    "(its layers share numbers): nothing is renumbered to show";
  }
  const Snapshot lower = Take(root / "lower");
  const Snapshot bait = WithoutDirInodes(Take(merged + "/bait"));

  // The drops go on from before tez starts until it has ended; the one at the pause is sure to
  // fall between A's search and its entry.
  CacheDropper dropper;
  const Invocation run = {.args = {"T"}, .cwd = merged + "/work"};
  // The second look at A's name, as the first walk enters it: the first is its search's.
  Paused tez(HeldAt(run, "statx", "A", 2), true);
  const bool paused = tez.WaitPause();
  EXPECT_TRUE(paused) << "tez ended before entering T\\A";
  if (paused) {
    EXPECT_EQ(DropCaches(), "");
    if (row.attack == Attack::LINK) {
      std::filesystem::remove_all(merged + "/work/T/A");
      MakeLink(merged + "/bait", merged + "/work/T/A");
    } else if (row.attack == Attack::BIND) {
      EXPECT_EQ(MountBind(merged + "/bait", merged + "/work/T/A"), "");
    }
    tez.Resume();
  }
  tez.Finish();
  const int drops = dropper.Stop();
  EXPECT_GT(drops, 0);
  ExpectEnd(tez.Screen(), root.Path(), row.exitCode, row.messages);

  EXPECT_EQ(Diff(lower, Take(root / "lower")), "") << "the lower layer changed";
  EXPECT_EQ(Diff(bait, WithoutDirInodes(Take(merged + "/bait"))), "");
  if (row.attack == Attack::NONE) {
    EXPECT_FALSE(Exists(merged + "/work/T"));
  }
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, OverlayAcrossFileSystems, testing::ValuesIn(OVERLAYS),
                         RowName());

// ---- A directory swapped in from outside, on an overlay ----------------------------------------

struct OverlayKind {
  const char* name;
  bool oneFileSystem;  // every layer on one file system, or the upper one on a tmpfs
};

const OverlayKind OVERLAY_KINDS[] = {{"OnOneFileSystem", true}, {"AcrossFileSystems", false}};

struct ExchangeCase {
  const char* name;
  const char* pauseCall;  // the moment of the exchange
  const char* pauseName;
  int pauseNth;
  bool owner;  // the tree and the bait NOBODY's, and tez run by NOBODY
};

// On an overlay tez holds every directory open from the search that finds it, so the first look
// at A's name is its search's, the second the first walk's as it enters A, the third the check of
// the walk that deletes (by a thread or the walk); the first look at T's name is that check's.
const ExchangeCase EXCHANGES[] = {
    {"InTheFirstWalk", "statx", "A", 2, false},
    {"InTheFirstWalkAsTheOwner", "statx", "A", 2, true},
    {"BetweenTheWalks", "statx", "T", 1, false},
    {"BetweenTheWalksAsTheOwner", "statx", "T", 1, true},
    {"InTheWalkThatDeletes", "statx", "A", 3, false},
    {"InTheWalkThatDeletesAsTheOwner", "statx", "A", 3, true},
};

// T/A, found by the first walk, is exchanged (renameat2 RENAME_EXCHANGE) with bait, a directory of
// the same overlay outside the tree, at the row's moment. A directory that was not the tree's
// when the walk found it is never entered: the run ends at T\A, and the bait, now under A's name,
// and A, now outside, keep everything.
class OverlayExchange : public RealFileSystem<std::tuple<OverlayKind, ExchangeCase>> {};

TEST_P(OverlayExchange, DirectoryFromOutsideIsNotEntered) {
  const auto& [kind, row] = GetParam();
  if (std::string error = MakeOverlayLayout(root, kind.oneFileSystem, row.owner); !error.empty()) {
    GTEST_SKIP() << error;
  }
  const std::string merged = root / "merged";
  const Snapshot bait = WithoutDirInodes(Take(merged + "/bait"));
  const Snapshot a = WithoutDirInodes(Take(merged + "/work/T/A"));
  const Invocation run = {.args = {"T"}, .cwd = merged + "/work", .unprivileged = row.owner};
  Paused tez(HeldAt(run, row.pauseCall, row.pauseName, row.pauseNth), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the moment";
  ASSERT_EQ(renameat2(AT_FDCWD, (merged + "/work/T/A").c_str(), AT_FDCWD,
                      (merged + "/bait").c_str(), RENAME_EXCHANGE),
            0)
      << strerror(errno);
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_CHDIR, {CannotChange("merged/work/T/A")});
  EXPECT_EQ(Diff(bait, WithoutDirInodes(Take(merged + "/work/T/A"))), "") << "the bait changed";
  EXPECT_EQ(Diff(a, WithoutDirInodes(Take(merged + "/bait"))), "") << "A, moved out, changed";
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, OverlayExchange,
                         testing::Combine(testing::ValuesIn(OVERLAY_KINDS),
                                          testing::ValuesIn(EXCHANGES)),
                         PairName());

// ---- A ".." after a link, across two file systems
// ------------------------------------------------

// root/one and root/two are tmpfs mounts, which number their entries alike: one/x and two/real/x
// have the same inode number on two devices. tez one/lnk/../x, with lnk -> two/real/sub, is
// two/real/x as the kernel reads it and one/x as the text reads it: the two are told apart by
// their devices, and nothing is removed.
TEST(RealFileSystems, DotDotAfterALinkIsToldApartByTheDeviceToo) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: mounting takes root";
  TempDir root;
  PrivateMounts mounts;
  if (!mounts.Error().empty()) GTEST_SKIP() << "mounting not allowed: " << mounts.Error();
  MakeDir(root / "one");
  MakeDir(root / "two");
  ASSERT_EQ(MountTmpfs(root / "one"), "");
  ASSERT_EQ(MountTmpfs(root / "two"), "");
  // Made in the same order on both, so that the numbers match.
  MakeLink(root / "two/real/sub", root / "one/lnk");
  BuildTree(root / "one", {"f x/inside"});
  BuildTree(root / "two", {"f real/x/inside", "d real/sub"});
  struct stat text {};
  struct stat kernel {};
  ASSERT_EQ(lstat((root / "one/x").c_str(), &text), 0);
  ASSERT_EQ(lstat((root / "two/real/x").c_str(), &kernel), 0);
  if (text.st_ino != kernel.st_ino) GTEST_SKIP() << "these tmpfs mounts number their entries apart";
  const Snapshot before = Take(root.Path());
  ExpectRun({.args = {"lnk/../x"}, .cwd = root / "one"}, root / "one", EXIT_CHDIR,
            {CannotChange("lnk/../x")});
  EXPECT_EQ(Diff(before, Take(root.Path())), "");
  for (const char* mounted : {"one", "two"}) umount2((root / mounted).c_str(), MNT_DETACH);
}

// ---- btrfs subvolumes inside the tree ----------------------------------------------------------

// What stays of T, by the name it has there ("" for nothing): D, a subvolume the kernel will not
// remove; m, a mount point; R, a read-only snapshot of F, in which nothing can be deleted.
enum class Stays { NOTHING, DEFAULT_SUBVOLUME, MOUNT, READ_ONLY_SNAPSHOT };
const char* const STAYING[] = {"", "D", "m", "R"};

struct SubvolumeCase {
  const char* name;
  bool unprivileged;  // the tree given to NOBODY, its subvolumes write-protected
  Stays stays;
  std::vector<Message> messages;
};

const Message STAYS_T = CannotRemove("img/work/T");

const std::vector<Message> SNAPSHOT_MESSAGES = {CannotDelete("f0"),
                                                CannotDelete("r0"),
                                                CannotDelete("f0"),
                                                CannotDelete("f0"),
                                                CannotRemove("img/work/T/R/sub/deeper"),
                                                CannotRemove("img/work/T/R/sub"),
                                                CannotRemove("img/work/T/R"),
                                                STAYS_T};

// Since Linux 4.18 rmdir(2) removes an empty subvolume under the checks it makes for any
// directory (write and search permission on the parent); the user_subvol_rm_allowed mount option
// concerns only the subvolume-deletion ioctl. So the unprivileged user who owns the tree removes
// its subvolumes as root does. What the kernel refuses to anyone is the file system's default
// subvolume (EPERM): that one is reported and stays with its ancestors.
const SubvolumeCase SUBVOLUMES[] = {
    {"AsRoot", false, Stays::NOTHING, {Deleted("T")}},
    {"AsUnprivilegedUser", true, Stays::NOTHING, {Deleted("T")}},
    {"DefaultSubvolumeAsRoot",
     false,
     Stays::DEFAULT_SUBVOLUME,
     {CannotRemove("img/work/T/D"), STAYS_T}},
    {"DefaultSubvolumeAsUnprivilegedUser",
     true,
     Stays::DEFAULT_SUBVOLUME,
     {CannotRemove("img/work/T/D"), STAYS_T}},
    // A bind of another directory of the same subvolume, with the same device number: a mount
    // all the same, neither entered nor removed, and named.
    {"BindOfTheSameFileSystemInTree", false, Stays::MOUNT, {CannotRemove("img/work/T/m"), STAYS_T}},
    // Where deletion is refused inside a subvolume, what stays is reported as anywhere else.
    {"ReadOnlySnapshotAsRoot", false, Stays::READ_ONLY_SNAPSHOT, SNAPSHOT_MESSAGES},
    {"ReadOnlySnapshotAsUnprivilegedUser", true, Stays::READ_ONLY_SNAPSHOT, SNAPSHOT_MESSAGES},
};

// On the btrfs image at root/img: work/T holds f0, plain/f0 and the subvolumes S1/{f0, S2/{f0,
// d/f0}} (S2 nested in S1), F/{f0, r0 (read-only), sub/{f0, deeper/f0}} and E (empty);
// outside/{keep, deep/keep} lies beside work. The row adds what stays: D, set as the default
// subvolume; m, a bind of outside; or R, a read-only snapshot of F, made once the tree is given
// away. Returns "" or why the subvolumes cannot be made.
std::string MakeSubvolumeLayout(const std::string& img, const SubvolumeCase& row) {
  BuildTree(img, {"f outside/keep = outside", "f outside/deep/keep = outside", "f work/T/f0",
                  "f work/T/plain/f0"});
  std::vector<std::string> subvolumes = {"S1", "S1/S2", "F", "E"};
  if (row.stays == Stays::DEFAULT_SUBVOLUME) subvolumes.emplace_back("D");
  for (const std::string& subvolume : subvolumes) {
    std::string error = Try({"btrfs", "-q", "subvolume", "create", img + "/work/T/" + subvolume});
    if (!error.empty()) return error;
  }
  BuildTree(img + "/work/T", {"f S1/f0", "f S1/S2/f0", "f S1/S2/d/f0", "f F/f0", "r F/r0",
                              "f F/sub/f0", "f F/sub/deeper/f0"});
  if (row.stays == Stays::DEFAULT_SUBVOLUME) {
    if (std::string error = Try({"btrfs", "subvolume", "set-default", img + "/work/T/D"});
        !error.empty()) {
      return error;
    }
  }
  if (row.stays == Stays::MOUNT) {
    MakeDir(img + "/work/T/m");
    if (std::string error = MountBind(img + "/outside", img + "/work/T/m"); !error.empty()) {
      return error;
    }
  }
  if (row.unprivileged) {
    EXPECT_EQ(chown((img + "/work").c_str(), NOBODY, NOBODY), 0);
    ChownTree(img + "/work/T", NOBODY);
    for (const char* subvolume : {"S1", "S1/S2", "F", "E"}) {
      EXPECT_EQ(chmod((img + "/work/T/" + subvolume).c_str(), 0555), 0) << subvolume;
    }
  }
  if (row.stays == Stays::READ_ONLY_SNAPSHOT) {
    return Try(
        {"btrfs", "-q", "subvolume", "snapshot", "-r", img + "/work/T/F", img + "/work/T/R"});
  }
  return "";
}

class BtrfsSubvolumesInTheTree : public RealFileSystem<SubvolumeCase> {};

TEST_P(BtrfsSubvolumesInTheTree, AreWalkedAndRemoved) {
  const SubvolumeCase& row = GetParam();
  const std::string img = root / "img";
  if (std::string error = MountImage(root / "btrfs.img", 256, {"mkfs.btrfs", "-q"}, img);
      !error.empty()) {
    GTEST_SKIP() << "no btrfs image (mkfs.btrfs of btrfs-progs, a loop device): " << error;
  }
  if (std::string error = MakeSubvolumeLayout(img, row); !error.empty()) {
    GTEST_SKIP() << "btrfs refuses the subvolumes: " << error;
  }
  struct stat t {};
  struct stat s1 {};
  ASSERT_EQ(lstat((img + "/work/T").c_str(), &t), 0);
  ASSERT_EQ(lstat((img + "/work/T/S1").c_str(), &s1), 0);
  ASSERT_NE(t.st_dev, s1.st_dev) << "a subvolume has a device number of its own";
  const Snapshot outside = Take(img + "/outside");
  const std::string staying = STAYING[static_cast<int>(row.stays)];
  const std::set<std::string> kept =
      staying.empty() ? std::set<std::string>{}
                      : KeptWith(staying, PathsBelow(img + "/work/T/" + staying));

  const Invocation run = {.args = {"T"}, .cwd = img + "/work", .unprivileged = row.unprivileged};
  ExpectRun(run, root.Path(), EXIT_DONE, row.messages);

  EXPECT_EQ(Diff(outside, Take(img + "/outside")), "");
  EXPECT_EQ(PathsBelow(img + "/work/T"), kept);
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, BtrfsSubvolumesInTheTree, testing::ValuesIn(SUBVOLUMES),
                         RowName());

// ---- Two btrfs subvolumes with one inode number ------------------------------------------------

// The root of every btrfs subvolume is inode 256: subvolumes differ by their device numbers alone.
// The target T is a subvolume; just before its removal, the last check that its name still holds
// it, the test moves T aside and moves the empty subvolume O, from outside the tree, under T's
// name. O is not the target, whatever its inode number says: it stays, and T is reported gone.
struct SameInodeCase {
  const char* name;
  bool unprivileged;  // the tree and O given to NOBODY, who runs tez
};

const SameInodeCase SAME_INODES[] = {{"AsRoot", false}, {"AsTheOwner", true}};

class BtrfsSubvolumeOfTheSameInode : public RealFileSystem<SameInodeCase> {};

TEST_P(BtrfsSubvolumeOfTheSameInode, IsNotTakenForTheTarget) {
  const SameInodeCase& row = GetParam();
  const std::string img = root / "img";
  if (std::string error = MountImage(root / "btrfs.img", 256, {"mkfs.btrfs", "-q"}, img);
      !error.empty()) {
    GTEST_SKIP() << "no btrfs image (mkfs.btrfs of btrfs-progs, a loop device): " << error;
  }
  MakeDir(img + "/work");
  MakeDir(img + "/outside");
  for (const std::string& subvolume : {img + "/work/T", img + "/outside/O"}) {
    if (std::string error = Try({"btrfs", "-q", "subvolume", "create", subvolume});
        !error.empty()) {
      GTEST_SKIP() << "btrfs refuses the subvolumes: " << error;
    }
  }
  BuildTree(img + "/work/T", {"f f0", "f A/f0"});
  if (row.unprivileged) ChownTree(img, NOBODY);
  struct stat t {};
  struct stat o {};
  ASSERT_EQ(lstat((img + "/work/T").c_str(), &t), 0);
  ASSERT_EQ(lstat((img + "/outside/O").c_str(), &o), 0);
  ASSERT_EQ(t.st_ino, o.st_ino) << "every subvolume's root has one inode number";
  ASSERT_NE(t.st_dev, o.st_dev);
  const Snapshot outside = Take(img + "/outside/O");

  const Invocation run = {.args = {"T"}, .cwd = img + "/work", .unprivileged = row.unprivileged};
  // The second fstatat of T, its check before its removal: the first is the start's look at
  // whether T is the root.
  Paused tez(HeldAt(run, "fstatat", "T", 2), true);
  ASSERT_TRUE(tez.WaitPause()) << "tez ended before the removal of T";
  ASSERT_EQ(rename((img + "/work/T").c_str(), (img + "/work/T-moved").c_str()), 0);
  ASSERT_EQ(rename((img + "/outside/O").c_str(), (img + "/work/T").c_str()), 0);
  tez.Resume();
  tez.Finish();
  ExpectEnd(tez.Screen(), root.Path(), EXIT_DONE, {NotFound("img/work/T")});
  EXPECT_EQ(Diff(outside, Take(img + "/work/T")), "");
  // T itself was emptied before the swap.
  EXPECT_EQ(PathsBelow(img + "/work/T-moved"), std::set<std::string>{""});
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, BtrfsSubvolumeOfTheSameInode,
                         testing::ValuesIn(SAME_INODES), RowName());

// ---- Entries without a type --------------------------------------------------------------------

// Where no listing tez reads gives an entry's type, so that each one's type comes from its status
// alone: an ext4 image made without the filetype feature, the suite's FUSE file system, and an ext4
// image and a tmpfs whose types the shim clears. Each is mounted at root/img.
enum class Medium { EXT4_WITHOUT_FILETYPE, FUSE, EXT4_THROUGH_THE_SHIM, TMPFS_THROUGH_THE_SHIM };

struct UntypedFileSystem {
  const char* name;
  Medium how;
};

const UntypedFileSystem UNTYPED_FILE_SYSTEMS[] = {
    {"OnExt4WithoutFiletype", Medium::EXT4_WITHOUT_FILETYPE},
    {"OnFuse", Medium::FUSE},
    {"OnExt4ThroughTheShim", Medium::EXT4_THROUGH_THE_SHIM},
    {"OnTmpfsThroughTheShim", Medium::TMPFS_THROUGH_THE_SHIM},
};

// A plain tree, the same with a directory that no path can name, or six directories of 3,000
// files below a target that holds such a directory too: the walk reads the target again after the
// threads have deleted in it, while they still delete in its subdirectories.
enum class Shape { PLAIN, SYSTEM_DIR, WIDE };

struct UntypedCase {
  const char* name;
  bool unprivileged;  // the tree and the links' targets given to NOBODY, the tree's directories
                      // write-protected
  Shape shape;
  std::vector<Message> messages;
};

const std::vector<Message> SYSTEM_DIR_MESSAGES = {CannotDelete("sys\\dir"),
                                                  CannotRemove("img/work/T/A"), STAYS_T};
const std::vector<Message> WIDE_MESSAGES = {CannotDelete("a\\b"), STAYS_T};

const UntypedCase UNTYPED[] = {
    {"AsRoot", false, Shape::PLAIN, {Deleted("T")}},
    {"AsUnprivilegedUser", true, Shape::PLAIN, {Deleted("T")}},
    {"SystemDirAsRoot", false, Shape::SYSTEM_DIR, SYSTEM_DIR_MESSAGES},
    {"SystemDirAsUnprivilegedUser", true, Shape::SYSTEM_DIR, SYSTEM_DIR_MESSAGES},
    {"WideWithSystemDirAsRoot", false, Shape::WIDE, WIDE_MESSAGES},
    {"WideWithSystemDirAsUnprivilegedUser", true, Shape::WIDE, WIDE_MESSAGES},
};

const int WIDE_FILES = 3000;

// On the file system at root/img: outside/{file (0444), dir (0555)/keep} beside work/T. For a
// plain tree and one with a system directory, T holds f0, r0 (read-only), "a\b" (a file) and A/{f0,
// p (a FIFO), lf and ld (links to outside/file and outside/dir), B/{f0, r1 (read-only), C/f0}}
// and, for the system directory, "sys\dir"/inside; for a wide one, T holds "a\b"/inside and
// d1..d6, each with WIDE_FILES empty files f0.., and d1 the links.
void MakeUntypedLayout(const std::string& img, const UntypedCase& row) {
  BuildTree(img, {"f outside/file = outside", "f outside/dir/keep = outside"});
  std::vector<std::string> dirs = {"", "/A", "/A/B", "/A/B/C"};
  if (row.shape == Shape::WIDE) {
    dirs = {"", "/d1", "/d2", "/d3", "/d4", "/d5", "/d6"};
    MakeDir(img + "/work");
    MakeDir(img + "/work/T");
    for (const std::string& dir : std::vector<std::string>(dirs.begin() + 1, dirs.end())) {
      MakeDir(img + "/work/T" + dir);
      for (int i = 0; i < WIDE_FILES; i++)
        MakeFile(img + "/work/T" + dir + "/f" + std::to_string(i), "");
    }
    BuildTree(img, {"f work/T/a\\b/inside", "l work/T/d1/lf -> " + img + "/outside/file",
                    "l work/T/d1/ld -> " + img + "/outside/dir"});
  } else {
    BuildTree(img, {"f work/T/f0", "r work/T/r0", "f work/T/a\\b = a file with a backslash",
                    "f work/T/A/f0", "p work/T/A/p", "l work/T/A/lf -> " + img + "/outside/file",
                    "l work/T/A/ld -> " + img + "/outside/dir", "f work/T/A/B/f0",
                    "r work/T/A/B/r1", "f work/T/A/B/C/f0"});
  }
  if (row.shape == Shape::SYSTEM_DIR) BuildTree(img, {"f work/T/A/sys\\dir/inside"});
  EXPECT_EQ(chmod((img + "/outside/file").c_str(), 0444), 0);
  EXPECT_EQ(chmod((img + "/outside/dir").c_str(), 0555), 0);
  if (!row.unprivileged) return;
  EXPECT_EQ(chown((img + "/work").c_str(), NOBODY, NOBODY), 0);
  ChownTree(img + "/work/T", NOBODY);
  ChownTree(img + "/outside", NOBODY);
  for (const std::string& dir : dirs) {
    EXPECT_EQ(chmod((img + "/work/T" + dir).c_str(), 0555), 0) << dir;
  }
}

// What stays of the row's tree.
std::set<std::string> KeptOfUntyped(Shape shape) {
  if (shape == Shape::SYSTEM_DIR) return KeptWith("A/sys\\dir", {"inside"});
  if (shape == Shape::WIDE) return KeptWith("a\\b", {"inside"});
  return {};
}

// Mounts the file system at img, but the FUSE one; returns "" or why the machine cannot have it.
std::string MountUntyped(Medium how, const TempDir& root, const std::string& img) {
  if (how == Medium::TMPFS_THROUGH_THE_SHIM) {
    MakeDir(img);
    const std::string error = MountTmpfs(img);
    return error.empty() ? "" : "mounting not allowed: " + error;
  }
  std::vector<std::string> mkfs = {"mke2fs", "-q", "-F", "-t", "ext4", "-N", "32768"};
  if (how == Medium::EXT4_WITHOUT_FILETYPE) mkfs.insert(mkfs.end(), {"-O", "^filetype"});
  const std::string error = MountImage(root / "ext4.img", 64, mkfs, img);
  return error.empty() ? "" : "no ext4 image (mke2fs of e2fsprogs, a loop device): " + error;
}

// Every entry reads DT_UNKNOWN, so each one's type comes from its status alone. Every call that
// the run makes on the tree succeeds or fails for a reason of the tree's: none is made on a
// descriptor that is no longer open (EBADF), by the walk or by the threads that delete ahead of it.
class EntriesWithoutAType : public RealFileSystem<std::tuple<UntypedCase, UntypedFileSystem>> {};

TEST_P(EntriesWithoutAType, AreTakenByTheirStatus) {
  const auto& [row, fs] = GetParam();
  const std::string img = root / "img";
  std::unique_ptr<UntypedMount> fuse;
  if (fs.how == Medium::FUSE) {
    MakeDir(root / "backing");
    MakeDir(img);
    fuse = std::make_unique<UntypedMount>(mounts, root / "backing", img);
    if (!fuse->Unavailable().empty()) GTEST_SKIP() << fuse->Unavailable();
    ASSERT_EQ(fuse->Error(), "");
  } else if (std::string error = MountUntyped(fs.how, root, img); !error.empty()) {
    GTEST_SKIP() << error;
  }
  MakeUntypedLayout(img, row);
  if (fs.how == Medium::EXT4_WITHOUT_FILETYPE) {
    if (std::string typed = TypedEntry(img + "/work/T"); !typed.empty()) {
      GTEST_SKIP() << "this ext4 gives entry types without the filetype feature: " << typed;
    }
  }
  const Snapshot outside = Take(img + "/outside");

  const ShimLog log;
  Invocation run = {.args = {"T"}, .cwd = img + "/work", .unprivileged = row.unprivileged};
  run.limitSeconds = 60;
  const bool shim =
      fs.how == Medium::EXT4_THROUGH_THE_SHIM || fs.how == Medium::TMPFS_THROUGH_THE_SHIM;
  ExpectRun(Logged(shim ? Untyped(run) : run, log), root.Path(), EXIT_DONE, row.messages);

  EXPECT_EQ(Diff(outside, Take(img + "/outside")), "");
  EXPECT_EQ(PathsBelow(img + "/work/T"), KeptOfUntyped(row.shape));
  const std::vector<std::string> bad = log.BadDescriptorCalls();
  EXPECT_TRUE(bad.empty()) << "calls on a descriptor no longer open (EBADF): " << bad.size() << "\n"
                           << FirstOf(bad);
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, EntriesWithoutAType,
                         testing::Combine(testing::ValuesIn(UNTYPED),
                                          testing::ValuesIn(UNTYPED_FILE_SYSTEMS)),
                         PairName());

}  // namespace
}  // namespace support
