// SPDX-License-Identifier: Apache-2.0
// Times one run of a command from a process that is small and does nothing
// else, so that what is measured is the command: its start, its work and its
// exit, and not the start-up costs or the memory of the program that asks
// for the measurement (the kernel carries the peak resident set size of the
// process that spawns a command over into the command's own, and a large
// spawner also pays more to start it).
//
//     launch OUTPUT COMMAND [ARG ...]
//
// Runs COMMAND with its standard output going to the file OUTPUT (made or
// emptied; /dev/null to drop it), waits for it, and prints one line:
//
//     WALL_SECONDS USER_SECONDS SYSTEM_SECONDS PEAK_RSS_KIB EXIT_STATUS
//
// The wall time runs from just before the spawn to the return of wait4; the
// others are the kernel's accounting of the command. A command killed by a
// signal gives 128 plus the signal's number as its status. The launcher's
// own status is 0 once the command ran, 2 when it could not be started.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: launch OUTPUT COMMAND [ARG ...]\n", stderr);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const double start = now();
  const int failed = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
  if (failed != 0) {
    std::fprintf(stderr, "launch: cannot start %s: %s\n", argv[2], std::strerror(failed));
    return 2;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("launch: wait4");
      return 2;
    }
  }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
              code);
  return 0;
}
