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
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvobjreader.h"
#include "kvprocessor.h"
#include "kvsymbol.h"
#include "kvtasks.h"

namespace {

// The objects read from the members. The definition table points at their
// symbols, so they live until the process ends.
std::vector<std::unique_ptr<kv_object>>& collected_objects() {
  static std::vector<std::unique_ptr<kv_object>> objects;
  return objects;
}

// The name and annotation of a table entry, and the key by which
// sort_by_name orders it. The name views the entry's own, so it is followed
// by a NUL.
struct named_entry {
  std::array<std::uint64_t, 2> key;
  std::string_view name;
  void* annotation;  // the entry's
};

// How many entries ahead the loops over entries ask for the memory they
// will read: the names and records lie all over the heap, and asking early
// lets the loads overlap instead of waiting for each in turn.
constexpr std::size_t ahead = 16;

// Long lists of entries are gathered, sorted and written on several threads:
// in pieces of this many entries, on one thread for every `entries_per_thread`.
constexpr std::size_t entries_per_piece = 4096;
constexpr std::size_t entries_per_thread = 16384;

std::size_t pieces_of(std::size_t entries) { return (entries + entries_per_piece - 1) / entries_per_piece; }

// The entries of piece `piece` of a list of `count`.
std::pair<std::size_t, std::size_t> piece_range(std::size_t piece, std::size_t count) {
  return {piece * entries_per_piece, std::min(count, (piece + 1) * entries_per_piece)};
}

// The sixteen bytes of the name from `depth` on, the first one highest,
// padded with zeros.
std::array<std::uint64_t, 2> key_of(std::string_view name, std::size_t depth) {
  std::array<char, 16> bytes{};
  if (depth < name.size()) name.copy(bytes.data(), bytes.size(), depth);
  // Each half read as one word, its first byte made the highest.
  std::array<std::uint64_t, 2> key;
  std::memcpy(key.data(), bytes.data(), bytes.size());
  if constexpr (std::endian::native == std::endian::little) {
    for (std::uint64_t& half : key) half = __builtin_bswap64(half);
  }
  return key;
}

// Sets each entry's key to its name's sixteen bytes from `depth` on.
void set_keys(std::span<named_entry> entries, std::size_t depth) {
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (at + ahead < entries.size()) __builtin_prefetch(entries[at + ahead].name.data() + depth);
    entries[at].key = key_of(entries[at].name, depth);
  }
}

// Sorts entries whose names agree in their first `depth` bytes, and whose
// keys hold the sixteen bytes from there, by name, as kv_symtab_compare
// orders them: by the keys, and again by the next sixteen bytes within each
// run of equal keys. Names hold no NUL byte and are unique, so a name that
// ends within the sixteen bytes, padded with zeros, sorts before every
// longer name that it begins, and no two names ever agree to their ends.
// The runs still to sort wait in a list rather than in nested calls: names
// from a file may share prefixes of any length.
void sort_by_name(std::span<named_entry> entries, std::size_t depth) {
  struct part {
    std::span<named_entry> entries;
    std::size_t depth;
  };
  std::vector<part> pending{{entries, depth}};
  while (!pending.empty()) {
    const part p = pending.back();
    pending.pop_back();
    if (p.depth != depth) set_keys(p.entries, p.depth);
    std::sort(p.entries.begin(), p.entries.end(),
              [](const named_entry& a, const named_entry& b) { return a.key < b.key; });
    for (auto run = p.entries.begin(); run != p.entries.end();) {
      const auto end = std::find_if(run, p.entries.end(), [run](const named_entry& e) { return e.key != run->key; });
      if (end - run > 1) pending.push_back({std::span(run, end), p.depth + 16});
      run = end;
    }
  }
}

// The first byte of an entry's key: the entry's byte at the sort's depth.
unsigned first_byte(const named_entry& e) { return static_cast<unsigned>(e.key[0] >> 56); }

