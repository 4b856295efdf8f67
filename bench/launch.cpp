// Runs one measured program the same way for every program the benchmark compares: in a session
// of its own with no controlling terminal, standard input, output and error on /dev/null. Prints
// "<wall ns> <peak RSS KiB> <wait status> <rmdir errno> <user us> <system us>" on its own standard
// output for the driver; the peak RSS and the CPU times are the measured program's, as wait4 gives
// them (its threads and children included, the launcher's own --rmdir not).
//
//   launch [--cpus N] [--rmdir DIR] PROGRAM [ARG...]
//
// --cpus lets the program use only the first N of the processors the launcher may use: a program
// that runs as many threads as it has processors then runs N.
// --rmdir removes the directory DIR once the program has ended with status 0, inside the timed
// span: for a program that empties a tree and leaves its root, the removal of the root is part of
// its work. The fourth figure is 0 when DIR was removed, its errno when not, -1 without --rmdir or
// when the program failed.
//
// Linked statically and kept free of the C++ library: the kernel carries the forking process's
// peak resident size over into the child's, so the process that forks the measured one has to be
// as small as possible. `launch --idle` measures that base on its own.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

static long long Microseconds(const timeval& tv) {
  return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

// Lets this process, and so the measured program, use only the first cpus of the processors it
// may use.
static bool KeepFirstProcessors(int cpus) {
  cpu_set_t all;
  cpu_set_t some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  for (size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<size_t>(cpus); cpu++) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      taken++;
    }
  }
  return sched_setaffinity(0, sizeof some, &some) == 0;
}

// Runs argv[0] with its standard streams on /dev/null and waits for it, removing rmdirAfter in the
// timed span when it ended with status 0, then prints the figures. Returns the launcher's status.
static int RunMeasured(char** argv, const char* rmdirAfter) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return 2;
  const long long start = NowNs();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  int rmdirError = -1;
  if (rmdirAfter != nullptr && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    rmdirError = rmdir(rmdirAfter) == 0 ? 0 : errno;
  }
  const long long wall = NowNs() - start;
  printf("%lld %ld %d %d %lld %lld\n", wall, usage.ru_maxrss, status, rmdirError,
         Microseconds(usage.ru_utime), Microseconds(usage.ru_stime));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--idle") == 0) return 0;
  int first = 1;
  int cpus = 0;
  if (argc >= first + 2 && strcmp(argv[first], "--cpus") == 0) {
    cpus = atoi(argv[first + 1]);
    first += 2;
  }
  const char* rmdirAfter = nullptr;
  if (argc >= first + 2 && strcmp(argv[first], "--rmdir") == 0) {
    rmdirAfter = argv[first + 1];
    first += 2;
  }
  if (argc <= first) {
    fputs("usage: launch [--cpus N] [--rmdir DIR] PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (cpus > 0 && !KeepFirstProcessors(cpus)) return 2;
  setsid();  // no controlling terminal from here on, for this process and the measured one
  return RunMeasured(argv + first, rmdirAfter);
}
