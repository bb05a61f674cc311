// SPDX-License-Identifier: Apache-2.0
// The policy that replaces a file, and the reading of files, run over a
// fake system held in memory: every failure a real system can give at any
// step, in milliseconds and the same on every platform. What the real systems do is shown through the
// real binary in test_dover_writes.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvdiag.h"
#include "kvfile_platform.h"

namespace {

using namespace kv_platform;

using bytes = std::vector<std::uint8_t>;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A system of folders named by one word ("d", "evil"), each a map from
// names to files or symbolic links. Paths are "folder/name". Faults are set
// per test.
class fake_system final : public file_system {
 public:
  struct file {
    bytes content;
    std::uint64_t links = 1;
    bool regular = true;
  };
  struct entry {
    std::uint64_t file = 0;  // 0 for a link
    std::string link;        // "folder/name"
  };

  // Faults.
  bool interrupt_first_try = false;   // every call is interrupted once before it works
  std::size_t largest_write = 0;      // a write takes at most this many bytes (0: all)
  bool copy_refused = false;          // the system cannot copy between files
  std::size_t space = SIZE_MAX;       // bytes that may still be written
  std::size_t size_limit = SIZE_MAX;  // the largest file a write may make
  bool rename_fails = false;
  std::set<std::string> denied_folders;   // no new file may be made there
  bool rename_over_denied = false;        // a sticky folder and another owner's file
  bool rename_over_open_denied = false;   // no rename over a file that is open, as on Windows
  std::set<std::uint64_t> open_elsewhere;  // files that other programs hold open
  // Another program holds the lock: tries without waiting find it busy,
  // and a wait ends when `on_wait`, which stands for that program, returns
  // (it may rename a new file over the path, as a finished update does).
  bool lock_busy = false;
  int busy_tries = -1;  // tries that find it busy before it lets go (-1: never)
  std::function<void()> on_wait;
  // Reading: calls that fail, by name; the reads after which "read" fails
  // (-1: never); the most a read gives (0: all); how much larger than its
  // content a file tells its size ("-1": no size, as a pipe).
  std::set<std::string> failing;
  int reads_before_failing = -1;
  std::size_t largest_read = 0;
  std::int64_t size_told_extra = 0;
  int mapped = 0;  // mappings not yet unmapped
  // Called at the start of each call, by its name: a test changes the
  // system there, as another program would.
  std::function<void(const std::string&)> before;

  std::map<std::string, std::map<std::string, entry>> folders{{"d", {}}, {"evil", {}}};
  std::map<std::uint64_t, file> files;
  std::vector<std::string> removed_on_interrupt;  // what an interrupt would remove, as it changed
  int holds = 0;

