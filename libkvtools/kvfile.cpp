#include "kvfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvdiag.h"

namespace {

int open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

kv_file::kv_file(const std::string& path, mode) : path_(path), fd_(open_for_reading(path)) {
  if (fd_ < 0) kv_diag_fatal_file(path_);
}

std::unique_ptr<kv_file> kv_file::open_if_readable(const std::string& path) {
  const int fd = open_for_reading(path);
  return fd < 0 ? nullptr : std::make_unique<kv_file>(path, fd);
}

std::vector<std::uint8_t> kv_file::read_head(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t used = 0;
  while (used < count) {
    const ssize_t got = ::read(fd_, bytes.data() + used, count - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

kv_file::~kv_file() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// `bytes`, then every byte from the current position of the open file `fd`
// to its end.
std::vector<std::uint8_t> read_from(int fd, const std::string& path, std::vector<std::uint8_t> bytes = {}) {
  struct stat info {};
  std::size_t used = bytes.size();
  // The size of a regular file is known; devices and pipes are read until
  // they end.
  std::size_t capacity = used + (1 << 16);
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && info.st_size > 0) capacity = std::max(used, static_cast<std::size_t>(info.st_size)) + 1;
  bytes.resize(capacity);
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const std::size_t asked = bytes.size() - used;
    const ssize_t got = ::read(fd, bytes.data() + used, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) kv_diag_fatal_file(path);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // A regular file gives fewer bytes than asked for only at its end.
    if (regular && static_cast<std::size_t>(got) < asked) break;
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> kv_file::read_all(std::vector<std::uint8_t> start) {
  return read_from(fd_, path_, std::move(start));
}

kv_file_mapping::~kv_file_mapping() {
  ::munmap(const_cast<void*>(address_), size_);
  ::close(fd_);
}

bool kv_file_mapping::copy(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

std::shared_ptr<const kv_file_mapping> map_whole(int fd, std::size_t least, bool populate) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) < least) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (address == MAP_FAILED) return nullptr;
  // The mapping keeps a descriptor of its own for `copy`.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    ::munmap(address, size);
    return nullptr;
  }
  return std::make_shared<const kv_file_mapping>(address, size, own);
}

}  // namespace

std::shared_ptr<const kv_file_mapping> kv_file::map_all(std::size_t least, bool populate) const {
  return map_whole(fd_, least, populate);
}

// --- Kinds of files and whole-file images ---------------------------------------

kv_file_kind kv_identify_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return KV_FILE_UNREADABLE;
  std::uint8_t head[KV_ARCHIVE_MAGIC_SIZE];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return kv_identify_bytes(std::span<const std::uint8_t>(head, got));
}

kv_file_kind kv_identify_bytes(std::span<const std::uint8_t> head) {
  if (head.size() >= 2 && head[0] == 'J' && head[1] == 'Q') return KV_FILE_OBJECT;
  if (head.size() >= KV_ARCHIVE_MAGIC_SIZE && std::memcmp(head.data(), KV_ARCHIVE_MAGIC, KV_ARCHIVE_MAGIC_SIZE) == 0) {
    return KV_FILE_ARCHIVE;
  }
  return KV_FILE_OTHER;
}

std::unique_ptr<kv_file_image> kv_read_file_image(const std::string& path) {
  kv_file input(path, kv_file::mode::read);
  return std::make_unique<kv_file_image>(input.read_all());
}

std::unique_ptr<kv_file_image> kv_read_file_of_kind(const std::string& path, kv_file_kind wanted, kv_file_kind& kind,
                                                    std::size_t map_from) {
  const std::unique_ptr<kv_file> input = kv_file::open_if_readable(path);
  if (!input) {
    kind = KV_FILE_UNREADABLE;
    return nullptr;
  }
  std::vector<std::uint8_t> head = input->read_head(KV_ARCHIVE_MAGIC_SIZE);
  kind = kv_identify_bytes(head);
  if (kind != wanted) return nullptr;
  auto image = std::make_unique<kv_file_image>();
  // A file that is never to be mapped is not asked for its size twice.
  if (map_from != SIZE_MAX) image->mapping = input->map_all(map_from);
  if (!image->mapping) image->data = input->read_all(std::move(head));
  image->size = static_cast<std::int64_t>(image->bytes().size());
  return image;
}

void kv_free_file_image(std::unique_ptr<kv_file_image> image) { image.reset(); }

void kv_file_image::copy(std::uint64_t offset, std::span<std::uint8_t> into) const {
  const std::span<const std::uint8_t> all = bytes();
  KV_ASSERT(offset <= all.size() && into.size() <= all.size() - offset);
  if (mapping && mapping->copy(offset, into)) return;
  // Through the mapping: a file cut short raises SIGBUS here.
  std::memcpy(into.data(), all.data() + offset, into.size());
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

void kv_replace_file(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces) {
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

void kv_write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Through a new file renamed into place, like an archive: the bytes may be
  // a view of the very file being replaced (a member extracted under the
  // archive's own name), which truncating it first would destroy.
  kv_replace_file(path, {bytes});
}

kv_file_lock::~kv_file_lock() { release(); }

void kv_file_lock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool kv_file_lock::acquire(const std::string& path) {
  release();
  path_ = path;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;  // nothing there to lock; the run reports it when it reads
    struct stat locked {};
    if (::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      ::close(fd);
      return false;
    }
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {  // a file system without locks: go on unlocked
      ::close(fd);
      return false;
    }
    // The run that held the lock may have renamed a new archive over the
    // path meanwhile; then the file locked here is no longer the archive.
    struct stat current {};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 && current.st_dev == locked.st_dev &&
        current.st_ino == locked.st_ino) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
  }
}

std::vector<std::uint8_t> kv_file_lock::read_all() const { return read_from(fd_, path_); }

std::shared_ptr<const kv_file_mapping> kv_file_lock::map_all(std::size_t least, bool populate) const {
  return map_whole(fd_, least, populate);
}
