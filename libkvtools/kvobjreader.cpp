// SPDX-License-Identifier: Apache-2.0
// Object files of the toolchain's COFF variant.
//
// All integers are little-endian and every offset counts from the start of
// the image. A 20-byte file header (magic "JQ", number of sections, time
// stamp, symbol-table offset and entry count, optional-header size, flags)
// comes first, then a 16-byte optional header (magic 0x5678, version 1,
// processor type, rom and ram widths in bits), then one 40-byte header per
// section: name, physical and virtual address, size, the file offsets of its
// contents, of its relocations (12 bytes each) and of its line-number entries
// (16 bytes each), the two counts and the flags. Sections of code or of data
// in program memory hold 16-bit words, the others bytes.
//
// The symbol table is an array of 18-byte entries: name, value, section
// number, type, storage class and the number of auxiliary entries that
// follow the symbol; the layout of an auxiliary entry depends on the symbol
// that owns it. The string table follows the last entry: a 4-byte length,
// then NUL-terminated strings addressed by offsets from the table's start.
// An 8-byte name field holds the name itself (up to 8 characters, NUL-padded)
// when its first four bytes are not all zero, else the string-table offset of
// the name in its last four bytes.
//
// Every block is checked against the length of the image before it is read:
// counts and offsets come from the file and may be anything.
//
// The reader builds the complete model and reports every defect as it
// meets it. The walk (kv_object_walk) makes the same checks of an image and
// builds nothing: a library's members are walked, and only one with a
// defect is read whole, which reports what there is to report.
#include "kvobjreader.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "kvbytes.h"
#include "kvdiag.h"
#include "kvfile.h"
#include "kvmemory.h"
#include "kvprocessor.h"

namespace {

// Entries of a valid file may share what they point at: symbols that name
// one string, sections that point at one block. The first copy of each byte
// of the image costs no more than the image itself; copies of bytes copied
// before (contents, relocations, line numbers, strings) are charged against
// an allowance of this many times the image's size and a few MiB more, so
// that a small file whose entries all overlap cannot make the reader copy
// gigabytes, while sharing on the scale of real files never meets it.
constexpr std::uint64_t COPY_FACTOR = 8;
constexpr std::uint64_t COPY_FLOOR = 4 << 20;

// The bytes of an image copied out so far, as disjoint ranges that do not
// touch. Copies made in file order extend the last range in place.
class copied_ranges {
 public:
  // Records that [first, first + length) is copied; the result is how many
  // of those bytes had been copied before.
  std::uint64_t add(std::uint64_t first, std::uint64_t length) {
    const std::uint64_t end = first + length;
    auto range = ranges_.upper_bound(first);
    if (range != ranges_.begin() && std::prev(range)->second >= first) {
      --range;  // the range that reaches `first` takes the copy in
    } else {
      range = ranges_.emplace_hint(range, first, first);
    }
    std::uint64_t again = std::min(range->second, end) - first;
    std::uint64_t high = std::max(range->second, end);
    // The ranges after it that the copy overlaps or touches merge into it.
    for (auto later = std::next(range); later != ranges_.end() && later->first <= end; later = ranges_.erase(later)) {
      again += std::min(later->second, end) - later->first;
      high = std::max(high, later->second);
    }
    range->second = high;
    return again;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first byte -> end
};

// Where a string comes from, for messages: "the name of section 2".
struct string_origin {
  const char* field;  // "name", "file name", "string"
  const char* owner;  // "section", "symbol entry"
  std::uint32_t index;
};

// The fields of a symbol-table entry, its name still in the image.
struct symbol_entry {
  std::string_view name;
  std::uint32_t value;
  std::int16_t section_number;
  std::uint16_t type;
  std::uint8_t storage_class;
  std::int8_t num_aux;
};

// The kind (AUX_*) of the auxiliary entries of a symbol with this name (none
// for the record of an auxiliary entry) and storage class.
std::int32_t aux_type(const std::string_view* name, std::uint8_t storage_class) {
  const auto is = [name](std::string_view directive) {
    // strcasecmp compares byte by byte, so equal names have equal lengths.
    return name != nullptr && name->size() == directive.size() &&
           strncasecmp(name->data(), directive.data(), directive.size()) == 0;
  };
  if (is(".direct")) return AUX_DIRECT;
  if (is(".ident")) return AUX_IDENT;
  if (storage_class == C_FILE) return AUX_FILE;
  if (storage_class == C_SECTION) return AUX_SCN;
  return AUX_NONE;
}

// Entry `index` of a block already checked to hold it.
kv_bytes entry(const kv_bytes& block, std::uint64_t index, std::uint64_t size) {
  std::optional<kv_bytes> bytes = block.sub(index * size, size);
  KV_ASSERT(bytes.has_value());
  return *bytes;
}

class object_reader {
 public:
  object_reader(kv_object& object, kv_bytes image)
      : object_(object),
        image_(image),
        name_(object.name.c_str()),
        allowance_(COPY_FACTOR * image.size() + COPY_FLOOR) {}

