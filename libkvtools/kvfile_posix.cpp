// The file layer's calls into a POSIX system.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "kvdiag.h"
#include "kvfile_platform.h"

namespace kv_platform {

namespace {

int fd_of(file_handle file) { return static_cast<int>(file); }

// The file named when a mapping is found cut short.
std::string mapped_path;

void on_bus_error(int) {
  static constexpr char text[] = ": the file was cut short while it was being read\n";
  ssize_t written = ::write(STDERR_FILENO, mapped_path.data(), mapped_path.size());
  written = ::write(STDERR_FILENO, text, sizeof text - 1);
  static_cast<void>(written);  // nothing more can be done from here
  ::_exit(1);
}

}  // namespace

file_handle open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? no_file : fd;
}

void close_file(file_handle file) { ::close(fd_of(file)); }

std::int64_t read_some(file_handle file, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(fd_of(file), into.data(), into.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::int64_t read_some_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::pread(fd_of(file), into.data(), into.size(), static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::int64_t regular_size(file_handle file) {
  struct stat info {};
  return ::fstat(fd_of(file), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

#ifdef KV_PORTABLE
// Plain reads only: whether a mapping pays, and what reading a mapped file
// that another process cut short does, differ from system to system.
const void* map_file(file_handle, std::size_t, bool) { return nullptr; }
#else
const void* map_file(file_handle file, std::size_t size, bool populate) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd_of(file), 0);
  return address == MAP_FAILED ? nullptr : address;
}
#endif

void unmap_file(const void* address, std::size_t size) { ::munmap(const_cast<void*>(address), size); }

void end_run_when_mapping_lost(const std::string& path) {
  mapped_path = path;
  std::signal(SIGBUS, on_bus_error);
}

file_handle duplicate(file_handle file) {
  const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? no_file : fd;
}

file_handle lock_file(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return no_file;  // nothing there to lock; the run reports it when it reads
    struct stat locked {};
    if (::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      ::close(fd);
      return no_file;
    }
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {  // a file system without locks: go on unlocked
      ::close(fd);
      return no_file;
    }
    // The run that held the lock may have renamed a new archive over the
    // path meanwhile; then the file locked here is no longer the archive.
    struct stat current {};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 && current.st_dev == locked.st_dev &&
        current.st_ino == locked.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

namespace {

// Writes every byte of `pieces` to `fd`, in batches of at most IOV_MAX
// pieces, going on after short writes. Returns 0, or the error number.
int write_pieces(int fd, const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::vector<iovec> pending;
  pending.reserve(pieces.size());
  for (const auto& piece : pieces) {
    if (!piece.empty()) pending.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written = ::writev(fd, &pending[first], count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    auto left = static_cast<std::size_t>(written);
    while (left > 0 && left >= pending[first].iov_len) left -= pending[first++].iov_len;
    if (left > 0) {
      pending[first].iov_base = static_cast<std::uint8_t*>(pending[first].iov_base) + left;
      pending[first].iov_len -= left;
    }
  }
  return 0;
}

// The file that a path names after following its symbolic links (the path
// itself when it is no link). A link to a missing file gives that file.
std::string resolve_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0) return target;
    link.resize(static_cast<std::size_t>(length));
    const auto slash = target.rfind('/');
    target = (link.starts_with('/') || slash == std::string::npos) ? link : target.substr(0, slash + 1) + link;
  }
  return target;  // a loop of links: let the open report it
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void fail(const std::string& path, int error_number, const std::string& temporary) {
  if (!temporary.empty()) ::unlink(temporary.c_str());
  kv_diag_fatal_file(path, error_number);
}

void write_directly(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) kv_diag_fatal_file(path);
  if (const int error = write_pieces(fd, pieces)) fail(path, error, "");
  if (::close(fd) != 0 && errno != EINTR) kv_diag_fatal_file(path);
}

}  // namespace

void replace_contents(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces) {
  const std::string target = resolve_links(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    write_directly(path, pieces);
    return;
  }

  // A new, exclusively created file next to the target, renamed over it once
  // every byte is written.
  const auto slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The name stays short enough for any file system however long the base.
  std::string temporary = directory + "." + base.substr(0, 200) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) kv_diag_fatal_file(path);

  const mode_t permissions = exists ? (old.st_mode & 07777) : new_file_mode();
  int error = ::fchmod(fd, permissions) != 0 ? errno : 0;
  if (error == 0) error = write_pieces(fd, pieces);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) fail(path, error, temporary);
}

}  // namespace kv_platform