  std::uint64_t add(const std::string& folder, const std::string& name, const std::string& content) {
    files[++last_file_] = {text(content)};
    folders[folder][name] = {last_file_, {}};
    return last_file_;
  }
  void add_link(const std::string& folder, const std::string& name, const std::string& target) {
    folders[folder][name] = {0, target};
  }
  // The content of the file at "folder/name", or "(none)".
  std::string content(const std::string& path) {
    const auto [folder, name] = split(path);
    const auto at = folders[folder].find(name);
    if (at == folders[folder].end() || at->second.file == 0) return "(none)";
    const bytes& b = files[at->second.file].content;
    return std::string(b.begin(), b.end());
  }
  std::uint64_t file_at(const std::string& path) {
    const auto [folder, name] = split(path);
    return folders[folder].contains(name) ? folders[folder][name].file : 0;
  }
  // Every name in every folder, for checks that nothing else appeared.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& [folder, entries] : folders) {
      for (const auto& [name, e] : entries) all.push_back(folder + "/" + name);
    }
    return all;
  }
  std::size_t open_handles() const { return open_.size(); }

  std::string error_text(const error& failed) override { return texts_.at(static_cast<std::size_t>(failed.code)); }

  error open_for_reading(const std::string& path, file_handle& out) override {
    if (const error e = enter("open_for_reading")) return e;
    std::uint64_t found = 0;
    if (const error e = resolve(path, found)) return e;
    return open(found, out);
  }
  error read(file_handle h, std::span<std::uint8_t> into, std::size_t& got) override {
    if (const error e = read_at(h, open_.at(h.value).position, into, got)) return e;
    open_.at(h.value).position += got;
    return {};
  }
  error read_at(file_handle h, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got) override {
    if (const error e = enter("read")) return e;
    if (reads_before_failing == 0) return fault(failure::other, "Input/output error");
    if (reads_before_failing > 0) --reads_before_failing;
    const bytes& content = files[open_.at(h.value).file].content;
    got = offset < content.size() ? std::min<std::size_t>(into.size(), content.size() - offset) : 0;
    if (largest_read != 0) got = std::min(got, largest_read);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), got, into.begin());
    return {};
  }
  std::int64_t regular_size(file_handle h) override {
    const auto size = static_cast<std::int64_t>(files[open_.at(h.value).file].content.size());
    return size_told_extra < 0 ? -1 : size + size_told_extra;
  }
  error map(file_handle h, std::size_t, const void*& address) override {
    if (const error e = enter("map")) return e;
    address = files[open_.at(h.value).file].content.data();
    ++mapped;
    return {};
  }
  void unmap(const void*, std::size_t) override { --mapped; }
  error duplicate(file_handle h, file_handle& copy) override {
    if (const error e = enter("duplicate")) return e;
    return open(open_.at(h.value).file, copy);
  }
  error open_locked(lock_handle lock, const std::string&, file_handle& out) override {
    return duplicate(file_handle{lock.value}, out);
  }

  error open_for_writing(const std::string& path, file_handle& out) override {
    if (const error e = enter("open_for_writing")) return e;
    std::uint64_t found = 0;
    if (const error e = resolve(path, found)) return e;
    return open(found, out);
  }
  error facts(file_handle h, file_facts& out) override {
    if (const error e = enter("facts")) return e;
    out = facts_of(open_.at(h.value).file);
    return {};
  }
  error facts_at(folder_handle folder, const std::string& name, file_facts& out) override {
    if (const error e = enter("facts_at")) return e;
    auto& entries = folders[open_.at(folder.value).folder];
    if (!entries.contains(name)) return fault(failure::missing, "No such file or directory");
    const entry& e = entries[name];
    out = e.file == 0 ? file_facts{file_kind::link} : facts_of(e.file);
    return {};
  }
  error facts_of_path(const std::string& path, file_facts& out) override {
    if (const error e = enter("facts_of_path")) return e;
    std::uint64_t found = 0;
    if (const error e = resolve(path, found)) return e;
    out = facts_of(found);
    return {};
  }
  error folder_of_path(const std::string& path, folder_handle& folder, std::string& name) override {
    if (const error e = enter("folder_of_path")) return e;
    std::string f;
    std::tie(f, name) = split(path);
    return open_folder(f, folder);
  }
  error folder_of_file(folder_handle folder, const std::string& name, file_handle, folder_handle& found,
                       std::string& found_name, std::string& shown) override {
    if (const error e = enter("folder_of_file")) return e;
    std::string f = open_.at(folder.value).folder;
    found_name = name;
    for (int hops = 0; hops < 8 && folders[f].contains(found_name) && folders[f][found_name].file == 0; ++hops) {
      std::tie(f, found_name) = split(folders[f][found_name].link);
      shown = f + "/";
    }
    return open_folder(f, found);
  }
  error create_at(folder_handle folder, const std::string& name, file_handle& out) override {
    if (const error e = enter("create_at")) return e;
    std::string f = open_.at(folder.value).folder, n = name;
    while (folders[f].contains(n) && folders[f][n].file == 0) std::tie(f, n) = split(folders[f][n].link);
    if (!folders[f].contains(n)) add(f, n, "");
    return open(folders[f][n].file, out);
  }
  error create_temporary(folder_handle folder, const std::string& name, bool, file_handle& out) override {
    if (const error e = enter("create_temporary")) return e;
    const std::string& f = open_.at(folder.value).folder;
    if (denied_folders.contains(f)) return fault(failure::denied, "Permission denied");
    if (folders[f].contains(name)) return fault(failure::exists, "File exists");
    return open(add(f, name, ""), out);
  }
  error carry_over(file_handle, file_handle) override { return enter("carry_over"); }
  void clear_set_id(file_handle) override {}
  error write(file_handle h, std::span<const std::span<const std::uint8_t>> pieces, std::size_t& written) override {
    if (const error e = enter("write")) return e;
    bytes all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    handle& open = open_.at(h.value);
    if (const error e = put(open.file, open.position, all, written)) return e;
    open.position += written;
    return {};
  }
  error write_at(file_handle h, std::uint64_t offset, std::span<const std::uint8_t> b, std::size_t& written) override {
    if (const error e = enter("write_at")) return e;
    return put(open_.at(h.value).file, offset, bytes(b.begin(), b.end()), written);
  }
  error seek(file_handle h, std::uint64_t offset) override {
    if (const error e = enter("seek")) return e;
    open_.at(h.value).position = offset;
    return {};
  }
  error copy(file_handle from, std::uint64_t offset, file_handle to, std::size_t count, std::size_t& copied) override {
    if (const error e = enter("copy")) return e;
    if (copy_refused) return fault(failure::refused, "Operation not supported");
    const bytes& source = files[open_.at(from.value).file].content;
    const bytes part(source.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, source.size())),
                     source.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset + count, source.size())));
    if (part.empty()) {
      copied = 0;
      return {};
    }
    handle& open = open_.at(to.value);
    if (const error e = put(open.file, open.position, part, copied)) return e;
    open.position += copied;
    return {};
  }
  error truncate(file_handle h, std::uint64_t size) override {
    if (const error e = enter("truncate")) return e;
    files[open_.at(h.value).file].content.resize(size);
    return {};
  }
  error flush(file_handle) override { return enter("flush"); }
  error close(file_handle h) override {
    open_.erase(h.value);
    return {};
  }
  error close_folder(folder_handle h) override {
    open_.erase(h.value);
    return {};
  }
  error rename(folder_handle from_folder, const std::string& from, folder_handle to_folder, const std::string& to,
               bool over) override {
    if (const error e = enter("rename")) return e;
    if (rename_fails) return fault(failure::other, "Input/output error");
    auto& source = folders[open_.at(from_folder.value).folder];
    auto& target = folders[open_.at(to_folder.value).folder];
    if (!over && target.contains(to)) return fault(failure::exists, "File exists");
    if (over && rename_over_denied && target.contains(to)) return fault(failure::denied, "Operation not permitted");
    if (over && rename_over_open_denied && target.contains(to) && is_open(target[to].file)) {
      // As Windows tells it: another program holds it, or this one does.
      const bool elsewhere = open_elsewhere.contains(target[to].file);
      return fault(elsewhere ? failure::held_open : failure::denied, "Access is denied.");
    }
    if (target.contains(to) && target[to].file != 0) --files[target[to].file].links;
    target[to] = source.at(from);
    source.erase(from);
    return {};
  }
  error remove(folder_handle folder, const std::string& name) override {
    folders[open_.at(folder.value).folder].erase(name);
    return {};
  }
  error open_for_lock(const std::string& path, lock_handle& out) override {
    std::uint64_t found = 0;
    if (const error e = resolve(path, found)) return e;
    return open(found, out);
  }
  error lock(lock_handle) override {
    if (!lock_busy) return {};
    if (busy_tries != 0) {
      if (busy_tries > 0) --busy_tries;
      return fault(failure::busy, "Resource temporarily unavailable");
    }
    lock_busy = false;
    if (on_wait) on_wait();
    return {};
  }
  error lock_facts(lock_handle h, file_facts& out) override { return facts(file_handle{h.value}, out); }
  error close_lock(lock_handle h) override {
    open_.erase(h.value);
    return {};
  }
  void watch_interrupts(bool) override {}
  void interrupt_removes(folder_handle folder, const std::string& name) override {
    removed_on_interrupt.push_back(name.empty() ? "" : open_.at(folder.value).folder + "/" + name);
  }
  void hold_interrupts(bool hold) override { holds += hold ? 1 : -1; }

 private:
  struct handle {
    std::uint64_t file = 0;
    std::string folder;
    std::uint64_t position = 0;
  };

  static std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.find('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  error fault(failure kind, const std::string& message) {
    texts_.push_back(message);
    return {kind, static_cast<long>(texts_.size() - 1)};
  }

  // Every call but close and remove comes here first.
  error enter(const std::string& call) {
    if (before) before(call);
    if (failing.contains(call)) return fault(failure::other, "Input/output error");
    interrupted_ = interrupt_first_try && !interrupted_;
    return interrupted_ ? fault(failure::interrupted, "Interrupted system call") : error{};
  }

  error resolve(const std::string& path, std::uint64_t& found) {
    auto [f, n] = split(path);
    for (int hops = 0; hops < 8 && folders[f].contains(n) && folders[f][n].file == 0; ++hops) {
      std::tie(f, n) = split(folders[f][n].link);
    }
    if (!folders[f].contains(n)) return fault(failure::missing, "No such file or directory");
    found = folders[f][n].file;
    return {};
  }

  bool is_open(std::uint64_t id) const {
    return open_elsewhere.contains(id) ||
           std::any_of(open_.begin(), open_.end(), [id](const auto& h) { return h.second.file == id; });
  }

  template <class Kind>
  error open(std::uint64_t id, native_handle<Kind>& out) {
    open_[++last_handle_] = {id, {}, 0};
    out = native_handle<Kind>{last_handle_};
    return {};
  }

  error open_folder(const std::string& folder, folder_handle& out) {
    if (!folders.contains(folder)) return fault(failure::missing, "No such file or directory");
    open_[++last_handle_] = {0, folder, 0};
    out = folder_handle{last_handle_};
    return {};
  }

  file_facts facts_of(std::uint64_t id) {
    const file& f = files[id];
    return {f.regular ? file_kind::regular : file_kind::other, 1, id, f.links};
  }

  error put(std::uint64_t id, std::uint64_t at, const bytes& b, std::size_t& written) {
    std::size_t count = largest_write == 0 ? b.size() : std::min(b.size(), largest_write);
    if (at + count > size_limit) count = at < size_limit ? static_cast<std::size_t>(size_limit - at) : 0;
    if (count == 0 && !b.empty()) return fault(failure::other, "File too large");
    count = std::min(count, space);
    if (count == 0 && !b.empty()) return fault(failure::other, "No space left on device");
    space -= count;
    bytes& content = files[id].content;
    if (content.size() < at + count) content.resize(at + count);
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(count), content.begin() + static_cast<std::ptrdiff_t>(at));
    written = count;
    return {};
  }

  std::map<std::intptr_t, handle> open_;
  std::uint64_t last_file_ = 0;
  std::intptr_t last_handle_ = 100;
  std::vector<std::string> texts_{""};
  bool interrupted_ = false;  // the last call was interrupted
};