  void read() {
    read_file_header();
    read_optional_header();
    read_symbols();
    read_sections();
    link_symbols_to_sections();
    link_sections_to_symbols();
  }

 private:
  // Reports a defect of the image as an error, which counts it.
  void defect(const char* format, ...) KV_PRINTF_FORMAT(2, 3) {
    char text[512];  // the length of a line of the diagnostics
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kv_diag_error("%s", text);
  }

  void read_file_header() {
    std::optional<kv_bytes> header = image_.sub(0, KV_OBJ_FILE_HEADER_SIZE);
    if (!header) {
      defect("file header of \"%s\" runs past the end of the file (%zu bytes)", name_, image_.size());
      return;
    }
    if (header->u16(0) != KV_OBJ_MAGIC) defect("invalid magic number in \"%s\"", name_);
    object_.num_sections = header->s16(2);
    object_.time = header->u32(4);
    object_.symbol_offset = header->u32(8);
    stored_num_symbols_ = header->u32(12);
    object_.num_symbols = static_cast<std::int32_t>(stored_num_symbols_);
    if (header->u16(16) != KV_OBJ_OPT_HEADER_SIZE) defect("incorrect optional header size in \"%s\"", name_);
    object_.flags = header->u16(18);
    string_table_ = object_.symbol_offset + std::uint64_t{KV_OBJ_SYMBOL_SIZE} * stored_num_symbols_;
  }

  void read_optional_header() {
    std::optional<kv_bytes> header = image_.sub(KV_OBJ_FILE_HEADER_SIZE, KV_OBJ_OPT_HEADER_SIZE);
    if (!header) {
      defect("optional header of \"%s\" runs past the end of the file (%zu bytes)", name_, image_.size());
    } else {
      if (header->u16(0) != KV_OBJ_OPT_MAGIC) defect("invalid optional magic number in \"%s\"", name_);
      if (header->u16(2) != KV_OBJ_VERSION) defect("invalid assembler version in \"%s\"", name_);
      const std::uint32_t type = header->u32(4);
      object_.processor = kv_processor_from_coff_type(type);
      if (object_.processor == 0) defect("invalid processor type %#04x in \"%s\"", type, name_);
      object_.processor_class = kv_processor_class(object_.processor);
    }
    // The memory images of this object's sections are made under its own
    // processor, also when the header is missing or names no known one.
    kv_processor_select(object_.processor, object_.processor_class);
    if (!header) return;
    const std::int32_t rom_width = kv_class_rom_width(object_.processor_class);
    if (rom_width != KV_NO_ROM_WIDTH && header->u32(8) != static_cast<std::uint32_t>(rom_width)) {
      defect("invalid rom width for selected processor in \"%s\"", name_);
    }
    if (header->u32(12) != KV_OBJ_RAM_WIDTH) defect("invalid ram width in \"%s\"", name_);
  }

  void read_symbols() {
    const std::uint32_t count = stored_num_symbols_;
    if (count == 0) return;
    std::optional<kv_bytes> table = image_.sub(object_.symbol_offset, std::uint64_t{KV_OBJ_SYMBOL_SIZE} * count);
    if (!table) {
      defect("symbol table of \"%s\" runs past the end of the file (%u entries at offset %#x)", name_, count,
             object_.symbol_offset);
      return;
    }
    object_.symbol_table = kv_symbol_run(count);
    // The auxiliary entries are among the table's entries, so their records
    // never outgrow this and never move.
    object_.aux_run.reserve(count);
    kv_symbol* previous = nullptr;
    for (std::uint64_t i = 0; i < count;) {
      const auto index = static_cast<std::uint32_t>(i);
      const symbol_entry e = read_symbol_entry(entry(*table, i, KV_OBJ_SYMBOL_SIZE), index);
      const std::uint32_t num_aux = checked_num_aux(e, index, count - 1 - index);
      const std::uint32_t n = std::min(num_aux, count - 1 - index);
      kv_symbol& symbol = object_.symbol_table[i];
      set_symbol(symbol, e, index);
      read_aux(e, *table, index, n, symbol);
      // The list links only the symbols and passes over their auxiliary entries.
      (previous != nullptr ? previous->next : object_.symbols) = &symbol;
      previous = &symbol;
      i += std::uint64_t{num_aux} + 1;
    }
    previous->next = nullptr;
    object_.symbols_tail = previous;
  }

