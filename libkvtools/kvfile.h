// The file layer of the library: whole-file reads and checked writes.
//
// Every failure to open, read or write is the fatal file error of the
// diagnostics (the path, ": ", the system's text; status 1). Replacing a
// file goes through a new file in the same directory that is renamed over
// the old one only when every byte was written, so the old file stays whole
// whatever happens to the process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A whole regular file read into memory of its own, which is released with
// the object. The memory is taken in large pages where the system gives
// them, and several threads fill it at once, each its own pieces: on a
// virtual machine, the first touch of every small page costs some
// microseconds, even for a file that the system holds in its cache and maps
// into the process, and a library is read from end to end.
class kv_file_pages {
 public:
  kv_file_pages(void* region, std::size_t region_size, std::size_t size)
      : region_(region), region_size_(region_size), size_(size) {}
  ~kv_file_pages();
  kv_file_pages(const kv_file_pages&) = delete;
  kv_file_pages& operator=(const kv_file_pages&) = delete;

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(region_), size_}; }

 private:
  void* region_;
  std::size_t region_size_;
  std::size_t size_;  // the file's bytes, at the start of the region
};

class kv_file {
 public:
  enum class mode { read };
  kv_file(const std::string& path, mode how);
  // Takes over `fd`, a descriptor open for reading the file at `path`.
  kv_file(const std::string& path, int fd) : path_(path), fd_(fd) {}
  ~kv_file();
  kv_file(const kv_file&) = delete;
  kv_file& operator=(const kv_file&) = delete;

  // Opens the file at `path` for reading; none when it cannot be opened.
  static std::unique_ptr<kv_file> open_if_readable(const std::string& path);

  // Up to `count` bytes from the current position: fewer at the end of the
  // file, and none more once a read fails (a directory cannot be read).
  std::vector<std::uint8_t> read_head(std::size_t count);
  // `start`, then every byte from the current position to the end of the file.
  std::vector<std::uint8_t> read_all(std::vector<std::uint8_t> start = {});
  // The whole file in pages of its own, when it is a regular file of at
  // least `least` bytes that is read whole; else none (the caller then reads
  // it with read_all, which reports what went wrong).
  std::shared_ptr<const kv_file_pages> read_into_pages(std::size_t least) const;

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

// Makes `bytes` the content of the file at `path`, as kv_replace_file does.
void kv_write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// An exclusive advisory lock (flock) on an existing regular file, held until
// the process ends or the lock is destroyed. Modifying runs take it before
// they read an archive and keep it until the new archive has been renamed
// into place, so concurrent updates of one library follow one another and
// none is lost. A path that does not exist or is not a regular file is not
// locked, and neither is a file on a file system that refuses locks.
class kv_file_lock {
 public:
  kv_file_lock() = default;
  ~kv_file_lock();
  kv_file_lock(const kv_file_lock&) = delete;
  kv_file_lock& operator=(const kv_file_lock&) = delete;

  // Waits for the lock on the file at `path`. Because a finished update
  // renames a new file over the path, the lock is taken again until the
  // locked file is the one that the path names. True when a file is held.
  bool acquire(const std::string& path);

  bool held() const { return fd_ >= 0; }
  // Every byte of the locked file.
  std::vector<std::uint8_t> read_all() const;
  // The locked file in pages of its own, as kv_file::read_into_pages.
  std::shared_ptr<const kv_file_pages> read_into_pages(std::size_t least) const;

 private:
  void release();
  std::string path_;
  int fd_ = -1;
};
