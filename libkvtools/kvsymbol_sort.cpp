// SPDX-License-Identifier: Apache-2.0
// Sorting names: kv_sort_by_name, on several threads for a long list.
//
// Each entry carries a key, the eight bytes of its name from some depth on,
// read as one word, so that most comparisons compare two words. The
// entries are grouped in place by the first byte of the key (after the
// prefix that all names share), and each group is sorted on its own.

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>

#include "kvsymbol.h"
#include "kvtasks.h"

namespace {

// How many entries ahead the loops over entries ask for the memory of the
// names they will read: the names lie all over the heap, and asking early
// lets the loads overlap instead of waiting for each in turn.
constexpr std::size_t ahead = 16;

// Long lists are sorted on several threads: in pieces of this many entries,
// on one thread for every `entries_per_thread`.
constexpr std::size_t entries_per_piece = 4096;
constexpr std::size_t entries_per_thread = 16384;

// The bytes of a name that a key holds.
constexpr std::size_t key_bytes = 8;

// The eight bytes of the name from `depth` on, read as one word whose
// highest byte is the first, padded with zeros.
std::uint64_t key_of(std::string_view name, std::size_t depth) {
  std::array<char, key_bytes> bytes{};
  if (depth < name.size()) name.copy(bytes.data(), bytes.size(), depth);
  std::uint64_t key;
  std::memcpy(&key, bytes.data(), bytes.size());
  if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
  return key;
}

// Sets each entry's key to its name's eight bytes from `depth` on.
void set_keys(std::span<kv_sort_entry> entries, std::size_t depth) {
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (at + ahead < entries.size()) __builtin_prefetch(entries[at + ahead].text + depth);
    entries[at].key = key_of(entries[at].name(), depth);
  }
}

// Runs task(piece, begin, end) for each piece of a list of `count` entries,
// on as many threads as the list is worth, each started with `setup`.
template <typename Task>
void for_each_piece(std::size_t count, const kv_tasks::thread_setup& setup, const Task& task) {
  kv_tasks::for_each_piece(count, entries_per_piece, entries_per_thread, setup, task);
}

// The length of the prefix that every name shares.
std::size_t shared_prefix(std::span<const kv_sort_entry> entries, const kv_tasks::thread_setup& setup) {
  const std::string_view first = entries.front().name();
  std::vector<std::size_t> shared((entries.size() + entries_per_piece - 1) / entries_per_piece);
  for_each_piece(entries.size(), setup, [&](std::size_t piece, std::size_t begin, std::size_t end) {
    std::size_t common = first.size();
    for (std::size_t i = begin; i < end && common > 0; ++i) {
      if (i + ahead < end) __builtin_prefetch(entries[i + ahead].text);
      common = std::min(common, static_cast<std::size_t>(std::ranges::mismatch(first, entries[i].name()).in1 -
                                                         first.begin()));
    }
    shared[piece] = common;
  });
  return *std::ranges::min_element(shared);
}

// Sorts entries whose names agree in their first `depth` bytes, and whose
// keys hold the eight bytes from there, by name: by the keys, and again by
// the next eight bytes within each run of equal keys. Names hold no NUL
// byte and are unique, so a name that ends within the eight bytes,
// padded with zeros, sorts before every longer name that it begins, and no
// two names ever agree to their ends. The runs still to sort wait in a list
// rather than in nested calls: names from a file may share prefixes of any
// length.
void sort_run(std::span<kv_sort_entry> entries, std::size_t depth) {
  struct part {
    std::span<kv_sort_entry> entries;
    std::size_t depth;
  };
  std::vector<part> pending{{entries, depth}};
  while (!pending.empty()) {
    const part p = pending.back();
    pending.pop_back();
    if (p.depth != depth) set_keys(p.entries, p.depth);
    std::sort(p.entries.begin(), p.entries.end(),
              [](const kv_sort_entry& a, const kv_sort_entry& b) { return a.key < b.key; });
    for (auto run = p.entries.begin(); run != p.entries.end();) {
      const auto end =
          std::find_if(run, p.entries.end(), [run](const kv_sort_entry& e) { return e.key != run->key; });
      if (end - run > 1) pending.push_back({std::span(run, end), p.depth + key_bytes});
      run = end;
    }
  }
}

// The first byte of an entry's key: the entry's byte at the sort's depth.
unsigned first_byte(const kv_sort_entry& e) { return static_cast<unsigned>(e.key >> 56); }

// Puts the entries in order of the first byte of their keys, in place, and
// gives the start of each byte's run (and the end of the last).
std::array<std::size_t, 257> group_by_first_byte(std::span<kv_sort_entry> entries) {
  std::array<std::size_t, 257> start{};
  for (const kv_sort_entry& e : entries) ++start[first_byte(e) + 1];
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

}  // namespace

void kv_sort_by_name(std::span<kv_sort_entry> entries, const std::function<void()>& thread_setup) {
  if (entries.empty()) return;
  // The sort starts after the prefix that all names share.
  const std::size_t depth = shared_prefix(entries, thread_setup);
  for_each_piece(entries.size(), thread_setup, [&](std::size_t, std::size_t begin, std::size_t end) {
    set_keys(entries.subspan(begin, end - begin), depth);
  });
  // The groups are sorted largest first, so that no large one is left to
  // the end while the other threads have finished.
  const std::array<std::size_t, 257> start = group_by_first_byte(entries);
  const auto size = [&start](std::size_t b) { return start[b + 1] - start[b]; };
  std::array<std::size_t, 256> largest_first;
  std::iota(largest_first.begin(), largest_first.end(), 0);
  std::ranges::sort(largest_first, std::greater{}, size);
  kv_tasks::run_tasks(256, kv_tasks::threads_for(entries.size(), entries_per_thread), thread_setup, [&](std::size_t k) {
    const std::size_t b = largest_first[k];
    if (size(b) > 1) sort_run(entries.subspan(start[b], size(b)), depth);
  });
}