  symbol_entry read_symbol_entry(const kv_bytes& bytes, std::uint32_t index) {
    return {name_at(bytes, {"name", "symbol entry", index}), bytes.u32(8), bytes.s16(12), bytes.u16(14),
            bytes.u8(16), static_cast<std::int8_t>(bytes.u8(17))};
  }

  static void set_symbol(kv_symbol& symbol, const symbol_entry& e, std::uint32_t index) {
    symbol.name = std::string(e.name);
    symbol.value = e.value;
    symbol.section_number = e.section_number;
    symbol.type = e.type;
    symbol.storage_class = e.storage_class;
    symbol.num_aux = e.num_aux;
    symbol.number = static_cast<std::int32_t>(index);
  }

  // The number of auxiliary entries that the walk passes over: the stored
  // one, or 0 when it is negative. Entries past the table are reported here.
  std::uint32_t checked_num_aux(const symbol_entry& e, std::uint32_t index, std::uint32_t entries_left) {
    if (e.num_aux < 0) {
      defect("invalid number of auxiliary entries %d of symbol entry %u in \"%s\"", e.num_aux, index, name_);
      return 0;
    }
    const auto num_aux = static_cast<std::uint32_t>(e.num_aux);
    if (num_aux > entries_left) {
      defect("symbol entry %u in \"%s\" has %u auxiliary entries, %u more than the symbol table holds", index, name_,
             num_aux, num_aux - entries_left);
    }
    return num_aux;
  }

  // Reads the `n` auxiliary entries that follow entry `index`, whose symbol
  // is `e`, into the records of `symbol`.
  void read_aux(const symbol_entry& e, const kv_bytes& table, std::uint32_t index, std::uint32_t n, kv_symbol& symbol) {
    if (n == 0) return;
    const std::int32_t kind = aux_type(&e.name, e.storage_class);
    std::vector<kv_aux>& run = object_.aux_run;
    const std::size_t first = run.size();
    KV_ASSERT(first + n <= run.capacity());
    run.resize(first + n);
    for (std::size_t k = first + 1; k < run.size(); ++k) run[k - 1].next = &run[k];
    symbol.aux = &run[first];
    for (std::uint32_t k = 0; k < n; ++k) {
      const kv_bytes bytes = entry(table, std::uint64_t{index} + 1 + k, KV_OBJ_SYMBOL_SIZE);
      read_aux_entry(run[first + k], kind, bytes, index);
    }
  }

  void read_aux_entry(kv_aux& aux, std::int32_t kind, const kv_bytes& bytes, std::uint32_t index) {
    aux.type = kind;
    switch (kind) {
      case AUX_FILE:
        aux.filename = string_at(bytes.u32(0), {"file name", "symbol entry", index});
        aux.value = bytes.u32(4);
        break;
      case AUX_SCN:
        aux.length = bytes.u32(0);
        aux.num_relocs = bytes.u16(4);
        aux.num_linenums = bytes.u16(6);
        break;
      case AUX_DIRECT:
        aux.command = bytes.u8(0);
        aux.string = string_at(bytes.u32(4), {"string", "symbol entry", index});
        break;
      case AUX_IDENT:
        aux.string = string_at(bytes.u32(0), {"string", "symbol entry", index});
        break;
      default:
        std::copy_n(bytes.data(), aux.raw.size(), aux.raw.begin());
        break;
    }
  }

  // A symbol's section number, when positive, names one of the sections:
  // false, the defect noted, when it exceeds their number. Symbol `name` is
  // symbol-table entry `number`.
  bool section_number_fits(std::int16_t section_number, std::string_view name, std::int32_t number) {
    if (section_number <= object_.num_sections || section_number <= 0) return true;
    defect("section number %d of symbol \"%.*s\" (entry %d) in \"%s\" exceeds the number of sections",
           section_number, static_cast<int>(name.size()), name.data(), number, name_);
    return false;
  }

