// The file layer of the library: whole-file reads and checked writes.
//
// Every failure to open, read or write is the fatal file error of the
// diagnostics (the path, ": ", the system's text; status 1). Replacing a
// file goes through a new file in the same directory that is renamed over
// the old one only when every byte was written, so the old file stays whole
// whatever happens to the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class kv_file {
 public:
  enum class mode { read };
  kv_file(const std::string& path, mode how);
  ~kv_file();
  kv_file(const kv_file&) = delete;
  kv_file& operator=(const kv_file&) = delete;

  // Every byte from the current position to the end of the file.
  std::vector<std::uint8_t> read_all();

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes `pieces`, in order, as the new content of the file at `path`. When
// `path` is a symbolic link, the file it points to is replaced and the link
// kept; the new file gets the old one's permission bits (0666 less the umask
// for a new file). A path that exists and is not a regular file (a device, a
// FIFO) is written directly.
void kv_replace_file(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces);

// Creates or truncates the file at `path` and writes `bytes` to it.
void kv_write_file(const std::string& path, std::span<const std::uint8_t> bytes);
