// SPDX-License-Identifier: Apache-2.0
// The floor of a run of dover on a library: what every run must do at
// least, done at the least cost. It walks the member headers, reads the
// symbol table of every member on every processor that the process may use,
// and collects the global definitions into one table,
// presized and cut into one part per thread, each thread walking the members
// in order for the names of its own part, so that the first definer of each
// name is the one kept. Every bound is checked with the same byte reader as
// the library's (a damaged member is skipped here, where dover reports it);
// nothing else is made: no member records, no objects, no listing. The
// file is read with pread into buffers that are used over and over, and the
// names are kept in one block for each batch of members: on a virtual
// machine, touching the pages of a mapped file costs more than copying them.
//
//     floor LIBRARY
//
// Prints the numbers of members, definitions, names and duplicates.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "kvbytes.h"
#include "kvobjmodel.h"
#include "kvobjreader.h"

namespace {

constexpr std::size_t header_size = 280;
constexpr std::size_t members_per_batch = 32;

struct definition {
  std::string_view name;
  std::uint32_t hash;
};

std::uint32_t hash_of(std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(h ^ h >> 32);
}

// The decimal size field of a member header, or -1.
std::int64_t size_of(const kv_bytes& header) {
  std::int64_t size = 0;
  std::size_t i = 268;
  for (; i < 278 && header.u8(i) >= '0' && header.u8(i) <= '9'; ++i) size = size * 10 + (header.u8(i) - '0');
  return i == 268 ? -1 : size;
}

// The global definitions of a batch of members; the names are views of
// `names`.
struct batch {
  std::vector<definition> definitions;
  std::unique_ptr<char[]> names;
};

// Appends the global definitions of the object `image` to `out`, the names
// viewing `image`.
void read_definitions(const kv_bytes& image, std::vector<definition>& out) {
  const auto header = image.sub(0, KV_OBJ_FILE_HEADER_SIZE);
  if (!header || header->u16(0) != KV_OBJ_MAGIC) return;
  const std::uint64_t offset = header->u32(8);
  const std::uint64_t count = header->u32(12);
  const auto table = image.sub(offset, count * KV_OBJ_SYMBOL_SIZE);
  if (!table) return;
  const std::uint64_t strings = offset + count * KV_OBJ_SYMBOL_SIZE;
  for (std::uint64_t i = 0; i < count; ++i) {
    const kv_bytes entry = *table->sub(i * KV_OBJ_SYMBOL_SIZE, KV_OBJ_SYMBOL_SIZE);
    const std::uint8_t num_aux = entry.u8(17);
    if (entry.u8(16) == C_EXT && entry.s16(12) != 0) {
      std::string_view name;
      if (entry.u32(0) == 0) {
        name = image.cstring(strings + entry.u32(4)).value_or(std::string_view());
      } else {
        const kv_bytes field = *entry.sub(0, KV_OBJ_NAME_SIZE);
        name = field.cstring(0).value_or(std::string_view(reinterpret_cast<const char*>(field.data()), 8));
      }
      if (!name.empty() && name[0] != '.') out.push_back({name, 0});
    }
    i += num_aux;
  }
}

// Reads `length` bytes at `offset` of the file into `buffer`.
bool read_at(int fd, std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& buffer) {
  buffer.resize(length);
  for (std::size_t done = 0; done < length;) {
    const ssize_t got = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::size_t processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

template <typename Work>
void on_threads(std::size_t threads, const Work& work) {
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor LIBRARY\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 8) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);

  // The members (offset and size of their data), the index member left
  // out, from headers read 256 KiB at a time.
  struct member {
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::vector<member> members;
  std::vector<std::uint8_t> window;
  std::uint64_t window_start = 0;
  for (std::uint64_t at = 8; at + header_size <= size;) {
    if (at < window_start || at + header_size > window_start + window.size()) {
      window_start = at;
      if (!read_at(fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(256 << 10, size - at)), window)) break;
    }
    const kv_bytes header = *kv_bytes(window).sub(at - window_start, header_size);
    const std::int64_t length = size_of(header);
    if (length < 0 || static_cast<std::uint64_t>(length) > size - at - header_size) break;
    if (header.u8(0) != '/') members.push_back({at + header_size, static_cast<std::uint64_t>(length)});
    at += header_size + static_cast<std::uint64_t>(length);
  }

  // The definitions of each batch of members, read on every thread: the
  // batch's bytes in one read, its names then copied into one block.
  const std::size_t threads = std::max<std::size_t>(1, std::min(processors(), members.size() / 256));
  const std::size_t batches = (members.size() + members_per_batch - 1) / members_per_batch;
  std::vector<batch> read(batches);
  std::atomic<std::size_t> next{0};
  on_threads(threads, [&](std::size_t) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t b; (b = next.fetch_add(1)) < batches;) {
      const std::size_t first = b * members_per_batch;
      const std::size_t end = std::min(members.size(), first + members_per_batch);
      const std::uint64_t start = members[first].offset;
      const std::uint64_t stop = members[end - 1].offset + members[end - 1].size;
      if (!read_at(fd, start, static_cast<std::size_t>(stop - start), bytes)) continue;
      std::vector<definition>& found = read[b].definitions;
      for (std::size_t m = first; m < end; ++m) {
        read_definitions(*kv_bytes(bytes).sub(members[m].offset - start, members[m].size), found);
      }
      std::size_t name_bytes = 0;
      for (const definition& d : found) name_bytes += d.name.size();
      read[b].names = std::make_unique_for_overwrite<char[]>(name_bytes);
      char* kept = read[b].names.get();
      for (definition& d : found) {
        std::copy(d.name.begin(), d.name.end(), kept);
        d = {std::string_view(kept, d.name.size()), hash_of(d.name)};
        kept += d.name.size();
      }
    }
  });

  // One table of slots, presized, cut into one part per thread by the top
  // bits of the hash; each part probes within itself.
  std::size_t total = 0;
  for (const batch& b : read) total += b.definitions.size();
  std::size_t parts = 1;
  while (parts < threads) parts *= 2;
  std::size_t part_slots = 64;
  while (4 * (total / parts + 1) > 3 * part_slots) part_slots *= 2;
  std::vector<const definition*> slots(parts * part_slots, nullptr);
  std::vector<std::size_t> names(parts, 0);
  std::vector<std::size_t> duplicates(parts, 0);
  const int shift = 32 - std::countr_zero(parts);
  on_threads(parts, [&](std::size_t part) {
    const definition** mine = slots.data() + part * part_slots;
    for (const batch& b : read) {
      for (const definition& d : b.definitions) {
        if (parts > 1 && (d.hash >> shift) != part) continue;
        for (std::size_t at = d.hash & (part_slots - 1);; at = (at + 1) & (part_slots - 1)) {
          if (mine[at] == nullptr) {
            mine[at] = &d;
            ++names[part];
            break;
          }
          if (mine[at]->hash == d.hash && mine[at]->name == d.name) {
            ++duplicates[part];
            break;
          }
        }
      }
    }
  });
  std::size_t name_count = 0;
  std::size_t duplicate_count = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    name_count += names[p];
    duplicate_count += duplicates[p];
  }
  std::printf("%zu members, %zu definitions, %zu names, %zu duplicates\n", members.size(), total, name_count,
              duplicate_count);
  return 0;
}
