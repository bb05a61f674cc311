// SPDX-License-Identifier: Apache-2.0
// The toolchain's processor table and the properties that follow from a
// processor's class, and the record of the current processor.
//
// Object files name their processor by a COFF processor type; the table
// turns it into a processor number (unique, 1 to 319) and a class. Lookups
// are linear scans in table order; some take the first match, one the last.
#pragma once

#include <cstdint>

inline constexpr int MAX_NAMES = 3;
inline constexpr int KV_PROCESSOR_COUNT = 319;
// Table position (1-based) of the first row that kv_processor_list prints:
// the rows of classes 8 to 10 fill the table from there to the end.
inline constexpr int KV_PROCESSOR_LIST_FIRST = 290;

enum : std::int32_t {
  CLASS_NONE = 0,
  CLASS_EEPROM8 = 1,
  CLASS_GENERIC = 2,
  CLASS_CORE12 = 3,
  CLASS_CORE12_B = 4,
  CLASS_CORE14 = 5,
  CLASS_CORE16 = 6,
  CLASS_CORE16_BYTE = 7,
  CLASS_XCORE14 = 8,
  CLASS_XCORE16 = 9,
  CLASS_XCORE16_B = 10,
};

struct kv_processor_info {
  std::int32_t number;
  std::int32_t processor_class;
  const char* define_name;
  const char* names[MAX_NAMES];  // full name, short name (listings), bare name
  std::uint32_t coff_type;
  std::int32_t num_pages;
  std::int32_t num_banks;
  const char* script;  // default linker script, or nullptr
};

extern const kv_processor_info kv_processor_table[KV_PROCESSOR_COUNT];

// The current processor: the class and number of the object read last, and
// the program-memory limit set when a memory image is made. A run keeps it
// in its context (kv_diag_context::processor).
struct kv_processor_state_record {
  std::int32_t processor_class = 0;
  std::int32_t processor = 0;
  std::int32_t memory_limit = 0;
};
// Makes the processor numbered `processor`, of class `processor_class`, the
// current one of `state`, as reading an object of that processor does.
void kv_processor_select(kv_processor_state_record& state, std::int32_t processor, std::int32_t processor_class);

// What kv_class_rom_width answers for a class without a rom width
// (CLASS_NONE, CLASS_EEPROM8, values above CLASS_XCORE16_B).
inline constexpr std::int32_t KV_NO_ROM_WIDTH = -1;

// The number of the first row carrying `coff_type`, 0 when none does. Type
// 0x20070 is looked up as 0x20077. Type 0 finds the "eeprom8" row.
std::int32_t kv_processor_from_coff_type(std::uint32_t coff_type);
// The class of the row numbered `number`, CLASS_NONE when none is.
std::int32_t kv_processor_class(std::int32_t number);
// The bits of one program-memory word for a class: 12, 14, 16 or 8 for
// classes 2 to 10; KV_NO_ROM_WIDTH for CLASS_NONE, CLASS_EEPROM8 and any
// value outside 0..10, for which no width check can be made.
std::int32_t kv_class_rom_width(std::int32_t processor_class);
// The LAST row one of whose names equals `name` ignoring case, or nullptr.
const kv_processor_info* kv_processor_find_name(const char* name);
// Name number `choice` (0 full, 1 short, 2 bare; anything else fails an
// assertion) of the first row with the number or type, nullptr when none.
// Type 0 gives nullptr at once.
const char* kv_processor_name(std::int32_t number, int choice);
const char* kv_processor_name_by_coff_type(std::uint32_t coff_type, int choice);
// Columns of the row numbered `number`; 0 or nullptr when no row is.
std::uint32_t kv_processor_coff_type(std::int32_t number);
std::int32_t kv_processor_num_pages(std::int32_t number);
std::int32_t kv_processor_num_banks(std::int32_t number);
const char* kv_processor_script(std::int32_t number);
// Prints the short names of the rows of classes 8 to 10 on standard output,
// six to a line, each padded to the longest short name of the table plus 2:
// all of them when `all` is set, else those of `processor_class`.
void kv_processor_list(bool all, std::int32_t processor_class);
