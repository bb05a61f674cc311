// SPDX-License-Identifier: Apache-2.0
// The file layer of the library: the kinds of files, whole-file images
// (read, or mapped where the system maps them), and checked writes, with
// the same rules on POSIX systems and on Windows.
//
// Every failure to open, read or write is the fatal file error of the
// diagnostics (the path, ": ", the system's text; status 1). Replacing a
// file goes through a new file in the same folder, flushed to the disk and
// renamed over the old one only when every byte was written, so that the
// path names the old file or the whole new one whatever happens to the
// process, as long as the system allows that way (see kv_replace_file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class kv_file_lock;
struct kv_diag_context;
namespace kv_platform {
class file_system;
}
struct kv_file_image;

// The first `count` pieces of a write, whose bytes are still being made
// when the write starts: `fill` makes them, once, while the pieces after
// them are written, and the write puts them in place when it returns. A
// caller that knows how large a piece will be, but not yet its bytes, lets
// the rest of the file go to the disk meanwhile.
struct kv_late_pieces {
  std::size_t count = 0;
  std::function<void()> fill;
  // What the thread that the write starts for this runs first, when set
  // (the run's kv_diag_context::thread_setup).
  std::function<void()> thread_setup = {};
  // Whether the pieces after the late ones are flushed to the disk as soon
  // as they are written, while the late ones are still being made: a
  // caller whose late pieces take long lets the disk take the rest
  // meanwhile. The file is flushed again once whole.
  bool flush_rest = false;
};

// A whole regular file mapped read-only into memory, unmapped when the
// mapping is released. Only Linux builds map files (see kv_map_file_of_kind). Its pages are the system's file cache: nothing is
// copied, and nothing is allocated that the process must clear first. If
// another process cuts the file short while it is mapped, reading the lost
// part raises SIGBUS.
//
// The first touch of each mapped page can cost far more than copying the
// page (docs/performance.md has the measurements). A reader that goes
// through a large file once, or looks at a few bytes of each page, copies
// the bytes it needs into memory of its own instead (`copy`), so that the
// pages it does not hand out are never touched.
class kv_file_mapping {
 public:
  // Takes over `fd`, the open file of `system` that is mapped at `address`.
  kv_file_mapping(kv_platform::file_system& system, const void* address, std::size_t size, std::intptr_t fd)
      : system_(&system), address_(address), size_(size), fd_(fd) {}
  ~kv_file_mapping();
  kv_file_mapping(const kv_file_mapping&) = delete;
  kv_file_mapping& operator=(const kv_file_mapping&) = delete;

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address_), size_}; }
  // Fills `into` with the bytes of the file from `offset` on, read from the
  // file rather than the mapping; false when the file ends first or cannot
  // be read (the caller then falls back on the mapping, whose SIGBUS
  // reports a file cut short).
  bool copy(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // The open file that is mapped, from which a write may have the system
  // copy the pieces that lie inside the mapping (see kv_replace_file).
  std::intptr_t file() const { return fd_; }

 private:
  kv_platform::file_system* system_;
  const void* address_;
  std::size_t size_;
  std::intptr_t fd_;
};

class kv_file {
 public:
  // Takes over `fd`, a file handle of `system` open for reading the file at
  // `path`.
  kv_file(kv_platform::file_system& system, const std::string& path, std::intptr_t fd)
      : system_(&system), path_(path), fd_(fd) {}
  ~kv_file();
  kv_file(const kv_file&) = delete;
  kv_file& operator=(const kv_file&) = delete;

  // Opens the file at `path` for reading; none when it cannot be opened.
  static std::unique_ptr<kv_file> open_if_readable(const std::string& path);
  static std::unique_ptr<kv_file> open_if_readable(kv_platform::file_system& system, const std::string& path);

