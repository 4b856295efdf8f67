/*
 * Readies the scratch folder for a run and keeps its snapshot true: MakeBait only queues the
 * restrictive modes, and ApplyModes sets them later and corrects the snapshot to match.
 */
#include "scratch.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "sandbox.h"

namespace scratch {

Snapshot Take(const std::string& path, bool open) {
  return support::Take(
      path, {.absolute = true, .crossMounts = false, .alsoEnter = sandbox::MOUNTED, .open = open});
}

bool MakeBait(std::vector<Chmod>* modes) {
  const std::string u = sandbox::HOLDER;
  const std::string m = sandbox::MOUNTED;
  if (chmod(u.c_str(), 0755) != 0) return false;
  for (const std::string& name : Names(u)) {
    // The tmpfs is mounted on m, and a mount point cannot be removed as a directory, so it stays
    // and only its content goes.
    if (Join(u, name) != m) Scrub(Join(u, name));
  }
  for (const std::string& name : Names(m)) Scrub(Join(m, name));
  try {
    support::BuildTree(
        BAIT, {"f f = bait file\n", "r ro = read-only bait\n", "f d/x = in a directory\n", "d w/z",
               "f w/y = in a write-protected directory\n", "f n/q = in an unreadable directory\n"});
    support::BuildTree(m, {"f f = on a mount\n", "f d/x = on a mount\n"});
  } catch (const std::exception&) {
    return false;
  }
  // Left for ApplyModes, since a snapshot by the user could not list n once it is 0000.
  modes->push_back(Chmod{std::string(BAIT) + "/w", 0555});
  modes->push_back(Chmod{std::string(BAIT) + "/n", 0000});
  return true;
}

void ApplyModes(std::vector<Chmod> modes, Snapshot* before) {
  const auto depth = [](const Chmod& c) { return std::count(c.path.begin(), c.path.end(), '/'); };
  // "/s/t/a/b" (4 slashes) goes before "/s/b/w" (3); being stable, the sort lets the last of
  // several modes for one path win.
  std::stable_sort(modes.begin(), modes.end(),
                   [&](const Chmod& a, const Chmod& b) { return depth(a) > depth(b); });
  for (const Chmod& change : modes) {
    // A failed change leaves the snapshot's old mode, which still holds on disk.
    if (chmod(change.path.c_str(), change.mode) != 0) continue;
    const auto found = before->find(change.path);
    if (found != before->end()) found->second.mode = change.mode;
  }
}

}  // namespace scratch
