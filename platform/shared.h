// What every implementation of platform.h shares, whatever its host (the part that SQLite's os.c
// plays beside os_unix.c and os_win.c): the table of recorded directories, the rule of which
// entries a search admits, and which characters the console shows as '?'. The Linux and Windows
// back ends and the fuzz target's fake platform use these, so that each rule is written once. The
// command's own code (front/, removal/, console/) never includes this header; the rules of the
// path text that it shares with the back ends are in paths/paths.h.
#pragma once

#include <cstdint>

#include "paths/paths.h"

// FNV-1a over the bytes of `text`: where a table of names or paths starts to look for one.
uint32_t HashText(const char* text);

// ---- Recorded directories ----------------------------------------------------------------------
//
// A back end records each subdirectory that a directory search returns (and each directory it
// enters by its path), so that entering it later can check it is still that directory. The table
// finds a record again by its path, compared whole; the hash only chooses the slot where the
// search for it starts, and the search goes on slot by slot. What a back end knows of a recorded
// directory lies in an array of its own, of RECORD_SLOTS entries, indexed by the record's slot.

// Twice what a walk can record (the target, the 500 subdirectories, the root and the starting
// directory), so that the search for a slot stays short.
constexpr int32_t RECORD_SLOTS = 1024;

// The paths of the records, each at most a slot's text. Value-initialised it is empty; the paths
// lie one after the other in pool, so that only what is used becomes resident.
struct RecordTable {
  bool used[RECORD_SLOTS];
  int32_t pathAt[RECORD_SLOTS];  // where the record's path starts in pool
  char pool[RECORD_SLOTS * PATH_SLOT_SIZE];
  int32_t poolUsed;
};

// The slot of the record of `path`, or of the free slot where it would go; -1 when neither exists.
int32_t SlotOf(const RecordTable& table, const char* path);

// The slot of the record of `path`; -1 when `path` has none.
int32_t FindRecorded(const RecordTable& table, const char* path);

// Records `path` in the free slot `slot`, which SlotOf gave for it. Returns false when `path` is
// longer than a slot's text or the pool is full; the table is then as it was.
bool FillSlot(RecordTable& table, int32_t slot, const char* path);

// Whether `slot` holds a record.
bool IsRecorded(const RecordTable& table, int32_t slot);

// The path of the record in `slot`.
const char* RecordedPath(const RecordTable& table, int32_t slot);

// ---- Searches ----------------------------------------------------------------------------------

// Whether a search opened with the attribute bits `attribute` returns an entry whose attribute
// bits are `attributes`, by the may-have rule of the older platform: a hidden or system entry only
// when `attribute` carries that bit, a directory only when it carries FILE_DIRECTORY; read-only
// and archived entries always.
bool SearchAdmits(uint32_t attribute, uint32_t attributes);

// ---- Console -----------------------------------------------------------------------------------
//
// A name must not steer the terminal nor make a line read in another order than it stands: every
// control character (C0, DEL, C1) and every bidirectional control is shown as '?'.

// Whether the character `code` (a Unicode code point, or one UTF-16 unit) is shown as '?'.
bool IsShownAsSubstitute(uint32_t code);

// The length of the UTF-8 sequence at `text` (`left` bytes of it) when it shows one character as
// it is; 0 when its first byte is shown as '?': a character that IsShownAsSubstitute names, or a
// byte that starts no valid sequence.
int32_t ShownLength(const unsigned char* text, int32_t left);