  void read_sections() {
    const std::int32_t count = object_.num_sections;
    if (count < 0) {
      defect("invalid number of sections %d in \"%s\"", count, name_);
      return;
    }
    if (count == 0) return;
    std::optional<kv_bytes> headers =
        image_.sub(KV_OBJ_SECTION_HEADERS_OFFSET, std::uint64_t{KV_OBJ_SECTION_HEADER_SIZE} * count);
    if (!headers) {
      defect("section headers of \"%s\" run past the end of the file (%d headers at offset %zu)", name_, count,
             KV_OBJ_SECTION_HEADERS_OFFSET);
      return;
    }
    read_entries(*headers, static_cast<std::size_t>(count), KV_OBJ_SECTION_HEADER_SIZE, kv_section_run,
                 object_.section_run, object_.sections, object_.sections_tail,
                 [this](const kv_bytes& bytes, std::size_t i, kv_section& section) {
                   read_section(section, bytes, static_cast<std::int32_t>(i) + 1);
                 });
  }

  void read_section(kv_section& section, const kv_bytes& header, std::int32_t number) {
    section.name = name_at(header, {"name", "section", static_cast<std::uint32_t>(number)});
    section.address = header.u32(8);
    if (header.u32(12) != section.address) defect("virtual address does not equal physical address in \"%s\"", name_);
    section.size = header.u32(16);
    section.data_offset = header.u32(20);
    section.reloc_offset = header.u32(24);
    section.linenum_offset = header.u32(28);
    section.num_relocs = header.u16(32);
    section.num_linenums = header.u16(34);
    section.flags = header.u32(36);
    section.number = number;
    section.data = kv_memory_create();
    read_contents(section);
    read_relocs(section);
    read_linenums(section);
  }

  void read_contents(kv_section& section) {
    if (section.size == 0 || section.data_offset == 0) return;
    const bool words = (section.flags & (STYP_TEXT | STYP_DATA_ROM)) != 0;
    // A word section ignores an odd last byte.
    const std::uint32_t length = words ? section.size / 2 * 2 : section.size;
    if (length == 0) return;
    std::optional<kv_bytes> block = section_block(section, "contents", section.data_offset, length);
    if (!block) return;
    // Word j of a word section goes to start + j; class 7 object files give
    // program memory byte addresses. Byte j of any other section goes to the
    // section's address + j.
    if (words) {
      const std::uint32_t start =
          object_.processor_class == CLASS_CORE16_BYTE ? section.address / 2 : section.address;
      kv_memory_put_run(section.data.get(), start, block->data(), length / 2, 2, MEM_USED_MASK);
    } else {
      kv_memory_put_run(section.data.get(), section.address, block->data(), length, 1, MEM_USED_MASK);
    }
  }

  void read_relocs(kv_section& section) {
    if (section.num_relocs == 0 || section.reloc_offset == 0) return;
    std::optional<kv_bytes> block =
        section_block(section, "relocations", section.reloc_offset, std::uint64_t{KV_OBJ_RELOC_SIZE} * section.num_relocs);
    if (!block) return;
    read_entries(*block, section.num_relocs, KV_OBJ_RELOC_SIZE, kv_reloc_run, section.reloc_run, section.relocs,
                 section.relocs_tail, [this, &section](const kv_bytes& bytes, std::size_t j, kv_reloc& reloc) {
                   reloc.address = bytes.u32(0);
                   reloc.symbol = symbol_at(bytes.u32(4), "relocation", j, section);
                   if (reloc.address > section.size) {
                     defect("relocation at address %#x in section \"%s\" of \"%s\" exceeds the section size",
                            reloc.address, section.name.c_str(), name_);
                   }
                   reloc.offset = bytes.s16(8);
                   reloc.type = bytes.u16(10);
                 });
  }

