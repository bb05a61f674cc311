// SPDX-License-Identifier: Apache-2.0
#include "kvcofflink.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <utility>

#include "kvdiag.h"
#include "kvtasks.h"

namespace {

// A global symbol: external storage class, and a name that is collected.
bool qualifies(const kv_symbol& symbol) {
  return symbol.storage_class == C_EXT && symbol.name && kv_cofflink_collects(*symbol.name);
}

// Any section number but 0 defines the symbol, the negative ones of absolute
// symbols included; 0 refers to a definition elsewhere.
bool defines(const kv_symbol& symbol) { return symbol.section_number != 0; }

// The index of a library's definitions is cleared on several threads, in
// pieces of this many slots, one thread for every `slots_per_thread`.
constexpr std::size_t slots_per_piece = 1 << 16;
constexpr std::size_t slots_per_thread = 1 << 18;
// Its entries are gathered in pieces of this many, one thread for every
// `entries_per_thread`.
constexpr std::size_t entries_per_piece = 1 << 14;
constexpr std::size_t entries_per_thread = 1 << 16;

void report_duplicate(kv_diag_context& diag, const char* name, const char* first, const char* second) {
  kv_diag_error(diag, "duplicate symbol \"%s\" defined in \"%s\" and \"%s\"", name, first, second);
}

// Enters the symbol's name, which no table finds yet, into the table,
// annotated with the symbol and its object, a record that the table keeps.
// The entry views the symbol's own name: the objects outlive the tables.
void add_new_entry(kv_symtab* table, kv_symbol* symbol, kv_object* object) {
  kv_symtab_entry* entry = kv_symtab_add_in_place(table, *symbol->name, table->index.hash(*symbol->name));
  kv_symtab_annotate(entry, &table->definitions.emplace_back(kv_symbol_definition{symbol, object}));
}

void collect_definition(kv_diag_context& diag, kv_symtab* definitions, kv_symtab* missing, kv_symbol* symbol,
                        kv_object* object) {
  const std::string& name = *symbol->name;
  if (const kv_symtab_entry* earlier = kv_symtab_find(definitions, name.c_str())) {
    // The first definer keeps the name.
    const auto* definition = static_cast<const kv_symbol_definition*>(kv_symtab_entry_annotation(earlier));
    report_duplicate(diag, name.c_str(), definition->object->name.c_str(), object->name.c_str());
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

kv_result<int> kv_cofflink_collect_globals(kv_diag_context& diag, kv_symtab* definitions, kv_symtab* missing,
                                           kv_object* object) {
  if (definitions == nullptr || object == nullptr) return {1};
  const kv_diag_tally tally(diag);
  for (kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    if (!qualifies(*symbol)) continue;
    if (defines(*symbol)) {
      collect_definition(diag, definitions, missing, symbol, object);
    } else {
      collect_reference(definitions, missing, symbol, object);
    }
  }
  return {0, tally.errors()};
}

// --- The definition table of a library ----------------------------------------

std::uint64_t kv_definition_table::hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::uint64_t kv_definition_table::slot_of(std::uint64_t h, std::uint32_t e) { return (h >> 32 << 32) | (e + 1); }

const kv_definition_table::definition& kv_definition_table::entry(std::uint32_t e) const {
  return e < prepared_count_ ? prepared_[e] : collected_[e - prepared_count_];
}

std::string_view kv_definition_table::name_of(std::uint32_t e) const { return {entry(e).name, entry(e).length}; }

void kv_definition_table::add_member(std::string name) { member_names_.push_back(std::move(name)); }

void kv_definition_table::resize(std::size_t count, const kv_tasks::thread_setup& thread_setup) {
  std::unique_ptr<slot[]> old = std::move(slots_);
  const std::size_t old_count = old ? mask_ + 1 : 0;
  // Every thread clears its own pieces of the new slots, so that the first
  // touches of their pages are shared out.
  slots_.reset(static_cast<slot*>(::operator new[](count * sizeof(slot))));
  mask_ = count - 1;
  kv_tasks::for_each_piece(count, slots_per_piece, slots_per_thread, thread_setup,
                           [this](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) new (&slots_[i]) slot(0);
  });
  for (std::size_t i = 0; i < old_count; ++i) {
    const std::uint64_t s = old[i].load(std::memory_order_relaxed);
    if (s == 0) continue;
    const std::string_view name = name_of(static_cast<std::uint32_t>(s) - 1);
    find(name, hash(name)).store(s, std::memory_order_relaxed);
  }
}

void kv_definition_table::prepare(std::size_t count, std::size_t more, const std::function<void()>& thread_setup) {
  KV_ASSERT(prepared_count_ == 0 && collected_.empty() && !slots_);
  prepared_ = std::make_unique_for_overwrite<definition[]>(count);
  prepared_count_ = count;
  // At most three quarters of the slots are in use, so probes stay short.
  std::size_t slots = 64;
  while (4 * (count + more) > 3 * slots) slots *= 2;
  resize(slots, thread_setup);
}

kv_definition_table::slot& kv_definition_table::find(std::string_view name, std::uint64_t h) const {
  for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
    const std::uint64_t s = slots_[at].load(std::memory_order_acquire);
    if (s == 0 || (s >> 32 == h >> 32 && name_of(static_cast<std::uint32_t>(s) - 1) == name)) return slots_[at];
  }
}

std::optional<std::uint32_t> kv_definition_table::enter(std::size_t e, const definition& d, std::uint64_t h) {
  prepared_[e] = d;
  const auto mine = static_cast<std::uint32_t>(e);
  const std::string_view name(d.name, d.length);
  for (std::size_t at = h & mask_;;) {
    std::uint64_t s = slots_[at].load(std::memory_order_acquire);
    if (s == 0) {
      if (slots_[at].compare_exchange_weak(s, slot_of(h, mine), std::memory_order_acq_rel)) return std::nullopt;
      continue;  // the slot was just taken: look at it again
    }
    const auto there = static_cast<std::uint32_t>(s) - 1;
    if (s >> 32 != h >> 32 || name_of(there) != name) {
      at = (at + 1) & mask_;
      continue;
    }
    // The definition of the earlier member keeps the name; of one member,
    // the one entered first.
    if (entry(there).member <= d.member) return mine;
    if (slots_[at].compare_exchange_weak(s, slot_of(h, mine), std::memory_order_acq_rel)) return there;
  }
}

void kv_definition_table::report(kv_diag_context& diag, std::uint32_t e) const {
  const std::string_view name = name_of(e);
  const std::uint64_t s = find(name, hash(name)).load(std::memory_order_relaxed);
  const definition& first = entry(static_cast<std::uint32_t>(s) - 1);
  report_duplicate(diag, entry(e).name, member_names_[first.member].c_str(), member_names_[entry(e).member].c_str());
}

std::vector<std::uint32_t> kv_definition_table::take_displaced() { return std::exchange(displaced_, {}); }

void kv_definition_table::collect(kv_diag_context& diag, std::string_view name, std::uint64_t h,
                                  std::uint32_t member) {
  if (used_ == 0 && slots_) {
    // The slots taken by the entries entered, counted once.
    for (std::size_t i = 0; i <= mask_; ++i) used_ += slots_[i].load(std::memory_order_relaxed) != 0 ? 1 : 0;
  }
  if (!slots_ || 4 * (used_ + 1) > 3 * (mask_ + 1)) resize(slots_ ? 2 * (mask_ + 1) : 64, diag.thread_setup);
  const auto mine = static_cast<std::uint32_t>(prepared_count_ + collected_.size());
  collected_.push_back({name.data(), static_cast<std::uint32_t>(name.size()), member});
  slot& at = find(name, h);
  const std::uint64_t s = at.load(std::memory_order_relaxed);
  if (s == 0) {
    at.store(slot_of(h, mine), std::memory_order_relaxed);
    ++used_;
    return;
  }
  const auto there = static_cast<std::uint32_t>(s) - 1;
  if (entry(there).member <= member) {
    report(diag, mine);
    return;
  }
  // A later member's definition, entered before this member's turn.
  at.store(slot_of(h, mine), std::memory_order_relaxed);
  displaced_.push_back(there);
}

std::int32_t kv_definition_table::collect(kv_diag_context& diag, std::unique_ptr<kv_object> object,
                                          std::size_t member) {
  KV_ASSERT(member < member_names_.size());
  const kv_diag_tally tally(diag);
  for (const kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    if (!qualifies(*symbol) || !defines(*symbol)) continue;
    const std::string_view name = *symbol->name;
    collect(diag, name, hash(name), static_cast<std::uint32_t>(member));
  }
  objects_.push_back(std::move(object));
  return tally.errors();
}

template <typename T, typename Make>
std::vector<T> kv_definition_table::gather(const kv_tasks::thread_setup& thread_setup, const Make& make) const {
  // The entries that keep their names are marked from the slots, then taken
  // in entry order: the slots' order would reach the entries at random, a
  // miss of the caches each, where entry order reads them straight through.
  // Each piece of the entries counts those it keeps, and then puts them in
  // place after those of the pieces before it.
  const std::size_t entries = prepared_count_ + collected_.size();
  std::vector<std::uint8_t> kept(entries, 0);
  kv_tasks::for_each_piece(slots_ ? mask_ + 1 : 0, slots_per_piece, slots_per_thread, thread_setup,
                           [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t s = slots_[i].load(std::memory_order_relaxed);
      if (s != 0) kept[static_cast<std::uint32_t>(s) - 1] = 1;
    }
  });
  std::vector<std::size_t> place((entries + entries_per_piece - 1) / entries_per_piece + 1, 0);
  kv_tasks::for_each_piece(entries, entries_per_piece, entries_per_thread, thread_setup,
                           [&](std::size_t piece, std::size_t begin, std::size_t end) {
    place[piece + 1] = static_cast<std::size_t>(std::count(kept.begin() + begin, kept.begin() + end, 1));
  });
  std::partial_sum(place.begin(), place.end(), place.begin());
  std::vector<T> gathered(place.back());
  kv_tasks::for_each_piece(entries, entries_per_piece, entries_per_thread, thread_setup,
                           [&](std::size_t piece, std::size_t begin, std::size_t end) {
    std::size_t at = place[piece];
    for (std::size_t e = begin; e < end; ++e) {
      if (kept[e] != 0) gathered[at++] = make(entry(static_cast<std::uint32_t>(e)));
    }
  });
  return gathered;
}

std::vector<kv_definition_table::definition> kv_definition_table::definitions() const {
  return gather<definition>({}, [](const definition& d) { return d; });
}

std::vector<kv_sort_entry> kv_definition_table::take_sort_entries(const kv_tasks::thread_setup& thread_setup) {
  std::vector<kv_sort_entry> gathered = gather<kv_sort_entry>(thread_setup, [](const definition& d) {
    return kv_sort_entry{0, d.name, d.length, d.member};
  });
  slots_.reset();
  prepared_.reset();
  collected_ = {};
  return gathered;
}

void kv_definition_table::keep(std::vector<char> names) { names_.push_back(std::move(names)); }
