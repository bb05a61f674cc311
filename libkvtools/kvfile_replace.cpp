// SPDX-License-Identifier: Apache-2.0
// How a file is replaced and how a library is locked, the same on every
// system: the decisions are made here, over the primitives of
// kvfile_platform.h, which each system supplies and tests replace with a
// fake. Nothing here calls the system directly.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "kvdiag.h"
#include "kvfile_platform.h"
#include "kvtasks.h"

namespace kv_platform {

namespace {

// The text of the failure when the path no longer names the file that the
// run opened or locked.
constexpr const char* changed_text = "changed by another program during this run";
// The text of the failure when a file to change is not a regular file.
constexpr const char* not_regular_text = "not a regular file, so it is not changed";

// What separates folders in a path the user gives.
#ifdef _WIN32
constexpr const char* folder_separators = "/\\";
#else
constexpr const char* folder_separators = "/";
#endif

// Makes a call again for as long as a signal interrupts it.
template <typename Call>
error again(Call call) {
  error result;
  do {
    result = call();
  } while (result.kind == failure::interrupted);
  return result;
}

// Writes pieces to the current position of a file, in order, going on after
// short writes. A piece that lies inside `source` is copied from its file by
// the system, so that the pages of its mapping are not touched, until the
// system refuses a copy; from then on every piece is written from memory.
class piece_writer {
 public:
  piece_writer(file_system& system, file_handle to, const mapped_source& source)
      : system_(system), to_(to), source_(source), copying_(source.file != no_file) {}

  error write(const std::vector<std::span<const std::uint8_t>>& pieces) {
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      if (copying_ && inside_source(piece)) {
        if (const error failed = write_pending()) return failed;
        if (const error failed = copy(piece)) return failed;
      } else {
        pending_.push_back(piece);
      }
    }
    return write_pending();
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

  error copy(std::span<const std::uint8_t> piece) {
    std::uintptr_t offset = offset_in_source(piece);
    while (!piece.empty()) {
      std::size_t copied = 0;
      const error failed = again([&] { return system_.copy(source_.file, offset, to_, piece.size(), copied); });
      if (failed && failed.kind != failure::refused) return failed;
      if (failed || copied == 0) {
        // Refused, or the file ends before the mapping does (another
        // process cut it short): the rest is written as the mapping has it.
        if (failed) copying_ = false;
        pending_.push_back(piece);
        return write_pending();
      }
      piece = piece.subspan(copied);
      offset += copied;
    }
    return {};
  }

  error write_pending() {
    std::size_t first = 0;
    while (first < pending_.size()) {
      std::size_t written = 0;
      const auto rest = std::span(pending_).subspan(first);
      if (const error failed = again([&] { return system_.write(to_, rest, written); })) return failed;
      KV_ASSERT(written > 0);
      while (written > 0 && written >= pending_[first].size()) written -= pending_[first++].size();
      if (written > 0) pending_[first] = pending_[first].subspan(written);
    }
    pending_.clear();
    return {};
  }