  void read_linenums(kv_section& section) {
    if (section.num_linenums == 0 || section.linenum_offset == 0) return;
    std::optional<kv_bytes> block = section_block(section, "line numbers", section.linenum_offset,
                                                  std::uint64_t{KV_OBJ_LINENUM_SIZE} * section.num_linenums);
    if (!block) return;
    read_entries(*block, section.num_linenums, KV_OBJ_LINENUM_SIZE, kv_linenum_run, section.linenum_run,
                 section.linenums, section.linenums_tail,
                 [this, &section](const kv_bytes& bytes, std::size_t j, kv_linenum& linenum) {
                   linenum.symbol = symbol_at(bytes.u32(0), "line number entry", j, section);
                   linenum.line_number = bytes.u16(4);
                   linenum.address = bytes.u32(6);
                 });
  }

  // Reads the `count` entries of `size` bytes that `block` holds, entry j
  // through `read_entry(bytes, j, record)`, which checks it and fills the
  // record. Every entry gets its record in a run that `make_run` makes,
  // kept in `run` and linked from `head` to `tail`.
  template <typename Record, typename ReadEntry>
  void read_entries(const kv_bytes& block, std::size_t count, std::size_t size,
                    std::vector<Record> (*make_run)(std::size_t), std::vector<Record>& run, Record*& head,
                    Record*& tail, ReadEntry read_entry) {
    KV_ASSERT(count > 0);
    run = make_run(count);
    for (std::size_t j = 0; j < count; ++j) read_entry(entry(block, j, size), j, run[j]);
    head = &run.front();
    tail = &run.back();
  }

  // A block of a section, when it lies inside the image and the copy
  // allowance still covers the part of it copied before; else reported and
  // none.
  std::optional<kv_bytes> section_block(const kv_section& section, const char* what, std::uint32_t offset,
                                        std::uint64_t length) {
    std::optional<kv_bytes> block = image_.sub(offset, length);
    if (!block) {
      defect("%s of section \"%s\" in \"%s\" run past the end of the file (%llu bytes at offset %#x)", what,
             section.name.c_str(), name_, static_cast<unsigned long long>(length), offset);
      return std::nullopt;
    }
    if (!spend(copied_.add(offset, length))) {
      defect("%s of section \"%s\" in \"%s\" not read: the blocks of the file overlap too often", what,
             section.name.c_str(), name_);
      return std::nullopt;
    }
    return block;
  }

  // The record of symbol-table entry `index`, referred to by entry `j` of a
  // section's relocations or line numbers. An index past the stored count is
  // reported; one inside it finds no record only when the table was
  // unreadable, which has been reported already.
  kv_symbol* symbol_at(std::uint32_t index, const char* what, std::size_t j, const kv_section& section) {
    if (index >= stored_num_symbols_) {
      defect("%s %zu of section \"%s\" in \"%s\" refers to symbol entry %u beyond the %u entries of the table", what,
             j, section.name.c_str(), name_, index, stored_num_symbols_);
      return nullptr;
    }
    return index < object_.symbol_table.size() ? &object_.symbol_table[index] : nullptr;
  }

  void link_symbols_to_sections() {
    for (kv_symbol* symbol = object_.symbols; symbol != nullptr; symbol = symbol->next) {
      if (symbol->section_number <= 0 || !section_number_fits(symbol->section_number, *symbol->name, symbol->number)) {
        continue;
      }
      // No record when the section headers were unreadable (reported already).
      if (!object_.section_run.empty()) symbol->section = &object_.section_run[symbol->section_number - 1];
    }
  }

  // Each section's `symbol` is the first symbol of the section's name. The
  // names are looked up in one walk of the symbol list instead of one walk per
  // section, since an object may hold thousands of sections: each symbol's
  // name is searched among the section names, sorted once.
  void link_sections_to_symbols() {
    if (object_.section_run.empty() || object_.symbols == nullptr) return;
    struct first_symbol {
      std::string_view name;
      kv_symbol* symbol;
    };
    std::vector<first_symbol> first;
    first.reserve(object_.section_run.size());
    for (const kv_section& section : object_.section_run) first.push_back({section.name, nullptr});
    std::ranges::sort(first, {}, &first_symbol::name);
    const auto find = [&first](std::string_view name) {
      const auto found = std::ranges::lower_bound(first, name, {}, &first_symbol::name);
      return found != first.end() && found->name == name ? &*found : nullptr;
    };
    for (kv_symbol* symbol = object_.symbols; symbol != nullptr; symbol = symbol->next) {
      first_symbol* found = find(*symbol->name);
      if (found != nullptr && found->symbol == nullptr) found->symbol = symbol;
    }
    for (kv_section& section : object_.section_run) section.symbol = find(section.name)->symbol;
  }

