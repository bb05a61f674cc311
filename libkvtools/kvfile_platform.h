// SPDX-License-Identifier: Apache-2.0
// The calls into the system under the file layer, one implementation per
// system (kvfile_posix.cpp, kvfile_win32.cpp). The calls under reading,
// writing and locking are a class (file_system), used by kvfile.cpp and the
// policy of kvfile_replace.cpp, so that tests can run both over a fake
// system. Not installed: nothing outside the file layer includes it.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvdiag.h"
#include "kvfile.h"

namespace kv_platform {

// An open file, folder or lock: a descriptor, or a handle where the
// platform has those. Each kind is a type of its own, so that a folder is
// never passed where a file is meant, nor a lock where either is: a handle
// is made from its native value only by name (the system's layer, a fake of
// it, and the classes of kvfile.h, which keep the native value).
template <class Kind>
struct native_handle {
  std::intptr_t value = -1;
  constexpr native_handle() = default;
  constexpr explicit native_handle(std::intptr_t native) : value(native) {}
  auto operator<=>(const native_handle&) const = default;
};

struct file_kind_of_handle;
struct folder_kind_of_handle;
struct lock_kind_of_handle;
using file_handle = native_handle<file_kind_of_handle>;
using folder_handle = native_handle<folder_kind_of_handle>;
using lock_handle = native_handle<lock_kind_of_handle>;
inline constexpr file_handle no_file{};
inline constexpr folder_handle no_folder{};
inline constexpr lock_handle no_lock{};

// Whether two open files are one file of the system (on one device, with
// one file number), however each was reached.
bool same_file(file_handle a, file_handle b);

// `name` as the file system of the folder at `folder` tells names apart:
// two names of one key name one file there. Windows folds case, unless the
// folder is marked case-sensitive: the key is then the name in capitals
// (the system's own mapping). Elsewhere a name is its own key.
std::string name_key(const std::string& folder, const std::string& name);

// An open file whose first `size` bytes are mapped at `base`. A piece of a
// write that lies inside the mapping may be copied from the file, at its
// offset from `base`, where the system can copy between files itself: the
// mapping's pages are then never touched.
struct mapped_source {
  const std::uint8_t* base = nullptr;
  std::size_t size = 0;
  file_handle file = no_file;
};

// --- The primitives of writing ------------------------------------------------

// What kind of failure a call met, as far as the replacement policy tells
// failures apart; `code` is the system's own number, for its text.
enum class failure : unsigned char {
  none,
  interrupted,  // a signal came: the call may be made again
  exists,       // the name is taken
  missing,      // nothing is at the path or name
  denied,       // the user may not do that here
  busy,         // another program holds the lock
  held_open,    // another program holds the file open, so that it may not be renamed over
  refused,      // the system or file system cannot do that (copy between files, locks)
  other,
};

struct error {
  failure kind = failure::none;
  long code = 0;
  explicit operator bool() const { return kind != failure::none; }
};

enum class file_kind : unsigned char { regular, link, folder, other };

// What the policy needs to know of a file: its kind, its identity (two
// names lead to one file when these are equal) and its count of links.
struct file_facts {
  file_kind kind = file_kind::other;
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t links = 1;
  bool same_file(const file_facts& other) const { return device == other.device && index == other.index; }
};

// The calls under the replacement of a file and the lock of a library, one
// implementation per system (kvfile_posix.cpp, kvfile_win32.cpp); the policy
// that decides between them is written once (kvfile_replace.cpp) and tests
// run it over a fake. Folders are open handles as well. A call that fails
// returns its error and changes nothing the caller can see; none but the
// reading calls retries an interrupted call itself: the policy does.
class file_system {
 public:
  virtual ~file_system() = default;

  // The system's text for a failure.
  virtual std::string error_text(const error& failed) = 0;