// The new content, in several pieces as an archive is laid out.
const std::vector<std::string> new_pieces{"!<arch>\n", "header of a.o ", "", "bytes of a.o", "\n"};
const std::string new_content = "!<arch>\nheader of a.o bytes of a.o\n";

std::string replace(fake_system& system, const std::string& path = "d/lib.a", lock_handle locked = no_lock,
                    const mapped_source& source = {}) {
  std::vector<std::span<const std::uint8_t>> pieces;
  for (const std::string& piece : new_pieces) {
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  }
  return replace_contents(system, path, pieces, locked, source).failure;
}

// As replace, with the first three pieces (one of them empty) filled late:
// they hold other bytes of the same size until `fill` runs. `fills` counts
// its runs.
std::string replace_late(fake_system& system, int& fills) {
  std::vector<std::string> held = new_pieces;
  for (std::size_t i = 0; i < 3; ++i) std::ranges::fill(held[i], '?');
  std::vector<std::span<const std::uint8_t>> pieces;
  for (const std::string& piece : held) {
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  }
  const kv_late_pieces late{.count = 3, .fill = [&] {
                              for (std::size_t i = 0; i < 3; ++i) held[i] = new_pieces[i];
                              ++fills;
                            }};
  return replace_contents(system, "d/lib.a", pieces, no_lock, {}, late).failure;
}