// Puts the entries in order of the first byte of their keys, in place, and
// gives the start of each byte's run (and the end of the last).
std::array<std::size_t, 257> group_by_first_byte(std::span<named_entry> entries) {
  std::array<std::size_t, 257> start{};
  for (const named_entry& e : entries) ++start[first_byte(e) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::array<std::size_t, 256> next;
  std::copy_n(start.begin(), next.size(), next.begin());
  for (std::size_t b = 0; b < next.size(); ++b) {
    // Each entry still in byte b's run that belongs elsewhere is swapped into
    // its own run, until the one in place belongs here.
    while (next[b] < start[b + 1]) {
      const unsigned home = first_byte(entries[next[b]]);
      if (home == b) {
        ++next[b];
      } else {
        std::swap(entries[next[b]], entries[next[home]++]);
      }
    }
  }
  return start;
}

// Every entry of a table with its name, sorted by name. All names share
// their first `common` bytes, so the sort starts after them.
//
// The entries are gathered from the table's name index, which holds the same
// entries as its chains and reads them far faster in a large table; the
// names and annotations travel with the entries, so that the users of the
// sorted list need not go back to each entry. Gathering, setting the keys
// and sorting the runs of each first byte are shared among threads.
std::vector<named_entry> sorted_entries(const kv_symtab* table) {
  std::vector<kv_symtab_entry*> entries = table->index.entries();
  kv_symtab_entry** lst = entries.data();
  kv_symtab_entry** ps = lst + entries.size();
  KV_ASSERT(ps == &lst[table->count]);
  const std::size_t count = entries.size();
  std::vector<named_entry> named(count);
  if (count == 0) return named;
  const std::size_t threads = kv_tasks::threads_for(count, entries_per_thread);

  // The name of every entry, its key from the start, and the length of the
  // prefix that the names of each piece share with the first name.
  const std::string_view first = entries.front()->name;
  std::vector<std::size_t> shared(pieces_of(count));
  kv_tasks::run_tasks(shared.size(), threads, [&](std::size_t piece) {
    const auto [begin, end] = piece_range(piece, count);
    std::size_t common = first.size();
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end) __builtin_prefetch(entries[i + ahead]);
      const std::string_view name = entries[i]->name;
      named[i] = {key_of(name, 0), name, entries[i]->annotation};
      common = std::min(common, static_cast<std::size_t>(std::ranges::mismatch(first, name).in1 - first.begin()));
    }
    shared[piece] = common;
  });
  entries = {};
  const std::size_t depth = *std::ranges::min_element(shared);
  if (depth > 0) {
    kv_tasks::run_tasks(shared.size(), threads, [&](std::size_t piece) {
      const auto [begin, end] = piece_range(piece, count);
      set_keys(std::span(named).subspan(begin, end - begin), depth);
    });
  }

  // The groups are sorted largest first, so that no large one is left to
  // the end while the other threads have finished.
  const std::array<std::size_t, 257> start = group_by_first_byte(named);
  const auto size = [&start](std::size_t b) { return start[b + 1] - start[b]; };
  std::array<std::size_t, 256> largest_first;
  std::iota(largest_first.begin(), largest_first.end(), 0);
  std::ranges::sort(largest_first, std::greater{}, size);
  kv_tasks::run_tasks(256, threads, [&](std::size_t k) {
    const std::size_t b = largest_first[k];
    if (size(b) > 1) sort_by_name(std::span(named).subspan(start[b], size(b)), depth);
  });
  return named;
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

// The bytes of a member to read: a copy in `copy` when its archive is
// mapped (kv_file_image::copy), so that reading does not touch the pages
// of the mapping.
std::span<const std::uint8_t> bytes_to_read(const kv_archive_member& member, std::vector<std::uint8_t>& copy) {
  const kv_file_image* image = member.storage.get();
  if (image == nullptr || !image->mapping || member.data.empty()) return member.data;
  copy.resize(member.data.size());
  image->copy(static_cast<std::uint64_t>(member.data.data() - image->bytes().data()), copy);
  return copy;
}

// Reads the global definitions of members on other threads while the
// thread that collects them takes each in list order as soon as it is read.
// The members are read in batches, claimed in list order; a batch that the
// collecting thread needs and no other thread has claimed yet, it reads
// itself. A member whose object has a defect gets no object here: it is to
// be read whole, in order, by the collecting thread. Reading here prints
// nothing and changes no state of the program. The hashes of the names
// under the definition table's case rule are computed here too, so that
// the collecting thread need not.
class globals_reader {
 public:
  struct member_globals {
    std::unique_ptr<kv_object> object;  // none for a member with a defect
    std::span<const std::uint32_t> name_hashes;  // held by the reader
  };

  globals_reader(std::vector<const kv_archive_member*> members, const kv_symtab* definitions)
      : members_(std::move(members)),
        definitions_(definitions),
        read_(members_.size()),
        batch_hashes_(batches(members_.size())),
        batch_read_(batches(members_.size())) {
    const std::size_t threads = kv_tasks::threads_for(members_.size(), members_per_thread);
    helpers_ = kv_tasks::start_helpers(threads, [this] {
      while (read_next_batch()) {
      }
    });
  }