  // Up to `count` bytes from the current position: fewer at the end of the
  // file, and none more once a read fails (a directory cannot be read).
  std::vector<std::uint8_t> read_head(std::size_t count);
  // `start`, the bytes before the current position, then every byte from
  // there to the end of the file (to its size, for a regular file that ends
  // before it is fatal). A file that tells no size (a pipe) and holds more
  // than `most` bytes is let go of as soon as that is known: its image then
  // holds no bytes, and its size is above `most`.
  kv_file_image read_all(std::vector<std::uint8_t> start = {}, std::size_t most = SIZE_MAX);
  // The size of a regular file; -1 for anything else. Asked of the system
  // once.
  std::int64_t regular_size() const;
  // Whether `other` is this very file of the system, reached by any path.
  bool same_file_as(const kv_file& other) const;
  // The whole file mapped, when it is a regular file of at least `least`
  // bytes that the system can map; else none.
  std::shared_ptr<const kv_file_mapping> map_all(std::size_t least) const;

 private:
  kv_platform::file_system* system_;
  std::string path_;
  std::intptr_t fd_ = -1;
  mutable std::optional<std::int64_t> size_;
};

// --- Kinds of files and whole-file images --------------------------------

// An archive begins with this magic; an object file begins with "JQ".
inline constexpr char KV_ARCHIVE_MAGIC[] = "!<arch>\n";
inline constexpr std::size_t KV_ARCHIVE_MAGIC_SIZE = 8;

enum kv_file_kind : int {
  KV_FILE_ARCHIVE = 0,
  KV_FILE_OBJECT = 1,
  KV_FILE_UNREADABLE = 2,
  KV_FILE_OTHER = 3,
};

// The bytes of a whole file. `size` is 64-bit so that a file of 2 GiB or
// more is reported by its users instead of wrapping. A large file may be
// mapped into memory instead of read: its bytes are then those of `mapping`,
// and `data` stays empty. A file read with a limit on its size that it
// exceeds is not read: its image holds no bytes, and `size` is above the
// limit.
struct kv_file_image {
  kv_file_image() = default;
  // An image of `bytes`, held in memory.
  explicit kv_file_image(std::vector<std::uint8_t> bytes)
      : size(static_cast<std::int64_t>(bytes.size())), data(std::move(bytes)) {}
  // An image of the mapped file.
  explicit kv_file_image(std::shared_ptr<const kv_file_mapping> mapped)
      : size(static_cast<std::int64_t>(mapped->bytes().size())), mapping(std::move(mapped)) {}

  std::int64_t size = 0;
  std::vector<std::uint8_t> data;
  std::shared_ptr<const kv_file_mapping> mapping;

  std::span<const std::uint8_t> bytes() const { return mapping ? mapping->bytes() : std::span(data); }
  // Fills `into` with a copy of bytes().subspan(offset, into.size()), read
  // from the file when it is mapped (kv_file_mapping::copy), so that the
  // mapping's pages are not touched. The range lies inside the image.
  void copy(std::uint64_t offset, std::span<std::uint8_t> into) const;
};

// What to read of a file (kv_read_file).
struct kv_read_request {
  std::string path;
  // When it holds its lock, the file that `lock` holds is read instead of
  // the one at `path` (see kv_file_lock).
  const kv_file_lock* lock = nullptr;
  // The kind of file wanted: a file of another kind, or one that cannot be
  // opened, is told by its kind and not read. None: any file is read, and
  // one that cannot be opened is the fatal file error.
  std::optional<kv_file_kind> wanted = std::nullopt;
  // A regular file of this many bytes or more is mapped rather than read
  // where the system maps files (SIZE_MAX: never mapped). Reading a mapped
  // file that another process cut short raises SIGBUS (see
  // kv_map_file_of_kind).
  std::size_t map_from = SIZE_MAX;
  // A file of more than this many bytes is not read (see kv_file_image); a
  // stream is let go of as soon as that is known.
  std::int64_t most = INT64_MAX;
};

struct kv_read_result {
  // The kind of the file as its first bytes tell it, or KV_FILE_UNREADABLE
  // when it cannot be opened (for a file too large to read, of no kind
  // unless one was wanted: its bytes are not read).
  kv_file_kind kind = KV_FILE_UNREADABLE;
  // Its image; none for a file that is not of the kind wanted.
  std::unique_ptr<kv_file_image> image;
};