bool has_temporary(fake_system& system) {
  for (const std::string& name : system.names()) {
    if (name.find("/.") != std::string::npos) return true;
  }
  return false;
}

// Runs that end well, through whatever the system does on the way: the
// new content at the path, in a new file unless the old one must stay, and
// nothing else left.
TEST(ReplacePolicy, ReachesTheNewContentThroughWhatTheSystemDoes) {
  const struct {
    const char* title;
    std::function<void(fake_system&)> arrange;
    bool same_file;  // rewritten in place
  } rows[] = {
      {"a plain replacement", [](fake_system&) {}, false},
      {"every call interrupted once", [](fake_system& s) { s.interrupt_first_try = true; }, false},
      {"writes of one byte", [](fake_system& s) { s.largest_write = 1; }, false},
      {"writes of three bytes, each interrupted once",
       [](fake_system& s) {
         s.largest_write = 3;
         s.interrupt_first_try = true;
       },
       false},
      {"a file with another link", [](fake_system& s) { s.files[s.file_at("d/lib.a")].links = 2; }, true},
      {"a folder that takes no new file", [](fake_system& s) { s.denied_folders.insert("d"); }, true},
      {"a sticky folder that refuses the rename over another owner's file",
       [](fake_system& s) { s.rename_over_denied = true; }, true},
      {"a system that renames over no open file", [](fake_system& s) { s.rename_over_open_denied = true; }, false},
      {"a system that renames over no open file, and another program holding it open",
       [](fake_system& s) {
         s.rename_over_open_denied = true;
         s.open_elsewhere.insert(s.file_at("d/lib.a"));
       },
       true},
      {"another link, short writes and interruptions",
       [](fake_system& s) {
         s.files[s.file_at("d/lib.a")].links = 2;
         s.largest_write = 2;
         s.interrupt_first_try = true;
       },
       true},
  };
  for (const auto& row : rows) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(row.title);
      SCOPED_TRACE(late ? "the first pieces filled late" : "every piece ready");
      fake_system system;
      const std::uint64_t old = system.add("d", "lib.a", "old library, longer than the new one.....");
      row.arrange(system);
      int fills = 0;
      EXPECT_EQ(late ? replace_late(system, fills) : replace(system), "");
      EXPECT_EQ(fills, late ? 1 : 0);
      EXPECT_EQ(system.content("d/lib.a"), new_content);
      EXPECT_EQ(system.file_at("d/lib.a") == old, row.same_file);
      EXPECT_FALSE(has_temporary(system));
      EXPECT_EQ(system.open_handles(), 0u);
      EXPECT_EQ(system.holds, 0);
      EXPECT_EQ(system.removed_on_interrupt.back(), "");  // nothing left for an interrupt to remove
    }
  }
}

