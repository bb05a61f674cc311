// SPDX-License-Identifier: Apache-2.0
// The project's object builder: writes object files of the toolchain's COFF
// variant from a description in which every field can be set.
//
// By default the image is valid and laid out the way the toolchain's
// assembler lays it out: headers, the contents of the sections in section
// order, all relocations, all line-number entries, the symbol table and the
// string table; names of up to 8 characters in place, longer ones in the
// string table. The processor is one of class 10 with rom width 16 and ram
// width 8. Every derived field (counts, offsets, sizes) can be overridden
// with a raw value, and `put16` / `put32` patch bytes of a built image, so
// that defective objects can be made as easily as valid ones:
//
//   kv_objbuilder b;
//   b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678}));
//   b.global("main", 1, 0);
//   std::vector<std::uint8_t> image = b.build();
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvobjmodel.h"
#include "kvobjreader.h"
#include "kvprocessor.h"

// One auxiliary entry: its 18 bytes and, optionally, a string that the
// builder puts into the string table and whose offset it writes as a 32-bit
// value at byte `string_at` of the entry.
struct kv_objbuilder_aux {
  std::array<std::uint8_t, KV_OBJ_SYMBOL_SIZE> bytes{};
  std::optional<std::string> string;
  std::size_t string_at = 0;
};

struct kv_objbuilder_reloc {
  std::uint32_t address = 0;
  std::uint32_t symbol = 0;  // symbol-table entry index
  std::int16_t offset = 0;
  std::uint16_t type = 0;
};

struct kv_objbuilder_linenum {
  std::uint32_t symbol = 0;  // symbol-table entry index
  std::uint16_t line_number = 0;
  std::uint32_t address = 0;
};

struct kv_objbuilder_section {
  std::string name;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> contents;  // written, with its offset, when not empty
  std::vector<kv_objbuilder_reloc> relocs;
  std::vector<kv_objbuilder_linenum> linenums;
  bool name_in_string_table = false;  // also for a name of up to 8 characters
  // Raw values written in place of the derived ones.
  std::optional<std::uint32_t> virtual_address;  // else `address`
  std::optional<std::uint32_t> size;             // else the size of `contents`
  std::optional<std::uint32_t> data_offset;
  std::optional<std::uint32_t> reloc_offset;
  std::optional<std::uint32_t> linenum_offset;
  std::optional<std::uint16_t> num_relocs;
  std::optional<std::uint16_t> num_linenums;
};

struct kv_objbuilder_symbol {
  std::string name;
  std::uint32_t value = 0;
  std::int16_t section_number = 0;
  std::uint16_t type = 0;
  std::uint8_t storage_class = 0;
  std::vector<kv_objbuilder_aux> aux;  // the entries written after the symbol
  bool name_in_string_table = false;   // also for a name of up to 8 characters
  std::optional<std::uint8_t> num_aux;  // written in place of the number of `aux`
};

// Where the blocks of the built image lie (0 for a block that is not written).
struct kv_objbuilder_layout {
  std::vector<std::uint32_t> section_header;  // per section description
  std::vector<std::uint32_t> contents;
  std::vector<std::uint32_t> relocs;
  std::vector<std::uint32_t> linenums;
  std::uint32_t symbol_table = 0;
  std::vector<std::uint32_t> symbol_entry;  // per symbol description
  std::uint32_t num_entries = 0;            // symbols and auxiliary entries written
  std::uint32_t string_table = 0;
  std::uint32_t size = 0;  // of the whole image
};

class kv_objbuilder {
 public:
  static constexpr std::uint8_t STATIC_CLASS = 3;  // storage class of a static symbol

  // File header.
  std::uint16_t magic = KV_OBJ_MAGIC;
  std::optional<std::uint16_t> num_sections;  // else the number of `sections`
  std::uint32_t time = 1136073600;            // fixed, so that builds are reproducible
  std::optional<std::uint32_t> symbol_offset;
  std::optional<std::uint32_t> num_symbols;  // else the number of entries written
  std::uint16_t opt_header_size = KV_OBJ_OPT_HEADER_SIZE;
  std::uint16_t flags = 0;
  // Optional header.
  std::uint16_t opt_magic = KV_OBJ_OPT_MAGIC;
  std::uint16_t version = KV_OBJ_VERSION;
  std::uint32_t processor_type = processor_type_of_class(CLASS_XCORE16_B);
  std::uint32_t rom_width = 16;
  std::uint32_t ram_width = KV_OBJ_RAM_WIDTH;

  std::vector<kv_objbuilder_section> sections;
  std::vector<kv_objbuilder_symbol> symbols;

  // Appends a section; its number is its position + 1.
  kv_objbuilder_section& section(std::string name, std::uint32_t flags, std::uint32_t address,
                                 std::vector<std::uint8_t> contents = {});
  // Appends a symbol with no auxiliary entries.
  kv_objbuilder_symbol& symbol(std::string name, std::int16_t section_number, std::uint32_t value,
                               std::uint8_t storage_class);
  // An external symbol: a definition in a section, or a reference (section 0).
  kv_objbuilder_symbol& global(std::string name, std::int16_t section_number, std::uint32_t value = 0);
  kv_objbuilder_symbol& local(std::string name, std::int16_t section_number, std::uint32_t value = 0);
  // The ".file" symbol of a source file, with its file-name entry.
  kv_objbuilder_symbol& file(std::string source);
  // The symbol of section `number` (1-based), with its section entry.
  kv_objbuilder_symbol& section_symbol(std::int16_t number);

  // Uses the first processor type that finds a processor of `processor_class`
  // and that class's rom width.
  void use_class(std::int32_t processor_class);

  // The symbol-table index of the symbol described at `position`.
  std::uint32_t entry_index(std::size_t position) const;
  kv_objbuilder_layout layout() const;
  std::vector<std::uint8_t> build() const;

  static kv_objbuilder_aux aux_file(std::string filename, std::uint32_t value = 0);
  static kv_objbuilder_aux aux_scn(std::uint32_t length, std::uint16_t num_relocs, std::uint16_t num_linenums);
  static kv_objbuilder_aux aux_direct(std::uint8_t command, std::string string);
  static kv_objbuilder_aux aux_ident(std::string string);

  // 16-bit words as the little-endian contents of a word section.
  static std::vector<std::uint8_t> words(std::initializer_list<std::uint16_t> values);
  // A processor type that kv_processor_from_coff_type turns into a processor
  // of the class (the first in table order); the class must have one.
  static std::uint32_t processor_type_of_class(std::int32_t processor_class);

  static void put16(std::vector<std::uint8_t>& image, std::size_t offset, std::uint16_t value);
  static void put32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value);

 private:
  struct plan;
  plan make_plan() const;
};

// Writes `bytes` as the whole content of the file at `path`: how the tools
// put what they built on disk. False when the file cannot be written.
bool kv_objbuilder_write_file(const std::string& path, std::span<const std::uint8_t> bytes);