// Reads a file as `request` says, through one opening of it: the one way
// into the file layer's reading, of which the calls below are uses.
kv_read_result kv_read_file(const kv_read_request& request);

// The size from which kv_map_file_of_kind maps a regular file rather than
// reading it.
inline constexpr std::size_t KV_MAP_FROM = 64 << 10;

kv_file_kind kv_identify_file(const std::string& path);
// Whether the paths `a` and `b` lead to one file (a.o and ./a.o, a file and
// a link to it); false when either cannot be opened for reading.
bool kv_same_file(const std::string& a, const std::string& b);
// `name` as the file system of the folder at `folder` tells names apart:
// two names of one key name one file there (on Windows, which folds case,
// uart.o and UART.O do).
std::string kv_file_name_key(const std::string& folder, const std::string& name);
// The kind of a file that begins with `head` (its first bytes, at most 8 needed).
kv_file_kind kv_identify_bytes(std::span<const std::uint8_t> head);
// The whole file at `path`, or none of its bytes when it holds more than
// `most` (see kv_file_image).
std::unique_ptr<kv_file_image> kv_read_file_image(const std::string& path, std::int64_t most = INT64_MAX);
// The kind of the file at `path` as kv_identify_file tells it, and, when it
// is of the kind `wanted`, the file's bytes (else none), both through one
// opening of the file. A regular file of `map_from` bytes or more is mapped
// instead of read; a file of more than `most` bytes is not read.
std::unique_ptr<kv_file_image> kv_read_file_of_kind(const std::string& path, kv_file_kind wanted, kv_file_kind& kind,
                                                    std::size_t map_from = SIZE_MAX, std::int64_t most = INT64_MAX);
void kv_free_file_image(std::unique_ptr<kv_file_image> image);

// Writes `pieces`, in order, as the new content of the file at `path`, doing
// only what opening the path for writing allows. The path is opened for
// writing as the system's own open that may create it opens it (links
// followed with the system's checks, and its protection of files and FIFOs
// planted by others in sticky folders; a FIFO without a reader is an error,
// not a wait), and that open decides the rest (kvfile_replace.cpp):
// - a device, or a FIFO with a reader, is written as it is;
// - a regular file is replaced by a new file, written whole in its folder,
//   flushed to the disk and renamed over it; the new file carries what the
//   old one did where the system allows (owner, group, mode without the
//   set-user-ID and set-group-ID bits, access lists, extended attributes,
//   Windows attributes), never giving more access than the old one did; a
//   symbolic link at the path is kept;
// - a regular file with other hard links, in a folder where no new file may
//   be made, or in one that refuses the rename over it (a sticky folder and
//   another owner's file), is rewritten in place (after the new bytes are
//   complete in a new file, where one may be made), so that it stays the
//   same file; that way is not safe against a run killed while it writes;
//   and so is one that another program holds open where the system then
//   refuses the rename (Windows), which is said on the standard error:
//   "dover: PATH is held open by another program; it was rewritten in place";
// - a missing file is made new in the path's own folder (0666 less the
//   umask), by a rename that fails with "File exists" if anything took the
//   name meanwhile; a symbolic link there that led nowhere when the path
//   was opened has its file created through it.
// Just before the new file takes the path, the path must still name the
// file opened, and that must be the file held by `lock` when one is given;
// else the fatal error "PATH: changed by another program during this run".
// A write past the file-size limit is the error "File too large", not a
// signal. A request to end the run (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C, Ctrl-Break, closing the console) that comes while the new file
// is made removes it, then ends the process as it would have; while a file
// is rewritten in place it waits until the file is whole.
// Pieces that lie inside `source`, when one is given, are copied from its
// file by the system where it can, rather than read through the mapping:
// its pages are then never touched. Pieces filled late (`late`) are made
// while the others are written to a new file, and written last, at the
// start of the file; a file written as it is, or in place, waits for them
// first.
// A file that another program holds open, which this system cannot replace,
// is rewritten in place, and a note in `diag` says so.
void kv_replace_file(const kv_diag_context& diag, const std::string& path,
                     const std::vector<std::span<const std::uint8_t>>& pieces, const kv_file_lock* lock = nullptr,
                      const kv_file_mapping* source = nullptr,
                     const kv_late_pieces& late = {});

