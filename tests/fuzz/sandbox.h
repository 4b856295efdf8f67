// The sandbox of the fuzz target of the real back end. The process moves for good into a private
// mount namespace whose root is a fresh tmpfs, holding only: the folders and files that libFuzzer
// reads and writes, bound at their own paths (the seeds read-only); /proc, for the back end's
// repair through /proc/self/fd; and the scratch folder with root's part of it and a mount of the
// user's in it. The old root is
// detached, so nothing of the machine is left to reach by any path; then the process becomes the
// unprivileged user for good, so that no permission is overridden.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sandbox {

constexpr uid_t NOBODY = 65534;

// The scratch folder and its fixed parts, at these paths inside the sandbox.
constexpr const char* SCRATCH = "/s";      // root's, open to every user and sticky, as /tmp is
constexpr const char* OTHERS = "/s/r";     // root's directory holding root's file "f"
constexpr const char* ALIAS = "/s/a";      // the root of the sandbox once more, bound read-only
constexpr const char* HOLDER = "/s/u";     // the unprivileged user's directory, kept between runs,
constexpr const char* MOUNTED = "/s/u/m";  // holding a tmpfs of the user's: a mount of its own

// A folder or file of libFuzzer's, bound into the sandbox at its own absolute path.
struct Bind {
  std::string path;
  bool writable;
};

// Reads libFuzzer's command line, which Initialize may change: makes every path on it absolute
// (the runs move the current directory), gives the artifacts the first corpus folder when no
// prefix is given, and lists what must be bound. Returns "" or what is wrong with the command line
// (a flag that starts other processes, which cannot run in the sandbox; a path that does not
// exist).
std::string ReadCommandLine(int* argc, char*** argv, std::vector<Bind>* binds);

// Enters the sandbox with binds. Returns "" once inside, as NOBODY; otherwise why it cannot be
// made, and nothing has run by then. *refused tells that the host refuses a mount namespace at all
// (a machine where the caller may call the run skipped); any later step that fails is a fault.
std::string Enter(const std::vector<Bind>& binds, bool* refused);

// Looks from inside whether the process is where Enter put it: NOBODY with no capability, on the
// tmpfs root, with no mount but those Enter made. Returns "" or what is wrong.
std::string Check(const std::vector<Bind>& binds);

}  // namespace sandbox
