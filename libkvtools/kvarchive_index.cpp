// SPDX-License-Identifier: Apache-2.0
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
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvsymbol.h"
#include "kvtasks.h"

namespace {

// Long indexes are written on several threads: in pieces of this many
// entries, on one thread for every `entries_per_thread`.
constexpr std::size_t entries_per_piece = 4096;
constexpr std::size_t entries_per_thread = 16384;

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

// A new index at the head of a list, its size settled, and with it the
// offset of every member: what is left to do is to sort its entries and
// write them into its payload (fill), which changes no size or offset.
struct laid_out_index {
  kv_member_list list;                 // the index member first
  std::vector<kv_sort_entry> entries;  // taken from the table, then sorted by fill
  kv_tasks::thread_setup thread_setup;  // of the run, for the threads that fill starts
  std::vector<std::uint8_t>* bytes = nullptr;  // the payload, of its final size
  // The offset of each defining member's header, -1 where no member name
  // finds the member.
  std::vector<std::int64_t> offsets;

  // Whether the index can give every entry's offset; when it cannot, fill
  // notes the entries, for report.
  bool addressable() const {
    return std::ranges::all_of(entries, [&](const kv_sort_entry& e) { return fits(offsets[e.value]); });
  }
  static bool fits(std::int64_t offset) { return offset >= 0 && offset <= std::numeric_limits<std::uint32_t>::max(); }
};

// The offset of each defining member's header, -1 where no member name
// finds the member: each member's definitions go to the first member of
// its name, as a lookup of that name finds it. The table's members are
// normally the list's, in the same order, each of a name that no member
// before it has; such a member is its own first, found without a lookup.
// The hashes of the list's names met so far tell which are new: a member
// whose name's hash was met before, or that is not the list's member of the
// same place and name, is looked up by name.
std::vector<std::int64_t> member_offsets(const kv_definition_table& definitions, kv_member_list& list) {
  std::vector<std::int64_t> offsets(definitions.members());
  std::vector<std::uint64_t> seen(std::bit_ceil(2 * offsets.size() + 2), 0);  // hashes, 0 in an empty slot
  const std::size_t mask = seen.size() - 1;
  // Whether `name` is the first of its hash, which it then enters.
  const auto first_of_hash = [&](std::string_view name) {
    const std::uint64_t h = std::max<std::uint64_t>(1, std::hash<std::string_view>{}(name));
    std::size_t at = h & mask;
    for (; seen[at] != 0; at = (at + 1) & mask) {
      if (seen[at] == h) return false;
    }
    seen[at] = h;
    return true;
  };
  std::unique_ptr<kv_member_lookup> lookup;  // made at the first member that needs it
  const kv_archive_member* member = kv_archive_have_index(list.get()) ? list->next.get() : list.get();
  for (std::size_t m = 0; m < offsets.size(); ++m) {
    const std::string& name = definitions.member_name(m);
    const std::string_view own = member != nullptr ? kv_member_lookup_name(*member) : std::string_view();
    if (member != nullptr && first_of_hash(own) && own == name) {
      offsets[m] = member->offset;
    } else {
      if (!lookup) lookup = std::make_unique<kv_member_lookup>(list);
      const kv_archive_member* found = lookup->find(name);
      offsets[m] = found == nullptr ? -1 : found->offset;
    }
    if (member != nullptr) member = member->next.get();
  }
  return offsets;
}

laid_out_index lay_out_index(const kv_diag_context& diag, kv_definition_table& definitions, kv_member_list list) {
  laid_out_index index;
  index.thread_setup = diag.thread_setup;
  // The table's records go once taken, before the index's memory is taken.
  index.entries = definitions.take_sort_entries(diag.thread_setup);
  std::size_t size = 4 + 4 * index.entries.size();
  for (const kv_sort_entry& e : index.entries) size += e.length + 1;
  auto payload = std::make_shared<kv_file_image>(std::vector<std::uint8_t>(size));
  index.bytes = &payload->data;

  // The index goes first; the offsets it records are those of this layout.
  index.list = new_index_member(std::move(payload));
  index.list->next = std::move(list);
  kv_archive_update_offsets(index.list.get());

  index.offsets = member_offsets(definitions, index.list);
  return index;
}

// Sorts the entries and writes them into the payload, on several threads;
// returns the entries that cannot be written, in entry order.
std::vector<std::size_t> fill_index(laid_out_index& index) {
  std::vector<kv_sort_entry>& entries = index.entries;
  kv_sort_by_name(entries, index.thread_setup);
  // Where each piece of entries puts its first name.
  std::vector<std::size_t> name_position((entries.size() + entries_per_piece - 1) / entries_per_piece);
  std::size_t position = 4 + 4 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i % entries_per_piece == 0) name_position[i / entries_per_piece] = position;
    position += entries[i].length + 1;
  }
  std::vector<std::uint8_t>& bytes = *index.bytes;
  std::vector<std::vector<std::size_t>> notes(name_position.size());
  put_u32(bytes, 0, static_cast<std::uint32_t>(entries.size()));
  kv_tasks::for_each_piece(entries.size(), entries_per_piece, entries_per_thread, index.thread_setup,
                           [&](std::size_t piece, std::size_t begin, std::size_t end) {
    std::size_t at = name_position[piece];
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view name = entries[i].name();
      const std::int64_t offset = index.offsets[entries[i].value];
      if (!laid_out_index::fits(offset)) notes[piece].push_back(i);
      put_u32(bytes, 4 + 4 * i, offset < 0 ? 0 : static_cast<std::uint32_t>(offset));
      std::memcpy(bytes.data() + at, name.data(), name.size());  // the NUL is there already
      at += name.size() + 1;
    }
  });
  std::vector<std::size_t> noted;
  for (const std::vector<std::size_t>& piece : notes) noted.insert(noted.end(), piece.begin(), piece.end());
  return noted;
}

