// SPDX-License-Identifier: Apache-2.0
// A whole modifying run in memory. The input is read as an archive, the old
// index dropped, every member collected and a new index built; when no error
// was counted (when dover would write the archive back), the archive is laid
// out as it would be written and read again. The new index must name every
// collected symbol once, in order; reading back must give the same members,
// header and data, at the same offsets; and running the same steps on what
// was read must lay out the very same bytes: a written archive is a fixed
// point. Any difference aborts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kvbytes.h"
#include "kvcofflink.h"
#include "kvsymbol.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "round trip mismatch: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) mismatch(what);
}

// What a modifying run does to the list between reading and writing; the
// names collected into `definitions` are listed in `collected`.
kv_member_list rebuild(kv_member_list list, kv_definition_table& definitions,
                       std::vector<std::string_view>& collected) {
  list = kv_archive_remove_index(std::move(list));
  kv_archive_make_index(fuzz_diag(), list.get(), &definitions);
  for (const kv_definition_table::definition& d : definitions.definitions()) collected.emplace_back(d.name, d.length);
  return kv_archive_add_index(fuzz_diag(), &definitions, std::move(list)).value;
}

std::vector<std::uint8_t> flatten(const kv_archive_member* list) {
  std::vector<std::uint8_t> bytes;
  for (const std::span<const std::uint8_t> piece : kv_archive_layout(list)) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

bool same_data(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void compare_members(const kv_archive_member* written, const kv_archive_member* read) {
  for (; written != nullptr && read != nullptr; written = written->next.get(), read = read->next.get()) {
    check(std::memcmp(&written->header, &read->header, sizeof written->header) == 0, "member header");
    check(same_data(written->data, read->data), "member data");
    check(written->offset == read->offset, "member offset");
  }
  check(written == nullptr && read == nullptr, "number of members");
}

// The index that the run built names every collected symbol once, sorted
// by name, bytes compared as unsigned values.
void check_index(const kv_archive_member* list, std::vector<std::string_view> collected) {
  if (list == nullptr) return;
  check(kv_archive_have_index(list), "index first");
  const kv_bytes payload(list->data);
  const std::uint32_t count = payload.u32(0);
  std::ranges::sort(collected);
  check(count == collected.size(), "index count");
  std::uint64_t position = 4 + 4 * std::uint64_t{count};
  std::string_view previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> name = payload.cstring(position);
    check(name.has_value(), "index name inside the payload");
    check(i == 0 || previous < *name, "index names sorted and unique");
    check(*name == collected[i], "index name collected");
    previous = *name;
    position += name->size() + 1;
  }
  check(position == payload.size(), "index payload size");
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  kv_definition_table definitions;
  std::vector<std::string_view> collected;
  const kv_member_list first =
      rebuild(kv_archive_read_image(fuzz_diag(), fuzz_image(data, size), "fuzz.a").members, definitions, collected);
  if (fuzz_diag().errors != 0) return;  // dover would not write this archive
  check_index(first.get(), std::move(collected));

  const std::vector<std::uint8_t> written = flatten(first.get());
  kv_member_list again =
      kv_archive_read_image(fuzz_diag(), fuzz_image(written.data(), written.size()), "written.a").members;
  check(fuzz_diag().errors == 0, "errors reading the written archive");
  compare_members(first.get(), again.get());

  kv_definition_table definitions_again;
  std::vector<std::string_view> collected_again;
  again = rebuild(std::move(again), definitions_again, collected_again);
  check(fuzz_diag().errors == 0, "errors rebuilding the written archive");
  check(flatten(again.get()) == written, "rebuilt archive bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  round_trip(data, size);
  return 0;
}