  // The name in an 8-byte name field at the start of `bytes`, in the image.
  std::string_view name_at(const kv_bytes& bytes, const string_origin& origin) {
    if (bytes.u32(0) == 0) return string_at(bytes.u32(4), origin);
    const std::optional<kv_bytes> field = bytes.sub(0, KV_OBJ_NAME_SIZE);
    KV_ASSERT(field.has_value());
    // A name of eight characters fills the field without a terminator.
    return field->cstring(0).value_or(
        std::string_view(reinterpret_cast<const char*>(field->data()), KV_OBJ_NAME_SIZE));
  }

  // The string at `offset` in the string table, in the image; empty when it
  // does not lie inside the image, does not end inside it, or the copy
  // allowance no longer covers the part of it copied before.
  std::string_view string_at(std::uint32_t offset, const string_origin& origin) {
    const std::uint64_t at = string_table_ + offset;
    if (at >= image_.size()) {
      defect("string table offset %#x of the %s of %s %u in \"%s\" lies outside the file", offset, origin.field,
             origin.owner, origin.index, name_);
      return {};
    }
    const std::uint64_t end = string_end(at);
    if (end == image_.size()) {
      defect("string at string table offset %#x of the %s of %s %u in \"%s\" does not end inside the file", offset,
             origin.field, origin.owner, origin.index, name_);
      return {};
    }
    if (!spend(copied_.add(at, end + 1 - at))) {
      defect("string at string table offset %#x of the %s of %s %u in \"%s\" not read: "
             "the strings of the file overlap too often",
             offset, origin.field, origin.owner, origin.index, name_);
      return {};
    }
    const std::optional<kv_bytes> text = image_.sub(at, end - at);
    KV_ASSERT(text.has_value());
    return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
  }

  // The position of the first NUL byte at or after `at`, or the image's
  // size when none follows. No byte is searched over and over, however many
  // strings overlap it: each search of 256 bytes or more is kept as a run up
  // to the NUL that ends it, and a shorter one costs little to repeat.
  std::uint64_t string_end(std::uint64_t at) {
    constexpr std::uint64_t kept_from = 256;
    auto next = searched_.upper_bound(at);
    if (next != searched_.begin() && std::prev(next)->second >= at) return std::prev(next)->second;
    const std::uint64_t stop = next == searched_.end() ? image_.size() : next->first;
    const std::optional<kv_bytes> run = image_.sub(at, stop - at);
    KV_ASSERT(run.has_value());
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(run->data(), 0, run->size()));
    if (nul != nullptr) {
      const std::uint64_t end = at + static_cast<std::uint64_t>(nul - run->data());
      if (end - at >= kept_from) searched_.emplace_hint(next, at, end);
      return end;
    }
    if (next == searched_.end()) {
      if (stop - at >= kept_from) searched_.emplace_hint(next, at, stop);
      return stop;
    }
    // The run searched next ends this one too.
    const std::uint64_t end = next->second;
    if (stop - at >= kept_from) {
      searched_.erase(next);
      searched_.emplace(at, end);
    }
    return end;
  }

  // Takes `length` bytes copied again from the allowance; false, and the
  // allowance used up, when it has fewer.
  bool spend(std::uint64_t length) {
    if (length > allowance_) {
      allowance_ = 0;
      return false;
    }
    allowance_ -= length;
    return true;
  }

  kv_object& object_;
  const kv_bytes image_;
  const char* const name_;
  std::uint64_t allowance_;        // bytes that may still be copied again
  copied_ranges copied_;           // the bytes of the image copied so far
  // The long runs of the image searched for a string's end: first byte ->
  // the NUL that ends the run, or the image's size.
  std::map<std::uint64_t, std::uint64_t> searched_;
  std::uint32_t stored_num_symbols_ = 0;  // the entry count as stored, even where num_symbols is negative
  std::uint64_t string_table_ = 0;        // image offset of the string table
};

// The walk of an image (kv_object_walk): every check of object_reader, made
// on the fields as they lie in the image and on nothing built from them. It
// stops at the first defect, since an image with one is read whole, which
// reports them all. The copy allowance is charged only in sum: while the
// blocks and strings copied add up to no more than the allowance, no copy can
// exceed what is left of it, whatever overlaps. Past that only the reader's
// own accounting can tell, so the walk gives up and the image is read whole,
// as a defective one is; no file of a real build comes near it.
class object_walk {
 public:
  object_walk(kv_bytes image, std::vector<std::string_view>& definitions)
      : image_(image), definitions_(definitions), allowance_(COPY_FACTOR * image.size() + COPY_FLOOR) {}