  // The global definitions that all members are likely to hold: as many a
  // member as the members of the first batch hold. Waits for that batch.
  std::size_t expected_definitions() {
    wait_for(0);
    const std::size_t sample = std::min(members_.size(), members_per_batch);
    std::size_t definitions = 0;
    for (std::size_t i = 0; i < sample; ++i) definitions += read_[i].object ? read_[i].object->symbol_table.size() : 0;
    return definitions * members_.size() / std::max<std::size_t>(1, sample);
  }

  // What was read from member `i`; waits for its batch.
  member_globals take(std::size_t i) {
    wait_for(i / members_per_batch);
    return std::move(read_[i]);
  }

 private:
  static constexpr std::size_t members_per_thread = 256;
  static constexpr std::size_t members_per_batch = 32;

  static std::size_t batches(std::size_t members) { return (members + members_per_batch - 1) / members_per_batch; }

  // Waits until batch `batch` is read, reading batches meanwhile rather than
  // wait for one that no thread has claimed yet.
  void wait_for(std::size_t batch) {
    while (!batch_read_[batch].test(std::memory_order_acquire)) {
      if (next_batch_.load(std::memory_order_relaxed) > batch) {
        kv_tasks::wait_until_set(batch_read_[batch]);
      } else {
        read_next_batch();
      }
    }
  }

  // Claims the next batch and reads it; false when none is left.
  bool read_next_batch() {
    const std::size_t batch = next_batch_.fetch_add(1, std::memory_order_relaxed);
    if (batch >= batch_read_.size()) return false;
    const std::size_t begin = batch * members_per_batch;
    const std::size_t end = std::min(members_.size(), begin + members_per_batch);
    // The hashes of a batch are kept in one vector, each member's after the
    // last one's.
    std::vector<std::uint32_t>& hashes = batch_hashes_[batch];
    std::array<std::size_t, members_per_batch + 1> start{};
    std::vector<std::uint8_t> copy;
    for (std::size_t i = begin; i < end; ++i) {
      member_globals& read = read_[i];
      read.object = kv_object_read_sound_globals(kv_member_name(*members_[i]), bytes_to_read(*members_[i], copy));
      if (read.object) kv_cofflink_name_hashes(definitions_, *read.object, hashes);
      start[i - begin + 1] = hashes.size();
    }
    for (std::size_t i = begin; i < end; ++i) {
      read_[i].name_hashes = std::span(hashes).subspan(start[i - begin], start[i - begin + 1] - start[i - begin]);
    }
    batch_read_[batch].test_and_set(std::memory_order_release);
    batch_read_[batch].notify_all();
    return true;
  }

  const std::vector<const kv_archive_member*> members_;
  const kv_symtab* definitions_;
  std::vector<member_globals> read_;
  std::vector<std::vector<std::uint32_t>> batch_hashes_;
  std::vector<std::atomic_flag> batch_read_;  // per batch: its members are in `read_`
  std::atomic<std::size_t> next_batch_{0};
  std::vector<std::jthread> helpers_;  // declared last: joined before the rest goes
};

}  // namespace

kv_member_list kv_archive_remove_index(kv_member_list list) {
  if (!kv_archive_have_index(list.get())) return list;
  kv_member_list rest = std::move(list->next);
  kv_archive_free_member(std::move(list));
  return rest;
}

int kv_archive_make_index(kv_archive_member* list, kv_symtab* definitions) {
  std::vector<const kv_archive_member*> members;
  for (const kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list; member != nullptr;
       member = member->next.get()) {
    members.push_back(member);
  }
  globals_reader reader(members, definitions);
  globals_reader::member_globals next;
  if (!members.empty()) {
    // The name index is sized once, rather than grown and copied again and
    // again as the table fills.
    definitions->index.reserve(static_cast<std::size_t>(definitions->count) + reader.expected_definitions());
    next = reader.take(0);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    globals_reader::member_globals read = std::move(next);
    if (i + 1 < members.size()) {
      // The slots that the next object's names will look up in the table
      // are asked for now, so that their loads overlap this collection.
      next = reader.take(i + 1);
      for (const std::uint32_t hash : next.name_hashes) definitions->index.prefetch(hash);
    }
    // A member with a defect is read whole here, in list order, so that its
    // messages come where reading the members in turn would print them.
    if (!read.object) {
      read.object = kv_object_read_buffer(kv_member_name(*members[i]), members[i]->data);
      KV_ASSERT(read.object != NULL);
      kv_cofflink_collect_globals(definitions, nullptr, read.object.get());
    } else {
      kv_cofflink_collect_globals(definitions, nullptr, read.object.get(), read.name_hashes);
    }
    collected_objects().push_back(std::move(read.object));
  }
  // The last member's processor is current, as reading the members in turn
  // leaves it.
  if (!members.empty()) {
    kv_processor_state.processor_class = collected_objects().back()->processor_class;
    kv_processor_state.processor = collected_objects().back()->processor;
  }
  return 0;
}

