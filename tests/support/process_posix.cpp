// SPDX-License-Identifier: Apache-2.0
// Starting a process with posix_spawn: no code of the test process runs in
// the child, which matters because the tests start processes from several
// threads at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "dover_run.h"

extern char** environ;

namespace {

// An unnamed file for one of the child's streams, so that a large output
// cannot fill a pipe and stall the child.
class capture_file {
 public:
  capture_file() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dover-output-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
    ::unlink(pattern.c_str());
  }
  ~capture_file() { ::close(fd_); }
  capture_file(const capture_file&) = delete;
  capture_file& operator=(const capture_file&) = delete;

  int fd() const { return fd_; }
  std::string text() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    ssize_t got;
    while ((got = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return text;
  }

 private:
  int fd_ = -1;
};

void check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// The spawn's file actions and attributes, released whatever happens.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  spawn_setup() {
    check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    check(::posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  }
  ~spawn_setup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string system_error_text(int posix_error, unsigned long) { return std::strerror(posix_error); }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

dover_result run_process(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                         const std::vector<std::string>& env) {
  capture_file out, err;
  spawn_setup setup;
  check(::posix_spawn_file_actions_adddup2(&setup.actions, out.fd(), STDOUT_FILENO), "adddup2");
  check(::posix_spawn_file_actions_adddup2(&setup.actions, err.fd(), STDERR_FILENO), "adddup2");
  check(::posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str()), "addchdir");
  // The child starts with every signal at its default and none blocked,
  // whatever the test process does with them.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(::posix_spawnattr_setsigdefault(&setup.attributes, &all), "setsigdefault");
  check(::posix_spawnattr_setsigmask(&setup.attributes, &none), "setsigmask");
  check(::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "setflags");

  std::vector<std::string> arguments = argv, environment = env;
  const std::vector<char*> argument_pointers = pointers(arguments), environment_pointers = pointers(environment);
  pid_t pid = 0;
  check(::posix_spawnp(&pid, argument_pointers[0], &setup.actions, &setup.attributes, argument_pointers.data(),
                       environment_pointers.data()),
        argv[0].c_str());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  dover_result result;
  result.out = out.text();
  result.err = err.text();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void block_broken_pipe_signal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}