// A file that another program holds open where the system then refuses
// the rename over it is rewritten in place, and the caller is told why.
TEST(ReplacePolicy, AFileHeldOpenElsewhereIsRewrittenInPlaceAndToldSo) {
  for (const bool elsewhere : {false, true}) {
    fake_system system;
    const std::uint64_t old = system.add("d", "lib.a", "old library");
    system.rename_over_open_denied = true;
    if (elsewhere) system.open_elsewhere.insert(old);
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const std::string& piece : new_pieces) {
      pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    }
    const replace_outcome outcome = replace_contents(system, "d/lib.a", pieces, no_lock);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.held_open, elsewhere);
    EXPECT_EQ(system.content("d/lib.a"), new_content);
    EXPECT_EQ(system.file_at("d/lib.a") == old, elsewhere);
    EXPECT_FALSE(has_temporary(system));
  }
}

// Runs that fail: the text, the old file as it was, no temporary file.
TEST(ReplacePolicy, AFailureLeavesTheOldFileAndNothingElse) {
  const struct {
    const char* title;
    std::function<void(fake_system&)> arrange;
    std::string failure;
  } rows[] = {
      {"a full disk", [](fake_system& s) { s.space = 10; }, "No space left on device"},
      {"the file-size limit", [](fake_system& s) { s.size_limit = 12; }, "File too large"},
      {"a failed rename", [](fake_system& s) { s.rename_fails = true; }, "Input/output error"},
      {"the path replaced as the new file is made",
       [](fake_system& s) {
         s.before = [&s](const std::string& call) {
           if (call == "create_temporary") s.add("d", "lib.a", "another program's library");
         };
       },
       "changed by another program during this run"},
      {"the path replaced while the new file is written",
       [](fake_system& s) {
         s.before = [&s](const std::string& call) {
           if (call == "flush") s.add("d", "lib.a", "another program's library");
         };
       },
       "changed by another program during this run"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    fake_system system;
    system.add("d", "lib.a", "old library");
    row.arrange(system);
    EXPECT_EQ(replace(system), row.failure);
    if (row.failure.starts_with("changed")) {
      EXPECT_EQ(system.content("d/lib.a"), "another program's library");
    } else {
      EXPECT_EQ(system.content("d/lib.a"), "old library");
    }
    EXPECT_FALSE(has_temporary(system));
    EXPECT_EQ(system.open_handles(), 0u);
  }
}

// The cases that cannot keep the old file, as it is written over: a
// failure part of the way keeps the temporary file, which holds the whole
// new content, and names it; one before the first byte keeps nothing.
TEST(ReplacePolicy, AFailedRewriteInPlaceKeepsTheWholeNewContent) {
  const struct {
    const char* title;
    std::function<void(fake_system&)> arrange;
    std::string failure;
    std::string kept;  // the folder of the file kept, or empty
  } rows[] = {
      {"a file with another link, and the disk full part of the way",
       [](fake_system& s) {
         s.files[s.file_at("d/lib.a")].links = 2;
         s.space = new_content.size() + 5;  // the temporary file, then five bytes
       },
       "No space left on device", "d/"},
      {"a sticky folder, short writes, and the disk full part of the way",
       [](fake_system& s) {
         s.rename_over_denied = true;
         s.space = new_content.size() + 8;
         s.largest_write = 4;
       },
       "No space left on device", "d/"},
      {"a file with another link, replaced by another program before the rewrite",
       [](fake_system& s) {
         s.files[s.file_at("d/lib.a")].links = 2;
         s.before = [&s](const std::string& call) {
           if (call == "flush") s.add("d", "lib.a", "another program's library");
         };
       },
       "changed by another program during this run", ""},
      {"a file with another link, reached through a symbolic link, and the disk full part of the way",
       [](fake_system& s) {
         s.folders["d"].erase("lib.a");
         s.add("evil", "lib.a", "old library");
         s.add_link("d", "lib.a", "evil/lib.a");
         s.files[s.file_at("evil/lib.a")].links = 2;
         s.space = new_content.size() + 5;
       },
       "No space left on device", "evil/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    fake_system system;
    system.add("d", "lib.a", "old library");
    row.arrange(system);
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const std::string& piece : new_pieces) {
      pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    }
    const replace_outcome outcome = replace_contents(system, "d/lib.a", pieces, no_lock);
    EXPECT_EQ(outcome.failure, row.failure);
    if (!row.kept.empty()) {
      ASSERT_TRUE(outcome.kept.starts_with(row.kept + ".lib.a.")) << outcome.kept;
      EXPECT_EQ(system.content(outcome.kept), new_content);
    } else {
      EXPECT_EQ(outcome.kept, "");
      EXPECT_FALSE(has_temporary(system));
    }
    EXPECT_EQ(system.removed_on_interrupt.back(), "");  // nor would an interrupt remove a kept file
    EXPECT_EQ(system.holds, 0);
    EXPECT_EQ(system.open_handles(), 0u);
  }
}

TEST(ReplacePolicy, PiecesInsideTheSourceAreCopiedUnlessTheSystemRefuses) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "copy refused" : "copied");
    fake_system system;
    system.add("d", "lib.a", "old library");
    system.copy_refused = refused;
    system.largest_write = 4;
    // The source is the old library's file; its "mapping" is a string of
    // the same bytes, so that written and copied pieces agree.
    const std::string mapped = "old library";
    file_handle source_file = no_file;
    ASSERT_FALSE(system.open_for_reading("d/lib.a", source_file));
    const mapped_source source{reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), source_file};
    const std::vector<std::span<const std::uint8_t>> laid_out{
        std::span(source.base + 4, 7), std::span(source.base, 4),
        std::span(reinterpret_cast<const std::uint8_t*>("!new"), 4)};
    EXPECT_EQ(replace_contents(system, "d/lib.a", laid_out, no_lock, source).failure, "");
    EXPECT_EQ(system.content("d/lib.a"), "libraryold !new");
  }
}

