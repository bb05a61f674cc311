// The file layer's calls into a POSIX system.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "kvdiag.h"
#include "kvfile_platform.h"

namespace kv_platform {

namespace {

int fd_of(file_handle file) { return static_cast<int>(file); }

// The file named when a mapping is found cut short.
std::string mapped_path;

void on_bus_error(int) {
  ssize_t written = ::write(STDERR_FILENO, mapped_path.data(), mapped_path.size());
  written = ::write(STDERR_FILENO, KV_DIAG_CUT_SHORT, sizeof KV_DIAG_CUT_SHORT - 1);
  written = ::write(STDERR_FILENO, "\n", 1);
  static_cast<void>(written);  // nothing more can be done from here
  ::_exit(1);
}

}  // namespace

std::string last_error_text() { return std::strerror(errno); }

file_handle open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return no_file;
  // Opening a FIFO does not wait for a writer; reading one without a writer
  // then finds its end at once.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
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

bool same_file(file_handle a, file_handle b) {
  struct stat first {}, second {};
  return ::fstat(fd_of(a), &first) == 0 && ::fstat(fd_of(b), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

#ifdef KV_PORTABLE
// Plain reads only: whether a mapping pays, and what reading a mapped file
// that another process cut short does, differ from system to system.
const void* map_file(file_handle, std::size_t) { return nullptr; }
#else
const void* map_file(file_handle file, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(file), 0);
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

int open_at(int folder, const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

#if defined(__linux__) && !defined(KV_PORTABLE)
// Copies up to `count` bytes of the file `from`, at `offset`, to the current
// position of `to` inside the kernel: the count copied (0 at the end of
// `from`), or -1 and errno.
ssize_t copy_between(int from, off_t offset, int to, std::size_t count) {
  loff_t at = offset;
  return ::copy_file_range(from, &at, to, nullptr, count, 0);
}
#else
// Plain writes only.
ssize_t copy_between(int, off_t, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// The errors with which the system refuses to copy between two files (too
// old a kernel, file systems that cannot, files of other kinds); the bytes
// are then written from memory.
bool copy_refused(int error) { return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP; }

// Writes pieces to the current position of a file, in order. Pieces in
// memory go out in batches of at most IOV_MAX, going on after short writes.
// A piece that lies inside `source` is copied from its file by the kernel,
// so that the pages of the mapping are not touched, until the system
// refuses a copy; from then on every piece is written from memory.
class piece_writer {
 public:
  piece_writer(int fd, const mapped_source& source) : fd_(fd), source_(source), copying_(source.file != no_file) {}

  // Returns 0, or the error number.
  int write(const std::vector<std::span<const std::uint8_t>>& pieces) {
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      if (copying_ && inside_source(piece)) {
        if (const int error = flush()) return error;
        if (const int error = copy(piece)) return error;
      } else {
        pending_.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
      }
    }
    return flush();
  }

 private:
  // The addresses are compared as numbers: a piece may view any memory.
  std::uintptr_t offset_in_source(std::span<const std::uint8_t> piece) const {
    return reinterpret_cast<std::uintptr_t>(piece.data()) - reinterpret_cast<std::uintptr_t>(source_.base);
  }

  bool inside_source(std::span<const std::uint8_t> piece) const {
    const std::uintptr_t offset = offset_in_source(piece);  // wraps around for a piece before the mapping
    return offset <= source_.size && piece.size() <= source_.size - offset;
  }

  int copy(std::span<const std::uint8_t> piece) {
    std::uintptr_t offset = offset_in_source(piece);
    while (!piece.empty()) {
      const ssize_t copied = copy_between(fd_of(source_.file), static_cast<off_t>(offset), fd_, piece.size());
      if (copied < 0 && errno == EINTR) continue;
      if (copied < 0 && !copy_refused(errno)) return errno;
      if (copied <= 0) {
        // Refused, or the file ends before the mapping does (another
        // process cut it short): the rest is written as the mapping has it.
        if (copied < 0) copying_ = false;
        pending_.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
        return flush();
      }
      piece = piece.subspan(static_cast<std::size_t>(copied));
      offset += static_cast<std::size_t>(copied);
    }
    return 0;
  }

  int flush() {
    std::size_t first = 0;
    while (first < pending_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(pending_.size() - first, IOV_MAX));
      const ssize_t written = ::writev(fd_, &pending_[first], count);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      if (written == 0) return EIO;
      auto left = static_cast<std::size_t>(written);
      while (left > 0 && left >= pending_[first].iov_len) left -= pending_[first++].iov_len;
      if (left > 0) {
        pending_[first].iov_base = static_cast<std::uint8_t*>(pending_[first].iov_base) + left;
        pending_[first].iov_len -= left;
      }
    }
    pending_.clear();
    return 0;
  }

  const int fd_;
  const mapped_source& source_;
  bool copying_;
  std::vector<iovec> pending_;
};

// Writes every byte of `pieces` to `fd` (see piece_writer). Returns 0, or
// the error number.
int write_pieces(int fd, const std::vector<std::span<const std::uint8_t>>& pieces, const mapped_source& source = {}) {
  return piece_writer(fd, source).write(pieces);
}

// Makes `pieces` the whole content of the open regular file `fd`, over what
// it held. The pieces may be views of that very file (the archive's own
// mapping), so they are copied out before the first byte is written.
int rewrite_in_place(int fd, const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::vector<std::uint8_t> bytes;
  for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 ? 0 : errno;
}

// Renames `from` to `to` in `folder`, failing with EEXIST when `to` exists.
// Where the system or the file system cannot tell, a plain rename.
int rename_unless_taken(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  const int result = ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE);
  if (result == 0 || (errno != EINVAL && errno != ENOSYS)) return result;
#endif
  return ::renameat(folder, from.c_str(), folder, to.c_str());
}

// --- Signals while a file is replaced ------------------------------------------

// While a file is replaced, a write past the file-size limit fails with an
// error of its own instead of ending the process (SIGXFSZ is ignored), and a
// request to end the run (SIGINT, SIGTERM, SIGHUP) first removes the
// temporary file, then ends the run as the signal would have. While an
// existing file is rewritten in place, such a request waits until the file
// is whole again. The handler reaches its state through these statics.
constexpr std::array<int, 3> ending_signals{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, ending_signals.size()> previous_actions{};
int temporary_folder = -1;
char temporary_name[NAME_MAX + 1];
std::atomic<bool> temporary_exists{false};
std::atomic<bool> holding_signals{false};
std::atomic<int> held_signal{0};

void end_run(int signal) {
  if (temporary_exists) ::unlinkat(temporary_folder, temporary_name, 0);
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (ending_signals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  }
  ::raise(signal);  // delivered as the handler returns, or at once outside it
}

void on_ending_signal(int signal) {
  if (holding_signals) {
    held_signal = signal;
    return;
  }
  end_run(signal);
}

class signal_guard {
 public:
  signal_guard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &file_size_action_);
    struct sigaction handler {};
    handler.sa_handler = on_ending_signal;
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
      ::sigaction(ending_signals[i], nullptr, &previous_actions[i]);
      // A signal that the run ignores stays ignored.
      installed_[i] = previous_actions[i].sa_handler != SIG_IGN;
      if (installed_[i]) ::sigaction(ending_signals[i], &handler, nullptr);
    }
  }
  ~signal_guard() {
    temporary_exists = false;
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
      if (installed_[i]) ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
    }
    ::sigaction(SIGXFSZ, &file_size_action_, nullptr);
  }
  signal_guard(const signal_guard&) = delete;
  signal_guard& operator=(const signal_guard&) = delete;

  // The temporary file that an ending signal removes; named before it is
  // made, so that no moment is left in which it exists unknown.
  static void name_temporary(int folder, const std::string& name) {
    temporary_exists = false;
    temporary_folder = folder;
    name.copy(temporary_name, sizeof temporary_name - 1);
    temporary_name[std::min(name.size(), sizeof temporary_name - 1)] = '\0';
    temporary_exists = true;
  }
  static void forget_temporary() { temporary_exists = false; }

  // Ending signals wait from `hold` to `release`; one that came meanwhile
  // ends the run then.
  static void hold() { holding_signals = true; }
  static void release() {
    holding_signals = false;
    if (const int signal = held_signal.exchange(0)) end_run(signal);
  }

 private:
  struct sigaction file_size_action_ {};
  std::array<bool, ending_signals.size()> installed_{};
};