  file_system& system_;
  const file_handle to_;
  const mapped_source& source_;
  bool copying_;
  std::vector<std::span<const std::uint8_t>> pending_;
};

// Writes pieces to a new file, the first `late.count` of them filled by
// `late.fill` meanwhile: the others are written first, from where they go
// in the file, on one thread while `late.fill` runs on another, and the
// late ones last, at the start of the file. Where the others are too few
// bytes to be worth a thread, the two run in turn.
error write_late(file_system& system, file_handle to, const mapped_source& source,
                 const std::vector<std::span<const std::uint8_t>>& pieces, const kv_late_pieces& late) {
  const std::vector<std::span<const std::uint8_t>> head(pieces.begin(), pieces.begin() + late.count);
  const std::vector<std::span<const std::uint8_t>> rest(pieces.begin() + late.count, pieces.end());
  std::uint64_t place = 0;
  for (const auto& piece : head) place += piece.size();
  std::uint64_t rest_bytes = 0;
  for (const auto& piece : rest) rest_bytes += piece.size();
  error failed;
  kv_tasks::run_tasks(2, kv_tasks::threads_for_bytes(rest_bytes) > 1 ? 2 : 1, late.thread_setup, [&](std::size_t task) {
    if (task == 1) {
      late.fill();
      return;
    }
    failed = again([&] { return system.seek(to, place); });
    if (!failed) failed = piece_writer(system, to, source).write(rest);
    if (!failed && late.flush_rest) failed = again([&] { return system.flush(to); });
  });
  if (failed) return failed;
  if (const error moved = again([&] { return system.seek(to, 0); })) return moved;
  return piece_writer(system, to, {}).write(head);
}

// Thrown inside a replacement when it fails, with the text to report.
struct replacement_failed {
  std::string text;
};

// One replacement of the file at a path. The path is opened for writing as
// the system opens it, and that open decides the rest:
// - a device, or a FIFO with a reader, is written as it is;
// - a regular file is replaced by a new file written whole in its folder,
//   flushed to the disk and renamed over it;
// - a regular file with other links, or one whose folder takes no new file
//   or refuses that it be renamed over, is rewritten in place;
// - a missing file is made by a new file written whole in the path's own
//   folder and renamed to the name there only while the name is free; a
//   symbolic link found there, leading nowhere, is followed by creating its
//   file as the system does, and the new file is renamed over that.
// Every failure removes what the replacement made and throws.
class replacement {
 public:
  replacement(file_system& system, const std::string& path, lock_handle locked, const mapped_source& source,
              const kv_late_pieces& late)
      : system_(system), path_(path), locked_(locked), source_(source), late_(late) {}
  ~replacement() {
    for (const file_handle file : {target_, temporary_file_}) {
      if (file != no_file) static_cast<void>(system_.close(file));
    }
    for (const folder_handle folder : {folder_, target_folder_}) {
      if (folder != no_folder) static_cast<void>(system_.close_folder(folder));
    }
  }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  // Opens the path as `run` would, and goes no further: what it cannot
  // write fails here, before the caller waits for anything. Only a regular
  // file, or nothing, may be there; anything else is refused before it is
  // opened, since opening a device may act on it, and writing or reading a
  // FIFO may wait for another program.
  void probe() {
    file_facts found;
    if (!again([&] { return system_.facts_of_path(path_, found); }) && found.kind == file_kind::other) {
      throw replacement_failed{not_regular_text};
    }
    const error failed = again([&] { return system_.open_for_writing(path_, target_); });
    if (failed && failed.kind != failure::missing) fail(failed);
    if (target_ == no_file) return;
    check(again([&] { return system_.facts(target_, old_); }));
    if (old_.kind != file_kind::regular) throw replacement_failed{not_regular_text};
  }

  void run(const std::vector<std::span<const std::uint8_t>>& pieces) {
    open_target();
    if (target_ != no_file && old_.kind != file_kind::regular) {
      // A device or a FIFO with a reader is written as it is, in order.
      fill_late();
      check(piece_writer(system_, target_, {}).write(pieces));
      return;
    }
    if (const error failed = make_temporary()) {
      // A folder that the run may not write: the file, if it may be written,
      // is rewritten in place.
      if (target_ == no_file || failed.kind != failure::denied) fail(failed);
      fill_late();
      rewrite(pieces);
      return;
    }
    fill_temporary(pieces);
    if (target_ != no_file && old_.links > 1) {
      // The other links keep naming the file: the new bytes, complete in the
      // temporary file, are copied over it.
      rewrite_from_temporary(pieces);
    } else if (target_ != no_file) {
      replace_existing(pieces);
    } else if (dangling_link_) {
      create_through_link(pieces);
    } else {
      // Nothing was there: nothing that appeared meanwhile is replaced.
      check(again([&] { return system_.rename(folder_, temporary_, folder_, name_, false); }));
      forget_temporary();
    }
  }

  // Removes what the replacement made, after a failure; returns the path of
  // the temporary file kept instead, if any (see rewrite).
  std::string clean_up() {
    std::string kept;
    if (keep_temporary_) {
      // Forgotten before interrupts are let through: an interrupt must not
      // remove the only whole copy either.
      kept = shown_folder_ + temporary_;
      forget_temporary();
    }
    if (holding_) system_.hold_interrupts(false);
    holding_ = false;
    close(temporary_file_);
    if (!temporary_.empty()) remove_temporary();
    file_facts named;
    if (created_ && !system_.facts_at(target_folder_, target_name_, named) && named.same_file(old_)) {
      static_cast<void>(system_.remove(target_folder_, target_name_));
    }
    return kept;
  }