// Pieces filled late go before pieces copied from the source, which are
// written first; what filling them throws reaches the caller, and the old
// file stays, with no temporary file left.
TEST(ReplacePolicy, PiecesFilledLateGoFirstAndWhatTheirFillingThrowsLeavesTheOldFile) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "copy refused" : "copied");
    fake_system system;
    system.add("d", "lib.a", "old library");
    system.copy_refused = refused;
    system.largest_write = 4;
    const std::string mapped = "old library";
    file_handle source_file = no_file;
    ASSERT_FALSE(system.open_for_reading("d/lib.a", source_file));
    const mapped_source source{reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), source_file};
    std::string head = "......";
    const std::vector<std::span<const std::uint8_t>> laid_out{
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), std::span(source.base + 4, 7),
        std::span(reinterpret_cast<const std::uint8_t*>("!"), 1), std::span(source.base, 3)};
    EXPECT_EQ(replace_contents(system, "d/lib.a", laid_out, no_lock, source,
                               {.count = 1, .fill = [&] { head = "index:"; }})
                  .failure,
              "");
    EXPECT_EQ(system.content("d/lib.a"), "index:library!old");

    EXPECT_THROW(replace_contents(system, "d/lib.a", laid_out, no_lock, source,
                                  {.count = 1, .fill = [] { throw std::bad_alloc(); }}),
                 std::bad_alloc);
    EXPECT_EQ(system.content("d/lib.a"), "index:library!old");
    EXPECT_FALSE(has_temporary(system));
  }
}

