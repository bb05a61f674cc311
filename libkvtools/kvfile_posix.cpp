// SPDX-License-Identifier: Apache-2.0
// The file layer's calls into a POSIX system.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "kvbytes.h"
#include "kvdiag.h"
#include "kvfile_platform.h"

namespace kv_platform {

namespace {

template <class Kind>
int fd_of(native_handle<Kind> handle) { return static_cast<int>(handle.value); }

file_handle open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return no_file;
  // Opening a FIFO does not wait for a writer; reading one without a writer
  // then finds its end at once. O_NONBLOCK is the only status flag opened
  // with, so clearing every status flag clears it.
  ::fcntl(fd, F_SETFL, 0);
  return file_handle{fd};
}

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
const void* map_file(file_handle, std::size_t) {
  errno = ENOSYS;
  return nullptr;
}
#else
const void* map_file(file_handle file, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(file), 0);
  return address == MAP_FAILED ? nullptr : address;
}
#endif

file_handle duplicate(file_handle file) {
  const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? no_file : file_handle{fd};
}

}  // namespace

// Folders of POSIX systems tell case apart (but for a few file systems,
// such as FAT, which a library rarely lives on).
std::string name_key(const std::string&, const std::string& name) { return name; }

bool same_file(file_handle a, file_handle b) {
  struct stat first {}, second {};
  return ::fstat(fd_of(a), &first) == 0 && ::fstat(fd_of(b), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

namespace {

int open_at(int folder, const std::string& path, int flags, mode_t mode = 0) {
  return ::openat(folder, path.c_str(), flags | O_CLOEXEC, mode);
}

error failed_with(int code) {
  failure kind = failure::other;
  if (code == EINTR) kind = failure::interrupted;
  else if (code == EEXIST) kind = failure::exists;
  else if (code == ENOENT) kind = failure::missing;
  else if (code == EACCES || code == EPERM) kind = failure::denied;
  return {kind, code};
}

error failed() { return failed_with(errno); }

// A write that found some of its bytes gone (EFAULT): they are a mapped
// file's, which another process cut short. Reading them here raises the
// SIGBUS that reading the mapping raises, for the calling program to handle
// as it does there (dover reports the file cut short, once); a fault of any
// other kind stays the write's error. Touching one byte of each page finds
// the lost part.
error write_failed(std::span<const std::span<const std::uint8_t>> pieces) {
  const int code = errno;
  if (code == EFAULT) {
    constexpr std::size_t step = 4096;  // at most a page
    for (const auto& piece : pieces) {
      const volatile std::uint8_t* bytes = piece.data();
      for (std::size_t at = 0; at < piece.size(); at += step) static_cast<void>(bytes[at]);
    }
  }
  return failed_with(code);
}

error checked(int result) { return result == 0 ? error{} : failed(); }

// The count of a read that gave `result` (-1 for a failure).
error counted(std::int64_t result, std::size_t& got) {
  got = result > 0 ? static_cast<std::size_t>(result) : 0;
  return result < 0 ? failed() : error{};
}

file_facts facts_of(const struct stat& info) {
  const file_kind kind = S_ISREG(info.st_mode)   ? file_kind::regular
                         : S_ISLNK(info.st_mode) ? file_kind::link
                         : S_ISDIR(info.st_mode) ? file_kind::folder
                                                 : file_kind::other;
  return {kind, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_nlink)};
}

#if defined(__linux__) && !defined(KV_PORTABLE)
// Copies up to `count` bytes of the file `from`, at `offset`, to the current
// position of `to` inside the kernel: the count copied (0 at the end of
// `from`), or -1 and errno.
ssize_t copy_between(int from, off_t offset, int to, std::size_t count) {
  loff_t at = offset;
  return ::copy_file_range(from, &at, to, nullptr, count, 0);
}

// Starts writing the `count` bytes before the current position of `to` out
// to the disk, without waiting for them. A file written in place of another
// is flushed before it takes that one's place; with the pieces copied first
// already on their way, the flush has less left to wait for while the rest
// is copied. Only a start: the flush still waits for every byte and reports
// what failed, so a failure here changes nothing.
void start_writeback(int to, std::size_t count) {
  const off_t end = ::lseek(to, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(count)) {
    ::sync_file_range(to, end - static_cast<off_t>(count), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
  }
}
#else
// Plain writes only.
ssize_t copy_between(int, off_t, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}

void start_writeback(int, std::size_t) {}
#endif

// The most that one copy between files takes, so that the pieces copied
// first are on their way to the disk while the next are copied; and the
// least that a write or copy sends on its way at once (smaller ones are
// left to the flush).
constexpr std::size_t copy_piece = 8 << 20;
constexpr std::size_t writeback_least = 1 << 20;

// The errors with which the system refuses to copy between two files (too
// old a kernel, file systems that cannot, files of other kinds); the bytes
// are then written from memory.
bool copy_refused(int code) { return code == ENOSYS || code == EXDEV || code == EINVAL || code == EOPNOTSUPP; }

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;
#endif

// The folder named by `path` relative to `folder`, open, and the last name
// of `path`.
error enter(int folder, const std::string& path, int& found, std::string& name) {
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  found = open_at(folder, parent, folder_flags);
  if (found < 0) return failed();
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {};
}

// --- Access lists and extended attributes ----------------------------------------

#ifdef __linux__
constexpr const char* access_list_name = "system.posix_acl_access";

// The permission bits of the owning group that an access list in its
// extended-attribute form grants in effect: the group's entry, less what
// its mask takes away. -1 when the list has no group entry. The form is
// little-endian on every processor.
int group_bits_of_access_list(const std::vector<char>& list) {
  constexpr std::uint16_t group_entry = 0x04, mask_entry = 0x10;
  const kv_bytes entries(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
  int group = -1, mask = 7;
  for (std::size_t at = 4; entries.contains(at, 8); at += 8) {
    const std::uint16_t tag = entries.u16(at), bits = entries.u16(at + 2);
    if (tag == group_entry) group = bits & 7;
    if (tag == mask_entry) mask = bits & 7;
  }
  return group < 0 ? -1 : group & mask;
}

// The extended attributes of `from`, access lists among them, given to
// `to`. Where the access list may not be given, `to` keeps its mode's bits,
// whose group bits are then those that the list granted the group in
// effect: no one may do more with the new file than with the old.
void copy_attributes(int from, int to, mode_t mode) {
  std::vector<char> names(256);
  ssize_t length;
  while ((length = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (length <= 0) return;
  for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
    std::vector<char> value(256);
    ssize_t size;
    while ((size = ::fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    if (::fsetxattr(to, name, value.data(), value.size(), 0) == 0 || std::strcmp(name, access_list_name) != 0) {
      continue;
    }
    const int group = group_bits_of_access_list(value);
    if (group < 0) continue;
    // The new file is the run's own: nothing refuses this.
    [[maybe_unused]] const int narrowed = ::fchmod(to, (mode & ~mode_t{070}) | static_cast<mode_t>(group << 3));
  }
}

// An access list that the new file took from its folder's default list,
// where the old file had none, is removed: its entries would give access
// that the old file never gave.
void drop_access_list_unless(int from, int to) {
  if (::fgetxattr(from, access_list_name, nullptr, 0) < 0 && errno == ENODATA) {
    ::fremovexattr(to, access_list_name);
  }
}
#else
void copy_attributes(int, int, mode_t) {}
void drop_access_list_unless(int, int) {}
#endif

// The mode of a new file that could not be given the old file's group, so
// that no one gains access: the old group's users now fall under the
// others' bits, and the new group's users fell under them before, so both
// get what the old group and the others both had.
mode_t narrowed_for_another_group(mode_t mode) {
  const mode_t shared = (mode >> 3) & mode & 07;
  return (mode & ~mode_t{077}) | (shared << 3) | shared;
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
std::array<bool, ending_signals.size()> installed{};
struct sigaction file_size_action {};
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

// --- The primitives ---------------------------------------------------------------

class posix_system final : public file_system {
 public:
  std::string error_text(const error& failed) override { return std::strerror(static_cast<int>(failed.code)); }

  error open_for_reading(const std::string& path, file_handle& file) override {
    file = kv_platform::open_for_reading(path);
    return file == no_file ? failed() : error{};
  }
  error read(file_handle file, std::span<std::uint8_t> into, std::size_t& got) override {
    return counted(read_some(file, into), got);
  }
  error read_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got) override {
    return counted(read_some_at(file, offset, into), got);
  }
  std::int64_t regular_size(file_handle file) override { return kv_platform::regular_size(file); }
  error map(file_handle file, std::size_t size, const void*& address) override {
    address = map_file(file, size);
    return address == nullptr ? failed() : error{};
  }
  void unmap(const void* address, std::size_t size) override { ::munmap(const_cast<void*>(address), size); }
  error duplicate(file_handle file, file_handle& copy) override {
    copy = kv_platform::duplicate(file);
    return copy == no_file ? failed() : error{};
  }
  // The lock is an open handle of the file itself.
  error open_locked(lock_handle lock, const std::string&, file_handle& file) override {
    return duplicate(file_handle{lock.value}, file);
  }

  error open_for_writing(const std::string& path, file_handle& file) override {
    const int fd = open_at(AT_FDCWD, path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failed();
    // The open that would create the file: the kernel's protections of
    // files and FIFOs that others planted in sticky folders apply to it.
    const int created = open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    const int code = errno;
    ::close(fd);
    if (created < 0) return failed_with(code);
    // Writes to a FIFO or device wait for their reader from here on.
    ::fcntl(created, F_SETFL, ::fcntl(created, F_GETFL) & ~O_NONBLOCK);
    file = file_handle{created};
    return {};
  }

  error facts(file_handle file, file_facts& out) override {
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0) return failed();
    out = facts_of(info);
    return {};
  }

  error facts_at(folder_handle folder, const std::string& name, file_facts& out) override {
    struct stat info {};
    if (::fstatat(fd_of(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    out = facts_of(info);
    return {};
  }

  error facts_of_path(const std::string& path, file_facts& out) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failed();
    out = facts_of(info);
    return {};
  }

  error folder_of_path(const std::string& path, folder_handle& folder, std::string& name) override {
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return failed_with(EISDIR);
    int found = -1;
    if (const error failure = enter(AT_FDCWD, path, found, name)) return failure;
    folder = folder_handle{found};
    return {};
  }

  // The symbolic links of `name` are followed one by one, as the open
  // followed them; the policy checks the answer against the file opened.
  error folder_of_file(folder_handle folder, const std::string& name, file_handle, folder_handle& found,
                       std::string& found_name, std::string& shown) override {
    int at = ::fcntl(fd_of(folder), F_DUPFD_CLOEXEC, 0);
    if (at < 0) return failed();
    found_name = name;
    for (int hops = 0;; ++hops) {
      struct stat info {};
      if (::fstatat(at, found_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) break;
      std::string target(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : PATH_MAX, '\0');
      const ssize_t length = hops == 40 ? -1 : ::readlinkat(at, found_name.c_str(), target.data(), target.size());
      if (length < 0) break;  // the check of the answer fails
      target.resize(static_cast<std::size_t>(length));
      // The link's own folder, then the folders its text goes through.
      const std::string through = target.substr(0, target.rfind('/') + 1);
      shown = target.starts_with('/') ? through : shown + through;
      int next = -1;
      const error failure = enter(at, target, next, found_name);
      ::close(at);
      if (failure) return failure;
      at = next;
    }
    found = folder_handle{at};
    return {};
  }

  error create_at(folder_handle folder, const std::string& name, file_handle& file) override {
    const int fd = open_at(fd_of(folder), name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return failed();
    file = file_handle{fd};
    return {};
  }

  error create_temporary(folder_handle folder, const std::string& name, bool replacing, file_handle& file) override {
    const int fd = open_at(fd_of(folder), name, O_WRONLY | O_CREAT | O_EXCL, replacing ? 0600 : 0666);
    if (fd < 0) return failed();
    file = file_handle{fd};
    return {};
  }

  error carry_over(file_handle from, file_handle to) override {
    if (from == no_file) return {};
    struct stat old {};
    if (::fstat(fd_of(from), &old) != 0) return failed();
    bool group_kept = ::fchown(fd_of(to), old.st_uid, old.st_gid) == 0;
    // Else keeping the group alone is all that is left to try; if that
    // fails too, the new file has the user's group.
    if (!group_kept) group_kept = ::fchown(fd_of(to), static_cast<uid_t>(-1), old.st_gid) == 0;
    drop_access_list_unless(fd_of(from), fd_of(to));
    const mode_t mode = old.st_mode & 01777;
    if (::fchmod(fd_of(to), mode) != 0) return failed();
    copy_attributes(fd_of(from), fd_of(to), mode);
    if (!group_kept) {
      // After the access list, whose group class this narrows as well.
      struct stat now {};
      if (::fstat(fd_of(to), &now) != 0) return failed();
      if (::fchmod(fd_of(to), narrowed_for_another_group(now.st_mode & 01777)) != 0) return failed();
    }
    return {};
  }

  void clear_set_id(file_handle file) override {
    // Where the file may not be changed, writing it as another user clears them.
    struct stat info {};
    if (::fstat(fd_of(file), &info) == 0 && (info.st_mode & 06000) != 0) {
      [[maybe_unused]] const int cleared = ::fchmod(fd_of(file), info.st_mode & 01777);
    }
  }

  error write(file_handle file, std::span<const std::span<const std::uint8_t>> pieces,
              std::size_t& written) override {
    std::array<iovec, 1024> batch;
    const std::size_t count = std::min({pieces.size(), batch.size(), static_cast<std::size_t>(IOV_MAX)});
    for (std::size_t i = 0; i < count; ++i) {
      batch[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
    }
    const ssize_t done = ::writev(fd_of(file), batch.data(), static_cast<int>(count));
    if (done < 0) return write_failed(pieces.first(count));
    if (done == 0) return failed_with(EIO);
    written = static_cast<std::size_t>(done);
    if (written >= writeback_least) start_writeback(fd_of(file), written);
    return {};
  }

  error write_at(file_handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                 std::size_t& written) override {
    const ssize_t done = ::pwrite(fd_of(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0) return write_failed(std::span(&bytes, 1));
    if (done == 0) return failed_with(EIO);
    written = static_cast<std::size_t>(done);
    return {};
  }

  error copy(file_handle from, std::uint64_t offset, file_handle to, std::size_t count,
             std::size_t& copied) override {
    const ssize_t done =
        copy_between(fd_of(from), static_cast<off_t>(offset), fd_of(to), std::min(count, copy_piece));
    if (done < 0) return copy_refused(errno) ? error{failure::refused, errno} : failed();
    copied = static_cast<std::size_t>(done);
    if (copied >= writeback_least) start_writeback(fd_of(to), copied);
    return {};
  }

  error seek(file_handle file, std::uint64_t offset) override {
    return ::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? failed() : error{};
  }

  error truncate(file_handle file, std::uint64_t size) override {
    return checked(::ftruncate(fd_of(file), static_cast<off_t>(size)));
  }

  error flush(file_handle file) override { return checked(::fsync(fd_of(file))); }

  error close(file_handle file) override { return checked(::close(fd_of(file))); }
  error close_folder(folder_handle folder) override { return checked(::close(fd_of(folder))); }

  error rename(folder_handle from_folder, const std::string& from, folder_handle to_folder, const std::string& to,
               bool over) override {
    const int a = fd_of(from_folder), b = fd_of(to_folder);
    int result = -1;
    if (over) {
      result = ::renameat(a, from.c_str(), b, to.c_str());
    } else {
#ifdef RENAME_NOREPLACE
      result = ::renameat2(a, from.c_str(), b, to.c_str(), RENAME_NOREPLACE);
      if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = link_then_unlink(a, from, b, to);
#else
      result = link_then_unlink(a, from, b, to);
#endif
    }
    if (result != 0 && errno == EXDEV) return {failure::refused, EXDEV};
    return checked(result);
  }

  error remove(folder_handle folder, const std::string& name) override {
    return checked(::unlinkat(fd_of(folder), name.c_str(), 0));
  }

  // A lock is the file itself, open for reading.
  error open_for_lock(const std::string& path, lock_handle& lock) override {
    const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return failed();
    lock = lock_handle{fd};
    return {};
  }

  error lock(lock_handle lock) override {
    if (::flock(fd_of(lock), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) return failed();
    return {errno == EWOULDBLOCK ? failure::busy : failure::refused, errno};
  }
  error lock_facts(lock_handle lock, file_facts& out) override { return facts(file_handle{lock.value}, out); }
  // Closing the file releases its lock.
  error close_lock(lock_handle lock) override { return checked(::close(fd_of(lock))); }

  void watch_interrupts(bool on) override {
    if (!on) {
      temporary_exists = false;
      for (std::size_t i = 0; i < ending_signals.size(); ++i) {
        if (installed[i]) ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
      }
      ::sigaction(SIGXFSZ, &file_size_action, nullptr);
      return;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &file_size_action);
    struct sigaction handler {};
    handler.sa_handler = on_ending_signal;
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
      ::sigaction(ending_signals[i], nullptr, &previous_actions[i]);
      // A signal that the run ignores stays ignored.
      installed[i] = previous_actions[i].sa_handler != SIG_IGN;
      if (installed[i]) ::sigaction(ending_signals[i], &handler, nullptr);
    }
  }

  // Named before the file is made, so that no moment is left in which it
  // exists unknown to the handler.
  void interrupt_removes(folder_handle folder, const std::string& name) override {
    temporary_exists = false;
    if (name.empty()) return;
    temporary_folder = fd_of(folder);
    name.copy(temporary_name, sizeof temporary_name - 1);
    temporary_name[std::min(name.size(), sizeof temporary_name - 1)] = '\0';
    temporary_exists = true;
  }

  void hold_interrupts(bool hold) override {
    holding_signals = hold;
    if (hold) return;
    if (const int signal = held_signal.exchange(0)) end_run(signal);
  }

 private:
  // A rename that fails with EEXIST where the name is taken, on a system
  // without one: a second link, then the first removed. A file system
  // without links gets a plain rename.
  static int link_then_unlink(int a, const std::string& from, int b, const std::string& to) {
    if (::linkat(a, from.c_str(), b, to.c_str(), 0) == 0) return ::unlinkat(a, from.c_str(), 0);
    if (errno == EPERM || errno == EOPNOTSUPP) return ::renameat(a, from.c_str(), b, to.c_str());
    return -1;
  }
};

}  // namespace

file_system& real_system() {
  static posix_system system;
  return system;
}

}  // namespace kv_platform
