// SPDX-License-Identifier: Apache-2.0
// The floor of a listing of a library: what `dover -t` must do at least,
// done at the least cost, in one pass over the file. It maps the library,
// cuts it into one region per processor that the process may use, and each
// region's thread walks its member headers and, as it meets each member,
// walks the member's object image with the library's own checking walk
// (kv_object_walk: symbol table, string table, section headers, relocations
// and line numbers), keeping each global definition as the place of its
// name in the file and the name's hash. Then every thread touches its slice
// of one shared table, sized once for all definitions (a slot is a 32-bit
// hash tag and the name's offset in the file), and enters its own
// definitions; where two members define one name the one earlier in the
// file keeps it, so the first definer is settled by member order whichever
// thread comes first. The main thread then prints exactly what `dover -t`
// prints.
//
// A region's thread starts at the first place in it that looks like a
// member header (the trailer "!<" after a size field that reads and whose
// data fits in the file) and walks on to the first header at or after the
// region's end; the main thread joins the chains, walking any stretch that
// a thread's chain did not join itself. A damaged member is skipped here,
// where dover reports it.
//
//     floor LIBRARY
//
// With -v before LIBRARY, also prints the numbers of members, definitions,
// names and duplicates to the standard error.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvobjreader.h"

namespace {

constexpr std::uint64_t magic_size = 8;
constexpr std::uint64_t header_size = 280;
constexpr std::uint64_t size_field = 268;
constexpr std::uint64_t trailer_field = 278;

// A member: where its header lies and the size of its data.
struct member {
  std::uint64_t header;
  std::uint64_t size;
};

// A global definition: the place of its name in the file, its length and
// its hash.
struct definition {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint64_t hash;
};

// What a region's thread found.
struct chain {
  std::vector<member> members;
  std::vector<definition> definitions;
  std::uint64_t end = 0;  // where the walk stopped
  std::size_t defective = 0;
};

std::size_t processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

// The decimal size field of the header at `at`, or -1.
std::int64_t size_at(const kv_bytes& file, std::uint64_t at) {
  std::int64_t size = 0;
  std::uint64_t i = at + size_field;
  for (; i < at + trailer_field && file.u8(i) >= '0' && file.u8(i) <= '9'; ++i) size = size * 10 + (file.u8(i) - '0');
  return i == at + size_field ? -1 : size;
}

// The size of the member whose header is at `at`, when the header lies in
// the file, its size reads and its data fits; else -1.
std::int64_t member_at(const kv_bytes& file, std::uint64_t at) {
  if (!file.contains(at, header_size)) return -1;
  const std::int64_t size = size_at(file, at);
  return size >= 0 && file.contains(at + header_size, static_cast<std::uint64_t>(size)) ? size : -1;
}

bool likely_header(const kv_bytes& file, std::uint64_t at) {
  return file.contains(at, header_size) && file.u8(at + trailer_field) == '!' &&
         file.u8(at + trailer_field + 1) == '<' && member_at(file, at) >= 0;
}

std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Walks the chain of headers from `from` while they start before `to`,
// walking each member's object as it goes.
void walk(const kv_bytes& file, std::uint64_t from, std::uint64_t to, chain& out) {
  std::vector<std::string_view> names;
  std::uint64_t at = from;
  for (std::int64_t size; at < to && (size = member_at(file, at)) >= 0;) {
    out.members.push_back({at, static_cast<std::uint64_t>(size)});
    if (file.u8(at) != '/') {
      const kv_bytes data = *file.sub(at + header_size, static_cast<std::uint64_t>(size));
      names.clear();
      if (kv_object_walk(data.span(), names).sound) {
        for (const std::string_view name : names) {
          if (name.starts_with('.')) continue;
          const auto offset = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(name.data()) -
                                                         file.data());
          out.definitions.push_back({offset, static_cast<std::uint32_t>(name.size()), hash_of(name)});
        }
      } else {
        ++out.defective;
      }
    }
    at += header_size + static_cast<std::uint64_t>(size);
  }
  out.end = at;
}

// The table of names: slots of a 32-bit tag (24 bits of the hash and the
// name's length, up to 255) and the name's offset in the file; 0 is empty.
class name_table {
 public:
  name_table(const kv_bytes& file, std::size_t names) : file_(file) {
    std::size_t count = 64;
    while (4 * names > 3 * count) count *= 2;
    slots_.reset(static_cast<std::atomic<std::uint64_t>*>(::operator new[](count * sizeof(std::uint64_t))));
    mask_ = count - 1;
  }

  // Zeroes slice `part` of `parts`: the thread that enters names touches
  // its own pages first.
  void clear(std::size_t part, std::size_t parts) {
    const std::size_t each = (mask_ + 1 + parts - 1) / parts;
    const std::size_t first = std::min(mask_ + 1, part * each);
    const std::size_t end = std::min(mask_ + 1, first + each);
    std::memset(static_cast<void*>(slots_.get() + first), 0, (end - first) * sizeof(std::uint64_t));
  }

  // Enters `d`; true when its name was there already.
  bool enter(const definition& d) {
    const std::uint64_t tag = (d.hash >> 40 << 8) | std::min<std::uint32_t>(d.length, 255);
    const std::uint64_t mine = tag << 32 | d.offset;
    for (std::size_t at = d.hash & mask_;; at = (at + 1) & mask_) {
      std::uint64_t there = slots_[at].load(std::memory_order_relaxed);
      while (there == 0) {
        if (slots_[at].compare_exchange_weak(there, mine, std::memory_order_relaxed)) return false;
      }
      if (there >> 32 != tag || !same_name(static_cast<std::uint32_t>(there), d)) continue;
      // The name defined earlier in the file keeps it.
      while (static_cast<std::uint32_t>(there) > d.offset &&
             !slots_[at].compare_exchange_weak(there, mine, std::memory_order_relaxed)) {
      }
      return true;
    }
  }