// A lock held by another program is tried for a second, then waited for,
// said once on the context's notes in its program's name; when the other
// program's update has renamed a new file over the path meanwhile, the lock
// is taken again, on the file that the path now names.
TEST(LockPolicy, ABusyLockIsWaitedForOnceSaidAndTakenOnTheFileThePathNames) {
  fake_system system;
  system.add("d", "lib.a", "old library");
  system.lock_busy = true;
  system.busy_tries = 110;  // more than a second of tries
  system.on_wait = [&] { system.add("d", "lib.a", "new library"); };
  std::FILE* notes = std::tmpfile();
  ASSERT_NE(notes, nullptr);
  kv_diag_context diag{.notes = notes, .program = "tool"};
  bool still_locked = false;
  const lock_handle locked = lock_file(system, "d/lib.a", diag, std::chrono::seconds(60), still_locked);
  ASSERT_NE(locked, no_lock);
  file_facts held, named;
  ASSERT_FALSE(system.lock_facts(locked, held));
  ASSERT_FALSE(system.facts_of_path("d/lib.a", named));
  EXPECT_TRUE(held.same_file(named));
  std::rewind(notes);
  std::string said;
  for (int c; (c = std::fgetc(notes)) != EOF;) said.push_back(static_cast<char>(c));
  std::fclose(notes);
  EXPECT_EQ(said, "tool: waiting for d/lib.a, locked by another program\n");
  EXPECT_EQ(system.content("d/lib.a"), "new library");
}

TEST(ReplacePolicy, ANewFileIsMadeInThePathsOwnFolder) {
  fake_system system;
  EXPECT_EQ(replace(system), "");
  EXPECT_EQ(system.content("d/lib.a"), new_content);
  EXPECT_EQ(system.names(), std::vector<std::string>{"d/lib.a"});
  // An interrupt would have removed the temporary file in that folder.
  EXPECT_TRUE(system.removed_on_interrupt.front().starts_with("d/.lib.a."));
}

TEST(ReplacePolicy, ALinkThatLedNowhereIsFollowedByCreatingItsFile) {
  fake_system system;
  system.add_link("d", "lib.a", "evil/real.a");
  EXPECT_EQ(replace(system), "");
  EXPECT_EQ(system.content("evil/real.a"), new_content);
  EXPECT_EQ(system.names(), (std::vector<std::string>{"d/lib.a", "evil/real.a"}));
}

TEST(ReplacePolicy, ALinkThatAppearsAfterTheOpenFoundNothingIsNeverFollowed) {
  // Another user makes the missing path a link to a folder of theirs at
  // each moment after the open: no file ever appears there, and the rename
  // fails.
  for (const char* moment : {"create_temporary", "write", "carry_over", "flush", "rename"}) {
    SCOPED_TRACE(moment);
    fake_system system;
    bool opened = false;
    system.before = [&](const std::string& call) {
      opened = opened || call == "open_for_writing";
      if (opened && call == moment && !system.folders["d"].contains("lib.a")) {
        system.add_link("d", "lib.a", "evil/lib.a");
      }
    };
    EXPECT_EQ(replace(system), "File exists");
    EXPECT_TRUE(system.folders["evil"].empty());
    EXPECT_EQ(system.names(), std::vector<std::string>{"d/lib.a"});
  }
}

TEST(ReplacePolicy, ALockedFileThatIsNoLongerAtThePathIsNotReplaced) {
  fake_system system;
  system.add("d", "lib.a", "old library");
  lock_handle locked = no_lock;
  ASSERT_FALSE(system.open_for_lock("d/lib.a", locked));
  system.add("d", "lib.a", "another program's library");
  EXPECT_EQ(replace(system, "d/lib.a", locked), "changed by another program during this run");
  EXPECT_EQ(system.content("d/lib.a"), "another program's library");
  EXPECT_FALSE(has_temporary(system));
}

