// SPDX-License-Identifier: Apache-2.0
// Collection of the global symbols that an object defines into a definition
// table, with duplicate detection (the first definer wins).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvdiag.h"
#include "kvobjmodel.h"
#include "kvsymbol.h"

// Enters every global symbol that `object` defines into `definitions`,
// reporting a second definition of a name; with a `missing` table, keeps the
// global references not yet defined there. The value is 1 when
// `definitions` or `object` is null (nothing done), else 0. Each entry made is annotated with a
// kv_symbol_definition that its table keeps. The entries view the names of
// the object's symbols and point at the symbols: the object must outlive
// the tables.
kv_result<int> kv_cofflink_collect_globals(kv_diag_context& diag, kv_symtab* definitions, kv_symtab* missing,
                                           kv_object* object);

// True when a global symbol named `name` is collected: names that begin
// with '.' are not.
bool kv_cofflink_collects(std::string_view name);

// The global definitions of the members of a library, collected as
// kv_cofflink_collect_globals collects those of objects taken in list order
// (the first definer keeps a name, and every later definition is reported
// with the same message, in the same order), but held as compact records, a
// name and the member that defines it, in one flat hash index sized once.
// Collecting a library makes no object for a sound member (kv_object_walk
// finds its definitions), and enters the definitions of sound members on
// several threads at once: which definer keeps a name is settled by member
// order, whichever thread comes first, and the definitions that lose are
// handed back to be reported in member order.
class kv_definition_table {
 public:
  // A definition: where its name lies, its length and its member.
  struct definition {
    const char* name;  // followed by a NUL
    std::uint32_t length;
    std::uint32_t member;  // the index of its member, in the order started
  };

  kv_definition_table() = default;
  kv_definition_table(const kv_definition_table&) = delete;
  kv_definition_table& operator=(const kv_definition_table&) = delete;

  // The hash of a name, under which the table looks it up.
  static std::uint64_t hash(std::string_view name);

  // Starts the next member, named `name` in messages.
  void add_member(std::string name);

  // Makes room for `count` definitions to be entered at once (enter), as
  // entries 0 to count - 1, and sizes the index once for them and `more`
  // definitions collected one by one, clearing it on several threads, each
  // of which runs `thread_setup` (when set) first. Once a table, before
  // anything is collected.
  void prepare(std::size_t count, std::size_t more, const std::function<void()>& thread_setup);
  // Enters definition `d` as entry `entry` of those prepared, under `hash`;
  // may run on several threads at once, for different entries. The entries
  // of one member are entered in their order, on one thread. When another
  // entry defines the name already, the one of the earlier member keeps it
  // (of one member, the one entered first) and the other is returned, to be
  // reported (report) when its member's turn comes.
  std::optional<std::uint32_t> enter(std::size_t entry, const definition& d, std::uint64_t hash);
  // Brings the slot where a name of hash `hash` is looked up first into
  // the caches, ahead of its enter.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_], 1); }
  // Reports entry `entry`, which lost its name to an earlier definition.
  void report(kv_diag_context& diag, std::uint32_t entry) const;
  // The entries that an entry of a member started before them took names
  // from, since the last call: they are to be reported in their turn.
  std::vector<std::uint32_t> take_displaced();

  // Collects the global definitions of an object read whole, those of
  // member `member` (started before), after every entry entered, and keeps
  // the object. A name defined by a member before is reported at once, and
  // the first definer keeps it; one defined by a later member passes to
  // this one, and that later definition is displaced (take_displaced).
  // Returns the errors counted.
  std::int32_t collect(kv_diag_context& diag, std::unique_ptr<kv_object> object, std::size_t member);
  // The member of entry `entry`.
  std::uint32_t member_of(std::uint32_t entry) const { return this->entry(entry).member; }
  // Keeps the storage of names collected.
  void keep(std::vector<char> names);

  // The definitions kept, first definers only, in the order entered.
  std::vector<definition> definitions() const;
  // Takes the definitions kept out of the table, in the order entered, as
  // entries to sort by name whose value is the member's index, gathered on
  // several threads, each of which runs `thread_setup` (when set) first.
  // The table then holds none and lets its index go: for the one who makes
  // the last use of them.
  std::vector<kv_sort_entry> take_sort_entries(const std::function<void()>& thread_setup);
  std::size_t members() const { return member_names_.size(); }
  const std::string& member_name(std::size_t member) const { return member_names_[member]; }

 private:
  // A slot of the index: the high half of the name's hash, and 1 + the
  // number of the entry that defines it; 0 when empty.
  using slot = std::atomic<std::uint64_t>;
  static std::uint64_t slot_of(std::uint64_t hash, std::uint32_t entry);

  const definition& entry(std::uint32_t e) const;
  template <typename T, typename Make>
  std::vector<T> gather(const std::function<void()>& thread_setup, const Make& make) const;
  void collect(kv_diag_context& diag, std::string_view name, std::uint64_t hash, std::uint32_t member);
  std::string_view name_of(std::uint32_t e) const;
  // The slot that holds `name`, or the empty one where it would go.
  slot& find(std::string_view name, std::uint64_t hash) const;
  void resize(std::size_t slots, const std::function<void()>& thread_setup);

  std::unique_ptr<slot[]> slots_;
  std::size_t mask_ = 0;  // the number of slots less one, a power of two
  std::size_t used_ = 0;  // slots taken, counted once entering ends
  // Entries: those prepared for entering, then those collected one by one.
  std::unique_ptr<definition[]> prepared_;
  std::size_t prepared_count_ = 0;
  std::vector<definition> collected_;
  std::vector<std::uint32_t> displaced_;
  std::vector<std::string> member_names_;
  std::vector<std::vector<char>> names_;
  std::vector<std::unique_ptr<kv_object>> objects_;
};
