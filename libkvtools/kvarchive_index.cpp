// The symbol index: the first member of an archive whose name is a lone '/'.
//
// Its header holds '/' and 255 spaces as the name, 12 spaces as the date,
// the payload size ("NNl" then NULs) and the trailer "!<". The payload is
// little-endian and unpadded:
//
//   0          4 bytes   N, the number of symbols
//   4          4N bytes  for each symbol, the file offset of the header of
//                        the member that defines it
//   4 + 4N     ...       the N names, each followed by a NUL
//
// The entries are sorted by name, comparing bytes as unsigned values. An
// index read from a file is untrusted: a count or a name that runs past the
// payload, or an offset at which no member begins, is reported and ends the
// loading; the entries read before it are kept.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvobjreader.h"
#include "kvsymbol.h"

namespace {

// The objects read from the members. The definition table points at their
// symbols, so they live until the process ends.
std::vector<std::unique_ptr<kv_object>>& collected_objects() {
  static std::vector<std::unique_ptr<kv_object>> objects;
  return objects;
}

// Every entry of a table, sorted by name as kv_symtab_compare orders them.
// All names share their first `common` bytes, so the order is that of the
// rest; the sort compares the next eight bytes of two names as one number,
// read once per entry, and goes to the names themselves only on a tie. Names
// hold no NUL byte, so a name that ends within those eight bytes, padded
// with zeros, sorts before every longer name that it begins.
std::vector<kv_symtab_entry*> sorted_entries(const kv_symtab* table) {
  std::vector<kv_symtab_entry*> entries;
  entries.reserve(static_cast<std::size_t>(std::max(table->count, 0)));
  for (const auto& head : table->buckets) {
    for (kv_symtab_entry* entry = head.get(); entry != nullptr; entry = entry->next.get()) entries.push_back(entry);
  }
  kv_symtab_entry** lst = entries.data();
  kv_symtab_entry** ps = lst + entries.size();
  KV_ASSERT(ps == &lst[table->count]);
  if (entries.empty()) return entries;

  std::string_view common = entries.front()->name;
  for (const kv_symtab_entry* entry : entries) {
    const auto differ = std::ranges::mismatch(common, std::string_view(entry->name)).in1;
    common = common.substr(0, static_cast<std::size_t>(differ - common.begin()));
  }
  struct keyed {
    std::uint64_t key;  // the eight bytes after the common part, the first one highest
    kv_symtab_entry* entry;
  };
  std::vector<keyed> keys;
  keys.reserve(entries.size());
  for (kv_symtab_entry* entry : entries) {
    std::uint64_t key = 0;
    for (std::size_t i = common.size(); i < common.size() + 8; ++i) {
      key = key << 8 | (i < entry->name.size() ? static_cast<unsigned char>(entry->name[i]) : 0u);
    }
    keys.push_back({key, entry});
  }
  std::sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    return a.key != b.key ? a.key < b.key : kv_symtab_compare(&a.entry, &b.entry) < 0;
  });
  std::ranges::transform(keys, entries.begin(), &keyed::entry);
  return entries;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A new index member whose payload is `payload`, still to be filled in.
kv_member_list new_index_member(std::shared_ptr<kv_file_image> payload) {
  auto member = std::make_unique<kv_archive_member>();
  std::memset(&member->header, ' ', sizeof member->header);
  member->header.name[0] = '/';
  kv_header_fill(member->header.size, sizeof member->header.size, std::to_string(payload->data.size()) + "l");
  std::memcpy(member->header.trailer, KV_ARCHIVE_MAGIC, sizeof member->header.trailer);
  member->data = std::span<const std::uint8_t>(payload->data);
  member->storage = std::move(payload);
  return member;
}

// The members by lookup name, the first in list order for each name, the
// index member skipped: what kv_archive_find_member gives, found in one step.
std::unordered_map<std::string, const kv_archive_member*> members_by_name(kv_archive_member* list) {
  std::unordered_map<std::string, const kv_archive_member*> members;
  const kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list;
  for (; member != nullptr; member = member->next.get()) members.emplace(kv_member_lookup_name(*member), member);
  return members;
}

}  // namespace

kv_member_list kv_archive_remove_index(kv_member_list list) {
  if (!kv_archive_have_index(list.get())) return list;
  kv_member_list rest = std::move(list->next);
  kv_archive_free_member(std::move(list));
  return rest;
}

int kv_archive_make_index(kv_archive_member* list, kv_symtab* definitions) {
  kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list;
  for (; member != nullptr; member = member->next.get()) {
    std::unique_ptr<kv_object> object = kv_object_read_buffer(kv_member_name(*member), member->data);
    KV_ASSERT(object != NULL);
    kv_cofflink_collect_globals(definitions, nullptr, object.get());
    collected_objects().push_back(std::move(object));
  }
  return 0;
}

