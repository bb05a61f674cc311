// SPDX-License-Identifier: Apache-2.0
#include "kvsymbol.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <strings.h>

#include "kvdiag.h"

// Entries and names are taken from blocks that double in size from the
// first to the largest, so that a small table stays small.
constexpr std::size_t first_entry_block = 64;
constexpr std::size_t largest_entry_block = 4096;
constexpr std::size_t first_name_block = 1 << 10;
constexpr std::size_t largest_name_block = 64 << 10;

std::string_view kv_symtab_storage::keep(std::string_view name) {
  const std::size_t needed = name.size() + 1;
  if (needed > name_room_) {
    name_block_ = std::clamp(2 * name_block_, first_name_block, largest_name_block);
    name_room_ = std::max(name_block_, needed);
    name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(name_room_));
    name_end_ = name_blocks_.back().get();
  }
  char* kept = name_end_;
  std::memcpy(kept, name.data(), name.size());
  kept[name.size()] = '\0';
  name_end_ += needed;
  name_room_ -= needed;
  return {kept, name.size()};
}

kv_symtab_entry* kv_symtab_storage::make(std::string_view name, bool in_place) {
  kv_symtab_entry* entry;
  if (!released_.empty()) {
    entry = released_.back();
    released_.pop_back();
    *entry = kv_symtab_entry{};
  } else {
    if (entry_room_ == 0) {
      entry_block_ = std::clamp(2 * entry_block_, first_entry_block, largest_entry_block);
      entry_blocks_.push_back(std::make_unique<kv_symtab_entry[]>(entry_block_));
      entry_room_ = entry_block_;
    }
    entry = &entry_blocks_.back()[entry_block_ - entry_room_--];
  }
  entry->name = in_place ? name : keep(name);
  return entry;
}

void kv_symtab_storage::release(kv_symtab_entry* entry) { released_.push_back(entry); }

std::uint32_t kv_symtab_index::hash(std::string_view name) const {
  if (!fold_case_) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(h ^ h >> 32);
  }
  // FNV-1a over the lower-case bytes: names that strcasecmp holds equal
  // have the same lower-case bytes, so they hash alike.
  std::uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    h *= 16777619u;
  }
  return h;
}

bool kv_symtab_index::equal(std::string_view a, std::string_view b) const {
  if (!fold_case_) return a == b;
  // strcasecmp compares byte by byte, so equal names have equal lengths.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

kv_symtab_entry* kv_symtab_index::find(std::string_view name, std::uint32_t h) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const slot& s = slots_[at];
    if (s.entry == nullptr) return nullptr;
    if (s.hash == h && equal(s.entry->name, name)) return s.entry;
  }
}

void kv_symtab_index::prefetch(std::uint32_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
}

void kv_symtab_index::place(kv_symtab_entry* entry, std::uint32_t h) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  while (slots_[at].entry != nullptr) at = (at + 1) & mask;
  slots_[at] = {entry, h};
}

void kv_symtab_index::resize(std::size_t slots) {
  std::vector<slot> old(slots, slot{nullptr, 0});
  old.swap(slots_);
  for (const slot& s : old) {
    if (s.entry != nullptr) place(s.entry, s.hash);
  }
}

void kv_symtab_index::reserve(std::size_t count) {
  // At most three quarters of the slots are in use, so probes stay short.
  std::size_t slots = std::max<std::size_t>(64, slots_.size());
  while (4 * count > 3 * slots) slots *= 2;
  if (slots > slots_.size()) resize(slots);
}

void kv_symtab_index::insert(kv_symtab_entry* entry, std::uint32_t h) {
  if (4 * (count_ + 1) > 3 * slots_.size()) resize(slots_.empty() ? 64 : 2 * slots_.size());
  place(entry, h);
  ++count_;
}

std::vector<kv_symtab_entry*> kv_symtab_index::entries() const {
  std::vector<kv_symtab_entry*> held;
  held.reserve(count_);
  for (const slot& s : slots_) {
    if (s.entry != nullptr) held.push_back(s.entry);
  }
  return held;
}

std::size_t kv_symtab_index::slot_of(const kv_symtab_entry* entry) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash(entry->name) & mask;
  while (slots_[at].entry != entry) at = (at + 1) & mask;
  return at;
}

