// SPDX-License-Identifier: Apache-2.0
#include "kvcofflink.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include "kvdiag.h"

namespace {

// Every kv_symbol_definition made here, kept until the process ends: table
// entries point at them, and a deque never moves what it holds. A record
// whose missing-table entry is removed stays here unused; a name leaves the
// missing table only once it is defined, after which references to it no
// longer enter, so each name costs at most one such record per table.
std::deque<kv_symbol_definition> definition_records;

// A global symbol: external storage class, and a name that is collected.
bool qualifies(const kv_symbol& symbol) {
  return symbol.storage_class == C_EXT && symbol.name && kv_cofflink_collects(*symbol.name);
}

// Any section number but 0 defines the symbol, the negative ones of absolute
// symbols included; 0 refers to a definition elsewhere.
bool defines(const kv_symbol& symbol) { return symbol.section_number != 0; }

void report_duplicate(const char* name, const char* first, const char* second) {
  kv_diag_error("duplicate symbol \"%s\" defined in \"%s\" and \"%s\"", name, first, second);
}

// Enters the symbol's name, which no table finds yet, into the table,
// annotated with the symbol and its object. The entry views the symbol's
// own name: the objects outlive the tables.
void add_new_entry(kv_symtab* table, kv_symbol* symbol, kv_object* object) {
  kv_symtab_entry* entry = kv_symtab_add_in_place(table, *symbol->name, table->index.hash(*symbol->name));
  kv_symtab_annotate(entry, &definition_records.emplace_back(kv_symbol_definition{symbol, object}));
}

void collect_definition(kv_symtab* definitions, kv_symtab* missing, kv_symbol* symbol, kv_object* object) {
  const std::string& name = *symbol->name;
  if (const kv_symtab_entry* earlier = kv_symtab_find(definitions, name.c_str())) {
    // The first definer keeps the name.
    const auto* definition = static_cast<const kv_symbol_definition*>(kv_symtab_entry_annotation(earlier));
    report_duplicate(name.c_str(), definition->object->name.c_str(), object->name.c_str());
  } else {
    add_new_entry(definitions, symbol, object);
  }
  if (missing != nullptr) kv_symtab_remove(missing, name.c_str());
}

void collect_reference(kv_symtab* definitions, kv_symtab* missing, kv_symbol* symbol, kv_object* object) {
  if (missing == nullptr || kv_symtab_find(definitions, symbol->name->c_str()) != nullptr) return;
  if (kv_symtab_find(missing, symbol->name->c_str()) == nullptr) add_new_entry(missing, symbol, object);
}

}  // namespace

bool kv_cofflink_collects(std::string_view name) { return !name.starts_with('.'); }

int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object) {
  if (definitions == nullptr || object == nullptr) return 1;
  for (kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    if (!qualifies(*symbol)) continue;
    if (defines(*symbol)) {
      collect_definition(definitions, missing, symbol, object);
    } else {
      collect_reference(definitions, missing, symbol, object);
    }
  }
  return 0;
}

// --- The definition table of a library ----------------------------------------

std::uint64_t kv_definition_table::hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

void kv_definition_table::place(std::uint64_t h, std::uint32_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  while (slots_[at].entry != 0) at = (at + 1) & mask;
  slots_[at] = {static_cast<std::uint32_t>(h >> 32), entry + 1};
}

void kv_definition_table::reserve(std::size_t count) {
  // At most three quarters of the slots are in use, so probes stay short.
  std::size_t slots = std::max<std::size_t>(64, slots_.size());
  while (4 * count > 3 * slots) slots *= 2;
  entries_.reserve(count);
  if (slots == slots_.size()) return;
  slots_.assign(slots, slot{0, 0});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    place(hash({entries_[i].name, entries_[i].length}), static_cast<std::uint32_t>(i));
  }
}

void kv_definition_table::grow() { reserve(2 * std::max<std::size_t>(entries_.size(), 32)); }

void kv_definition_table::prefetch(std::uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
}

void kv_definition_table::add_member(std::string name) { member_names_.push_back(std::move(name)); }

void kv_definition_table::collect(std::string_view name, std::uint64_t h) {
  KV_ASSERT(!member_names_.empty());
  if (4 * (entries_.size() + 1) > 3 * slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  std::size_t at = h & mask;
  for (; slots_[at].entry != 0; at = (at + 1) & mask) {
    const definition& earlier = entries_[slots_[at].entry - 1];
    if (slots_[at].tag == tag && std::string_view(earlier.name, earlier.length) == name) {
      // The first definer keeps the name.
      report_duplicate(name.data(), member_names_[earlier.member].c_str(), member_names_.back().c_str());
      return;
    }
  }
  slots_[at] = {tag, static_cast<std::uint32_t>(entries_.size() + 1)};
  entries_.push_back({name.data(), static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(member_names_.size() - 1)});
}

void kv_definition_table::collect(std::unique_ptr<kv_object> object) {
  for (const kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    if (!qualifies(*symbol) || !defines(*symbol)) continue;
    const std::string_view name = *symbol->name;
    collect(name, hash(name));
  }
  objects_.push_back(std::move(object));
}

std::vector<kv_definition_table::definition> kv_definition_table::take_definitions() {
  slots_ = {};
  return std::move(entries_);
}

void kv_definition_table::keep(std::vector<char> names) { names_.push_back(std::move(names)); }
