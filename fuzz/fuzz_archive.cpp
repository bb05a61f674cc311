// SPDX-License-Identifier: Apache-2.0
// The archive reader on arbitrary bytes, and the member listing of what it
// read.
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  const kv_member_list members = kv_archive_read_image(fuzz_diag(), fuzz_image(data, size), "fuzz.a").members;
  kv_archive_list_members(fuzz_diag(), members.get());
  return 0;
}
