// SPDX-License-Identifier: Apache-2.0
// Writes object files of the toolchain's COFF variant (the layout is told at
// the top of the object reader): a 20-byte file header, a 16-byte optional
// header, 40-byte section headers, then the blocks the headers point at, the
// 18-byte symbol-table entries and the string table, all little-endian.
#include "kvobjbuilder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "kvdiag.h"
#include "kvprocessor.h"

namespace {

// Held in a signed 16-bit field; build() casts it to unsigned, so -2 is stored as 0xFFFE.
constexpr std::int16_t DEBUG_SECTION = -2;  // section number of ".file" symbols

// A name exactly KV_OBJ_NAME_SIZE long stays in place and fills the field with no terminating
// zero.
bool name_goes_to_table(const std::string& name, bool forced) {
  // An empty name in place would read as a string-table reference.
  return forced || name.empty() || name.size() > KV_OBJ_NAME_SIZE;
}

// Writes an 8-byte name field at `at`: the name itself, or 0 and its offset.
void put_name(std::vector<std::uint8_t>& image, std::size_t at, const std::string& name,
              std::optional<std::uint32_t> string_offset) {
  // A zero first word marks the field as a string-table reference, and the offset follows in the
  // second word.
  if (string_offset) {
    kv_objbuilder::put32(image, at, 0);
    kv_objbuilder::put32(image, at + 4, *string_offset);
  } else {
    // Only reached when name_goes_to_table() said the name fits. The image is zero-filled, so a
    // shorter name is padded with zeros.
    std::copy(name.begin(), name.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

}  // namespace

// The layout and the string table of an image, with the string-table offset
// of every name and auxiliary string that goes there.
struct kv_objbuilder::plan {
  // Computed once per call and shared by layout() and build(), so the reported offsets are the
  // ones the image uses.
  kv_objbuilder_layout layout;
  // These four zeros make the first string land at offset 4. build() overwrites them with the
  // table's total size.
  std::vector<std::uint8_t> strings{0, 0, 0, 0};  // the length word comes first
  // One entry per section, in order. nullopt means the name is written in place.
  std::vector<std::optional<std::uint32_t>> section_name;
  std::vector<std::optional<std::uint32_t>> symbol_name;
  // Offsets are kept in the order of the aux entries that carry a string. build() consumes them
  // with an iterator in that same order.
  std::vector<std::vector<std::uint32_t>> aux_string;  // per symbol, per entry with a string

  // Appends the text with a terminating zero and returns where it starts. For example, on a fresh
  // plan, adding "abcdefghi" returns 4 and grows the table to 14 bytes.
  std::uint32_t add_string(const std::string& text) {
    const auto offset = static_cast<std::uint32_t>(strings.size());
    strings.insert(strings.end(), text.begin(), text.end());
    strings.push_back(0);
    return offset;
  }
};

kv_objbuilder::plan kv_objbuilder::make_plan() const {
  plan p;
  kv_objbuilder_layout& l = p.layout;
  // Section headers follow the fixed headers back to back. With two sections, they sit at the
  // start offset and at that offset plus one header size.
  auto position = static_cast<std::uint32_t>(KV_OBJ_SECTION_HEADERS_OFFSET);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    l.section_header.push_back(position);
    position += KV_OBJ_SECTION_HEADER_SIZE;
  }
  // Each kind of block is placed for all sections before the next kind.
  const auto place = [&position](std::size_t length) {
    // An empty block gets offset 0 rather than the running position, and takes no space. For
    // example, with contents of 6 and 0 bytes, the second section's data offset is 0.
    const std::uint32_t at = length == 0 ? 0 : position;
    position += static_cast<std::uint32_t>(length);
    return at;
  };
  // All contents come first, then all relocations, then all line numbers.
  for (const auto& s : sections) l.contents.push_back(place(s.contents.size()));
  for (const auto& s : sections) l.relocs.push_back(place(KV_OBJ_RELOC_SIZE * s.relocs.size()));
  for (const auto& s : sections) l.linenums.push_back(place(KV_OBJ_LINENUM_SIZE * s.linenums.size()));
  l.symbol_table = position;
  for (const auto& s : symbols) {
    l.symbol_entry.push_back(position);
    // Each symbol takes one entry plus one per aux entry. For example, a .file symbol with its one
    // aux takes two entries.
    position += static_cast<std::uint32_t>(KV_OBJ_SYMBOL_SIZE * (1 + s.aux.size()));
    // This count includes aux entries. It is the header's default symbol count and the base that
    // entry_index() also counts in.
    l.num_entries += static_cast<std::uint32_t>(1 + s.aux.size());
  }
  l.string_table = position;

  // Strings are added in this order: section names, then for each symbol its name followed by its
  // aux strings. build() relies on this order when it reads the offsets back.
  for (const auto& s : sections) {
    p.section_name.push_back(name_goes_to_table(s.name, s.name_in_string_table) ? std::optional(p.add_string(s.name))
                                                                                : std::nullopt);
  }
  for (const auto& s : symbols) {
    p.symbol_name.push_back(name_goes_to_table(s.name, s.name_in_string_table) ? std::optional(p.add_string(s.name))
                                                                               : std::nullopt);
    auto& offsets = p.aux_string.emplace_back();
    for (const auto& aux : s.aux) {
      if (aux.string) offsets.push_back(p.add_string(*aux.string));
    }
  }
  // The string table is the last block, so its length ends the image.
  l.size = position + static_cast<std::uint32_t>(p.strings.size());
  return p;
}

kv_objbuilder_layout kv_objbuilder::layout() const { return make_plan().layout; }

std::vector<std::uint8_t> kv_objbuilder::build() const {
  plan p = make_plan();
  const kv_objbuilder_layout& l = p.layout;
  // Zero-filling leaves unset fields and aux bytes at zero, and padding names needs nothing more.
  std::vector<std::uint8_t> image(l.size, 0);

  put16(image, 0, magic);
  // Each optional override, when set, replaces the value derived from the contents. This lets a
  // header state counts or offsets that the blocks do not match.
  put16(image, 2, num_sections.value_or(static_cast<std::uint16_t>(sections.size())));
  put32(image, 4, time);
  put32(image, 8, symbol_offset.value_or(l.symbol_table));
  put32(image, 12, num_symbols.value_or(l.num_entries));
  put16(image, 16, opt_header_size);
  put16(image, 18, flags);
  // The optional header begins right after the 20-byte file header and its fields end at offset
  // 36.
  put16(image, 20, opt_magic);
  put16(image, 22, version);
  put32(image, 24, processor_type);
  put32(image, 28, rom_width);
  put32(image, 32, ram_width);

  for (std::size_t i = 0; i < sections.size(); ++i) {
    const kv_objbuilder_section& s = sections[i];
    const std::size_t h = l.section_header[i];
    put_name(image, h, s.name, p.section_name[i]);
    put32(image, h + 8, s.address);
    // The virtual address defaults to the physical address.
    put32(image, h + 12, s.virtual_address.value_or(s.address));
    put32(image, h + 16, s.size.value_or(static_cast<std::uint32_t>(s.contents.size())));
    put32(image, h + 20, s.data_offset.value_or(l.contents[i]));
    put32(image, h + 24, s.reloc_offset.value_or(l.relocs[i]));
    put32(image, h + 28, s.linenum_offset.value_or(l.linenums[i]));
    // Counts above 0xFFFF are cut to 16 bits by these casts.
    put16(image, h + 32, s.num_relocs.value_or(static_cast<std::uint16_t>(s.relocs.size())));
    put16(image, h + 34, s.num_linenums.value_or(static_cast<std::uint16_t>(s.linenums.size())));
    put32(image, h + 36, s.flags);

    // An empty section copies nothing, so its planned offset of 0 is never written through.
    std::copy(s.contents.begin(), s.contents.end(), image.begin() + l.contents[i]);
    for (std::size_t j = 0; j < s.relocs.size(); ++j) {
      const std::size_t at = l.relocs[i] + KV_OBJ_RELOC_SIZE * j;
      put32(image, at, s.relocs[j].address);
      put32(image, at + 4, s.relocs[j].symbol);
      // The relocation offset is narrowed to its 16-bit field.
      put16(image, at + 8, static_cast<std::uint16_t>(s.relocs[j].offset));
      put16(image, at + 10, s.relocs[j].type);
    }
    for (std::size_t j = 0; j < s.linenums.size(); ++j) {
      const std::size_t at = l.linenums[i] + KV_OBJ_LINENUM_SIZE * j;
      // A line-number entry holds the symbol at 0, the line at 4 and the address at 6.
      put32(image, at, s.linenums[j].symbol);
      put16(image, at + 4, s.linenums[j].line_number);
      put32(image, at + 6, s.linenums[j].address);
    }
  }

  for (std::size_t k = 0; k < symbols.size(); ++k) {
    const kv_objbuilder_symbol& s = symbols[k];
    const std::size_t e = l.symbol_entry[k];
    put_name(image, e, s.name, p.symbol_name[k]);
    put32(image, e + 8, s.value);
    // A negative section number such as the -2 of .file is stored as its 16-bit two's complement.
    put16(image, e + 12, static_cast<std::uint16_t>(s.section_number));
    put16(image, e + 14, s.type);
    image[e + 16] = s.storage_class;
    // More than 255 aux entries can only be written when num_aux overrides the one-byte count.
    KV_ASSERT(s.num_aux || s.aux.size() <= 0xFF);
    // The entries written and planned always follow aux.size(), whatever count num_aux puts in
    // this byte.
    image[e + 17] = s.num_aux.value_or(static_cast<std::uint8_t>(s.aux.size()));
    // This walks the offsets make_plan() recorded for this symbol, one per aux entry with a
    // string.
    auto string_offset = p.aux_string[k].begin();
    for (std::size_t a = 0; a < s.aux.size(); ++a) {
      const std::size_t at = e + KV_OBJ_SYMBOL_SIZE * (1 + a);
      std::copy(s.aux[a].bytes.begin(), s.aux[a].bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
      // The raw bytes are copied first, then the string's offset overwrites four of them at
      // string_at.
      if (s.aux[a].string) put32(image, at + s.aux[a].string_at, *string_offset++);
    }
  }

  // The length word counts itself. For example, one string "abcdefghi" gives 4 + 10 = 14.
  put32(p.strings, 0, static_cast<std::uint32_t>(p.strings.size()));
  // The table exactly fills the space from string_table to the end of the image.
  std::copy(p.strings.begin(), p.strings.end(), image.begin() + l.string_table);
  return image;
}

// The returned reference points into the vector, and adding another section may move it. Finish
// with it before calling section() again.
kv_objbuilder_section& kv_objbuilder::section(std::string name, std::uint32_t section_flags, std::uint32_t address,
                                              std::vector<std::uint8_t> contents) {
  kv_objbuilder_section& s = sections.emplace_back();
  s.name = std::move(name);
  s.flags = section_flags;
  s.address = address;
  s.contents = std::move(contents);
  return s;
}

// The same holds here: a later symbol() call may invalidate the returned reference.
kv_objbuilder_symbol& kv_objbuilder::symbol(std::string name, std::int16_t section_number, std::uint32_t value,
                                            std::uint8_t storage_class) {
  kv_objbuilder_symbol& s = symbols.emplace_back();
  s.name = std::move(name);
  s.section_number = section_number;
  s.value = value;
  s.storage_class = storage_class;
  return s;
}

kv_objbuilder_symbol& kv_objbuilder::global(std::string name, std::int16_t section_number, std::uint32_t value) {
  return symbol(std::move(name), section_number, value, C_EXT);
}

kv_objbuilder_symbol& kv_objbuilder::local(std::string name, std::int16_t section_number, std::uint32_t value) {
  return symbol(std::move(name), section_number, value, STATIC_CLASS);
}

// The source name always goes to the string table, through the aux entry's string at offset 0.
kv_objbuilder_symbol& kv_objbuilder::file(std::string source) {
  kv_objbuilder_symbol& s = symbol(".file", DEBUG_SECTION, 0, C_FILE);
  s.aux.push_back(aux_file(std::move(source)));
  return s;
}

// The number is 1-based. Sizes and counts are read now, so relocations, line numbers or contents
// added to the section later are not reflected in the aux entry.
kv_objbuilder_symbol& kv_objbuilder::section_symbol(std::int16_t number) {
  KV_ASSERT(number >= 1 && static_cast<std::size_t>(number) <= sections.size());
  const kv_objbuilder_section& section = sections[static_cast<std::size_t>(number - 1)];
  const auto num_relocs = static_cast<std::uint16_t>(section.relocs.size());
  const auto num_linenums = static_cast<std::uint16_t>(section.linenums.size());
  const auto length = static_cast<std::uint32_t>(section.contents.size());
  kv_objbuilder_symbol& s = symbol(section.name, number, section.address, C_SECTION);
  s.aux.push_back(aux_scn(length, num_relocs, num_linenums));
  return s;
}

void kv_objbuilder::use_class(std::int32_t processor_class) {
  processor_type = processor_type_of_class(processor_class);
  const std::int32_t width = kv_class_rom_width(processor_class);
  // When the class has no ROM width, the previous rom_width is kept.
  if (width != KV_NO_ROM_WIDTH) rom_width = static_cast<std::uint32_t>(width);
}

// Returns the symbol-table index of the symbol at position, counting aux entries. For example,
// after a .file with one aux, the next symbol is index 2. Passing symbols.size() gives the total
// entry count.
std::uint32_t kv_objbuilder::entry_index(std::size_t position) const {
  KV_ASSERT(position <= symbols.size());
  std::uint32_t index = 0;
  for (std::size_t k = 0; k < position; ++k) index += static_cast<std::uint32_t>(1 + symbols[k].aux.size());
  return index;
}

// The value is stored little-endian in bytes 4 to 7, and the string's offset goes in bytes 0 to 3.
kv_objbuilder_aux kv_objbuilder::aux_file(std::string filename, std::uint32_t value) {
  kv_objbuilder_aux aux;
  aux.string = std::move(filename);
  aux.string_at = 0;
  for (int i = 0; i < 4; ++i) aux.bytes[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return aux;
}

// Layout: the length in bytes 0–3, the relocation count in 4–5 and the line-number count in 6–7,
// all little-endian.
kv_objbuilder_aux kv_objbuilder::aux_scn(std::uint32_t length, std::uint16_t num_relocs, std::uint16_t num_linenums) {
  kv_objbuilder_aux aux;
  for (int i = 0; i < 4; ++i) aux.bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  for (int i = 0; i < 2; ++i) {
    aux.bytes[4 + i] = static_cast<std::uint8_t>(num_relocs >> (8 * i));
    aux.bytes[6 + i] = static_cast<std::uint8_t>(num_linenums >> (8 * i));
  }
  return aux;
}

kv_objbuilder_aux kv_objbuilder::aux_direct(std::uint8_t command, std::string string) {
  kv_objbuilder_aux aux;
  // Bytes 1 to 3 stay zero, so the 32-bit value equals the command. The string's offset follows at
  // byte 4.
  aux.bytes[0] = command;  // the toolchain writes the command as a 32-bit value
  aux.string = std::move(string);
  aux.string_at = 4;
  return aux;
}

kv_objbuilder_aux kv_objbuilder::aux_ident(std::string string) {
  kv_objbuilder_aux aux;
  aux.string = std::move(string);
  aux.string_at = 0;
  return aux;
}

// Each value is stored low byte first. For example, {0x1234} gives 34 12.
std::vector<std::uint8_t> kv_objbuilder::words(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * values.size());
  for (std::uint16_t value : values) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return bytes;
}

std::uint32_t kv_objbuilder::processor_type_of_class(std::int32_t processor_class) {
  // A row's type may also be carried by an earlier row of another class,
  // which is the one that the type finds.
  const auto* row = std::find_if(std::begin(kv_processor_table), std::end(kv_processor_table),
                                 [processor_class](const kv_processor_info& info) {
                                   // Requiring the round trip through
                                   // kv_processor_from_coff_type() picks a type that reads back as
                                   // this same class.
                                   return info.processor_class == processor_class &&
                                          kv_processor_class(kv_processor_from_coff_type(info.coff_type)) ==
                                              processor_class;
                                 });
  KV_ASSERT(row != std::end(kv_processor_table));
  return row->coff_type;
}

void kv_objbuilder::put16(std::vector<std::uint8_t>& image, std::size_t offset, std::uint16_t value) {
  // Every field write is bounds-checked against the planned image size.
  KV_ASSERT(offset + 2 <= image.size());
  image[offset] = static_cast<std::uint8_t>(value);
  image[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void kv_objbuilder::put32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
  KV_ASSERT(offset + 4 <= image.size());
  // The value is written least significant byte first.
  for (int i = 0; i < 4; ++i) image[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool kv_objbuilder_write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The result is false if the file could not be opened or the write failed.
  return static_cast<bool>(out);
}
