// The system calls under the file layer, one implementation per platform
// (kvfile_posix.cpp). The portable logic of kvfile.cpp runs on these alone.
// Not installed: nothing outside the file layer includes it.
//
// After a failed call, last_error_text() is the system's text for the
// failure, which the caller reports as the fatal file error of the
// diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv_platform {

// An open file: a descriptor, or a handle where the platform has those.
using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

// The system's text for the failure of the last call above that failed.
std::string last_error_text();

// Opens the file at `path` for reading; no_file when it cannot be opened.
file_handle open_for_reading(const std::string& path);
void close_file(file_handle file);

// Reads up to `into.size()` bytes from the current position, or from
// `offset`: the count read, 0 at the end of the file, -1 on failure. An
// interrupted call is retried.
std::int64_t read_some(file_handle file, std::span<std::uint8_t> into);
std::int64_t read_some_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into);

// The size of the open file when it is a regular file; -1 for any other
// kind (a device, a pipe) or when it cannot be learnt.
std::int64_t regular_size(file_handle file);

// Whether two open files are one file of the system (on one device, with
// one file number), however each was reached.
bool same_file(file_handle a, file_handle b);

// The first `size` bytes of the open regular file mapped read-only; null
// when the system cannot map it.
const void* map_file(file_handle file, std::size_t size);
void unmap_file(const void* address, std::size_t size);
// A second handle of the open file, closed on its own; no_file on failure.
file_handle duplicate(file_handle file);

// From now on, a read of a mapped page that the file no longer has (another
// process cut the file short) ends the process as a file that cannot be
// read does: `path`, ": the file was cut short while it was being read" on
// the standard error, status 1.
void end_run_when_mapping_lost(const std::string& path);

// Waits for an exclusive advisory lock on the regular file that `path`
// names, and returns the locked file, or no_file when nothing there can be
// locked (see kv_file_lock).
file_handle lock_file(const std::string& path);

// An open file whose first `size` bytes are mapped at `base`. A piece of a
// write that lies inside the mapping may be copied from the file, at its
// offset from `base`, where the system can copy between files itself: the
// mapping's pages are then never touched.
struct mapped_source {
  const std::uint8_t* base = nullptr;
  std::size_t size = 0;
  file_handle file = no_file;
};

// Replaces the content of the file at `path` with `pieces`, in order, as
// kv_replace_file describes; `locked` is the file that the caller holds
// locked under that path, or no_file; pieces inside `source` may be copied
// from its file (a platform may write every piece from memory instead). A
// failure is the fatal file error.
void replace_contents(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces,
                      file_handle locked, const mapped_source& source = {});

}  // namespace kv_platform
