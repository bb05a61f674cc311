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
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvobjreader.h"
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

// Where a walk of an index's entries ended: at their end, or at the first
// that the payload cannot hold or whose offset names no member.
struct index_walk {
  enum { whole, no_count, no_offsets, no_member, name_past_end } end = whole;
  std::uint32_t count = 0;   // the entries that the index says it holds
  std::uint32_t entry = 0;   // where it ended short
  std::uint32_t offset = 0;  // of that entry
};

// Walks the entries of an index's payload in order: each entry's offset
// is checked with known(offset), false where no member begins there, and
// then its name read, which ends at a NUL inside the payload; each entry
// is then given to visit(offset, name).
template <typename Known, typename Visit>
index_walk walk_index(const kv_bytes& payload, const Known& known, const Visit& visit) {
  index_walk walk;
  if (!payload.contains(0, 4)) return {.end = index_walk::no_count};
  walk.count = payload.u32(0);
  const std::uint64_t names_start = 4 + 4 * std::uint64_t{walk.count};
  if (!payload.contains(0, names_start)) {
    walk.end = index_walk::no_offsets;
    return walk;
  }
  std::uint64_t name_position = names_start;
  for (; walk.entry < walk.count; ++walk.entry) {
    walk.offset = payload.u32(4 + 4 * std::size_t{walk.entry});
    if (!known(walk.offset)) {
      walk.end = index_walk::no_member;
      return walk;
    }
    const auto name = payload.cstring(name_position);
    if (!name) {
      walk.end = index_walk::name_past_end;
      return walk;
    }
    visit(walk.offset, *name);
    name_position += name->size() + 1;
  }
  return walk;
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

// The size of the payload of an index of `entries`.
std::uint64_t index_size(const std::vector<kv_sort_entry>& entries) {
  std::uint64_t size = 4 + 4 * std::uint64_t{entries.size()};
  for (const kv_sort_entry& e : entries) size += e.length + 1;
  return size;
}

// The list with a new index member first, whose payload of `size` bytes,
// still to be filled, is `bytes`.
kv_member_list with_new_index(std::uint64_t size, std::vector<std::uint8_t>*& bytes, kv_member_list list) {
  auto payload = std::make_shared<kv_file_image>(std::vector<std::uint8_t>(static_cast<std::size_t>(size)));
  bytes = &payload->data;
  kv_member_list indexed = new_index_member(std::move(payload));
  indexed->next = std::move(list);
  return indexed;
}

// Lays out an index of `entries`, the definitions taken from the table,
// at the head of `indexed`, whose first member is a new index of their
// size with `bytes` as its payload.
laid_out_index lay_out_index(const kv_diag_context& diag, const kv_definition_table& definitions,
                             std::vector<kv_sort_entry> entries, kv_member_list indexed,
                             std::vector<std::uint8_t>* bytes) {
  laid_out_index index;
  index.thread_setup = diag.thread_setup;
  index.entries = std::move(entries);
  index.bytes = bytes;
  // The index goes first; the offsets it records are those of this layout.
  index.list = std::move(indexed);
  kv_archive_update_offsets(index.list.get());
  index.offsets = member_offsets(definitions, index.list);
  return index;
}

// Lays out an index of `entries` at the head of `list`, a new one of their
// size.
laid_out_index lay_out_index(const kv_diag_context& diag, const kv_definition_table& definitions,
                             std::vector<kv_sort_entry> entries, kv_member_list list) {
  std::vector<std::uint8_t>* bytes = nullptr;
  kv_member_list indexed = with_new_index(index_size(entries), bytes, std::move(list));
  return lay_out_index(diag, definitions, std::move(entries), std::move(indexed), bytes);
}

laid_out_index lay_out_index(const kv_diag_context& diag, kv_definition_table& definitions, kv_member_list list) {
  // The table's records go once taken, before the index's memory is taken.
  return lay_out_index(diag, definitions, definitions.take_sort_entries(diag.thread_setup), std::move(list));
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

// A set of file offsets, looked up once for every entry of an index: a
// flat table of twice as many slots as offsets, which the caches hold.
class offset_set {
 public:
  explicit offset_set(const std::vector<std::uint64_t>& offsets)
      : slots_(std::bit_ceil(2 * offsets.size() + 2), empty), mask_(slots_.size() - 1) {
    for (const std::uint64_t offset : offsets) {
      std::size_t at = home(offset);
      while (slots_[at] != empty && slots_[at] != offset) at = (at + 1) & mask_;
      slots_[at] = offset;
    }
  }
  bool contains(std::uint64_t offset) const {
    for (std::size_t at = home(offset); slots_[at] != empty; at = (at + 1) & mask_) {
      if (slots_[at] == offset) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t empty = ~std::uint64_t{0};
  std::size_t home(std::uint64_t offset) const {
    return static_cast<std::size_t>((offset * 0x9e3779b97f4a7c15ull) >> 20) & mask_;
  }
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
};

// Writes the list of a laid-out index, the index sorted and filled while the
// members after it are written; an index that could not be written whole
// is reported, in entry order, and the archive is not written; so is any
// index of a run that has reported an error before.
void write_laid_out(kv_diag_context& diag, const kv_definition_table& definitions, laid_out_index& index,
                    const std::string& path, const kv_file_lock* lock) {
  if (diag.errors == 0 && index.addressable()) {
    kv_archive_write(diag, index.list.get(), path, lock, [&index] { fill_index(index); });
  } else {
    report(diag, definitions, index, fill_index(index));
  }
}

// Thrown by the fill of an early write that is not to be made.
struct early_write_dropped {};

// A list written while its definitions are collected, with an index of a
// size foretold: collect() runs on one thread and write() on another (or
// after it, on the same). The write copies the members after the index to
// their places and flushes them, then waits in the index's fill for the
// collection's verdict: the index, laid out, when it is of the size
// foretold and is to be written; else the write is dropped, and finish()
// makes the list's write after collection, as kv_archive_write_indexed
// does. What the write meets is held back until collection has said all it
// has to say, and told only of the write that is kept.
class early_write {
 public:
  early_write(kv_diag_context& diag, kv_definition_table& definitions, std::uint64_t foretold, kv_member_list list)
      : diag_(diag), definitions_(definitions), indexed_(with_new_index(foretold, bytes_, std::move(list))),
        head_(indexed_.get()), verdict_(promised_.get_future().share()) {}

  void collect() {
    bool write = false;
    try {
      kv_archive_make_index(diag_, indexed_.get(), &definitions_);
      std::vector<kv_sort_entry> entries = definitions_.take_sort_entries(diag_.thread_setup);
      if (diag_.errors == 0 && index_size(entries) == bytes_->size()) {
        index_ = lay_out_index(diag_, definitions_, std::move(entries), std::move(indexed_), bytes_);
        write = index_.addressable();
      } else {
        entries_ = std::move(entries);
      }
    } catch (...) {
      promised_.set_value(false);
      throw;
    }
    promised_.set_value(write);
  }

  void write(const std::string& path, const kv_file_lock* lock) {
    try {
      kv_archive_write(diag_, head_, path, lock, [this] {
        if (!verdict_.get()) throw early_write_dropped{};
        fill_index(index_);
      }, true);
    } catch (const early_write_dropped&) {
    } catch (...) {
      failed_ = std::current_exception();
    }
  }

  // The list, written or not as kv_archive_write_indexed would have it.
  kv_member_list finish(const std::string& path, const kv_file_lock* lock) {
    if (verdict_.get()) {
      if (failed_) std::rethrow_exception(failed_);
      return std::move(index_.list);
    }
    if (!index_.list) {
      // Of another size: laid out anew, with an index of its own size.
      index_ = lay_out_index(diag_, definitions_, std::move(entries_), kv_archive_remove_index(std::move(indexed_)));
    }
    write_laid_out(diag_, definitions_, index_, path, lock);
    return std::move(index_.list);
  }

 private:
  kv_diag_context& diag_;
  kv_definition_table& definitions_;
  std::vector<std::uint8_t>* bytes_ = nullptr;  // the payload of the index foretold
  kv_member_list indexed_;                      // the list behind that index, until laid out
  const kv_archive_member* const head_;         // what the write writes
  std::promise<bool> promised_;                 // whether the early write is to be kept
  const std::shared_future<bool> verdict_;
  laid_out_index index_;
  std::vector<kv_sort_entry> entries_;  // taken from the table, where the index is laid out anew
  std::exception_ptr failed_;           // what the early write met
};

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
  write_laid_out(diag, *definitions, index, path, lock);
  list = std::move(index.list);
  return tally.errors();
}

std::optional<std::uint64_t> kv_archive_foretell_index_size(const kv_archive_member* list) {
  if (!kv_archive_have_index(list) || list->storage == nullptr) return std::nullopt;
  const kv_file_image* archive = list->storage.get();
  const auto base = reinterpret_cast<std::uintptr_t>(archive->bytes().data());
  // Where the headers of the members kept from the archive lay in it; the
  // members added since are walked for their definitions here.
  std::vector<std::uint64_t> kept;
  std::uint64_t size = 4;
  std::vector<std::string_view> names;
  for (const kv_archive_member* member = list->next.get(); member != nullptr; member = member->next.get()) {
    if (member->storage.get() == archive) {
      const auto data = reinterpret_cast<std::uintptr_t>(member->data.data());
      if (!member->data.empty()) kept.push_back(data - base - KV_MEMBER_HEADER_SIZE);
      continue;
    }
    names.clear();
    if (!kv_object_walk(member->data, names).sound) return std::nullopt;
    for (const std::string_view name : names) {
      if (kv_cofflink_collects(name)) size += 4 + name.size() + 1;
    }
  }
  const offset_set kept_at(kept);
  const index_walk walk = walk_index(
      kv_bytes(list->data), [](std::uint32_t) { return true; },
      [&](std::uint32_t offset, std::string_view name) {
        if (kept_at.contains(offset)) size += 4 + name.size() + 1;
      });
  if (walk.end != index_walk::whole) return std::nullopt;
  return size;
}

std::int32_t kv_archive_collect_and_write(kv_diag_context& diag, kv_definition_table* definitions,
                                          kv_member_list& list, const std::string& path, const kv_file_lock* lock,
                                          std::optional<std::uint64_t> foretold) {
  if (!foretold || !list || definitions == nullptr) {
    const std::int32_t collected = kv_archive_make_index(diag, list.get(), definitions);
    return collected + kv_archive_write_indexed(diag, definitions, list, path, lock);
  }
  const kv_diag_tally tally(diag);
  early_write early(diag, *definitions, *foretold, std::move(list));
  kv_tasks::run_tasks(2, 2, diag.thread_setup, [&](std::size_t task) {
    if (task == 0) {
      early.collect();
    } else {
      early.write(path, lock);
    }
  });
  list = early.finish(path, lock);
  return tally.errors();
}

std::int32_t kv_archive_read_index(kv_diag_context& diag, kv_symtab* index, kv_archive_member* list,
                                   const std::string& path) {
  KV_ASSERT(kv_archive_have_index(list));
  std::unordered_map<std::int64_t, kv_archive_member*> members_at;
  for (kv_archive_member* member = list; member != nullptr; member = member->next.get()) {
    members_at.emplace(member->offset, member);
  }
  const auto known = [&](std::uint32_t offset) { return members_at.contains(offset); };
  const index_walk walk = walk_index(kv_bytes(list->data), known, [&](std::uint32_t offset, std::string_view name) {
    // The name ends at a NUL inside the payload, so it is a C string there.
    // The first occurrence of a name wins; later ones are dropped.
    if (kv_symtab_find(index, name.data()) != nullptr) return;
    kv_symtab_annotate(kv_symtab_add(index, name.data()), members_at.at(offset));
  });
  switch (walk.end) {
    case index_walk::whole: return 0;
    case index_walk::no_count:
      kv_diag_error(diag, "symbol index of \"%s\" is too short to hold its symbol count", path.c_str());
      break;
    case index_walk::no_offsets:
      kv_diag_error(diag, "symbol index of \"%s\" holds %u offsets, more than its %zu bytes have room for",
                    path.c_str(), walk.count, list->data.size());
      break;
    case index_walk::no_member:
      kv_diag_error(diag, "symbol index of \"%s\": entry %u gives offset %u, where no member begins", path.c_str(),
                    walk.entry, walk.offset);
      break;
    case index_walk::name_past_end:
      kv_diag_error(diag, "symbol index of \"%s\": name of entry %u runs past the end of the index", path.c_str(),
                    walk.entry);
      break;
  }
  return 1;
}

