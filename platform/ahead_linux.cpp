// The threads that work ahead of the Linux back end's walks: ahead_linux.h says what the back end
// may ask of them and who owns what.
//
// In the first walk they scout: each takes a directory the walk will enter, opens, checks and
// reads it, and scouts its subdirectories in turn (Scouting for the first walk). In the walk that
// deletes each job is one directory. A thread takes the next job in the walk's order and checks it,
// under one lock, so that the checks run in that order (the first that fails stops every one after
// it, as the walk stops there), reads the directory in pieces and deletes every entry but the
// recorded subdirectories. A piece that nearly fills the buffer makes the job shared: other threads
// may then join it and read the next piece, so that a big directory is spread over them. The last
// thread out of a job read whole finishes it, and a directory left empty but for subdirectories
// that are gone is removed (Removing ahead). A thread that finds nothing to do sleeps on a futex
// until something changes. The walk's own thread does the same while it waits for a job or a
// scout.
#include "platform/ahead_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths/paths.h"
#include "platform/shared.h"

// The piece of a directory a thread reads at once: small enough that a directory of 200,000 names
// is shared out in a few dozen pieces.
static const int32_t PIECE_SIZE = 128 * 1024;

// The threads that delete in one directory at once: every deletion in a directory takes its lock,
// and more threads than this only spin on it, burning processors for no time gained.
static const int32_t MOST_IN_ONE_DIR = 2;

// ---- State -------------------------------------------------------------------------------------

