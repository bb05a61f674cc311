// SPDX-License-Identifier: Apache-2.0
// Runs the built `dover` (or any program) in a fresh temporary directory and
// captures what it prints and how it ends. Processes are started the same
// way on every system: posix_spawn where there is one, CreateProcessW on
// Windows; the test process itself never forks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct dover_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Names in the tests are UTF-8 on every system; a path made from one, and
// the UTF-8 text of a path (as dover takes it on its command line).
std::filesystem::path utf8_path(const std::string& name);
std::string utf8_text(const std::filesystem::path& path);

// A fresh temporary directory, removed with everything in it at the end of
// its scope. Names in it are UTF-8.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / utf8_path(name); }

  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& text) const;
  std::vector<std::uint8_t> read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// What a run changes in the process before dover starts, through the
// `run_limited` helper. Only systems with resource limits have them.
struct child_limits {
  std::optional<std::uint64_t> file_size;      // largest file it may write, in bytes
  std::optional<std::uint64_t> address_space;  // in bytes
  bool ignore_file_size_signal = false;        // else the signal ends the run
  std::optional<unsigned> umask;
  // Standard output: the file at this path instead of the captured output,
  // or a pipe whose reader has gone, with SIGPIPE ignored.
  std::optional<std::string> output;
  bool output_to_closed_pipe = false;
};

struct dover_options {
  // NAME=VALUE entries; each replaces an inherited entry of the same name.
  std::vector<std::string> env;
  // A command that runs dover: dover's path and arguments are appended to it
  // (for instance a command that changes the user first).
  std::vector<std::string> prefix;
  std::optional<child_limits> limits;
};

// Runs `argv` (its first entry is the program, looked up in PATH when it has
// no directory) in `directory` with the environment `env`, and waits for it.
dover_result run_process(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                         const std::vector<std::string>& env);

// The start of the command line that runs `program`, a program of the
// build: on a build for another processor, its emulator comes first.
std::vector<std::string> built_program(const std::string& program);

// The environment of the test process, as NAME=VALUE entries.
std::vector<std::string> inherited_environment();

// The environment of the test process without POSIXLY_CORRECT, with the
// entries of `overrides` in place of those of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides);

// Runs dover with `args` in `dir`.
dover_result run_dover(const temp_dir& dir, const std::vector<std::string>& args, const dover_options& options = {});

// The path of the dover under test.
std::string dover_path();

// The text that dover prints after a path when a file operation fails: the
// C library's text for `posix_error`, or on Windows the system's text for
// `windows_error`.
std::string system_error_text(int posix_error, unsigned long windows_error);

#ifndef _WIN32
// Makes a write on the calling thread to a pipe or FIFO that no one reads
// fail with EPIPE instead of ending the process with a signal: for the
// threads of a test that feed a FIFO to a reader that may stop.
void block_broken_pipe_signal();
#endif

// Skips the running test where the system lacks `what` (resource limits,
// symbolic links, permission bits, set-id bits, FIFOs), saying so.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(what) GTEST_SKIP() << "Windows lacks " << (what)
#else
#define SKIP_ON_WINDOWS(what) static_cast<void>(0)
#endif

// Skips the running test where the programs of the build run under an
// emulator (a Linux build for another processor, under qemu-user) that
// cannot do what the test needs, saying why.
#ifdef DOVER_EMULATOR
#define SKIP_UNDER_EMULATOR(why) GTEST_SKIP() << "under qemu-user: " << (why)
#else
#define SKIP_UNDER_EMULATOR(why) static_cast<void>(0)
#endif

// The usage text, exactly as dover prints it.
extern const char* const dover_usage_text;