void kv_archive_release_objects() { collected_objects().clear(); }

kv_member_list kv_archive_add_index(kv_symtab* definitions, kv_member_list list) {
  if (!list || definitions == nullptr) return nullptr;
  const std::vector<kv_symtab_entry*> entries = sorted_entries(definitions);

  auto payload = std::make_shared<kv_file_image>();
  std::size_t size = 4;
  for (const kv_symtab_entry* entry : entries) size += entry->name.size() + 5;
  payload->data.resize(size);
  payload->size = static_cast<std::int64_t>(size);
  std::vector<std::uint8_t>& bytes = payload->data;

  // The index goes first; the offsets it records are those of this layout.
  kv_member_list index = new_index_member(payload);
  index->next = std::move(list);
  kv_archive_update_offsets(index.get());

  const auto members = members_by_name(index.get());
  put_u32(bytes, 0, static_cast<std::uint32_t>(entries.size()));
  std::size_t name_position = 4 + 4 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* definition = static_cast<const kv_symbol_definition*>(entries[i]->annotation);
    const auto found = members.find(definition->object->name);
    std::uint32_t offset = 0;
    if (found == members.end()) {
      kv_diag_error("symbol \"%s\" is defined by \"%s\", which no member name finds; the index cannot name it",
                    entries[i]->name.c_str(), definition->object->name.c_str());
    } else if (found->second->offset > std::numeric_limits<std::uint32_t>::max()) {
      kv_diag_error("member \"%s\" lies beyond the 4 GiB that the symbol index can address",
                    definition->object->name.c_str());
    } else {
      offset = static_cast<std::uint32_t>(found->second->offset);
    }
    put_u32(bytes, 4 + 4 * i, offset);
    std::memcpy(bytes.data() + name_position, entries[i]->name.c_str(), entries[i]->name.size() + 1);
    name_position += entries[i]->name.size() + 1;
  }

  return index;
}

void kv_archive_read_index(kv_symtab* index, kv_archive_member* list, const std::string& path) {
  KV_ASSERT(kv_archive_have_index(list));
  const kv_bytes payload(list->data);
  if (!payload.contains(0, 4)) {
    kv_diag_error("symbol index of \"%s\" is too short to hold its symbol count", path.c_str());
    return;
  }
  const std::uint32_t count = payload.u32(0);
  const std::uint64_t names_start = 4 + 4 * std::uint64_t{count};
  if (!payload.contains(0, names_start)) {
    kv_diag_error("symbol index of \"%s\" holds %u offsets, more than its %zu bytes have room for", path.c_str(),
                  count, payload.size());
    return;
  }

  std::unordered_map<std::int64_t, kv_archive_member*> members_at;
  for (kv_archive_member* member = list; member != nullptr; member = member->next.get()) {
    members_at.emplace(member->offset, member);
  }

  std::uint64_t name_position = names_start;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = payload.u32(4 + 4 * std::size_t{i});
    const auto member = members_at.find(offset);
    if (member == members_at.end()) {
      kv_diag_error("symbol index of \"%s\": entry %u gives offset %u, where no member begins", path.c_str(), i,
                    offset);
      return;
    }
    const auto name = payload.cstring(name_position);
    if (!name) {
      kv_diag_error("symbol index of \"%s\": name of entry %u runs past the end of the index", path.c_str(), i);
      return;
    }
    name_position += name->size() + 1;
    // The name ends at a NUL inside the payload, so it is a C string there.
    // The first occurrence of a name wins; later ones are dropped.
    if (kv_symtab_find(index, name->data()) != nullptr) continue;
    kv_symtab_annotate(kv_symtab_add(index, name->data()), member->second);
  }
}

void kv_archive_print_table(kv_symtab* table) {
  KV_ASSERT(table != NULL);
  // The lines are formatted as "%-32s %s\n" would, into one buffer written
  // in large pieces, and each member's name is read once.
  std::unordered_map<const kv_archive_member*, std::string> member_names;
  std::string out;
  for (const kv_symtab_entry* entry : sorted_entries(table)) {
    const auto* member = static_cast<const kv_archive_member*>(entry->annotation);
    KV_ASSERT(member != NULL);
    auto known = member_names.find(member);
    if (known == member_names.end()) known = member_names.emplace(member, kv_member_name(*member)).first;
    out += entry->name;
    if (entry->name.size() < 32) out.append(32 - entry->name.size(), ' ');
    out += ' ';
    out += known->second;
    out += '\n';
    if (out.size() >= 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}
