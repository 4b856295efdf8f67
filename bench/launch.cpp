// Runs one measured program the same way for every program the benchmark compares: in a session
// of its own with no controlling terminal, standard input, output and error on /dev/null. Prints
// "<wall ns> <peak RSS KiB> <wait status>" on its own standard output for the driver.
//
// Linked statically and kept free of the C++ library: the kernel carries the forking process's
// peak resident size over into the child's, so the process that forks the measured one has to be
// as small as possible. `launch --idle` measures that base on its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--idle") == 0) return 0;
  if (argc < 2) {
    fputs("usage: launch PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  setsid();  // no controlling terminal from here on, for this process and the measured one
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return 2;
  const long long start = NowNs();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  const long long wall = NowNs() - start;
  printf("%lld %ld %d\n", wall, usage.ru_maxrss, status);
  return 0;
}