  // Opens the file at `path` for reading, never waiting (a FIFO without a
  // writer reads as ended).
  virtual error open_for_reading(const std::string& path, file_handle& file) = 0;
  // One read of up to `into.size()` bytes from the current position, or
  // from `offset`: `got` is their count, 0 at the end of the file.
  virtual error read(file_handle file, std::span<std::uint8_t> into, std::size_t& got) = 0;
  virtual error read_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got) = 0;
  // The size of the open file when it is a regular file; -1 for any other
  // kind (a device, a pipe) or when it cannot be learnt.
  virtual std::int64_t regular_size(file_handle file) = 0;
  // The first `size` bytes of the open regular file mapped read-only at
  // `address`; `refused` where the system does not map files.
  virtual error map(file_handle file, std::size_t size, const void*& address) = 0;
  virtual void unmap(const void* address, std::size_t size) = 0;
  // A second handle of the open file, closed on its own.
  virtual error duplicate(file_handle file, file_handle& copy) = 0;
  // A handle for reading the file that `lock` (from lock_file) holds
  // locked, closed on its own: a second handle of it, or, where a lock is
  // not a handle of the file, the file at `path` once it is found to be
  // that file.
  virtual error open_locked(lock_handle lock, const std::string& path, file_handle& file) = 0;

  // Opens the existing file at `path` for writing as the system's own open
  // that may create it does: symbolic links followed, and refused, with the
  // system's checks (such as its protection of files and FIFOs that others
  // planted in sticky world-writable folders); never created, truncated or
  // waited for (a FIFO without a reader is an error). `missing` when
  // nothing is there (or a link leads nowhere).
  virtual error open_for_writing(const std::string& path, file_handle& file) = 0;
  // The open file's facts; of the name in `folder` without following a
  // link (`missing` when nothing has the name); of the path, links followed.
  virtual error facts(file_handle file, file_facts& out) = 0;
  virtual error facts_at(folder_handle folder, const std::string& name, file_facts& out) = 0;
  virtual error facts_of_path(const std::string& path, file_facts& out) = 0;
  // The folder that holds the last name of `path` (not following it), open,
  // and that name. A path that ends in a folder's name ("", ".", "..") is
  // the error of creating a file there.
  virtual error folder_of_path(const std::string& path, folder_handle& folder, std::string& name) = 0;
  // The folder and name of `file`, the file that opening `name` in `folder`
  // opened (following its links); the caller checks that the name found
  // leads to that very file before it trusts the answer. `shown` comes in
  // as the text of `folder`'s path that the user gave (empty, or ending in
  // a separator) and leaves as a text of the same form that names `found`.
  virtual error folder_of_file(folder_handle folder, const std::string& name, file_handle file, folder_handle& found,
                               std::string& found_name, std::string& shown) = 0;
  // Opens `name` in `folder` for writing, creating its file where missing as
  // the system's own open does (through a symbolic link, with its checks).
  virtual error create_at(folder_handle folder, const std::string& name, file_handle& file) = 0;
  // Creates the file `name` in `folder`, which must not exist, for writing,
  // hidden as the system hides files, readable by the user alone when it is
  // to replace another file (`replacing`), else as a new file is.
  virtual error create_temporary(folder_handle folder, const std::string& name, bool replacing, file_handle& file) = 0;
  // Gives the new file `to` what the old file `from` carries: owner and
  // group where the system allows, permissions without the set-user-ID and
  // set-group-ID bits, access lists and extended attributes, so that the
  // new file is never open to more than the old one was; with `from` none,
  // what a new file has.
  virtual error carry_over(file_handle from, file_handle to) = 0;
  // Clears the set-user-ID and set-group-ID bits of a file rewritten in
  // place, where the user may.
  virtual void clear_set_id(file_handle file) = 0;

