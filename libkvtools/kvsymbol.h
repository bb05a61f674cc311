// SPDX-License-Identifier: Apache-2.0
// The toolchain's symbol table: a hash table of 173 buckets of named entries,
// each with one untyped annotation that the table's user attaches. A table
// may name an enclosing table, searched when a lookup fails; names compare
// exactly or ignoring letter case, fixed at creation.
//
// `count` and `buckets` stay walkable by a table's user: buckets 0 to 172 in
// order, each chain from its head along `next`, visit every entry exactly
// once; within a bucket the entry added last comes first. The library's own
// code gathers a table's entries through `index` instead (entries()).
//
// Lookups do not walk the chains: with 173 buckets and a hash of at most four
// bytes of the name, chains grow with the table, and a library can hold
// hundreds of thousands of symbols. Every table also keeps `index`, a hash
// index of its entries by name, so adding, finding and removing cost the
// same at any size; each entry's back link `previous` lets removal unlink it
// from its chain without a walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int KV_SYMTAB_BUCKETS = 173;

struct kv_symtab_entry {
  std::string_view name;  // followed by a NUL; the bytes are the table's, or in place (kv_symtab_add_in_place)
  void* annotation = nullptr;  // the table's user's, or a record of `definitions`
  kv_symtab_entry* next = nullptr;
  kv_symtab_entry* previous = nullptr;  // the entry whose `next` this is; none at the head
};

// The memory of a table's entries and names, taken in large blocks that
// never move, so that adding an entry allocates nothing of its own: a
// library's table holds hundreds of thousands. A removed entry is kept for
// the next one added; the bytes of its name stay unused until the table goes.
class kv_symtab_storage {
 public:
  // A new entry named `name`, its other fields empty. The entry holds a copy
  // of the name, or, `in_place`, views the name's own bytes, which are
  // followed by a NUL and must stay in place as long as the table lives.
  kv_symtab_entry* make(std::string_view name, bool in_place);
  void release(kv_symtab_entry* entry);

 private:
  std::string_view keep(std::string_view name);

  std::vector<std::unique_ptr<kv_symtab_entry[]>> entry_blocks_;
  std::size_t entry_block_ = 0;  // the entries of the last block
  std::size_t entry_room_ = 0;   // of which are unused, at its end
  std::vector<kv_symtab_entry*> released_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t name_block_ = 0;  // the size of the last block
  char* name_end_ = nullptr;    // its first unused byte
  std::size_t name_room_ = 0;   // and the bytes left from there
};

// The name index of a table: an open-addressing hash table with linear
// probing that holds each entry of the table and a 32-bit hash of its name,
// under the table's case rule. Names are compared only where the hashes
// agree, and an entry and its hash share a slot, so that a probe costs one
// cache line.
class kv_symtab_index {
 public:
  explicit kv_symtab_index(bool fold_case = false) : fold_case_(fold_case) {}

  // The hash of a name under the index's case rule, for find and insert.
  std::uint32_t hash(std::string_view name) const;
  // The entry of that name, whose hash is `hash`, or none.
  kv_symtab_entry* find(std::string_view name, std::uint32_t hash) const;
  kv_symtab_entry* find(std::string_view name) const { return find(name, hash(name)); }
  // Adds an entry whose name, of hash `hash`, the index does not hold yet.
  void insert(kv_symtab_entry* entry, std::uint32_t hash);
  // Makes room for `count` entries in all, so that adding up to that many
  // moves no entry.
  void reserve(std::size_t count);
  // Takes out an entry that the index holds.
  void erase(const kv_symtab_entry* entry);
  // Asks for the memory that a lookup of a name of hash `hash` will read
  // first, so that a caller about to look up many names can have the loads
  // overlap.
  void prefetch(std::uint32_t hash) const;
  // Every entry held, in no particular order. The slots lie side by side,
  // so this reads them in one pass, where a walk of the table's chains
  // waits for each entry before it can load the next.
  std::vector<kv_symtab_entry*> entries() const;

 private:
  bool equal(std::string_view a, std::string_view b) const;
  std::size_t slot_of(const kv_symtab_entry* entry) const;
  void place(kv_symtab_entry* entry, std::uint32_t hash);
  void resize(std::size_t slots);

  struct slot {
    kv_symtab_entry* entry;  // none in an empty slot
    std::uint32_t hash;
  };
  std::vector<slot> slots_;  // a power of two of them, none before the first insert
  std::size_t count_ = 0;
  bool fold_case_;
};

struct kv_symbol;
struct kv_object;

// The annotation that global symbol collection (kv_cofflink_collect_globals)
// gives an entry: the symbol that defines or refers to the name, and its
// object.
struct kv_symbol_definition {
  kv_symbol* symbol = nullptr;
  kv_object* object = nullptr;
};

struct kv_symtab {
  std::int32_t count = 0;
  std::int32_t case_insensitive = 0;
  int (*compare_names)(const char*, const char*) = nullptr;
  std::array<kv_symtab_entry*, KV_SYMTAB_BUCKETS> buckets{};
  kv_symtab* enclosing = nullptr;
  kv_symtab_index index;      // every entry of this table by name
  kv_symtab_storage storage;  // owns the entries and their names
  // The annotations that global symbol collection made for this table's
  // entries, which live as long as the table; a deque never moves what it
  // holds. One whose entry is removed stays unused: a name leaves a table of
  // missing names only once it is defined, after which references to it no
  // longer enter, so each name costs at most one.
  std::deque<kv_symbol_definition> definitions;
};

std::unique_ptr<kv_symtab> kv_symtab_create(kv_symtab* enclosing, bool case_insensitive);
int kv_symtab_hash(const kv_symtab* table, const char* name);
kv_symtab_entry* kv_symtab_add(kv_symtab* table, const char* name);
// As kv_symtab_add, for a caller that knows the name's hash,
// table->index.hash(name) (one that looks many names up computes each hash
// once), except that a new entry views the name's own bytes instead of a
// copy: they are followed by a NUL and stay in place as long as the table
// lives (a name of a record that outlives the table).
kv_symtab_entry* kv_symtab_add_in_place(kv_symtab* table, std::string_view name, std::uint32_t hash);
int kv_symtab_remove(kv_symtab* table, const char* name);
kv_symtab_entry* kv_symtab_find(const kv_symtab* table, const char* name);
void kv_symtab_annotate(kv_symtab_entry* entry, void* annotation);
const char* kv_symtab_entry_name(const kv_symtab_entry* entry);
void* kv_symtab_entry_annotation(const kv_symtab_entry* entry);
// Compares two elements of an array of entry pointers by name, bytes as
// unsigned values (the form a sort routine passes); a name sorts before its
// longer extensions. Exact even for a case-insensitive table.
int kv_symtab_compare(const void* a, const void* b);

// An entry of a list to be sorted by name: the name, a value that the
// list's user gives it, and room for the key by which kv_sort_by_name
// orders it (eight bytes of the name read as one word). Small, since a
// library's index sorts hundreds of thousands.
struct kv_sort_entry {
  std::uint64_t key;
  const char* text;  // the name, which holds no NUL byte
  std::uint32_t length;
  std::uint32_t value;

  std::string_view name() const { return {text, length}; }
};

// Sorts entries whose names are all different by name, bytes compared as
// unsigned values and a name before its longer extensions (the order of
// kv_symtab_compare), on several threads when there are many, each of
// which runs `thread_setup` (when set) first.
void kv_sort_by_name(std::span<kv_sort_entry> entries, const std::function<void()>& thread_setup);
