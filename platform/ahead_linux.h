// The threads that delete ahead of the Linux back end's walk that deletes (ahead_linux.cpp), and
// what the back end may ask of them. Internal to platform/.
//
// The first walk has entered every directory of the tree and left each open; the walk that deletes
// goes over the same directories in the same order. The back end lends the threads, for each of
// those directories, a job: its descriptor, the descriptor of the directory that holds it, its
// name there, its status as the first walk left it and the names of its recorded subdirectories.
// The threads take the jobs in the walk's order, check each one's name in the walk's order, and
// delete in each directory every entry but its recorded subdirectories; a directory left with
// nothing but them is removed as soon as they are. The walk, as it comes to a directory, waits for
// its job to be final and takes it over with what the job found; its removal phase, after
// StopAhead, finds removed what the threads removed.
//
// Who owns what:
// - What a job was lent (its descriptor and its holder's, the name, the status) belongs to the
//   threads from StartAhead until the job is final, as AwaitAhead or IsLentAhead tell: the back end
//   does not close, reuse or change those descriptors before, nor record the directory anew. The
//   name and the child names are a record's paths, which never change once written.
// - Everything else of the back end (its records, its search, its current directory) is the
//   walk's alone; nothing here reaches it.
// - All calls come from the walk's thread, the one that called StartAhead.
#pragma once

#include <cstdint>

#include "platform/host_linux.h"

// The threads a run may use, the walk's own included.
constexpr int32_t AHEAD_MOST_THREADS = 16;

// The name of each helper thread, as ps -L and /proc/PID/task/TID/comm show it.
constexpr const char* AHEAD_THREAD_NAME = "tez-ahead";

// One directory lent to the threads: its job.
struct AheadDir {
  int fd;             // the directory, open for reading
  int holderFd;       // the directory that holds it: its parent, or the holder of the target
  const char* name;   // its name in holderFd
  Identity id;        // its status as the first walk left it
  bool rewind;        // the first walk read it: it is read again from its start
  int32_t childFrom;  // its recorded subdirectories: childNames[childFrom] on, childCount of them
  int32_t childCount;
  int32_t parentJob;    // the job of the directory that holds it; -1 for the target's
  int32_t jobChildren;  // of its recorded subdirectories, those with jobs (each after it)
};

// What a job came to, once final.
enum class AheadOutcome {
  NOT_DONE,  // nothing was deleted in it: a check before it failed, or the run is ending
  CLEAN,     // nothing stayed in it but its recorded subdirectories, all still there
  LEFT,      // something else stayed, or a read failed: the walk reads it again
  REFUSED,   // its name no longer names it: the walk refuses it, and every job after it is
             // NOT_DONE
};

// The threads this process may run at once: the processors it may use, at most
// AHEAD_MOST_THREADS; 1 when there is no other.
int32_t ThreadsAvailable();

// Lends the threads the `count` jobs `dirs`, in the walk's order, whose recorded subdirectories
// are named in `childNames`, and starts `threads` - 1 helpers where scouting did not; keeps `dirs`
// and `childNames`, which the caller leaves as they are while the threads run; scouting ends.
// Every helper has started before any job can be taken. Returns false, lending nothing, when
// there is nothing to do or one processor only: the walk then deletes alone.
bool StartAhead(const AheadDir* dirs, int32_t count, const char* const* childNames,
                int32_t threads);

// Waits, working in the jobs the while, until job `job` is final, and returns what it came to.
// With CLEAN or LEFT, `*mode` and `*nlink` are the directory's as its check and the owner's repair
// left them.
AheadOutcome AwaitAhead(int32_t job, mode_t* mode, uint32_t* nlink);

// Whether the threads may still use what job `job` was lent: its descriptor, and its holder's,
// through which its directory may be removed ahead, until its removal is decided.
bool IsLentAhead(int32_t job);

// Whether the threads removed the directory of job `job` (once its directory held nothing and
// each of its recorded subdirectories was removed). Final once StopAhead has returned.
bool IsRemovedAhead(int32_t job);

// Whether the helpers are running: from the StartScouting or StartAhead that started them to
// StopAhead.
bool IsAheadRunning();

// ---- Scouting for the first walk ----------------------------------------------------------------
//
// Helpers go ahead of the first walk, which deletes nothing: each takes a directory the walk will
// enter, opens it through the directory that holds it (with the owner's repair, and only if it is
// the directory whose status its search read), reads it and takes the status of each subdirectory,
// which it scouts in turn. The walk then enters and searches it with what they found, in its own
// order, recording it as if it had read it itself. A directory a scout could not open, or not keep
// whole, the walk opens and reads itself. The descriptor of a directory lent to the scouts (the
// holder of one to scout) is theirs to use until the walk has taken over every task it holds, and
// is never closed before; a scouted directory's descriptor is the walk's once AwaitScout returned
// it, and none of theirs is before. Scouting ends where the deletion's jobs begin.

// What a scout found of one subdirectory entry of a directory, in the order its read found it.
struct ScoutEntry {
  int32_t nameAt;  // where its name lies (ScoutedName)
  bool found;      // its status was read into id
  int error;       // otherwise, the errno the look left
  Identity id;
  int32_t task;  // the scouting of the directory it names; -1 where none was lent
};

// What a scout found of a directory: its descriptor and status, and its entries where it read
// them (not where its link count said it holds no subdirectory) and kept them all.
struct ScoutView {
  int fd;
  Identity id;
  bool read;
  bool complete;
  int32_t firstEntry;
};

// Starts the helpers to scout ahead of the first walk, where there is a processor for more than the
// walk; `countsSubdirs` says whether the tree's file system counts subdirectories in the link
// count. Returns whether they started.
bool StartScouting(int32_t threads, bool countsSubdirs);

// Lends the scouts the directory `name` of `parentFd`, whose status its search read as `was`, named
// by a path of `pathLength` characters. Returns its task; -1 when none is taken (not scouting, or
// the tables are full): the walk then enters it itself.
int32_t ScoutDir(int parentFd, const char* name, const Identity& was, int32_t pathLength);

// Waits until task `task` is scouted, working the while (and scouting it itself if no scout took it
// yet). Returns true with what was found in `*view`, the descriptor now the walk's; false when the
// scout could not open it as the directory found, which the walk then opens itself.
bool AwaitScout(int32_t task, ScoutView* view);

// The entry of `view` after `entry` (-1: its first); -1 after the last.
int32_t NextScouted(const ScoutView& view, int32_t entry);
const ScoutEntry& ScoutedEntry(int32_t entry);
const char* ScoutedName(int32_t entry);

// Whether the helpers scout: from a StartScouting that returned true until the jobs are lent.
bool IsScouting();

// Tells the threads to leave and waits until every helper has ended; nothing is deleted ahead
// from here on. May be called when none was started.
void StopAhead();

// Sets what the threads keep back to how a fresh process has it, for a test that runs the command
// again and again in one process. Only when none is running.
void ResetAhead();