  // One write of as many bytes of `pieces`, in order, as the system takes;
  // `written` is their count.
  virtual error write(file_handle file, std::span<const std::span<const std::uint8_t>> pieces,
                      std::size_t& written) = 0;
  // One write of `bytes` at `offset`.
  virtual error write_at(file_handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                         std::size_t& written) = 0;
  // One copy, inside the system, of up to `count` bytes of `from` at
  // `offset` to the current position of `to`: `copied` is 0 at the end of
  // `from`; `refused` where the system cannot copy between these files.
  virtual error copy(file_handle from, std::uint64_t offset, file_handle to, std::size_t count,
                     std::size_t& copied) = 0;
  // Moves the current position of the file to `offset`.
  virtual error seek(file_handle file, std::uint64_t offset) = 0;
  virtual error truncate(file_handle file, std::uint64_t size) = 0;
  // Waits until every byte written to the file is on the disk.
  virtual error flush(file_handle file) = 0;
  virtual error close(file_handle file) = 0;
  virtual error close_folder(folder_handle folder) = 0;
  // Renames `from` in `from_folder` to `to` in `to_folder`: over a file of
  // that name (`over`), or only where the name is free (else `exists`).
  virtual error rename(folder_handle from_folder, const std::string& from, folder_handle to_folder, const std::string& to,
                       bool over) = 0;
  virtual error remove(folder_handle folder, const std::string& name) = 0;

  // Opens the file at `path` for its lock: the file itself, or where the
  // system refuses to rename over an open file, a lock of its own named by
  // the file's identity, so that neither the run holding it nor those
  // waiting for it keep the file open. `lock_facts` tells the file locked.
  virtual error open_for_lock(const std::string& path, lock_handle& lock) = 0;
  // Takes the exclusive advisory lock if it is free, without waiting;
  // `busy` when another program holds it.
  virtual error lock(lock_handle lock) = 0;
  // The facts of the file that `lock` was opened for.
  virtual error lock_facts(lock_handle lock, file_facts& out) = 0;
  // Releases the lock, if taken, and closes it.
  virtual error close_lock(lock_handle lock) = 0;

  // From `watch_interrupts(true)` to `watch_interrupts(false)`, a request
  // to end the run (a signal, a console's Ctrl-C, Ctrl-Break or close)
  // first removes the file named by `interrupt_removes` (an empty name: no
  // file), then ends the run as it would have; between `hold_interrupts(true)`
  // and `hold_interrupts(false)` it waits. A write past the file-size limit
  // is then an error of the write, not the end of the run.
  virtual void watch_interrupts(bool on) = 0;
  virtual void interrupt_removes(folder_handle folder, const std::string& name) = 0;
  virtual void hold_interrupts(bool hold) = 0;
};

// The system the program runs on.
file_system& real_system();

// kv_read_file through `system`.
kv_read_result read_file(file_system& system, const kv_read_request& request);

// How a replacement ended: `failure` is the text of the failure that ended
// it (after the path and ": "), empty on success. When a file rewritten in
// place failed part of the way, the whole new content is left in the
// temporary file it was copied from, and `kept` is that file's path (the
// path's folder and the hidden name), else empty. `held_open` tells that
// the file was rewritten in place because another program held it open
// (see kv_replace_file).
struct replace_outcome {
  std::string failure;
  std::string kept;
  bool held_open = false;
};

// Replaces the content of the file at `path` with `pieces`, in order, as
// kv_replace_file describes, through `system`; `locked` is the file that the
// caller holds locked under that path, or no_lock; pieces inside `source`
// are copied from its file where the system can. The first `late.count`
// pieces are filled by `late.fill`, as kv_replace_file says.
replace_outcome replace_contents(file_system& system, const std::string& path,
                                 const std::vector<std::span<const std::uint8_t>>& pieces, lock_handle locked,
                                 const mapped_source& source = {}, const kv_late_pieces& late = {});

// Opens the path for writing as replace_contents would, and closes it: the
// text of the failure that refuses it (after the path and ": "), or empty
// when it may be written or nothing is there. Anything but a regular file
// is refused without being opened.
std::string check_writable(file_system& system, const std::string& path);

// Waits for the exclusive lock of the regular file that `path` names and
// returns it, open, or no_lock when nothing there can be locked (see
// kv_file_lock). After a second of waiting, says so once on the context's
// `notes` stream, in the name of its program. Another program that still
// holds the lock after `most` ends the wait: no_lock, and `still_locked`.
lock_handle lock_file(file_system& system, const std::string& path, const kv_diag_context& diag,
                      std::chrono::milliseconds most, bool& still_locked);

}  // namespace kv_platform
