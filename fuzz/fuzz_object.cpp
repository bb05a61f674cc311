// SPDX-License-Identifier: Apache-2.0
// The object reader on arbitrary bytes, as it reads an archive member: read
// whole, and walked. The walk must find the image sound exactly when the
// whole read reports nothing, and then find the same definitions; only an
// image whose blocks and strings copy more than the reader's allowance may
// be read whole although sound, and no image of fewer than 5,000 bytes can.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kvobjreader.h"

namespace {

// An image smaller than this holds too few entries to copy more than the
// allowance's 4 MiB: at most one string or block of its size each, and no
// more than a fifth of its size in entries.
constexpr std::size_t always_decided = 5000;

// What collecting the object's globals sees: the names of its external
// symbols with a section number other than 0.
std::vector<std::string_view> definitions(const kv_object& object) {
  std::vector<std::string_view> found;
  for (const kv_symbol* s = object.symbols; s != nullptr; s = s->next) {
    if (s->storage_class == C_EXT && s->section_number != 0) found.emplace_back(*s->name);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  const std::span<const std::uint8_t> image(data, size);
  const auto whole = kv_object_read_buffer(fuzz_diag(), "fuzz.o", image).value;
  const bool clean = fuzz_diag().errors == 0;
  std::vector<std::string_view> names;
  const kv_object_walk_result walk = kv_object_walk(image, names);
  if (fuzz_diag().errors != 0 && clean) std::abort();  // the walk reports nothing
  if (walk.sound && (!clean || names != definitions(*whole) || walk.processor != whole->processor)) std::abort();
  if (!walk.sound && clean && size < always_decided) std::abort();
  return 0;
}
