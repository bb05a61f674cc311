// SPDX-License-Identifier: Apache-2.0
#include "test_objects.h"

#include "kvobjbuilder.h"

// The .text section always holds three words, so an empty spec still gives an object with one
// section; the other sections and symbols come only from `wanted`.
std::vector<std::uint8_t> test_object(const test_object_spec& wanted) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678, 0x9abc}));
  // With data_bytes at zero no .data section is added at all, rather than an empty one.
  if (wanted.data_bytes > 0) b.section(".data", 0, 0, std::vector<std::uint8_t>(wanted.data_bytes, 0x5a));
  for (const std::string& name : wanted.globals) b.global(name, 1, 2);
  for (const std::string& name : wanted.statics) b.local(name, 1, 4);
  for (const std::string& name : wanted.references) b.global(name, 0);
  return b.build();
}

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& image, std::size_t at) {
  // Reads four bytes as a little-endian value: bytes 01 02 03 04 give 0x04030201. `at + 3` must
  // lie inside `image`.
  return static_cast<std::uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24);
}

}  // namespace

std::vector<std::uint8_t> object_sharing_a_name(std::size_t symbols, std::size_t length) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({1, 2}));
  b.local(std::string(length, 'n'), 1);
  // Each of the `symbols - 1` extra locals has the short name "y" but is marked as named in the
  // string table, so its entry holds a string-table offset that is overwritten below.
  for (std::size_t k = 1; k < symbols; ++k) b.local("y", 1).name_in_string_table = true;
  // The layout gives byte offsets within the image that build() returns; l.symbol_entry[k] is
  // where symbol k's entry starts.
  const kv_objbuilder_layout l = b.layout();
  std::vector<std::uint8_t> image = b.build();
  // Writes 4 into the field at +4 of each extra symbol's entry, the same offset the long name of
  // symbol 0 uses; with symbols = 3, entries 1 and 2 are patched.
  for (std::size_t k = 1; k < symbols; ++k) kv_objbuilder::put32(image, l.symbol_entry[k] + 4, 4);
  return image;
}

std::vector<std::uint8_t> object_sharing_blocks(std::size_t sections, std::size_t contents, std::size_t relocs) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, std::vector<std::uint8_t>(contents, 1)).relocs.resize(relocs);
  // Each further section gets a distinct address (0x20000 for i = 2) but no contents of its own;
  // its header is patched below.
  for (std::size_t i = 1; i < sections; ++i) b.section(".text", STYP_TEXT, static_cast<std::uint32_t>(0x10000 * i));
  b.local("x", -1);  // the symbol of the relocations
  const kv_objbuilder_layout l = b.layout();
  std::vector<std::uint8_t> image = b.build();
  for (std::size_t i = 1; i < sections; ++i) {
    // Header fields +16, +20, +24 and +32 are given the first section's size, contents offset,
    // relocation offset and relocation count, so every section points at the same two blocks.
    kv_objbuilder::put32(image, l.section_header[i] + 16, static_cast<std::uint32_t>(contents));
    kv_objbuilder::put32(image, l.section_header[i] + 20, l.contents[0]);
    kv_objbuilder::put32(image, l.section_header[i] + 24, l.relocs[0]);
    kv_objbuilder::put16(image, l.section_header[i] + 32, static_cast<std::uint16_t>(relocs));
  }
  return image;
}

std::vector<std::uint8_t> object_sharing_aux_strings(std::size_t files, std::size_t length) {
  kv_objbuilder b;
  for (std::size_t i = 0; i < files; ++i) {
    b.file(std::string(length, 'f'));
    b.symbol(".ident", -1, 0, 0).aux.push_back(kv_objbuilder::aux_ident(std::string(length, 'i')));
  }
  const kv_objbuilder_layout l = b.layout();
  std::vector<std::uint8_t> image = b.build();
  // Both strings sit at byte 0 of their auxiliary entries.
  const std::uint32_t first = u32_at(image, l.symbol_entry[0] + KV_OBJ_SYMBOL_SIZE);
  // Starting at k = 1, every other symbol's first auxiliary entry gets the first symbol's string
  // pointer; with files = 2 there are four symbols, so entries 1 to 3 are patched.
  for (std::size_t k = 1; k < b.symbols.size(); ++k) {
    kv_objbuilder::put32(image, l.symbol_entry[k] + KV_OBJ_SYMBOL_SIZE, first);
  }
  return image;
}