 private:
  bool same_name(std::uint32_t offset, const definition& d) const {
    if (std::memcmp(file_.data() + offset, file_.data() + d.offset, d.length) != 0) return false;
    // Names of 255 bytes or more lie in string tables, each ended by a NUL.
    return d.length < 255 || file_.u8(offset + d.length) == 0;
  }

  struct release {
    void operator()(std::atomic<std::uint64_t>* slots) const { ::operator delete[](slots); }
  };
  kv_bytes file_;
  std::unique_ptr<std::atomic<std::uint64_t>[], release> slots_;
  std::size_t mask_ = 0;
};

// The name of a member as `dover -t` prints it: the first run of non-blank
// characters of the name field, at most 255, cut at its first '/'.
std::string_view name_of(const kv_bytes& file, std::uint64_t header) {
  const auto* field = reinterpret_cast<const char*>(file.data() + header);
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t start = 0;
  while (start < 256 && blank(field[start])) ++start;
  std::size_t end = start;
  while (end < 256 && end - start < 255 && field[end] != '\0' && !blank(field[end]) && field[end] != '/') ++end;
  return {field + start, end - start};
}

// The date field of the header at `header` as `dover -t` prints it, with
// its line's end.
std::string date_of(const kv_bytes& file, std::uint64_t header) {
  std::int64_t seconds = 0;
  for (std::uint64_t i = header + 256; i < header + 268 && file.u8(i) >= '0' && file.u8(i) <= '9'; ++i) {
    seconds = seconds * 10 + (file.u8(i) - '0');
  }
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  char weekday_month[16];
  char time_year[32];
  if (localtime_r(&when, &local) == nullptr || std::strftime(weekday_month, sizeof weekday_month, "%a %b", &local) == 0 ||
      std::strftime(time_year, sizeof time_year, "%H:%M:%S %Y", &local) == 0) {
    return "(date out of range)\n";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s %2d %s\n", weekday_month, local.tm_mday, time_year);
  return text;
}

void print_listing(const kv_bytes& file, const std::vector<member>& members) {
  std::string out;
  const std::uint8_t* date_field = nullptr;
  std::string date;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const member& m = members[i];
    if (i == 0 && file.u8(m.header) == '/') continue;  // the symbol index
    if (date_field == nullptr || std::memcmp(date_field, file.data() + m.header + 256, 12) != 0) {
      date_field = file.data() + m.header + 256;
      date = date_of(file, m.header);
    }
    kv_archive_append_listing_line(out, name_of(file, m.header), m.size, date);
    if (out.size() >= 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc == 3 && std::strcmp(argv[1], "-v") == 0;
  if (argc != 2 && !verbose) {
    std::fprintf(stderr, "usage: floor [-v] LIBRARY\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const int fd = ::open(path, O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(magic_size)) {
    std::perror(path);
    return 1;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror(path);
    return 1;
  }
  const kv_bytes file(static_cast<const std::uint8_t*>(mapped), size);
  if (std::memcmp(file.data(), "!<arch>\n", magic_size) != 0) {
    std::fprintf(stderr, "%s: not a library\n", path);
    return 1;
  }

  const std::size_t threads = processors();
  const std::uint64_t region = (size - magic_size + threads - 1) / threads;
  const auto region_start = [&](std::size_t t) { return std::min<std::uint64_t>(size, magic_size + t * region); };
  std::vector<chain> chains(threads);
  std::unique_ptr<name_table> table;
  std::vector<std::size_t> duplicates(threads, 0);
  // Between the walks and the entering of names the table is sized once,
  // from the definitions that all threads found.
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), [&]() noexcept {
    std::size_t total = 0;
    for (const chain& c : chains) total += c.definitions.size();
    table = std::make_unique<name_table>(file, total);
  });
  const auto work = [&](std::size_t t) {
    std::uint64_t from = region_start(t);
    const std::uint64_t to = region_start(t + 1);
    if (t > 0) {
      while (from < to && !likely_header(file, from)) ++from;
    }
    walk(file, from, to, chains[t]);
    sync.arrive_and_wait();
    table->clear(t, threads);
    sync.arrive_and_wait();
    for (const definition& d : chains[t].definitions) duplicates[t] += table->enter(d) ? 1 : 0;
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
  }

  // The chains joined in file order; a stretch that no chain joined is
  // walked here (its definitions are not entered: it only costs time).
  std::vector<member> members;
  std::uint64_t at = magic_size;
  for (std::size_t t = 0; t < threads && at < size; ++t) {
    const chain& c = chains[t];
    const auto joined = std::find_if(c.members.begin(), c.members.end(), [&](const member& m) { return m.header >= at; });
    if (joined != c.members.end() && joined->header == at) {
      members.insert(members.end(), joined, c.members.end());
      at = c.end;
    } else if (at < region_start(t + 1)) {
      chain fixed;
      walk(file, at, region_start(t + 1), fixed);
      members.insert(members.end(), fixed.members.begin(), fixed.members.end());
      at = fixed.end;
    }
  }
  print_listing(file, members);
  if (verbose) {
    std::size_t total = 0;
    std::size_t duplicate = 0;
    std::size_t defective = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      total += chains[t].definitions.size();
      duplicate += duplicates[t];
      defective += chains[t].defective;
    }
    std::fprintf(stderr, "%zu members, %zu definitions, %zu names, %zu duplicates, %zu defective\n", members.size(),
                 total, total - duplicate, duplicate, defective);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