  kv_object_walk_result walk() {
    kv_object_walk_result result;
    result.sound = file_header() && optional_header(result) && symbols() && sections() && copied_ <= allowance_;
    return result;
  }

 private:
  bool file_header() {
    const std::optional<kv_bytes> header = image_.sub(0, KV_OBJ_FILE_HEADER_SIZE);
    if (!header || header->u16(0) != KV_OBJ_MAGIC || header->u16(16) != KV_OBJ_OPT_HEADER_SIZE) return false;
    num_sections_ = header->s16(2);
    symbol_offset_ = header->u32(8);
    num_symbols_ = header->u32(12);
    string_table_ = symbol_offset_ + std::uint64_t{KV_OBJ_SYMBOL_SIZE} * num_symbols_;
    return true;
  }

  bool optional_header(kv_object_walk_result& result) {
    const std::optional<kv_bytes> header = image_.sub(KV_OBJ_FILE_HEADER_SIZE, KV_OBJ_OPT_HEADER_SIZE);
    if (!header || header->u16(0) != KV_OBJ_OPT_MAGIC || header->u16(2) != KV_OBJ_VERSION) return false;
    result.processor = kv_processor_from_coff_type(header->u32(4));
    if (result.processor == 0) return false;
    result.processor_class = kv_processor_class(result.processor);
    const std::int32_t rom_width = kv_class_rom_width(result.processor_class);
    if (rom_width != KV_NO_ROM_WIDTH && header->u32(8) != static_cast<std::uint32_t>(rom_width)) return false;
    return header->u32(12) == KV_OBJ_RAM_WIDTH;
  }

  bool symbols() {
    const std::uint32_t count = num_symbols_;
    if (count == 0) return true;
    const std::optional<kv_bytes> table = image_.sub(symbol_offset_, std::uint64_t{KV_OBJ_SYMBOL_SIZE} * count);
    if (!table) return false;
    for (std::uint32_t i = 0; i < count;) {
      const kv_bytes e = entry(*table, i, KV_OBJ_SYMBOL_SIZE);
      const std::optional<std::string_view> name = name_at(e);
      if (!name) return false;
      const std::int16_t section_number = e.s16(12);
      const std::uint8_t storage_class = e.u8(16);
      const auto num_aux = static_cast<std::int8_t>(e.u8(17));
      if (num_aux < 0 || static_cast<std::uint32_t>(num_aux) > count - 1 - i) return false;
      if (num_aux > 0) {
        const std::int32_t kind = aux_type(&*name, storage_class);
        for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(num_aux); ++k) {
          if (!aux_entry(kind, entry(*table, std::uint64_t{i} + k, KV_OBJ_SYMBOL_SIZE))) return false;
        }
      }
      if (section_number > num_sections_ && section_number > 0) return false;
      if (storage_class == C_EXT && section_number != 0) definitions_.push_back(*name);
      i += static_cast<std::uint32_t>(num_aux) + 1;
    }
    return true;
  }

  // The strings that an auxiliary entry of this kind names.
  bool aux_entry(std::int32_t kind, const kv_bytes& bytes) {
    switch (kind) {
      case AUX_FILE:
      case AUX_IDENT: return string_at(bytes.u32(0)).has_value();
      case AUX_DIRECT: return string_at(bytes.u32(4)).has_value();
      default: return true;
    }
  }

  bool sections() {
    const std::int32_t count = num_sections_;
    if (count < 0) return false;
    if (count == 0) return true;
    const std::optional<kv_bytes> headers =
        image_.sub(KV_OBJ_SECTION_HEADERS_OFFSET, std::uint64_t{KV_OBJ_SECTION_HEADER_SIZE} * count);
    if (!headers) return false;
    for (std::int32_t j = 0; j < count; ++j) {
      if (!section(entry(*headers, static_cast<std::uint64_t>(j), KV_OBJ_SECTION_HEADER_SIZE))) return false;
    }
    return true;
  }