// A lock over the host's own, held for a scope by Hold: std::mutex would report a failed lock by an
// exception, which alone would link the C++ runtime into tez.
struct Mutex {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
class Hold {
 public:
  explicit Hold(Mutex& lock) : lock_(lock) { pthread_mutex_lock(&lock_.mutex); }
  ~Hold() { pthread_mutex_unlock(&lock_.mutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Mutex& lock_;
};

enum JobState : int32_t { JOB_WAITING, JOB_CHECKED, JOB_DONE, JOB_REFUSED, JOB_SKIPPED };
enum Removal : int32_t { REMOVAL_UNDECIDED, REMOVAL_DONE, REMOVAL_KEPT };

static bool IsFinal(int32_t state) { return state >= JOB_DONE; }

// One directory the threads delete in: `dir`, what the walk lent, and `id`, its status, which its
// check changes (under Shared.takeLock, before the job is CHECKED) and so does the owner's repair
// (under `lock`).
struct Job {
  const AheadDir* dir;  // as the walk lent it, never changed
  Identity id;          // its status, from the lent one; its check and the owner's repair change it
  // Stored with release, loaded with acquire: the store of a final state publishes `clean`,
  // `childrenSeen` and `id` to whoever sees it; each thread that changed them left the job
  // through `lock` before its last one out stored the final state.
  std::atomic<int32_t> state;
  std::atomic<bool> clean;            // nothing stayed but recorded subdirectories
  std::atomic<int32_t> childrenSeen;  // of its recorded subdirectories, those its reads found
  Mutex lock;                         // guards `inside`, `readWhole` and the repair
  int32_t inside;                     // threads reading or deleting in it
  bool readWhole;                     // a read found its end: nobody joins it any more
  // Its removal ahead (Removing ahead): what it waits for (its own deletion, the jobs before it
  // and its subdirectories with jobs); those subdirectories removed; and what was decided, stored
  // with release once.
  std::atomic<int32_t> undecided;
  // Added to, relaxed, by each subdirectory's Decide before its acq_rel decrement of `undecided`:
  // the thread whose decrement is the last, and so decides this job, sees every addition.
  std::atomic<int32_t> childrenRemoved;
  std::atomic<int32_t> removal;
};

// What a thread may sleep on until it changes: a futex, the epoch, which changes after every change
// its sleepers wait for, and the count of them.
struct Bell {
  std::atomic<uint32_t> epoch;
  std::atomic<int32_t> sleepers;
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex is the epoch's own word");

// What the threads share. jobCount, childNames and childHashes are written by StartAhead before it
// opens the jobs (jobsOpen, stored with release, loaded with acquire before any of them is read),
// and only read from then on.
struct SharedWork {
  Job jobs[RECORD_SLOTS];
  int32_t jobCount;
  const char* const* childNames;
  uint32_t childHashes[RECORD_SLOTS];
  std::atomic<bool> open;        // every helper has started: work may be taken
  std::atomic<bool> jobsOpen;    // the jobs are lent: jobCount and jobs may be read
  Mutex takeLock;                // a job is taken and checked under it: in the walk's order
  std::atomic<int32_t> nextJob;  // the next job to take; written under takeLock
  bool stopped;                  // under takeLock: a check failed; none after it is done
  // A job whose pieces any thread may read, -1: none. Set by a thread whose read of it nearly
  // filled its buffer, which rings `work` for the helpers to join; a later big directory takes
  // its place. Cleared only by the last thread out of that job (LeaveJob), with a compare.
  std::atomic<int32_t> sharedJob{-1};
  std::atomic<bool> ending;  // the threads are to leave
  Bell work;                 // helpers sleep on it: new work, or the end
  Bell done;                 // the walk sleeps on it: a job final, a directory scouted
  // The jobs final, each counted by Finish once what its end decided is done (seq_cst, as IsOver
  // reads it); the count that reaches jobCount rings `work` for every helper waiting for the end.
  std::atomic<int32_t> finalJobs;
  Mutex cleanLock;    // guards cleanJobs and blocked
  int32_t cleanJobs;  // the jobs from the first on that are done and left nothing, in a row
  bool blocked;       // one of them left something or was not done: no job after it waits
};
static SharedWork Shared;

// The helpers, the walk's own.
struct Helpers {
  pthread_t threads[AHEAD_MOST_THREADS];
  int32_t count;
  bool running;
};
static Helpers Started{};

// The piece buffer of each thread, the walk's own first; it holds nothing between pieces.
alignas(8) static char Pieces[AHEAD_MOST_THREADS][PIECE_SIZE];

// ---- A checked build ---------------------------------------------------------------------------
//
// The sanitizer builds (TEZ_CHECKED) stop on a descriptor used after its job was final, and let
// a thread give way now and then where the order of two threads decides, so that a fault of that
// order shows in the suite rather than once in many thousand runs.

#ifdef TEZ_CHECKED
static void GiveWay() {
  static thread_local uint32_t seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
  seed = seed * 1103515245u + 12345u;
  if (((seed >> 16) & 7u) == 0) usleep((seed >> 20) & 63u);
}
static void ExpectLent(const Job& job) {
  if (job.state.load(std::memory_order_relaxed) == JOB_CHECKED) return;
  fprintf(stderr, "tez: a thread used the descriptor of a job that is not lent to it\n");
  abort();
}
#else
static void GiveWay() {}
static void ExpectLent(const Job&) {}
#endif

// ---- Sleeping and waking -----------------------------------------------------------------------
//
// Helpers sleep on the work bell, woken one for each new piece of work and all at the end; the walk
// sleeps on the done bell, woken when a job is final or a directory scouted, so that a change that
// one thread waits for wakes that thread and no other. Nothing is lost between a thread that goes
// to sleep and one that rings:
// - A thread reads its bell's epoch before it looks at what it waits for and at what there is to do
//   (WorkUntil, AwaitScout), and every change of either is followed by a Ring of that bell, which
//   increments the epoch after the change. A thread that read the epoch before that increment finds
//   it changed when it goes to sleep, and the futex returns at once; one that read it after sees
//   the change itself.
// - Ring calls the futex only when a thread sleeps: Ring increments the epoch, then reads the
//   sleepers; Sleep counts itself a sleeper, then reads the epoch. Both pairs are sequentially
//   consistent, so one of the two reads sees the other's write: either Ring sees the sleeper and
//   wakes it, or the sleeper sees the new epoch and does not sleep.
// - Woken one for new work, a helper looks for work; a sleeper that a Ring of one left asleep needs
//   no waking: the work it would have found is taken.

static const int ALL = INT_MAX;

static void Ring(Bell& bell, int sleepers) {
  bell.epoch.fetch_add(1, std::memory_order_seq_cst);
  if (bell.sleepers.load(std::memory_order_seq_cst) > 0) {
    syscall(SYS_futex, &bell.epoch, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
  }
}

static uint32_t EpochOf(const Bell& bell) {
  GiveWay();  // in a checked build: a change that comes between a look and this read is lost
  return bell.epoch.load(std::memory_order_seq_cst);
}

static void Sleep(Bell& bell, uint32_t epoch) {
  bell.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (EpochOf(bell) == epoch) {
    syscall(SYS_futex, &bell.epoch, FUTEX_WAIT_PRIVATE, epoch, nullptr, nullptr, 0);
  }
  bell.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

static void Decide(int32_t j);

static void CountClean();

// Makes job `j` final in `state`, decides the removals that waited only for this, and tells the
// walk, and at the last job the helpers too. The job counts as final for the helpers only once
// what it decided is done, so that nothing is still removed ahead when every job is final.
static void Finish(int32_t j, int32_t state) {
  Job& job = Shared.jobs[j];
  job.state.store(state, std::memory_order_release);
  if (job.undecided.fetch_sub(1, std::memory_order_acq_rel) == 1) Decide(j);
  CountClean();
  const int32_t final = Shared.finalJobs.fetch_add(1, std::memory_order_seq_cst) + 1;
  Ring(Shared.done, 1);
  if (final >= Shared.jobCount) Ring(Shared.work, ALL);
}

// ---- Deleting in a job -------------------------------------------------------------------------

// Whether `name` is one of the subdirectories that the first walk recorded in the job's directory.
static bool IsRecordedChild(const Job& job, const char* name) {
  const uint32_t hash = HashText(name);
  for (int32_t i = job.dir->childFrom; i < job.dir->childFrom + job.dir->childCount; i++) {
    if (Shared.childHashes[i] == hash && strcmp(Shared.childNames[i], name) == 0) return true;
  }
  return false;
}

// Whether the subdirectory `name` of the job's directory is one the first walk recorded; counts it
// as found.
static bool FoundRecordedChild(Job& job, const char* name) {
  if (!IsRecordedChild(job, name)) return false;
  job.childrenSeen.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Deletes the entry `entry` of the job's directory unless it is a recorded subdirectory; where the
// deletion is refused, the directory is given the owner's repair and the deletion tried once more,
// as the walk does. Returns whether nothing stays of it but a recorded subdirectory.
static bool DeleteEntry(Job& job, const dirent64* entry) {
  const char* name = entry->d_name;
  if (IsDotName(name)) return true;
  if (entry->d_type == DT_DIR) return FoundRecordedChild(job, name);
  ExpectLent(job);
  if (UnlinkAt(job.dir->fd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR) return FoundRecordedChild(job, name);
  if (errno != EACCES && errno != EPERM) return false;
  bool open = false;
  {
    Hold hold(job.lock);
    RepairDir(job.dir->fd, false, &job.id);
    open = (job.id.mode & S_IRWXU) == S_IRWXU;
  }
  return open && (UnlinkAt(job.dir->fd, name, 0) == 0 || errno == ENOENT);
}

static void DeletePiece(Job& job, const char* piece, ssize_t length) {
  bool clean = true;
  for (ssize_t pos = 0; pos < length;) {
    const auto* entry = reinterpret_cast<const dirent64*>(piece + pos);
    pos += entry->d_reclen;
    if (!DeleteEntry(job, entry)) clean = false;
  }
  if (!clean) job.clean.store(false, std::memory_order_relaxed);
}

// Leaves job `j`. The last thread out of a job read whole finishes it: a thread can join a job only
// while it is not read whole, so once `inside` falls to 0 after that, nobody uses what it was lent.
static void LeaveJob(int32_t j) {
  Job& job = Shared.jobs[j];
  bool last = false;
  {
    Hold hold(job.lock);
    last = --job.inside == 0 && job.readWhole;
  }
  GiveWay();
  if (!last) return;
  // A read of the directory would show what its record holds only while every recorded
  // subdirectory is still there.
  if (job.childrenSeen.load(std::memory_order_relaxed) != job.dir->childCount) {
    job.clean.store(false, std::memory_order_relaxed);
  }
  int32_t shared = j;
  Shared.sharedJob.compare_exchange_strong(shared, -1);
  Finish(j, JOB_DONE);
}

// Whether the job's directory is read whole; marks it so when `end`, once a read found its end.
static bool ReadWhole(Job& job, bool end) {
  Hold hold(job.lock);
  if (end) job.readWhole = true;
  return job.readWhole;
}

// Reads pieces of job `j`'s directory into `piece` and deletes their entries until it is read
// whole or the run is ending; a piece that nearly fills the buffer shares the job with every
// thread.
static void WorkIn(int32_t j, char* piece) {
  Job& job = Shared.jobs[j];
  while (!Shared.ending.load(std::memory_order_acquire) && !ReadWhole(job, false)) {
    ExpectLent(job);
    const ssize_t got = ReadEntries(job.dir->fd, piece, PIECE_SIZE);
    if (got <= 0) {
      if (got < 0) job.clean.store(false, std::memory_order_relaxed);
      ReadWhole(job, true);
      break;
    }
    if (got > PIECE_SIZE / 2 && Shared.sharedJob.load(std::memory_order_relaxed) != j) {
      Shared.sharedJob.store(j, std::memory_order_seq_cst);
      Ring(Shared.work, MOST_IN_ONE_DIR - 1);
    }
    DeletePiece(job, piece, got);
  }
  LeaveJob(j);
}

// Whether the thread may work in job `j`, one checked, not read whole yet and with room for one
// more (MOST_IN_ONE_DIR); it is then inside.
static bool JoinJob(int32_t j) {
  Job& job = Shared.jobs[j];
  Hold hold(job.lock);
  const bool open = job.state.load(std::memory_order_acquire) == JOB_CHECKED && !job.readWhole &&
                    job.inside < MOST_IN_ONE_DIR;
  if (open) job.inside++;
  return open;
}

// ---- Removing ahead ----------------------------------------------------------------------------
//
// A directory whose job left nothing but its recorded subdirectories is removed as soon as each of
// them is, by its name in its parent, the parent given the owner's repair where it refuses, as the
// walk's own removal would: so the directories go deepest first while the threads still delete
// elsewhere, rather than one after another once all is deleted. It also waits until every job
// before it in the walk's order is done and left nothing: the walk, which goes in that order, then
// has nothing before it to read again or check that could end the run there, and no reading of a
// directory before it sees the tree with it removed. Each job is decided once, removed or kept for
// the walk (something stayed in it or below it, a subdirectory had no job, it is the target, or its
// removal was refused), by the thread that decides the last of what it waits for; a job after one
// that left something is never decided. The walk's removal phase comes after StopAhead and finds
// each directory removed or not; it tries and reports the others, in its own order.

// Removes job's directory by its name in its parent, where a repair of the parent may be needed.
static bool RemoveAhead(Job& job) {
  if (UnlinkAt(job.dir->holderFd, job.dir->name, AT_REMOVEDIR) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  Job& parent = Shared.jobs[job.dir->parentJob];
  bool repaired = false;
  {
    Hold hold(parent.lock);
    repaired = RepairDir(parent.dir->fd, false, &parent.id);
  }
  return repaired && UnlinkAt(job.dir->holderFd, job.dir->name, AT_REMOVEDIR) == 0;
}

// Decides job `j`, all it waited for decided, and every parent whose last wait that was. The
// parent's descriptor is lent until then: it is the holder of its subdirectories' removal.
static void Decide(int32_t j) {
  while (j >= 0) {
    Job& job = Shared.jobs[j];
    const bool removable =
        job.dir->parentJob >= 0 && job.state.load(std::memory_order_acquire) == JOB_DONE &&
        job.clean.load(std::memory_order_relaxed) &&
        job.childrenRemoved.load(std::memory_order_relaxed) == job.dir->childCount;
    const bool removed = removable && RemoveAhead(job);
    job.removal.store(removed ? REMOVAL_DONE : REMOVAL_KEPT, std::memory_order_release);
    const int32_t parent = job.dir->parentJob;
    if (parent < 0) return;
    if (removed) Shared.jobs[parent].childrenRemoved.fetch_add(1, std::memory_order_relaxed);
    if (Shared.jobs[parent].undecided.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    j = parent;
  }
}

// Counts the jobs, from the first on, that are done and left nothing, and decides each one it
// passes that waited only for that.
static void CountClean() {
  for (;;) {
    int32_t passed = -1;
    {
      Hold hold(Shared.cleanLock);
      if (Shared.blocked || Shared.cleanJobs >= Shared.jobCount) return;
      Job& job = Shared.jobs[Shared.cleanJobs];
      const int32_t state = job.state.load(std::memory_order_acquire);
      if (!IsFinal(state)) return;
      if (state != JOB_DONE || !job.clean.load(std::memory_order_relaxed)) {
        Shared.blocked = true;
        return;
      }
      passed = Shared.cleanJobs++;
    }
    if (Shared.jobs[passed].undecided.fetch_sub(1, std::memory_order_acq_rel) == 1) Decide(passed);
  }
}

// ---- Checks, in the walk's order ---------------------------------------------------------------

// Checks job `k`, under takeLock: that its name in the directory that holds it still names the
// directory the first walk entered, looked at without following a link. The first job that fails
// stops every job after it. A job that passes is CHECKED with its taker inside.
static void CheckJob(int32_t k) {
  Job& job = Shared.jobs[k];
  const bool skip = Shared.stopped || Shared.ending.load(std::memory_order_acquire);
  const bool go = !skip && StillNames(job.dir->holderFd, job.dir->name, &job.id) &&
                  (!job.dir->rewind || Rewind(job.dir->fd) == 0);
  if (go) {
    {
      Hold hold(job.lock);
      job.inside = 1;  // its taker's
    }
    job.state.store(JOB_CHECKED, std::memory_order_release);
    return;
  }
  Shared.stopped = true;
  Finish(k, skip ? JOB_SKIPPED : JOB_REFUSED);
}

// Takes the next job and checks it, under takeLock: the jobs are taken and checked one at a time,
// in the walk's order, so that none is worked in while one before it may still fail its check.
// Returns the job, CHECKED or final; -1 when every job is taken.
static int32_t TakeJob() {
  Hold hold(Shared.takeLock);
  const int32_t j = Shared.nextJob.load(std::memory_order_relaxed);
  if (j >= Shared.jobCount) return -1;
  Shared.nextJob.store(j + 1, std::memory_order_relaxed);
  CheckJob(j);
  return j;
}

// ---- Scouting for the first walk -------------------------------------------------------------
//
// The first walk, which deletes nothing, enters every directory of the tree and takes the status of
// each subdirectory its read finds; helpers scout ahead of it. A scout takes a directory the walk
// will enter, opens it through the directory that holds it with the owner's repair, checks that it
// is the directory whose status the search read, reads it and takes the status of each of its
// subdirectories, and lends each one found on the same mount to the scouts in turn. The walk, when
// it comes to a scouted directory, takes the descriptor and what was read, and records it all in
// its own order as if it had read it itself; where a scout failed, or could not keep all it read,
// the walk does the work itself. A scout records, deletes and reports nothing.
//
// Tasks and entries are kept in fixed tables; each is written by the thread that takes it and
// published by its task's state (release; the walk loads it with acquire).

static const int32_t MOST_SCOUTED = RECORD_SLOTS / 2;  // more directories than a tree may hold
static const int32_t MOST_SCOUT_ENTRIES = RECORD_SLOTS;

enum ScoutState : int32_t { SCOUT_PENDING, SCOUT_TAKEN, SCOUT_OPENED, SCOUT_FAILED };

struct ScoutTask {
  // Written by its lender before it is stacked.
  int parentFd;
  int32_t nameAt;  // in Scouts.names
  Identity was;
  int32_t pathLength;
  // Written by its scout, published by state.
  std::atomic<int32_t> state;
  int fd;
  Identity id;
  bool read;      // its entries were read: not where its link count says it holds no subdirectory
  bool complete;  // every subdirectory its read found is among its entries
  int32_t firstEntry;  // its entries, in the order its read found them, linked by next
  int32_t lastEntry;
};

struct ScoutWork {
  ScoutTask tasks[MOST_SCOUTED];
  ScoutEntry entries[MOST_SCOUT_ENTRIES];
  int32_t nextEntry[MOST_SCOUT_ENTRIES];
  char names[MOST_SCOUT_ENTRIES * PATH_SLOT_SIZE];
  Mutex lock;  // guards the stack and what is used of the tables
  int32_t stack[MOST_SCOUTED];
  int32_t depth;
  int32_t tasksUsed;
  int32_t entriesUsed;
  int32_t namesUsed;
  bool countsSubdirs;  // the tree's file system counts subdirectories in the link count
};
static ScoutWork Scouts;

// A copy of `name` in the table of names, under Scouts.lock; -1 when it is full.
static int32_t KeepName(const char* name) {
  const int32_t length = static_cast<int32_t>(strlen(name)) + 1;
  if (Scouts.namesUsed + length > static_cast<int32_t>(sizeof Scouts.names)) return -1;
  memcpy(Scouts.names + Scouts.namesUsed, name, static_cast<size_t>(length));
  Scouts.namesUsed += length;
  return Scouts.namesUsed - length;
}

// Stacks a task for the directory `name` of `parentFd`; -1 when the tables are full.
static int32_t LendScout(int parentFd, const char* name, const Identity& was, int32_t pathLength) {
  int32_t t = -1;
  {
    Hold hold(Scouts.lock);
    if (Scouts.tasksUsed >= MOST_SCOUTED) return -1;
    const int32_t nameAt = KeepName(name);
    if (nameAt < 0) return -1;
    t = Scouts.tasksUsed++;
    ScoutTask& task = Scouts.tasks[t];
    task.parentFd = parentFd;
    task.nameAt = nameAt;
    task.was = was;
    task.pathLength = pathLength;
    task.state.store(SCOUT_PENDING, std::memory_order_relaxed);
    task.firstEntry = -1;
    task.lastEntry = -1;
    Scouts.stack[Scouts.depth++] = t;
  }
  Ring(Shared.work, 1);
  return t;
}

// Adds the entry `found` to task `t`'s entries; false when the table is full.
static bool AddEntry(ScoutTask& task, const ScoutEntry& found, const char* name) {
  Hold hold(Scouts.lock);
  if (Scouts.entriesUsed >= MOST_SCOUT_ENTRIES) return false;
  // A subdirectory lent to the scouts keeps its name once, in its task.
  const int32_t nameAt = found.task >= 0 ? Scouts.tasks[found.task].nameAt : KeepName(name);
  if (nameAt < 0) return false;
  const int32_t e = Scouts.entriesUsed++;
  Scouts.entries[e] = found;
  Scouts.entries[e].nameAt = nameAt;
  Scouts.nextEntry[e] = -1;
  if (task.lastEntry >= 0) Scouts.nextEntry[task.lastEntry] = e;
  if (task.firstEntry < 0) task.firstEntry = e;
  task.lastEntry = e;
  return true;
}

// Takes the status of the subdirectory `name` of the scouted directory, with the owner's repair of
// the directory where it denies the search, and lends it to the scouts where the walk will enter
// it: on the same mount, named by a path that fits. False when it cannot be kept.
static bool ScoutEntryOf(ScoutTask& task, const char* name) {
  ScoutEntry found{};
  found.task = -1;
  found.found = StatusAt(task.fd, name, AT_SYMLINK_NOFOLLOW, &found.id);
  if (!found.found && errno == EACCES && RepairDir(task.fd, false, &task.id)) {
    found.found = StatusAt(task.fd, name, AT_SYMLINK_NOFOLLOW, &found.id);
  }
  found.error = found.found ? 0 : errno;
  const int32_t pathLength = task.pathLength + 1 + static_cast<int32_t>(strlen(name));
  if (found.found && S_ISDIR(found.id.mode) && SameMount(task.id, found.id) &&
      !found.id.mountRoot && IsNameOfPath(name) && pathLength < PATH_SLOT_SIZE) {
    found.task = LendScout(task.fd, name, found.id, pathLength);
  }
  return AddEntry(task, found, name);
}

// Reads the scouted directory into `piece` and takes each subdirectory it finds. An entry whose
// type the listing does not give, a read that fails or full tables leave it incomplete.
static void ReadScouted(ScoutTask& task, char* piece) {
  task.read = true;
  task.complete = true;
  for (;;) {
    const ssize_t got = ReadEntries(task.fd, piece, PIECE_SIZE);
    if (got <= 0) {
      if (got < 0) task.complete = false;
      return;
    }
    for (ssize_t pos = 0; pos < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(piece + pos);
      pos += entry->d_reclen;
      if (entry->d_type == DT_UNKNOWN) task.complete = false;
      if (!task.complete) return;
      if (entry->d_type != DT_DIR || IsDotName(entry->d_name)) continue;
      if (!ScoutEntryOf(task, entry->d_name)) task.complete = false;
    }
  }
}

// Scouts task `t`, taken: opens its directory, and reads it unless its link count says that it
// holds no subdirectory.
static void Scout(int32_t t, char* piece) {
  ScoutTask& task = Scouts.tasks[t];
  const char* name = Scouts.names + task.nameAt;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  task.fd = OpenAt(task.parentFd, name, flags);
  if (task.fd < 0 && errno == EACCES && RepairDirNamed(task.parentFd, name, &task.was)) {
    task.fd = OpenAt(task.parentFd, name, flags);
  }
  task.fd = CheckedOpen(task.fd, &task.was, &task.id);
  if (task.fd < 0) {
    task.state.store(SCOUT_FAILED, std::memory_order_release);
    Ring(Shared.done, 1);
    return;
  }
  task.read = false;
  task.complete = true;
  if (!Scouts.countsSubdirs || task.id.nlink != 2) ReadScouted(task, piece);
  task.state.store(SCOUT_OPENED, std::memory_order_release);
  Ring(Shared.done, 1);
}

// Whether this thread took task `t`, still waiting, for itself.
static bool TakeScout(int32_t t) {
  int32_t pending = SCOUT_PENDING;
  return Scouts.tasks[t].state.compare_exchange_strong(pending, SCOUT_TAKEN);
}

// Takes a waiting task off the stack and scouts it; false when none waits.
static bool ScoutOnce(char* piece) {
  for (;;) {
    int32_t t = -1;
    {
      Hold hold(Scouts.lock);
      if (Scouts.depth == 0) return false;
      t = Scouts.stack[--Scouts.depth];
    }
    if (TakeScout(t)) {
      Scout(t, piece);
      return true;
    }
  }
}

// ---- Threads -----------------------------------------------------------------------------------

// Does one piece of work, if there is any: a share of a big directory, or the next job. Returns
// false when there was none.
static bool WorkOnce(char* piece) {
  if (!Shared.open.load(std::memory_order_acquire)) return false;
  if (Shared.ending.load(std::memory_order_acquire)) return false;
  if (!Shared.jobsOpen.load(std::memory_order_acquire)) return ScoutOnce(piece);
  const int32_t shared = Shared.sharedJob.load(std::memory_order_seq_cst);
  if (shared >= 0 && JoinJob(shared)) {
    WorkIn(shared, piece);
    return true;
  }
  if (Shared.nextJob.load(std::memory_order_relaxed) >= Shared.jobCount) return false;
  const int32_t j = TakeJob();
  if (j < 0) return false;
  if (Shared.jobs[j].state.load(std::memory_order_acquire) == JOB_CHECKED) WorkIn(j, piece);
  return true;
}

// WorkUntil's job for a helper, which waits for the end rather than for one job.
static const int32_t HELPING = -1;

// Whether what a thread waits for has come: job `j` final, or, HELPING, the end or every job
// final.
static bool IsOver(int32_t j) {
  if (j != HELPING) return IsFinal(Shared.jobs[j].state.load(std::memory_order_acquire));
  if (Shared.ending.load(std::memory_order_seq_cst)) return true;
  return Shared.jobsOpen.load(std::memory_order_acquire) &&
         Shared.finalJobs.load(std::memory_order_seq_cst) >= Shared.jobCount;
}

// Works with `piece`, and sleeps whenever there is nothing to do, until IsOver(j): a helper on the
// work bell, the walk on the done bell. Every wait ends: a helper's with the end, which StopAhead
// sets and then rings, or with the last job final; the walk's for job `j` because the jobs are
// taken in order and the walk takes them too while it waits, so `j` is taken, checked and read by
// some thread, and the last one out finishes it and rings.
static void WorkUntil(int32_t j, char* piece) {
  Bell& bell = j == HELPING ? Shared.work : Shared.done;
  for (;;) {
    const uint32_t epoch = EpochOf(bell);  // before what is waited for: see Sleeping and waking
    if (IsOver(j)) return;
    if (!WorkOnce(piece)) Sleep(bell, epoch);
  }
}

// A helper, with its own piece buffer.
static void* Help(void* piece) {
  WorkUntil(HELPING, static_cast<char*>(piece));
  return nullptr;
}

// `threads` within 1 and AHEAD_MOST_THREADS.
static int32_t Bounded(int32_t threads) {
  return threads < 1 ? 1 : threads > AHEAD_MOST_THREADS ? AHEAD_MOST_THREADS : threads;
}

int32_t ThreadsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return Bounded(CPU_COUNT(&set));
}

// Copies the jobs and the hashes of their children's names.
static void LendJobs(const AheadDir* dirs, int32_t count, const char* const* childNames) {
  int32_t names = 0;
  for (int32_t j = 0; j < count; j++) {
    Job& job = Shared.jobs[j];
    job.dir = &dirs[j];
    job.id = dirs[j].id;
    job.state.store(JOB_WAITING, std::memory_order_relaxed);
    job.clean.store(true, std::memory_order_relaxed);
    job.childrenSeen.store(0, std::memory_order_relaxed);
    job.inside = 0;
    job.readWhole = false;
    job.undecided.store(2 + job.dir->jobChildren, std::memory_order_relaxed);
    job.childrenRemoved.store(0, std::memory_order_relaxed);
    job.removal.store(REMOVAL_UNDECIDED, std::memory_order_relaxed);
    if (job.dir->childFrom + job.dir->childCount > names)
      names = job.dir->childFrom + job.dir->childCount;
  }
  for (int32_t i = 0; i < names; i++) Shared.childHashes[i] = HashText(childNames[i]);
  Shared.childNames = childNames;
  Shared.jobCount = count;
}

// Starts `threads` - 1 helpers, once. The helpers wait until every one has started before they
// take any work, so that a run's threads are all there from its first scouting or deletion on.
static void StartHelpers(int32_t threads) {
  if (Started.running) return;
  for (int32_t slot = 1; slot < Bounded(threads); slot++) {
    pthread_t& helper = Started.threads[Started.count];
    if (pthread_create(&helper, nullptr, Help, Pieces[slot]) != 0) break;
    pthread_setname_np(helper, AHEAD_THREAD_NAME);  // so that ps -L and top -H tell them apart
    Started.count++;
  }
  Started.running = true;
  Shared.open.store(true, std::memory_order_release);
  Ring(Shared.work, ALL);
}

bool StartAhead(const AheadDir* dirs, int32_t count, const char* const* childNames,
                int32_t threads) {
  if (Shared.jobsOpen.load(std::memory_order_relaxed) || count <= 0 || count > RECORD_SLOTS ||
      threads < 2) {
    return false;
  }
  // The helpers read none of this before the jobs are open, even those already scouting.
  LendJobs(dirs, count, childNames);
  Shared.jobsOpen.store(true, std::memory_order_release);
  StartHelpers(threads);
  Ring(Shared.work, ALL);
  return true;
}

bool StartScouting(int32_t threads, bool countsSubdirs) {
  if (threads < 2 || Started.running) return false;
  Scouts.countsSubdirs = countsSubdirs;
  StartHelpers(threads);
  return true;
}

int32_t ScoutDir(int parentFd, const char* name, const Identity& was, int32_t pathLength) {
  if (!Started.running || Shared.jobsOpen.load(std::memory_order_relaxed)) return -1;
  return LendScout(parentFd, name, was, pathLength);
}

bool AwaitScout(int32_t t, ScoutView* view) {
  ScoutTask& task = Scouts.tasks[t];
  for (;;) {
    const uint32_t epoch = EpochOf(Shared.done);  // before what is waited for: see above
    const int32_t state = task.state.load(std::memory_order_acquire);
    if (state == SCOUT_FAILED) return false;
    if (state == SCOUT_OPENED) break;
    if (state == SCOUT_PENDING && TakeScout(t)) {
      Scout(t, Pieces[0]);
    } else if (!WorkOnce(Pieces[0])) {
      Sleep(Shared.done, epoch);
    }
  }
  view->fd = task.fd;
  view->id = task.id;
  view->read = task.read;
  view->complete = task.complete;
  view->firstEntry = task.firstEntry;
  return true;
}

int32_t NextScouted(const ScoutView& view, int32_t entry) {
  return entry < 0 ? view.firstEntry : Scouts.nextEntry[entry];
}

const ScoutEntry& ScoutedEntry(int32_t entry) { return Scouts.entries[entry]; }

const char* ScoutedName(int32_t entry) { return Scouts.names + Scouts.entries[entry].nameAt; }

bool IsScouting() { return Started.running && !Shared.jobsOpen.load(std::memory_order_relaxed); }

AheadOutcome AwaitAhead(int32_t job, mode_t* mode, uint32_t* nlink) {
  WorkUntil(job, Pieces[0]);
  Job& done = Shared.jobs[job];
  const int32_t state = done.state.load(std::memory_order_acquire);
  if (state == JOB_REFUSED) return AheadOutcome::REFUSED;
  if (state != JOB_DONE) return AheadOutcome::NOT_DONE;
  {
    // Under its lock: the removal of a subdirectory ahead may repair it still.
    Hold hold(done.lock);
    *mode = done.id.mode;
    *nlink = done.id.nlink;
  }
  return done.clean.load(std::memory_order_relaxed) ? AheadOutcome::CLEAN : AheadOutcome::LEFT;
}

bool IsLentAhead(int32_t job) {
  return Started.running && job >= 0 && job < Shared.jobCount &&
         Shared.jobs[job].removal.load(std::memory_order_acquire) == REMOVAL_UNDECIDED;
}

bool IsRemovedAhead(int32_t job) {
  return job >= 0 && job < Shared.jobCount &&
         Shared.jobs[job].removal.load(std::memory_order_acquire) == REMOVAL_DONE;
}

bool IsAheadRunning() { return Started.running; }

void StopAhead() {
  if (!Started.running) return;
  // The flag first, then the wake: a helper that read the epoch before the wake's increment
  // returns from its sleep, one that read it after sees the flag.
  Shared.ending.store(true, std::memory_order_seq_cst);
  Ring(Shared.work, ALL);
  for (int32_t i = 0; i < Started.count; i++) pthread_join(Started.threads[i], nullptr);
  Started.count = 0;
  Started.running = false;
}

void ResetAhead() {
  Shared.jobCount = 0;
  Shared.childNames = nullptr;
  Shared.open.store(false);
  Shared.jobsOpen.store(false);
  Shared.nextJob.store(0);
  Shared.stopped = false;
  Shared.sharedJob.store(-1);
  Shared.ending.store(false);
  Shared.finalJobs.store(0);
  Shared.cleanJobs = 0;
  Shared.blocked = false;
  Scouts.depth = 0;
  Scouts.tasksUsed = 0;
  Scouts.entriesUsed = 0;
  Scouts.namesUsed = 0;
  Started = Helpers{};
}