// --- Where a path leads ---------------------------------------------------------

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;
#endif

// A folder, open, and a name in it.
struct location {
  int folder = -1;
  std::string name;
  bool through_link = false;  // reached by following a symbolic link

  location() = default;
  ~location() {
    if (folder >= 0) ::close(folder);
  }
  location(const location&) = delete;
  location& operator=(const location&) = delete;

  // Moves to the last component of `path`, taken relative to the current
  // folder (or the working directory at first). Returns 0 or the error.
  int enter(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open_at(folder >= 0 ? folder : AT_FDCWD, parent, folder_flags);
    if (fd < 0) return errno;
    if (folder >= 0) ::close(folder);
    folder = fd;
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return 0;
  }
};

// The folder and name of the file that `path` names: the symbolic links of
// its last component are followed one by one, as opening the path follows
// them. Only used to find the folder of a file that the kernel has already
// opened (or found missing) by the path, and checked against it.
int locate(const std::string& path, location& where) {
  if (const int error = where.enter(path)) return error;
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::fstatat(where.folder, where.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(info.st_mode)) return 0;
    if (hops == 40) return ELOOP;
    std::string target(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(where.folder, where.name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    target.resize(static_cast<std::size_t>(length));
    if (const int error = where.enter(target)) return error;
    where.through_link = true;
  }
}

// --- Replacing a file ------------------------------------------------------------

// The text of the fatal error when the path no longer names the file that
// the run opened or locked.
constexpr const char* changed_text = "changed by another program during this run";

// One replacement of the file at a path. Every failure removes what the
// replacement made (its temporary file; the file it created through a link)
// and ends the run with the fatal file error.
class replacement {
 public:
  replacement(const std::string& path, int locked, const mapped_source& source)
      : path_(path), locked_(locked), source_(source) {}
  ~replacement() {
    if (fd_ >= 0) ::close(fd_);
  }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  void run(const std::vector<std::span<const std::uint8_t>>& pieces) {
    open_target();
    if (fd_ >= 0 && !S_ISREG(old_.st_mode)) {
      // A device or a FIFO with a reader is written as it is.
      if (const int error = write_pieces(fd_, pieces)) fail(error);
      return;
    }
    if (!make_temporary()) {
      // A folder that the run may not write: the file, if it may be written,
      // is rewritten in place.
      if (fd_ < 0 || (errno != EACCES && errno != EPERM)) fail(errno);
      rewrite(pieces);
      return;
    }
    fill_temporary(pieces);
    if (fd_ >= 0 && old_.st_nlink > 1) {
      // The other links keep naming the file: the new bytes, complete in the
      // temporary file, are copied over it.
      rewrite(pieces);
      remove_temporary();
    } else {
      rename_over();
    }
  }

 private:
  // Opens the path for writing as writing it would (the kernel follows its
  // links, with its checks), without creating or truncating it, and finds
  // the folder and name of the file opened.
  void open_target() {
    fd_ = open_at(AT_FDCWD, path_, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0 && errno != ENOENT) fail(errno);
    if (fd_ < 0) {
      const auto slash = path_.rfind('/');
      const std::string last = slash == std::string::npos ? path_ : path_.substr(slash + 1);
      // A path that ends in a folder's name: creating it tells why not.
      if (last.empty() || last == "." || last == "..") fail(create_through_path() ? EISDIR : errno);
    }
    if (const int error = locate(path_, where_)) fail(error);
    if (fd_ >= 0) {
      // Writes to a FIFO or device wait for their reader from here on.
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      if (::fstat(fd_, &old_) != 0) fail(errno);
      if (S_ISREG(old_.st_mode)) check_still_named();
      else if (locked_ >= 0) fail_changed();
    } else if (locked_ >= 0) {
      fail_changed();
    }
  }

  // A link to a missing file: the file is created through the link, as
  // writing the path would create it (with the kernel's checks), just
  // before the new file is renamed over it.
  void create_through_link() {
    if (!create_through_path()) fail(errno);
    created_ = true;
    if (::fstat(fd_, &old_) != 0) fail(errno);
    if (!S_ISREG(old_.st_mode)) fail_changed();
  }

  bool create_through_path() {
    fd_ = open_at(AT_FDCWD, path_, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    return fd_ >= 0;
  }

  // The path still names the regular file opened, which is the file the run
  // locked, if it holds a lock.
  void check_still_named() {
    struct stat named {};
    if (::fstatat(where_.folder, where_.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, old_)) {
      fail_changed();
    }
    struct stat locked {};
    if (locked_ >= 0 && (::fstat(locked_, &locked) != 0 || !same_file(locked, old_))) fail_changed();
  }

  // A new file next to the file replaced, under a name of its own: a dot,
  // the name (short enough for any file system however long the name) and
  // a random suffix. A new library gets 0666 less the umask; one that
  // replaces a file gets that file's mode below.
  bool make_temporary() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary_ = "." + where_.name.substr(0, 200) + ".";
      for (int i = 0; i < 6; ++i) temporary_ += letters[letter(random)];
      signal_guard::name_temporary(where_.folder, temporary_);
      temporary_fd_ = open_at(where_.folder, temporary_, O_WRONLY | O_CREAT | O_EXCL, fd_ >= 0 ? 0600 : 0666);
      if (temporary_fd_ >= 0) return true;
      const int error = errno;
      signal_guard::forget_temporary();
      temporary_.clear();
      errno = error;
      if (error != EEXIST) return false;
    }
    return false;
  }

  // Writes the new bytes to the temporary file; it keeps the owner and
  // group of the file it replaces where the system allows, and its mode
  // without the set-user-ID and set-group-ID bits.
  void fill_temporary(const std::vector<std::span<const std::uint8_t>>& pieces) {
    int error = 0;
    if (fd_ >= 0) {
      if (::fchown(temporary_fd_, old_.st_uid, old_.st_gid) != 0) {
        // Keeping the group alone is all that is left to try; if that
        // fails too, the new file has the user's group.
        [[maybe_unused]] const int group_kept = ::fchown(temporary_fd_, static_cast<uid_t>(-1), old_.st_gid);
      }
      if (::fchmod(temporary_fd_, old_.st_mode & 01777) != 0) error = errno;
    }
    if (error == 0) error = write_pieces(temporary_fd_, pieces, source_);
    if (::close(temporary_fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    temporary_fd_ = -1;
    if (error != 0) fail(error);
  }

  void rename_over() {
    if (fd_ < 0 && where_.through_link) create_through_link();
    int result;
    if (fd_ >= 0) {
      check_still_named();
      result = ::renameat(where_.folder, temporary_.c_str(), where_.folder, where_.name.c_str());
    } else {
      // Nothing was there: nothing that appeared meanwhile is replaced.
      result = rename_unless_taken(where_.folder, temporary_, where_.name);
    }
    if (result != 0) fail(errno);
    signal_guard::forget_temporary();
    temporary_.clear();
  }

  // Rewrites the opened file in place, with ending signals held so that a
  // request to end the run does not leave it half written.
  void rewrite(const std::vector<std::span<const std::uint8_t>>& pieces) {
    check_still_named();
    signal_guard::hold();
    // The file never keeps set-user-ID or set-group-ID bits; where it may not
    // be changed, writing it as another user clears them.
    if ((old_.st_mode & 06000) != 0) static_cast<void>(::fchmod(fd_, old_.st_mode & 01777));
    const int error = rewrite_in_place(fd_, pieces);
    if (error != 0) fail(error);
    signal_guard::release();
  }

  void remove_temporary() {
    ::unlinkat(where_.folder, temporary_.c_str(), 0);
    signal_guard::forget_temporary();
    temporary_.clear();
  }

  void clean_up() {
    if (temporary_fd_ >= 0) ::close(temporary_fd_);
    if (!temporary_.empty()) remove_temporary();
    struct stat named {};
    if (created_ && ::fstatat(where_.folder, where_.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, old_)) {
      ::unlinkat(where_.folder, where_.name.c_str(), 0);
    }
  }

  [[noreturn]] void fail(int error) {
    clean_up();
    kv_diag_fatal_file(path_, error);
  }

  [[noreturn]] void fail_changed() {
    clean_up();
    kv_diag_fatal_file(path_, std::string(changed_text));
  }

  const std::string& path_;
  const int locked_;
  const mapped_source& source_;
  int fd_ = -1;
  struct stat old_ {};
  location where_;
  bool created_ = false;
  std::string temporary_;
  int temporary_fd_ = -1;
};

}  // namespace

void replace_contents(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces,
                      file_handle locked, const mapped_source& source) {
  const signal_guard guard;
  replacement(path, locked == no_file ? -1 : fd_of(locked), source).run(pieces);
}

}  // namespace kv_platform