  bool section(const kv_bytes& header) {
    if (!name_at(header) || header.u32(12) != header.u32(8)) return false;
    const std::uint32_t size = header.u32(16);
    const std::uint32_t data_offset = header.u32(20);
    const std::uint32_t reloc_offset = header.u32(24);
    const std::uint32_t linenum_offset = header.u32(28);
    const std::uint16_t num_relocs = header.u16(32);
    const std::uint16_t num_linenums = header.u16(34);
    const bool words = (header.u32(36) & (STYP_TEXT | STYP_DATA_ROM)) != 0;
    const std::uint32_t length = words ? size / 2 * 2 : size;
    if (size != 0 && data_offset != 0 && length != 0 && !block(data_offset, length)) return false;
    if (num_relocs != 0 && reloc_offset != 0) {
      const std::optional<kv_bytes> relocs = block(reloc_offset, std::uint64_t{KV_OBJ_RELOC_SIZE} * num_relocs);
      if (!relocs) return false;
      for (std::uint32_t j = 0; j < num_relocs; ++j) {
        const kv_bytes reloc = entry(*relocs, j, KV_OBJ_RELOC_SIZE);
        if (reloc.u32(4) >= num_symbols_ || reloc.u32(0) > size) return false;
      }
    }
    if (num_linenums != 0 && linenum_offset != 0) {
      const std::optional<kv_bytes> linenums =
          block(linenum_offset, std::uint64_t{KV_OBJ_LINENUM_SIZE} * num_linenums);
      if (!linenums) return false;
      for (std::uint32_t j = 0; j < num_linenums; ++j) {
        if (entry(*linenums, j, KV_OBJ_LINENUM_SIZE).u32(0) >= num_symbols_) return false;
      }
    }
    return true;
  }

  // The block, when it lies inside the image; its bytes count as copied.
  std::optional<kv_bytes> block(std::uint32_t offset, std::uint64_t length) {
    std::optional<kv_bytes> found = image_.sub(offset, length);
    copied_ += length;
    return found;
  }

  // The name in an 8-byte name field at the start of `bytes`; none when it
  // is a string that cannot be read.
  std::optional<std::string_view> name_at(const kv_bytes& bytes) {
    if (bytes.u32(0) == 0) return string_at(bytes.u32(4));
    const std::optional<kv_bytes> field = bytes.sub(0, KV_OBJ_NAME_SIZE);
    KV_ASSERT(field.has_value());
    return field->cstring(0).value_or(
        std::string_view(reinterpret_cast<const char*>(field->data()), KV_OBJ_NAME_SIZE));
  }

  // The string at `offset` in the string table, when it lies in the image
  // and ends there, and the allowance is not used up: past it, the strings
  // are not searched any more.
  std::optional<std::string_view> string_at(std::uint32_t offset) {
    if (copied_ > allowance_) return std::nullopt;
    const std::optional<std::string_view> text = image_.cstring(string_table_ + offset);
    if (text) copied_ += text->size() + 1;
    return text;
  }

  const kv_bytes image_;
  std::vector<std::string_view>& definitions_;
  const std::uint64_t allowance_;
  std::uint64_t copied_ = 0;  // bytes of blocks and strings, overlaps counted again
  std::int32_t num_sections_ = 0;
  std::uint32_t symbol_offset_ = 0;
  std::uint32_t num_symbols_ = 0;
  std::uint64_t string_table_ = 0;
};

}  // namespace

std::unique_ptr<kv_object> kv_object_read_buffer(const std::string& name, std::span<const std::uint8_t> data) {
  std::unique_ptr<kv_object> object = kv_object_new();
  object->name = name;
  object_reader(*object, kv_bytes(data)).read();
  return object;
}

kv_object_walk_result kv_object_walk(std::span<const std::uint8_t> data, std::vector<std::string_view>& definitions) {
  return object_walk(kv_bytes(data), definitions).walk();
}

std::unique_ptr<kv_object> kv_object_read(const std::string& path) {
  std::unique_ptr<kv_file_image> image = kv_read_file_image(path);
  std::unique_ptr<kv_object> object = kv_object_read_buffer(path, image->data);
  kv_free_file_image(std::move(image));
  return object;
}

std::int32_t kv_symbol_aux_type(const kv_symbol& symbol) {
  if (!symbol.name) return aux_type(nullptr, symbol.storage_class);
  const std::string_view name = *symbol.name;
  return aux_type(&name, symbol.storage_class);
}
