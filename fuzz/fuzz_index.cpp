// SPDX-License-Identifier: Apache-2.0
// The symbols operation on arbitrary bytes: an archive image read into a
// member list whose first member, when it is an index, is loaded into an
// index table and printed.
#include <cstdint>

#include "fuzz_support.h"
#include "kvsymbol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  const kv_member_list members = kv_archive_read_image(fuzz_diag(), fuzz_image(data, size), "fuzz.a").members;
  if (!kv_archive_have_index(members.get())) return 0;
  const std::unique_ptr<kv_symtab> index = kv_symtab_create(nullptr, false);
  kv_archive_read_index(fuzz_diag(), index.get(), members.get(), "fuzz.a");
  kv_archive_print_table(fuzz_diag(), index.get());
  return 0;
}