// A lock that another program keeps: the wait ends at its bound with
// nothing held or left open, before it is said (after a second).
TEST(LockWait, EndsAtItsBoundWhileAnotherProgramHoldsTheLock) {
  fake_system system;
  system.add("d", "lib.a", "old library");
  system.lock_busy = true;
  bool still_locked = false;
  kv_diag_context diag;
  diag.notes = std::tmpfile();
  ASSERT_NE(diag.notes, nullptr);
  EXPECT_EQ(lock_file(system, "d/lib.a", diag, std::chrono::milliseconds(30), still_locked), no_lock);
  EXPECT_TRUE(still_locked);
  EXPECT_EQ(std::ftell(diag.notes), 0);
  std::fclose(diag.notes);
  diag.notes = stderr;
  EXPECT_EQ(system.open_handles(), 0u);
  system.lock_busy = false;
  const lock_handle held = lock_file(system, "d/lib.a", diag, std::chrono::milliseconds(0), still_locked);
  EXPECT_NE(held, no_lock);
  EXPECT_FALSE(still_locked);
}

// What may not be changed is refused before any lock is waited for: a
// file that is not regular without being opened, and what opening refuses.
TEST(CheckWritable, RefusesWhatARunMayNotChange) {
  fake_system system;
  system.add("d", "lib.a", "old library");
  EXPECT_EQ(check_writable(system, "d/lib.a"), "");
  EXPECT_EQ(check_writable(system, "d/new.a"), "");
  system.files[system.add("d", "fifo.a", "")].regular = false;
  bool opened = false;
  system.before = [&](const std::string& call) { opened = opened || call == "open_for_writing"; };
  EXPECT_EQ(check_writable(system, "d/fifo.a"), "not a regular file, so it is not changed");
  EXPECT_FALSE(opened);
  EXPECT_EQ(system.open_handles(), 0u);
  EXPECT_EQ(system.names(), (std::vector<std::string>{"d/fifo.a", "d/lib.a"}));
}

}  // namespace

// Reading through whatever the system does: each way a call under it fails
// or gives less ends in the file's error, or in the whole file read
// another way; never in part of the file taken for all of it, and nothing
// is left open or mapped.
TEST(ReadPolicy, EndsInTheWholeFileOrTheFilesError) {
  const std::string content = "!<arch>\n" + std::string(300, 'x');
  const struct {
    const char* what;
    std::function<void(fake_system&)> set;
    std::size_t map_from;
    const char* error;  // what the read throws, or null: the whole file
    std::optional<kv_file_kind> wanted = KV_FILE_ARCHIVE;
  } cases[] = {
      {"opened, read and mapped", [](fake_system&) {}, 0, nullptr},
      {"the open fails", [](fake_system& s) { s.failing = {"open_for_reading"}; }, SIZE_MAX, "unreadable"},
      {"the open of a file of any kind fails", [](fake_system& s) { s.failing = {"open_for_reading"}; }, SIZE_MAX,
       "d/lib.a: Input/output error", std::nullopt},
      {"a file of any kind", [](fake_system& s) { s.largest_read = 5; }, SIZE_MAX, nullptr, std::nullopt},
      {"a read after the head fails", [](fake_system& s) { s.reads_before_failing = 2, s.largest_read = 100; },
       SIZE_MAX, "d/lib.a: Input/output error"},
      {"the file ends before its size", [](fake_system& s) { s.size_told_extra = 10; }, SIZE_MAX,
       "d/lib.a: the file was cut short while it was being read"},
      {"no size is told", [](fake_system& s) { s.size_told_extra = -1, s.largest_read = 7; }, 0, nullptr},
      {"reads give little and are interrupted", [](fake_system& s) { s.largest_read = 3, s.interrupt_first_try = true; },
       SIZE_MAX, nullptr},
      {"the map fails", [](fake_system& s) { s.failing = {"map"}; }, 0, nullptr},
      {"the mapping's own handle fails", [](fake_system& s) { s.failing = {"duplicate"}; }, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_system system;
    system.add("d", "lib.a", content);
    c.set(system);
    std::string outcome;
    try {
      const auto [kind, image] = read_file(system, {.path = "d/lib.a", .wanted = c.wanted, .map_from = c.map_from});
      if (kind == KV_FILE_UNREADABLE && !image) outcome = "unreadable";
      else if (image) outcome = std::string(image->bytes().begin(), image->bytes().end()) == content ? "" : "part";
      else outcome = "no image";
    } catch (const kv_file_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.error ? c.error : "");
    EXPECT_EQ(system.open_handles(), 0u);
    EXPECT_EQ(system.mapped, 0);
  }
}