void kv_symtab_index::erase(const kv_symtab_entry* entry) {
  // Backward-shift deletion: the entries after the freed slot, up to the
  // next empty one, move back where their probe sequence allows, so that no
  // marker of a removed entry is left.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(entry);
  for (std::size_t at = (hole + 1) & mask; slots_[at].entry != nullptr; at = (at + 1) & mask) {
    const std::size_t home = slots_[at].hash & mask;
    // The entry at `at` may fill the hole when its home slot does not lie
    // cyclically in (hole, at].
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole].entry = nullptr;
  --count_;
}

std::unique_ptr<kv_symtab> kv_symtab_create(kv_symtab* enclosing, bool case_insensitive) {
  auto table = std::make_unique<kv_symtab>();
  table->case_insensitive = case_insensitive ? 1 : 0;
  if (case_insensitive) {
    table->compare_names = [](const char* a, const char* b) { return strcasecmp(a, b); };
  } else {
    table->compare_names = [](const char* a, const char* b) { return std::strcmp(a, b); };
  }
  table->enclosing = enclosing;
  table->index = kv_symtab_index(case_insensitive);
  return table;
}

namespace {

// kv_symtab_hash of a name whose length is known.
int bucket_of(const kv_symtab* table, std::string_view name) {
  // The name's length and at most four of its bytes: the first, second and
  // third from the bottom up, the last in the top byte.
  const std::size_t n = name.size();
  const auto byte = [name](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[i]));
  };
  std::uint32_t k = 0;
  if (n >= 1) k |= byte(0);
  if (n >= 2) k |= (byte(1) << 8) | (byte(n - 1) << 24);
  if (n >= 3) k |= byte(2) << 16;
  if (table->case_insensitive) k &= 0x1F1F1F1Fu;  // both cases of a letter alike
  k += static_cast<std::uint32_t>(8 * n);
  return static_cast<int>(k % KV_SYMTAB_BUCKETS);
}

}  // namespace

int kv_symtab_hash(const kv_symtab* table, const char* name) { return bucket_of(table, name); }

namespace {

kv_symtab_entry* add(kv_symtab* table, std::string_view name, std::uint32_t hash, bool in_place) {
  if (kv_symtab_entry* found = table->index.find(name, hash)) return found;

  kv_symtab_entry* added = table->storage.make(name, in_place);
  kv_symtab_entry*& head = table->buckets[static_cast<std::size_t>(bucket_of(table, name))];
  if (head) head->previous = added;
  added->next = head;
  head = added;
  table->index.insert(added, hash);
  ++table->count;
  return added;
}

}  // namespace

kv_symtab_entry* kv_symtab_add(kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  KV_ASSERT(table != NULL);
  return add(table, name, table->index.hash(name), false);
}

kv_symtab_entry* kv_symtab_add_in_place(kv_symtab* table, std::string_view name, std::uint32_t hash) {
  KV_ASSERT(name.data()[name.size()] == '\0');
  return add(table, name, hash, true);
}

int kv_symtab_remove(kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  KV_ASSERT(table != NULL);
  kv_symtab_entry* entry = table->index.find(name);
  if (entry == nullptr) return 0;

  table->index.erase(entry);
  // The link that points at the entry: its predecessor's `next`, or the bucket head.
  kv_symtab_entry*& link =
      entry->previous ? entry->previous->next : table->buckets[static_cast<std::size_t>(bucket_of(table, name))];
  link = entry->next;
  if (link) link->previous = entry->previous;
  table->storage.release(entry);
  --table->count;
  return 1;
}

kv_symtab_entry* kv_symtab_find(const kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  // Each table looks the name up under its own case rule.
  for (; table != nullptr; table = table->enclosing) {
    if (kv_symtab_entry* found = table->index.find(name)) return found;
  }
  return nullptr;
}

void kv_symtab_annotate(kv_symtab_entry* entry, void* annotation) { entry->annotation = annotation; }

const char* kv_symtab_entry_name(const kv_symtab_entry* entry) { return entry->name.data(); }

void* kv_symtab_entry_annotation(const kv_symtab_entry* entry) { return entry->annotation; }

int kv_symtab_compare(const void* a, const void* b) {
  const auto* first = *static_cast<const kv_symtab_entry* const*>(a);
  const auto* second = *static_cast<const kv_symtab_entry* const*>(b);
  // Views compare characters as unsigned bytes, and a prefix first.
  return first->name.compare(second->name);
}
