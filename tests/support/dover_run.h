// Runs the built `dover` in a fresh temporary directory and captures what it
// prints and how it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct dover_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// A fresh temporary directory, removed with everything in it at the end of
// its scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& text) const;
  std::vector<std::uint8_t> read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct dover_options {
  std::vector<std::string> env;          // extra NAME=VALUE entries
  std::function<void()> in_child;        // runs in the child before exec
};

// Runs dover with `args` in `dir`.
dover_result run_dover(const temp_dir& dir, const std::vector<std::string>& args, const dover_options& options = {});

// The usage text, exactly as dover prints it.
extern const char* const dover_usage_text;
