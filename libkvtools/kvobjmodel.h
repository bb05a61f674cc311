// SPDX-License-Identifier: Apache-2.0
// The in-memory model of one relocatable object file of the toolchain's COFF
// variant: the object with its processor, its sections (contents,
// relocations, line numbers) and its symbol table (symbols and their
// auxiliary entries).
//
// Lists are singly linked through `next` in file order and keep their last
// record. The records of each list are made as one run (a vector owned by
// the object or section), so the links are plain pointers that own nothing.
// Every symbol-table entry, auxiliary entries included, has a kv_symbol
// record in `symbol_table`, reachable by entry index; the symbol list links
// only the symbols and skips the records of auxiliary entries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvmemory.h"

// Section flags. A section of code or of data in program memory holds
// 16-bit words; the reader interprets only those two flags and keeps the
// others as read. The toolchain marks initialised data and uninitialised
// data with the other two.
inline constexpr std::uint32_t STYP_TEXT = 0x20;
inline constexpr std::uint32_t STYP_DATA = 0x40;
inline constexpr std::uint32_t STYP_BSS = 0x80;
inline constexpr std::uint32_t STYP_DATA_ROM = 0x100;

inline constexpr std::uint8_t C_EXT = 2;
inline constexpr std::uint8_t C_FILE = 103;
inline constexpr std::uint8_t C_SECTION = 109;

enum : std::int32_t {
  AUX_NONE = 0,
  AUX_FILE = 1,
  AUX_SCN = 2,
  AUX_DIRECT = 10,
  AUX_IDENT = 11,
};

struct kv_symbol;
struct kv_section;

// An auxiliary entry: a tagged variant whose fields are used by `type`.
struct kv_aux {
  std::int32_t type = AUX_NONE;
  std::array<std::uint8_t, 18> raw{};  // AUX_NONE: the entry as stored
  std::string filename;                // AUX_FILE
  std::uint32_t value = 0;             // AUX_FILE
  std::uint32_t length = 0;            // AUX_SCN
  std::uint16_t num_relocs = 0;        // AUX_SCN
  std::uint16_t num_linenums = 0;      // AUX_SCN
  std::uint8_t command = 0;            // AUX_DIRECT
  std::string string;                  // AUX_DIRECT, AUX_IDENT
  kv_aux* next = nullptr;
};

struct kv_symbol {
  kv_symbol() = default;
  // Records are linked by address; they are moved only with the vector
  // that holds them, never copied.
  kv_symbol(const kv_symbol&) = delete;
  kv_symbol& operator=(const kv_symbol&) = delete;
  kv_symbol(kv_symbol&&) = default;
  kv_symbol& operator=(kv_symbol&&) = default;

  // The small fields lie side by side, so that a record leaves no padding:
  // libraries hold tens of thousands of symbols.
  std::optional<std::string> name;  // none for an entry that holds auxiliary data
  std::uint32_t value = 0;
  std::int16_t section_number = 0;  // 0 reference, >0 section number, <0 no section
  std::uint16_t type = 0;
  std::uint8_t storage_class = 0;
  std::int8_t num_aux = 0;
  std::int32_t number = 0;  // index of the symbol's own entry in the table
  kv_section* section = nullptr;
  // The first of the symbol's auxiliary records, in the object's `aux_run`:
  // `num_aux` of them, fewer only when the stored count runs past the end
  // of the symbol table.
  kv_aux* aux = nullptr;
  kv_symbol* next = nullptr;
};

struct kv_reloc {
  std::uint32_t address = 0;
  kv_symbol* symbol = nullptr;
  std::int16_t offset = 0;
  std::uint16_t type = 0;
  kv_reloc* next = nullptr;
};

struct kv_linenum {
  kv_symbol* symbol = nullptr;
  std::uint16_t line_number = 0;
  std::uint32_t address = 0;
  kv_linenum* next = nullptr;
};

struct kv_section {
  std::string name;
  kv_symbol* symbol = nullptr;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  kv_memory_image data;
  std::uint16_t num_relocs = 0;
  kv_reloc* relocs = nullptr;
  kv_reloc* relocs_tail = nullptr;
  std::uint16_t num_linenums = 0;
  kv_linenum* linenums = nullptr;
  kv_linenum* linenums_tail = nullptr;
  std::int32_t number = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t reloc_offset = 0;
  std::uint32_t linenum_offset = 0;
  kv_section* next = nullptr;
  std::vector<kv_reloc> reloc_run;      // owns the records that `relocs` links
  std::vector<kv_linenum> linenum_run;  // owns the records that `linenums` links
};

struct kv_object {
  kv_object() = default;
  // The links point into the object's own runs; the object is never copied.
  kv_object(const kv_object&) = delete;
  kv_object& operator=(const kv_object&) = delete;

  std::string name;
  std::int32_t processor = 0;
  std::int32_t processor_class = 0;
  std::uint32_t time = 0;
  std::uint16_t flags = 0;
  std::int32_t num_sections = 0;
  kv_section* sections = nullptr;
  kv_section* sections_tail = nullptr;
  std::int32_t num_symbols = 0;
  kv_symbol* symbols = nullptr;
  kv_symbol* symbols_tail = nullptr;
  std::uint32_t symbol_offset = 0;
  kv_object* next = nullptr;
  std::vector<kv_section> section_run;  // owns the records that `sections` links
  // One record per symbol-table entry, by entry index. Holds fewer than
  // `num_symbols` records (none) only when the file's table was not readable.
  std::vector<kv_symbol> symbol_table;
  // Owns the records that the symbols' `aux` link, each symbol's side by
  // side and linked in order.
  std::vector<kv_aux> aux_run;
};

// A new empty object: no name, the generic processor (number 2, class 2),
// the current time, no sections and no symbols.
std::unique_ptr<kv_object> kv_object_new();
// The first symbol on the object's list whose name equals `name` byte for
// byte; unnamed records are passed over. None for a null object or no match.
kv_symbol* kv_object_find_symbol(kv_object* object, const std::string& name);

// Runs of records: n records linked in order through `next`, the last with
// no `next`; a run of 0 records is empty.
std::vector<kv_section> kv_section_run(std::size_t n);
std::vector<kv_reloc> kv_reloc_run(std::size_t n);
std::vector<kv_linenum> kv_linenum_run(std::size_t n);
std::vector<kv_symbol> kv_symbol_run(std::size_t n);
std::vector<kv_aux> kv_aux_run(std::size_t n);