  // Whether the file was rewritten in place because another program held
  // it open.
  bool held_open() const { return held_open_; }

 private:
  // Opens the path for writing as writing it would, and learns what it is
  // and which folder holds it. The path's own folder, and whether its name
  // there is a symbolic link, are learnt first: a link that appears after
  // the open found nothing is never followed.
  void open_target() {
    const error folder_missing = again([&] { return system_.folder_of_path(path_, folder_, name_); });
    file_facts named;
    const bool was_link = !folder_missing && !system_.facts_at(folder_, name_, named) && named.kind == file_kind::link;
    const error failed = again([&] { return system_.open_for_writing(path_, target_); });
    if (failed && failed.kind != failure::missing) fail(failed);
    check(folder_missing);
    shown_folder_ = path_.substr(0, path_.find_last_of(folder_separators) + 1);
    if (target_ == no_file) {
      if (locked_ != no_lock) fail_changed();
      dangling_link_ = was_link;
      return;
    }
    check(again([&] { return system_.facts(target_, old_); }));
    if (old_.kind != file_kind::regular) {
      if (locked_ != no_lock) fail_changed();
      return;
    }
    // The folder of the file opened, checked to hold it under the name found.
    folder_handle folder = no_folder;
    std::string name;
    std::string shown;
    check(again([&] {
      shown = shown_folder_;
      return system_.folder_of_file(folder_, name_, target_, folder, name, shown);
    }));
    close_folder(folder_);
    folder_ = folder;
    name_ = name;
    if (was_link) shown_folder_ = shown;
    check_still_named();
  }

  // The path still names the regular file opened, which is the file the run
  // locked, if it holds a lock.
  void check_still_named() {
    file_facts named;
    if (again([&] { return system_.facts_at(folder_, name_, named); }) || named.kind != file_kind::regular ||
        !named.same_file(old_)) {
      fail_changed();
    }
    file_facts locked;
    if (locked_ != no_lock && (again([&] { return system_.lock_facts(locked_, locked); }) || !locked.same_file(old_))) {
      fail_changed();
    }
  }

  // A new file next to the file replaced, under a name of its own: a dot,
  // the name (cut short at a character's start, to fit any file system) and
  // a random suffix. An interrupt removes it from before it exists.
  error make_temporary() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    std::size_t kept = std::min<std::size_t>(name_.size(), 200);
    while (kept > 0 && kept < name_.size() && (static_cast<unsigned char>(name_[kept]) & 0xc0) == 0x80) --kept;
    error failed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "." + name_.substr(0, kept) + ".";
      for (int i = 0; i < 6; ++i) name += letters[letter(random)];
      system_.interrupt_removes(folder_, name);
      failed = again([&] { return system_.create_temporary(folder_, name, target_ != no_file, temporary_file_); });
      if (!failed) {
        temporary_ = name;
        return {};
      }
      system_.interrupt_removes(no_folder, {});
      if (failed.kind != failure::exists) break;
    }
    return failed;
  }

  // Writes the new bytes to the temporary file, gives it what the old file
  // carried, and waits until it is on the disk.
  void fill_temporary(const std::vector<std::span<const std::uint8_t>>& pieces) {
    if (late_.count == 0) {
      check(piece_writer(system_, temporary_file_, source_).write(pieces));
    } else {
      check(write_late(system_, temporary_file_, source_, pieces, late_));
    }
    check(again([&] { return system_.carry_over(target_, temporary_file_); }));
    check(again([&] { return system_.flush(temporary_file_); }));
    const error failed = system_.close(temporary_file_);
    temporary_file_ = no_file;
    if (failed.kind != failure::interrupted) check(failed);
  }

  // An existing file: the new one is renamed over it. The run's own handle
  // of the old file is closed first, as some systems refuse to rename over
  // a file that any program holds open. A refusal that remains (a sticky
  // folder and a file of another owner that the user may write, or another
  // program holding the file open) leaves it to be rewritten in place; the
  // second is told to the caller, who says so.
  void replace_existing(const std::vector<std::span<const std::uint8_t>>& pieces) {
    check_still_named();
    close(target_);
    const error failed = again([&] { return system_.rename(folder_, temporary_, folder_, name_, true); });
    if (failed.kind == failure::denied || failed.kind == failure::held_open) {
      held_open_ = failed.kind == failure::held_open;
      reopen_target();
      rewrite_from_temporary(pieces);
      return;
    }
    check(failed);
    forget_temporary();
  }

