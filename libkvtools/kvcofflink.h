// SPDX-License-Identifier: Apache-2.0
// Collection of the global symbols that an object defines into a definition
// table, with duplicate detection (the first definer wins).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvobjmodel.h"
#include "kvsymbol.h"

// The annotation of a definition-table entry: the defining symbol and its
// object. Records live until the process ends.
struct kv_symbol_definition {
  kv_symbol* symbol = nullptr;
  kv_object* object = nullptr;
};

// Enters every global symbol that `object` defines into `definitions`,
// reporting a second definition of a name; with a `missing` table, keeps the
// global references not yet defined there. 1 when `definitions` or `object`
// is null (nothing done), else 0. The entries made view the names of the
// object's symbols and point at the symbols: the object must outlive the
// tables.
int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object);

// True when a global symbol named `name` is collected: names that begin
// with '.' are not.
bool kv_cofflink_collects(std::string_view name);

// The global definitions of the members of a library, collected member by
// member in list order as kv_cofflink_collect_globals collects those of
// objects (the same duplicate reports, in the same order), but held as
// compact records, a name and the member that defines it, in one flat hash
// index sized once. Collecting a library makes no object for a sound member
// (kv_object_walk finds its definitions).
class kv_definition_table {
 public:
  // A definition kept: the first of its name.
  struct definition {
    const char* name;  // followed by a NUL
    std::uint32_t length;
    std::uint32_t member;  // the index of its member, in the order started
  };

  // The hash of a name, under which the table looks it up.
  static std::uint64_t hash(std::string_view name);

  // Makes room for `count` definitions in all.
  void reserve(std::size_t count);
  // Asks for the memory that a lookup of a name of hash `hash` reads first,
  // so that the loads for a member's names can overlap.
  void prefetch(std::uint64_t hash) const;

  // Starts the next member, named `name` in messages.
  void add_member(std::string name);
  // Collects a global definition of the last member started, named `name`,
  // whose hash is `hash`. The name must be followed by a NUL and stay in
  // place as long as the table (keep() can hold its storage). A name
  // defined before is reported, and the first definer keeps it.
  void collect(std::string_view name, std::uint64_t hash);
  // Collects the global definitions of an object read whole, which is then
  // the last member started, and keeps the object.
  void collect(std::unique_ptr<kv_object> object);
  // Keeps the storage of names collected.
  void keep(std::vector<char> names);

  // The definitions kept, first definers only, in the order collected.
  std::span<const definition> definitions() const { return entries_; }
  // Takes the definitions out of the table, which then holds none, and lets
  // its index go: for the one who makes the last use of them.
  std::vector<definition> take_definitions();
  std::size_t members() const { return member_names_.size(); }
  const std::string& member_name(std::size_t member) const { return member_names_[member]; }

 private:
  struct slot {
    std::uint32_t tag;    // the high half of the name's hash
    std::uint32_t entry;  // 1 + the index of the entry in entries_; 0 in an empty slot
  };
  void place(std::uint64_t hash, std::uint32_t entry);
  void grow();

  std::vector<slot> slots_;  // a power of two of them, none before the first reserve or collect
  std::vector<definition> entries_;
  std::vector<std::string> member_names_;
  std::vector<std::vector<char>> names_;
  std::vector<std::unique_ptr<kv_object>> objects_;
};