// Reports the entries that fill could not write.
void report(kv_diag_context& diag, const kv_definition_table& definitions, const laid_out_index& index,
            const std::vector<std::size_t>& noted) {
  for (const std::size_t i : noted) {
    const kv_sort_entry& entry = index.entries[i];
    const char* member = definitions.member_name(entry.value).c_str();
    if (index.offsets[entry.value] < 0) {
      kv_diag_error(diag, "symbol \"%s\" is defined by \"%s\", which no member name finds; the index cannot name it",
                    entry.text, member);
    } else {
      kv_diag_error(diag, "member \"%s\" lies beyond the 4 GiB that the symbol index can address", member);
    }
  }
}

}  // namespace

kv_member_list kv_archive_remove_index(kv_member_list list) {
  if (!kv_archive_have_index(list.get())) return list;
  kv_member_list rest = std::move(list->next);
  kv_archive_free_member(std::move(list));
  return rest;
}

kv_result<kv_member_list> kv_archive_add_index(kv_diag_context& diag, kv_definition_table* definitions,
                                               kv_member_list list) {
  if (!list || definitions == nullptr) return {};
  const kv_diag_tally tally(diag);
  laid_out_index index = lay_out_index(diag, *definitions, std::move(list));
  report(diag, *definitions, index, fill_index(index));
  return {std::move(index.list), tally.errors()};
}

std::int32_t kv_archive_write_indexed(kv_diag_context& diag, kv_definition_table* definitions, kv_member_list& list,
                                      const std::string& path, const kv_file_lock* lock) {
  if (!list || definitions == nullptr) {
    list = nullptr;
    if (diag.errors == 0) kv_archive_write(diag, nullptr, path, lock);
    return 0;
  }
  const kv_diag_tally tally(diag);
  laid_out_index index = lay_out_index(diag, *definitions, std::move(list));
  // An index that could not be written whole is reported, in entry order,
  // and the archive is not written; so is any index of a run that has
  // reported an error before.
  const bool write = diag.errors == 0 && index.addressable();
  if (!write) report(diag, *definitions, index, fill_index(index));
  list = std::move(index.list);
  if (!write) return tally.errors();
  // The index is sorted and filled while the members after it are written.
  kv_archive_write(diag, list.get(), path, lock, [&index] { fill_index(index); });
  return 0;
}

std::int32_t kv_archive_read_index(kv_diag_context& diag, kv_symtab* index, kv_archive_member* list,
                                   const std::string& path) {
  KV_ASSERT(kv_archive_have_index(list));
  const kv_bytes payload(list->data);
  if (!payload.contains(0, 4)) {
    kv_diag_error(diag, "symbol index of \"%s\" is too short to hold its symbol count", path.c_str());
    return 1;
  }
  const std::uint32_t count = payload.u32(0);
  const std::uint64_t names_start = 4 + 4 * std::uint64_t{count};
  if (!payload.contains(0, names_start)) {
    kv_diag_error(diag, "symbol index of \"%s\" holds %u offsets, more than its %zu bytes have room for", path.c_str(),
                  count, payload.size());
    return 1;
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
      kv_diag_error(diag, "symbol index of \"%s\": entry %u gives offset %u, where no member begins", path.c_str(), i,
                    offset);
      return 1;
    }
    const auto name = payload.cstring(name_position);
    if (!name) {
      kv_diag_error(diag, "symbol index of \"%s\": name of entry %u runs past the end of the index", path.c_str(), i);
      return 1;
    }
    name_position += name->size() + 1;
    // The name ends at a NUL inside the payload, so it is a C string there.
    // The first occurrence of a name wins; later ones are dropped.
    if (kv_symtab_find(index, name->data()) != nullptr) continue;
    kv_symtab_annotate(kv_symtab_add(index, name->data()), member->second);
  }
  return 0;
}