  // Opens the path for writing again, to rewrite in place the file that
  // was opened first; anything else there has come from another program.
  void reopen_target() {
    check(again([&] { return system_.open_for_writing(path_, target_); }));
    file_facts opened;
    check(again([&] { return system_.facts(target_, opened); }));
    if (!opened.same_file(old_)) fail_changed();
  }

  // A symbolic link that led nowhere when the path was opened: its file is
  // created, as writing the path would create it (with the system's checks),
  // just before the new file is renamed over it, so that a run killed before
  // leaves nothing there. Where the two folders are on different file
  // systems, the new file is written into the file created.
  void create_through_link(const std::vector<std::span<const std::uint8_t>>& pieces) {
    check(again([&] { return system_.create_at(folder_, name_, target_); }));
    check(again([&] { return system_.facts(target_, old_); }));
    created_ = true;
    if (old_.kind != file_kind::regular) fail_changed();
    std::string shown;
    check(again([&] {
      shown = shown_folder_;
      return system_.folder_of_file(folder_, name_, target_, target_folder_, target_name_, shown);
    }));
    file_facts named;
    if (again([&] { return system_.facts_at(target_folder_, target_name_, named); }) || !named.same_file(old_)) {
      fail_changed();
    }
    // Closed first, as for an existing file: some systems refuse to rename
    // over a file that any handle holds open.
    close(target_);
    const error failed =
        again([&] { return system_.rename(folder_, temporary_, target_folder_, target_name_, true); });
    if (failed.kind == failure::refused) {
      reopen_target();
      rewrite(pieces);
      remove_temporary();
      return;
    }
    check(failed);
    forget_temporary();
  }

  // The new bytes, complete in the temporary file, are written over the
  // file opened, which stays the same file.
  void rewrite_from_temporary(const std::vector<std::span<const std::uint8_t>>& pieces) {
    rewrite(pieces);
    remove_temporary();
  }

  // Rewrites the opened file in place, with interrupts held so that a
  // request to end the run does not leave it half written. From the first
  // byte written, a failure (a full disk, a failed write) may leave the file
  // damaged: the temporary file that holds the whole new content, where one
  // was made, is then kept rather than removed, and its path reported.
  void rewrite(const std::vector<std::span<const std::uint8_t>>& pieces) {
    check_still_named();
    // The pieces may be views of the very file rewritten (the archive's own
    // mapping): they are copied out before the first byte is written.
    std::vector<std::uint8_t> bytes;
    for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    system_.hold_interrupts(true);
    holding_ = true;
    keep_temporary_ = !temporary_.empty();
    system_.clear_set_id(target_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t written = 0;
      const auto rest = std::span<const std::uint8_t>(bytes).subspan(done);
      check(again([&] { return system_.write_at(target_, done, rest, written); }));
      KV_ASSERT(written > 0);
      done += written;
    }
    check(again([&] { return system_.truncate(target_, bytes.size()); }));
    check(again([&] { return system_.flush(target_); }));
    keep_temporary_ = false;
    holding_ = false;
    system_.hold_interrupts(false);
  }

  // Makes the pieces filled late before anything is written in order.
  void fill_late() {
    if (late_.count > 0) late_.fill();
  }

  void forget_temporary() {
    system_.interrupt_removes(no_folder, {});
    temporary_.clear();
  }

  void remove_temporary() {
    static_cast<void>(system_.remove(folder_, temporary_));
    forget_temporary();
  }

  void close(file_handle& file) {
    if (file != no_file) static_cast<void>(system_.close(file));
    file = no_file;
  }

  void close_folder(folder_handle& folder) {
    if (folder != no_folder) static_cast<void>(system_.close_folder(folder));
    folder = no_folder;
  }

  void check(const error& failed) {
    if (failed) fail(failed);
  }

  [[noreturn]] void fail(const error& failed) { throw replacement_failed{system_.error_text(failed)}; }
  [[noreturn]] void fail_changed() { throw replacement_failed{changed_text}; }