void kv_archive_release_objects() { collected_objects().clear(); }

kv_member_list kv_archive_add_index(kv_symtab* definitions, kv_member_list list) {
  if (!list || definitions == nullptr) return nullptr;
  const std::vector<named_entry> entries = sorted_entries(definitions);

  // Where each piece of entries puts its first name.
  std::vector<std::size_t> name_position(pieces_of(entries.size()));
  std::size_t size = 4 + 4 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i % entries_per_piece == 0) name_position[i / entries_per_piece] = size;
    size += entries[i].name.size() + 1;
  }
  auto payload = std::make_shared<kv_file_image>(std::vector<std::uint8_t>(size));
  std::vector<std::uint8_t>& bytes = payload->data;

  // The index goes first; the offsets it records are those of this layout.
  kv_member_list index = new_index_member(payload);
  index->next = std::move(list);
  kv_archive_update_offsets(index.get());

  // The entries are written on several threads; an entry that cannot be
  // written is noted, and the notes are reported afterwards in entry order.
  enum class fault { no_member, too_far };
  struct note {
    std::size_t entry;
    fault what;
  };
  const auto members = members_by_name(index.get());
  std::vector<std::vector<note>> notes(name_position.size());
  put_u32(bytes, 0, static_cast<std::uint32_t>(entries.size()));
  const std::size_t threads = kv_tasks::threads_for(entries.size(), entries_per_thread);
  kv_tasks::run_tasks(name_position.size(), threads, [&](std::size_t piece) {
    const auto [begin, end] = piece_range(piece, entries.size());
    std::size_t position = name_position[piece];
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end) {
        __builtin_prefetch(entries[i + ahead].annotation);
        __builtin_prefetch(entries[i + ahead].name.data());
      }
      const std::string_view name = entries[i].name;
      const auto* definition = static_cast<const kv_symbol_definition*>(entries[i].annotation);
      const auto found = members.find(definition->object->name);
      std::uint32_t offset = 0;
      if (found == members.end()) {
        notes[piece].push_back({i, fault::no_member});
      } else if (found->second->offset > std::numeric_limits<std::uint32_t>::max()) {
        notes[piece].push_back({i, fault::too_far});
      } else {
        offset = static_cast<std::uint32_t>(found->second->offset);
      }
      put_u32(bytes, 4 + 4 * i, offset);
      std::memcpy(bytes.data() + position, name.data(), name.size());  // the NUL is there already
      position += name.size() + 1;
    }
  });
  for (const std::vector<note>& piece : notes) {
    for (const note& n : piece) {
      const char* object = static_cast<const kv_symbol_definition*>(entries[n.entry].annotation)->object->name.c_str();
      if (n.what == fault::no_member) {
        kv_diag_error("symbol \"%s\" is defined by \"%s\", which no member name finds; the index cannot name it",
                      entries[n.entry].name.data(), object);
      } else {
        kv_diag_error("member \"%s\" lies beyond the 4 GiB that the symbol index can address", object);
      }
    }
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
  for (const named_entry& entry : sorted_entries(table)) {
    const auto* member = static_cast<const kv_archive_member*>(entry.annotation);
    KV_ASSERT(member != NULL);
    auto known = member_names.find(member);
    if (known == member_names.end()) known = member_names.emplace(member, kv_member_name(*member)).first;
    out += entry.name;
    if (entry.name.size() < 32) out.append(32 - entry.name.size(), ' ');
    out += ' ';
    out += known->second;
    out += '\n';
    if (out.size() >= 1 << 16) {
      kv_diag_print_listing(out);
      out.clear();
    }
  }
  kv_diag_print_listing(out);
}
