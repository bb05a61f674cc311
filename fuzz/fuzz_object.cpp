// The object reader on arbitrary bytes, as it reads an archive member: read
// whole, and read for its globals, which must count the same errors and
// find the same definitions.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "kvobjreader.h"

namespace {

using definition = std::tuple<std::optional<std::string>, std::int32_t, std::uint32_t, std::int16_t>;

// What collecting the object's globals sees: its external symbols with a
// section number other than 0.
std::vector<definition> definitions(const kv_object& object) {
  std::vector<definition> found;
  for (const kv_symbol* s = object.symbols; s != nullptr; s = s->next) {
    if (s->storage_class == C_EXT && s->section_number != 0) {
      found.emplace_back(s->name, s->number, s->value, s->section_number);
    }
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
  const auto whole = kv_object_read_buffer("fuzz.o", image);
  const std::int32_t errors = kv_diag_errors;
  const auto globals = kv_object_read_globals("fuzz.o", image);
  if (kv_diag_errors != 2 * errors || definitions(*globals) != definitions(*whole)) std::abort();
  return 0;
}
