// SPDX-License-Identifier: Apache-2.0
// The file layer's logic that is the same on every platform; the calls into
// the system are in kvfile_platform.h.

#include "kvfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvdiag.h"
#include "kvfile_platform.h"
#include "kvtext.h"

using kv_platform::file_handle;
using kv_platform::file_system;

namespace {

// Makes `call` again for as long as a signal interrupts it.
template <typename Call>
kv_platform::error again(Call call) {
  kv_platform::error failed;
  do failed = call();
  while (failed.kind == kv_platform::failure::interrupted);
  return failed;
}

file_handle open_for_reading(file_system& system, const std::string& path, kv_platform::error& failed) {
  file_handle fd = kv_platform::no_file;
  failed = again([&] { return system.open_for_reading(path, fd); });
  return failed ? kv_platform::no_file : fd;
}

}  // namespace

std::unique_ptr<kv_file> kv_file::open_if_readable(const std::string& path) {
  return open_if_readable(kv_platform::real_system(), path);
}

std::unique_ptr<kv_file> kv_file::open_if_readable(file_system& system, const std::string& path) {
  kv_platform::error failed;
  const file_handle fd = open_for_reading(system, path, failed);
  return failed ? nullptr : std::make_unique<kv_file>(system, path, fd.value);
}

std::vector<std::uint8_t> kv_file::read_head(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t used = 0;
  while (used < count) {
    std::size_t got = 0;
    if (again([&] { return system_->read(file_handle{fd_}, std::span(bytes).subspan(used), got); }) || got == 0) break;
    used += got;
  }
  bytes.resize(used);
  return bytes;
}

kv_file::~kv_file() {
  if (fd_ != kv_platform::no_file.value) system_->close(file_handle{fd_});
}

namespace {

// Reads from the open file `fd` into `into` from `used` on, until `into` is
// full or the file ends: the count of bytes in `into` then. A read may give
// fewer bytes than asked for anywhere in a file (Linux gives at most
// 0x7ffff000 a call), so it takes as many as it takes.
std::size_t fill(file_system& system, file_handle fd, const std::string& path, std::span<std::uint8_t> into,
                 std::size_t used) {
  while (used < into.size()) {
    std::size_t got = 0;
    const kv_platform::error failed = again([&] { return system.read(fd, into.subspan(used), got); });
    if (failed) kv_diag_fatal_file(path, system.error_text(failed));
    if (got == 0) break;
    used += got;
  }
  return used;
}

// A file that tells no size (a pipe, a device, a file of the kernel), read
// after `start` until it ends or holds `enough` bytes. The bytes go into
// blocks that are never moved while the file is read, each as large as all
// before it: a file refused for its size has cost no more memory than
// `enough` bytes, and is let go of unread from there (an image of its size
// and no bytes). The blocks are joined once the file has ended.
kv_file_image read_stream(file_system& system, file_handle fd, const std::string& path, std::vector<std::uint8_t> start,
                          std::size_t enough) {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint8_t> block = std::move(start);
  std::size_t used = block.size(), held = used;
  block.resize(std::max(used, std::min<std::size_t>(enough, 1 << 16)));
  while (held < enough) {
    if (used == block.size()) {
      blocks.push_back(std::move(block));
      block = std::vector<std::uint8_t>(std::min(held, enough - held));
      used = 0;
    }
    const std::size_t before = used;
    used = fill(system, fd, path, block, used);
    held += used - before;
    if (used < block.size()) break;  // the end of the file
  }
  if (held >= enough) {
    kv_file_image refused;
    refused.size = static_cast<std::int64_t>(held);
    return refused;
  }
  block.resize(used);
  if (blocks.empty()) return kv_file_image(std::move(block));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(held);
  blocks.push_back(std::move(block));
  for (std::vector<std::uint8_t>& part : blocks) {
    bytes.insert(bytes.end(), part.begin(), part.end());
    part = {};
  }
  return kv_file_image(std::move(bytes));
}

// `bytes`, the bytes of the open file `fd` before its current position,
// then the bytes from there on. A regular file that tells its size is read
// up to it, and one that ends before it was cut short meanwhile, which is
// fatal; anything else is read until it ends (read_stream). Reading stops
// once more than `most` bytes are held.
kv_file_image read_from(file_system& system, file_handle fd, const std::string& path, std::int64_t size, std::vector<std::uint8_t> bytes,
                        std::size_t most) {
  const std::size_t enough = most == SIZE_MAX ? most : most + 1;
  if (size <= 0) return read_stream(system, fd, path, std::move(bytes), enough);
  const std::size_t used = bytes.size();
  bytes.resize(std::min(std::max(used, static_cast<std::size_t>(size)), enough));
  if (fill(system, fd, path, bytes, used) < bytes.size()) kv_diag_fatal_cut_short(path);
  return kv_file_image(std::move(bytes));
}

}  // namespace