// Makes `bytes` the content of the file at `path`, as kv_replace_file does.
void kv_write_file(const kv_diag_context& diag, const std::string& path, std::span<const std::uint8_t> bytes);

// Opens the file at `path` for writing as kv_replace_file would, and closes
// it, so that a run learns what it may not write before it waits for a lock
// or reads anything: what that open refuses is the fatal file error, and so
// is anything there but a regular file (a FIFO, a device), refused without
// being opened, as "PATH: not a regular file, so it is not changed". A
// missing file passes: it is made when written.
void kv_check_writable(const std::string& path);

// An exclusive advisory lock on an existing regular file (flock on POSIX
// systems; on Windows a mutex of the system named by the file's identity,
// as a handle of the file would keep it from being renamed over), held
// until the process ends or the lock is destroyed. Modifying runs take it
// before they read an archive and keep it until the new archive is in
// place, so concurrent updates of one library follow one another and none
// is lost. A path that does not exist
// or is not a regular file is not locked, and neither is a file on a file
// system that refuses locks.
class kv_file_lock {
 public:
  kv_file_lock() = default;
  ~kv_file_lock();
  kv_file_lock(const kv_file_lock&) = delete;
  kv_file_lock& operator=(const kv_file_lock&) = delete;

  // How a wait for the lock ended: the file is held; nothing there can be
  // locked (the run goes on unlocked); or another program still held it
  // when the wait reached its bound.
  enum class outcome { held, unlocked, still_locked };

  // Waits at most `most` for the lock on the file at `path`, saying once on
  // the context's `notes` stream "PROGRAM: waiting for PATH, locked by
  // another program" when that takes more than a second. Because a finished
  // update renames a new file over the path, the lock is taken again until
  // the locked file is the one that the path names.
  outcome acquire(const kv_diag_context& diag, const std::string& path, std::chrono::milliseconds most);

  bool held() const { return fd_ >= 0; }
  // Every byte of the locked file.
  std::vector<std::uint8_t> read_all() const;
  // The locked file mapped, as kv_file::map_all.
  std::shared_ptr<const kv_file_mapping> map_all(std::size_t least) const;
  // What holds the lock (the file open on POSIX systems, the system's mutex
  // on Windows), by which a write checks that the path still names the
  // locked file (see kv_replace_file); -1 when nothing is held.
  std::intptr_t file() const { return fd_; }

 private:
  void release();
  std::string path_;
  std::intptr_t fd_ = -1;
};

// The image of a file that a run goes through at length, such as the
// library it works on: the file that `lock` holds when it holds one, else
// the file at `path`. `kind` is the kind of the file, and the image is none
// unless that kind is `wanted`. On Linux, a regular file of 64 KiB or more
// is mapped rather than read into memory of the process, which would have
// to be cleared first (other builds read every file); when it is written
// back, its members are copied from the file (kv_archive_write), so its pages
// are mapped only as they are touched. Should another process cut a mapped
// file short, reading the lost part raises SIGBUS in the calling program,
// whose choice it is what then happens: dover installs a handler that ends
// the run with the path and ": the file was cut short while it was being
// read" (docs/library.md shows it); a program that will not handle the
// signal passes `may_map` false, and the file is then read. A file of more
// than `most` bytes is not read (see kv_file_image): a stream is let go of
// as soon as that is known.
std::shared_ptr<kv_file_image> kv_map_file_of_kind(const std::string& path, const kv_file_lock& lock,
                                                   kv_file_kind wanted, kv_file_kind& kind, bool may_map = true,
                                                   std::int64_t most = INT64_MAX);
