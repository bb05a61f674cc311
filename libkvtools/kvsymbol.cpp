#include "kvsymbol.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <strings.h>

#include "kvdiag.h"

kv_symtab_entry::~kv_symtab_entry() {
  // Detach the chain link by link, so that releasing an entry never releases
  // a successor from inside its own destructor: chains can be very long.
  std::unique_ptr<kv_symtab_entry> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

std::size_t kv_symtab_name_hash::operator()(std::string_view name) const {
  if (!fold_case) return std::hash<std::string_view>{}(name);
  // FNV-1a over the lower-case bytes: names that strcasecmp holds equal
  // have the same lower-case bytes, so they hash alike.
  std::uint64_t hash = 14695981039346656037u;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    hash *= 1099511628211u;
  }
  return static_cast<std::size_t>(hash);
}

bool kv_symtab_name_equal::operator()(std::string_view a, std::string_view b) const {
  if (!fold_case) return a == b;
  // strcasecmp compares byte by byte, so equal names have equal lengths.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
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
  table->index = kv_symtab_index(0, kv_symtab_name_hash{case_insensitive},
                                 kv_symtab_name_equal{case_insensitive});
  return table;
}

int kv_symtab_hash(const kv_symtab* table, const char* name) {
  // The name's length and at most four of its bytes: the first, second and
  // third from the bottom up, the last in the top byte.
  const std::size_t n = std::strlen(name);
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

kv_symtab_entry* kv_symtab_add(kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  KV_ASSERT(table != NULL);
  if (const auto found = table->index.find(name); found != table->index.end()) return found->second;

  auto entry = std::make_unique<kv_symtab_entry>();
  entry->name = name;
  kv_symtab_entry* added = entry.get();
  std::unique_ptr<kv_symtab_entry>& head = table->buckets[kv_symtab_hash(table, name)];
  if (head) head->previous = added;
  entry->next = std::move(head);
  head = std::move(entry);
  table->index.emplace(added->name, added);
  ++table->count;
  return added;
}

int kv_symtab_remove(kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  KV_ASSERT(table != NULL);
  const auto found = table->index.find(name);
  if (found == table->index.end()) return 0;

  kv_symtab_entry* entry = found->second;
  table->index.erase(found);
  // The link that owns the entry: its predecessor's `next`, or the bucket head.
  std::unique_ptr<kv_symtab_entry>& link =
      entry->previous ? entry->previous->next : table->buckets[kv_symtab_hash(table, name)];
  std::unique_ptr<kv_symtab_entry> removed = std::move(link);
  link = std::move(removed->next);
  if (link) link->previous = entry->previous;
  --table->count;
  return 1;
}

kv_symtab_entry* kv_symtab_find(const kv_symtab* table, const char* name) {
  KV_ASSERT(name != NULL);
  // Each table looks the name up under its own case rule.
  for (; table != nullptr; table = table->enclosing) {
    if (const auto found = table->index.find(name); found != table->index.end()) return found->second;
  }
  return nullptr;
}

void kv_symtab_annotate(kv_symtab_entry* entry, void* annotation) { entry->annotation = annotation; }

const char* kv_symtab_entry_name(const kv_symtab_entry* entry) { return entry->name.c_str(); }

void* kv_symtab_entry_annotation(const kv_symtab_entry* entry) { return entry->annotation; }

int kv_symtab_compare(const void* a, const void* b) {
  const auto* first = *static_cast<const kv_symtab_entry* const*>(a);
  const auto* second = *static_cast<const kv_symtab_entry* const*>(b);
  // std::string compares characters as unsigned bytes, and a prefix first.
  return first->name.compare(second->name);
}
