// SPDX-License-Identifier: Apache-2.0
// run_limited [--file-size=BYTES] [--address-space=BYTES]
//             [--ignore-file-size-signal] [--umask=MODE]
//             [--output=PATH | --output-to-closed-pipe] -- PROGRAM ARGS...
//
// Sets the given resource limits, signal disposition and file-creation
// mask, and the standard output (the file at PATH, or a pipe whose reader
// has gone, with SIGPIPE ignored), then replaces itself with PROGRAM. The tests use it to run dover
// under limits without running code of their own in a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_limited: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

unsigned long long number(std::string_view text, int base) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.data(), &end, base);
  if (errno != 0 || end == text.data() || *end != '\0') {
    errno = EINVAL;
    fail(text.data());
  }
  return value;
}

void limit(int resource, unsigned long long bytes, const char* what) {
  const rlimit value{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(resource, &value) != 0) fail(what);
}

// Makes `fd` the standard output.
void output_to(int fd) {
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) fail("standard output");
  ::close(fd);
}

void output_to_closed_pipe() {
  int ends[2];
  if (::pipe(ends) != 0) fail("pipe");
  ::close(ends[0]);
  output_to(ends[1]);
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) fail("SIGPIPE");
}

}  // namespace

int main(int argc, char** argv) {
  bool ignore_file_size_signal = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--file-size=")) {
      limit(RLIMIT_FSIZE, number(arg.substr(12), 10), "RLIMIT_FSIZE");
    } else if (arg.starts_with("--address-space=")) {
      limit(RLIMIT_AS, number(arg.substr(16), 10), "RLIMIT_AS");
    } else if (arg == "--ignore-file-size-signal") {
      ignore_file_size_signal = true;
    } else if (arg.starts_with("--umask=")) {
      ::umask(static_cast<mode_t>(number(arg.substr(8), 8)));
    } else if (arg.starts_with("--output=")) {
      output_to(::open(argv[i] + 9, O_WRONLY));
    } else if (arg == "--output-to-closed-pipe") {
      output_to_closed_pipe();
    } else {
      errno = EINVAL;
      fail(argv[i]);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    fail("no program");
  }
  if (::signal(SIGXFSZ, ignore_file_size_signal ? SIG_IGN : SIG_DFL) == SIG_ERR) fail("SIGXFSZ");
  ::execv(argv[i + 1], argv + i + 1);
  fail(argv[i + 1]);
}
