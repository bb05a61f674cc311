// The object reader on arbitrary bytes, as it reads an archive member.
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "kvobjreader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  kv_object_read_buffer("fuzz.o", std::span<const std::uint8_t>(data, size));
  return 0;
}