kv_file_image kv_file::read_all(std::vector<std::uint8_t> start, std::size_t most) {
  return read_from(*system_, file_handle{fd_}, path_, regular_size(), std::move(start), most);
}

std::int64_t kv_file::regular_size() const {
  if (!size_) size_ = system_->regular_size(file_handle{fd_});
  return *size_;
}

bool kv_file::same_file_as(const kv_file& other) const { return kv_platform::same_file(file_handle{fd_}, file_handle{other.fd_}); }

kv_file_mapping::~kv_file_mapping() {
  system_->unmap(address_, size_);
  system_->close(file_handle{fd_});
}

bool kv_file_mapping::copy(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    std::size_t got = 0;
    if (again([&] { return system_->read_at(file_handle{fd_}, offset + done, into.subspan(done), got); }) || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

namespace {

// The open file `fd` mapped whole, or none when it is not a regular file of
// at least `least` bytes, or cannot be mapped: the caller reads it instead.
std::shared_ptr<const kv_file_mapping> map_whole(file_system& system, file_handle fd, std::size_t least) {
  const std::int64_t size = system.regular_size(fd);
  if (size <= 0 || static_cast<std::uint64_t>(size) < least) return nullptr;
  const void* address = nullptr;
  if (system.map(fd, static_cast<std::size_t>(size), address)) return nullptr;
  // The mapping keeps a handle of its own for `copy`.
  file_handle own = kv_platform::no_file;
  if (system.duplicate(fd, own)) {
    system.unmap(address, static_cast<std::size_t>(size));
    return nullptr;
  }
  return std::make_shared<const kv_file_mapping>(system, address, static_cast<std::size_t>(size), own.value);
}

}  // namespace

std::shared_ptr<const kv_file_mapping> kv_file::map_all(std::size_t least) const {
  return map_whole(*system_, file_handle{fd_}, least);
}

// --- Kinds of files and whole-file images ---------------------------------------

kv_file_kind kv_identify_file(const std::string& path) {
  // Opened as every read opens a file, so that a FIFO is never waited for.
  const std::unique_ptr<kv_file> input = kv_file::open_if_readable(path);
  return input ? kv_identify_bytes(input->read_head(KV_ARCHIVE_MAGIC_SIZE)) : KV_FILE_UNREADABLE;
}

bool kv_same_file(const std::string& a, const std::string& b) {
  const std::unique_ptr<kv_file> first = kv_file::open_if_readable(a);
  const std::unique_ptr<kv_file> second = kv_file::open_if_readable(b);
  return first && second && first->same_file_as(*second);
}

std::string kv_file_name_key(const std::string& folder, const std::string& name) {
  return kv_platform::name_key(folder, name);
}

kv_file_kind kv_identify_bytes(std::span<const std::uint8_t> head) {
  if (head.size() >= 2 && head[0] == 'J' && head[1] == 'Q') return KV_FILE_OBJECT;
  if (head.size() >= KV_ARCHIVE_MAGIC_SIZE && std::memcmp(head.data(), KV_ARCHIVE_MAGIC, KV_ARCHIVE_MAGIC_SIZE) == 0) {
    return KV_FILE_ARCHIVE;
  }
  return KV_FILE_OTHER;
}

namespace {

// The image of a file: `mapping` when the file is mapped, else the bytes
// that `read()` gives.
template <typename Read>
std::unique_ptr<kv_file_image> mapped_or_read(std::shared_ptr<const kv_file_mapping> mapping, Read read) {
  return mapping ? std::make_unique<kv_file_image>(std::move(mapping)) : std::make_unique<kv_file_image>(read());
}

// The image of the open file `input`, whose first bytes `head` are read. A
// file that may be mapped is mapped whatever its size: nothing is read.
std::unique_ptr<kv_file_image> read_image(kv_file& input, std::vector<std::uint8_t> head, std::size_t map_from,
                                          std::int64_t most) {
  // A file that is never to be mapped is not asked for its size twice.
  std::shared_ptr<const kv_file_mapping> mapping = map_from != SIZE_MAX ? input.map_all(map_from) : nullptr;
  if (!mapping && most != INT64_MAX) {
    // Refused by its user without a read that could take gigabytes.
    const std::int64_t size = input.regular_size();
    if (size > most) {
      auto image = std::make_unique<kv_file_image>();
      image->size = size;
      return image;
    }
  }
  return mapped_or_read(std::move(mapping),
                        [&] { return input.read_all(std::move(head), static_cast<std::size_t>(most)); });
}

}  // namespace

kv_read_result kv_read_file(const kv_read_request& request) {
  return kv_platform::read_file(kv_platform::real_system(), request);
}

kv_read_result kv_platform::read_file(file_system& system, const kv_read_request& request) {
  kv_read_result result;
  // A locked file is a regular file, which a run may map whatever its size.
  if (request.lock != nullptr && request.lock->held()) {
    const kv_file_lock& lock = *request.lock;
    result.image = mapped_or_read(lock.map_all(request.map_from), [&] { return kv_file_image(lock.read_all()); });
    result.kind = kv_identify_bytes(result.image->bytes());
    if (request.wanted && result.kind != *request.wanted) result.image.reset();
    return result;
  }
  kv_platform::error failed;
  const file_handle fd = open_for_reading(system, request.path, failed);
  if (failed && !request.wanted) kv_diag_fatal_file(request.path, system.error_text(failed));
  if (failed) {
    result.kind = KV_FILE_UNREADABLE;
    return result;
  }
  kv_file input(system, request.path, fd.value);
  if (!request.wanted) {
    result.image = read_image(input, {}, request.map_from, request.most);
    result.kind = kv_identify_bytes(result.image->bytes());
    return result;
  }
  // A regular file that is to be read rather than mapped is read in one
  // piece with its head, up to a size that a file of another kind may waste.
  constexpr std::int64_t whole_head_most = 1 << 20;
  const std::int64_t size = input.regular_size();
  const bool read_whole = size > 0 && static_cast<std::uint64_t>(size) < request.map_from && size <= request.most;
  const auto head_size = read_whole ? static_cast<std::size_t>(std::min(size, whole_head_most)) : KV_ARCHIVE_MAGIC_SIZE;
  std::vector<std::uint8_t> head = input.read_head(std::max(head_size, KV_ARCHIVE_MAGIC_SIZE));
  result.kind = kv_identify_bytes(head);
  if (result.kind == *request.wanted) result.image = read_image(input, std::move(head), request.map_from, request.most);
  return result;
}

std::unique_ptr<kv_file_image> kv_read_file_image(const std::string& path, std::int64_t most) {
  return kv_read_file({.path = path, .most = most}).image;
}

std::unique_ptr<kv_file_image> kv_read_file_of_kind(const std::string& path, kv_file_kind wanted, kv_file_kind& kind,
                                                    std::size_t map_from, std::int64_t most) {
  kv_read_result read = kv_read_file({.path = path, .wanted = wanted, .map_from = map_from, .most = most});
  kind = read.kind;
  return std::move(read.image);
}

std::shared_ptr<kv_file_image> kv_map_file_of_kind(const std::string& path, const kv_file_lock& lock,
                                                   kv_file_kind wanted, kv_file_kind& kind, bool may_map,
                                                   std::int64_t most) {
  kv_read_result read = kv_read_file(
      {.path = path, .lock = &lock, .wanted = wanted, .map_from = may_map ? KV_MAP_FROM : SIZE_MAX, .most = most});
  kind = read.kind;
  return std::move(read.image);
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

// Replaces the file at `path` as kv_replace_file describes; a failure is
// fatal, and when the whole new content was kept in a temporary file, its
// note is `kept_note` and that file's path.
void replace_or_end(const kv_diag_context& diag, const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces,
                    kv_platform::lock_handle locked, const kv_platform::mapped_source& source, const kv_late_pieces& late,
                    const char* kept_note) {
  const kv_platform::replace_outcome outcome =
      kv_platform::replace_contents(kv_platform::real_system(), path, pieces, locked, source, late);
  if (outcome.held_open) {
    kv_text_write(diag.notes, diag.program + ": " + path + " is held open by another program; it was rewritten in place\n");
  }
  if (outcome.failure.empty()) return;
  if (outcome.kept.empty()) kv_diag_fatal_file(path, outcome.failure);
  kv_diag_fatal_file(path, outcome.failure, kept_note + outcome.kept);
}

}  // namespace

void kv_replace_file(const kv_diag_context& diag, const std::string& path,
                     const std::vector<std::span<const std::uint8_t>>& pieces, const kv_file_lock* lock, const kv_file_mapping* source, const kv_late_pieces& late) {
  kv_platform::mapped_source mapped;
  if (source != nullptr) mapped = {source->bytes().data(), source->bytes().size(), file_handle{source->file()}};
  replace_or_end(diag, path, pieces, lock != nullptr ? kv_platform::lock_handle{lock->file()} : kv_platform::no_lock, mapped, late,
                 "the new library is kept in ");
}

void kv_write_file(const kv_diag_context& diag, const std::string& path, std::span<const std::uint8_t> bytes) {
  // Like an archive, never truncated first: the bytes may be a view of the
  // very file being replaced (a member extracted under the archive's own
  // name).
  replace_or_end(diag, path, {bytes}, kv_platform::no_lock, {}, {}, "the extracted member is kept in ");
}

void kv_check_writable(const std::string& path) {
  const std::string failure = kv_platform::check_writable(kv_platform::real_system(), path);
  if (!failure.empty()) kv_diag_fatal_file(path, failure);
}

kv_file_lock::~kv_file_lock() { release(); }

void kv_file_lock::release() {
  if (held()) kv_platform::real_system().close_lock(kv_platform::lock_handle{fd_});
  fd_ = kv_platform::no_lock.value;
}

kv_file_lock::outcome kv_file_lock::acquire(const kv_diag_context& diag, const std::string& path,
                                            std::chrono::milliseconds most) {
  release();
  path_ = path;
  bool still_locked = false;
  fd_ = kv_platform::lock_file(kv_platform::real_system(), path, diag, most, still_locked).value;
  return held() ? outcome::held : still_locked ? outcome::still_locked : outcome::unlocked;
}

std::vector<std::uint8_t> kv_file_lock::read_all() const {
  file_system& system = kv_platform::real_system();
  file_handle fd = kv_platform::no_file;
  const kv_platform::error failed = again([&] { return system.open_locked(kv_platform::lock_handle{fd_}, path_, fd); });
  if (failed) kv_diag_fatal_file(path_, system.error_text(failed));
  kv_file locked(system, path_, fd.value);
  return std::move(locked.read_all().data);
}

// Mapped through a handle of the locked file, which keeps a handle of its own.
std::shared_ptr<const kv_file_mapping> kv_file_lock::map_all(std::size_t least) const {
  file_system& system = kv_platform::real_system();
  file_handle fd = kv_platform::no_file;
  if (again([&] { return system.open_locked(kv_platform::lock_handle{fd_}, path_, fd); })) return nullptr;
  std::shared_ptr<const kv_file_mapping> mapping = map_whole(system, fd, least);
  static_cast<void>(system.close(fd));
  return mapping;
}