  file_system& system_;
  const std::string& path_;
  const lock_handle locked_;
  const mapped_source& source_;
  const kv_late_pieces& late_;
  file_handle target_ = no_file;  // the file opened for writing
  file_facts old_;
  folder_handle folder_ = no_folder;  // where the temporary file is
  std::string name_;              // the name of the file replaced there
  bool dangling_link_ = false;
  folder_handle target_folder_ = no_folder;  // where a file created through a link is
  std::string target_name_;
  bool created_ = false;
  std::string temporary_;
  file_handle temporary_file_ = no_file;
  bool holding_ = false;
  bool held_open_ = false;       // rewritten in place, as another program held it open
  bool keep_temporary_ = false;  // the file rewritten in place may be damaged
  // The text of the path of the folder that holds the temporary file: the
  // path's folder as the user gave it (up to its last separator), or where
  // its symbolic links lead.
  std::string shown_folder_;
};

// The signals that end a run are the process's: their handlers, and the
// one temporary file that they remove, serve one replacement at a time. So
// replacements made on several threads at once follow one another.
std::mutex& replacements() {
  static std::mutex one_at_a_time;
  return one_at_a_time;
}

// Interrupts are watched for the length of a replacement.
class interrupt_watch {
 public:
  explicit interrupt_watch(file_system& system) : system_(system) { system_.watch_interrupts(true); }
  ~interrupt_watch() { system_.watch_interrupts(false); }
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

 private:
  file_system& system_;
};

}  // namespace

replace_outcome replace_contents(file_system& system, const std::string& path,
                                 const std::vector<std::span<const std::uint8_t>>& pieces, lock_handle locked,
                                 const mapped_source& source, const kv_late_pieces& late) {
  const std::scoped_lock one_at_a_time(replacements());
  const interrupt_watch watch(system);
  replacement run(system, path, locked, source, late);
  try {
    run.run(pieces);
  } catch (const replacement_failed& failed) {
    std::string kept = run.clean_up();
    return {failed.text, std::move(kept), false};
  } catch (...) {
    // What filling the late pieces threw: the caller's to report.
    static_cast<void>(run.clean_up());
    throw;
  }
  return {{}, {}, run.held_open()};
}

std::string check_writable(file_system& system, const std::string& path) {
  const mapped_source no_source;
  const kv_late_pieces no_late_pieces;
  replacement opening(system, path, no_lock, no_source, no_late_pieces);
  try {
    opening.probe();
  } catch (const replacement_failed& failed) {
    return failed.text;
  }
  return {};
}

lock_handle lock_file(file_system& system, const std::string& path, const kv_diag_context& diag,
                      std::chrono::milliseconds most, bool& still_locked) {
  constexpr auto say_after = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  still_locked = false;
  for (;;) {
    lock_handle lock = no_lock;
    // Nothing there to lock: the run reports it when it reads.
    if (again([&] { return system.open_for_lock(path, lock); })) return no_lock;
    file_facts locked;
    if (again([&] { return system.lock_facts(lock, locked); }) || locked.kind != file_kind::regular) {
      static_cast<void>(system.close_lock(lock));
      return no_lock;
    }
    // Tried at short intervals, so that the wait can end at its bound; the
    // wait is said once it has lasted a second.
    error failed = again([&] { return system.lock(lock); });
    while (failed.kind == failure::busy) {
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= most) {
        static_cast<void>(system.close_lock(lock));
        still_locked = true;
        return no_lock;
      }
      if (!said && waited >= say_after) {
        std::fprintf(diag.notes, "%s: waiting for %s, locked by another program\n", diag.program.c_str(), path.c_str());
        std::fflush(diag.notes);
        said = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(waited < say_after ? 10 : 50));
      failed = again([&] { return system.lock(lock); });
    }
    if (failed) {  // a file system without locks: go on unlocked
      static_cast<void>(system.close_lock(lock));
      return no_lock;
    }
    // The run that held the lock may have renamed a new archive over the
    // path meanwhile; then the file locked here is no longer the archive.
    file_facts named;
    if (!again([&] { return system.facts_of_path(path, named); }) && named.same_file(locked)) return lock;
    static_cast<void>(system.close_lock(lock));
  }
}

}  // namespace kv_platform
