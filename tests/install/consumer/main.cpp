// SPDX-License-Identifier: Apache-2.0
// Uses the installed library's archives, symbol table and processor table
// and prints what they answer, for the test that built it to compare. The
// headers are included as the installed package lays them out.
#include <cstdio>

#include <kvtools/kvarchive.h>
#include <kvtools/kvcofflink.h>
#include <kvtools/kvprocessor.h>
#include <kvtools/kvsymbol.h>

int main() {
  const auto table = kv_symtab_create(nullptr, false);
  kv_symtab_add(table.get(), "main");
  const bool found = kv_symtab_find(table.get(), "main") != nullptr;
  const std::int32_t processor = kv_processor_from_coff_type(0);
  std::printf("hash %d found %d processor %d class %d header %zu\n", kv_symtab_hash(table.get(), "main"),
              found ? 1 : 0, static_cast<int>(processor), static_cast<int>(kv_processor_class(processor)),
              KV_MEMBER_HEADER_SIZE);
  return 0;
}
