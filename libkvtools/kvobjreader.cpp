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
// One walk of an image (object_walk) makes every check of the format and
// hands what it finds to a sink. The reader's sink (model_builder) builds
// the complete model, and every defect is reported as the walk meets it;
// the sink of kv_object_walk (globals_finder) keeps only the names of the
// global definitions and stops the walk at the first defect: a library's
// members are walked so, and only one with a defect is read whole, which
// reports what there is to report.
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

// A section header's fields, as stored.
struct section_header {
  std::string_view name;
  std::uint32_t address;
  std::uint32_t size;
  std::uint32_t data_offset;
  std::uint32_t reloc_offset;
  std::uint32_t linenum_offset;
  std::uint16_t num_relocs;
  std::uint16_t num_linenums;
  std::uint32_t flags;

  // A word section ignores an odd last byte of its contents.
  bool words() const { return (flags & (STYP_TEXT | STYP_DATA_ROM)) != 0; }
  std::uint32_t contents_length() const { return words() ? size / 2 * 2 : size; }
};

// The walk of an object image: every check of the format, made once here,
// in the order that a reader meets the fields. What it finds goes to a sink,
// which builds what it needs of it:
// - `Sink::reports`: whether a defect is reported and the walk goes on, as
//   far as the image allows (report(format, args)), or the walk stops at the
//   first defect, which the sink is then told of by the walk's result;
// - charge(offset, length): whether the copy allowance covers a copy of a
//   block or a string of the image; a walk that it does not cover reports a
//   defect and leaves the block or string unread;
// - string_end(at): the first NUL at or after `at`, or the image's size;
// - what each part of the image holds: file_header, processor, symbols,
//   symbol, aux, sections, section, contents, reloc, linenum, and
//   symbol_sections once the sections are walked.
template <typename Sink>
class object_walk {
 public:
  object_walk(Sink& sink, kv_bytes image, const char* name) : sink_(sink), image_(image), name_(name) {}

  // False when the sink stopped the walk at a defect.
  bool walk() { return file_header() && optional_header() && symbols() && sections() && symbol_sections(); }

 private:
  // A defect of the image: reported, and true, when the sink reports;
  // false, which ends the walk, when it stops at the first.
  bool defect(const char* format, ...) KV_PRINTF_FORMAT(2, 3) {
    if constexpr (!Sink::reports) {
      return false;
    } else {
      va_list args;
      va_start(args, format);
      sink_.report(format, args);
      va_end(args);
      return true;
    }
  }

  bool file_header() {
    const std::optional<kv_bytes> header = image_.sub(0, KV_OBJ_FILE_HEADER_SIZE);
    if (!header) {
      return defect("file header of \"%s\" runs past the end of the file (%zu bytes)", name_, image_.size());
    }
    if (header->u16(0) != KV_OBJ_MAGIC && !defect("invalid magic number in \"%s\"", name_)) return false;
    num_sections_ = header->s16(2);
    symbol_offset_ = header->u32(8);
    num_symbols_ = header->u32(12);
    sink_.file_header(num_sections_, header->u32(4), symbol_offset_, num_symbols_);
    if (header->u16(16) != KV_OBJ_OPT_HEADER_SIZE && !defect("incorrect optional header size in \"%s\"", name_)) {
      return false;
    }
    sink_.flags(header->u16(18));
    string_table_ = symbol_offset_ + std::uint64_t{KV_OBJ_SYMBOL_SIZE} * num_symbols_;
    return true;
  }

  bool optional_header() {
    const std::optional<kv_bytes> header = image_.sub(KV_OBJ_FILE_HEADER_SIZE, KV_OBJ_OPT_HEADER_SIZE);
    std::int32_t processor = 0;
    std::int32_t processor_class = 0;
    if (!header) {
      if (!defect("optional header of \"%s\" runs past the end of the file (%zu bytes)", name_, image_.size())) {
        return false;
      }
    } else {
      if (header->u16(0) != KV_OBJ_OPT_MAGIC && !defect("invalid optional magic number in \"%s\"", name_)) {
        return false;
      }
      if (header->u16(2) != KV_OBJ_VERSION && !defect("invalid assembler version in \"%s\"", name_)) return false;
      const std::uint32_t type = header->u32(4);
      processor = kv_processor_from_coff_type(type);
      if (processor == 0 && !defect("invalid processor type %#04x in \"%s\"", type, name_)) return false;
      processor_class = kv_processor_class(processor);
    }
    sink_.processor(processor, processor_class, header.has_value());
    if (!header) return true;
    const std::int32_t rom_width = kv_class_rom_width(processor_class);
    if (rom_width != KV_NO_ROM_WIDTH && header->u32(8) != static_cast<std::uint32_t>(rom_width) &&
        !defect("invalid rom width for selected processor in \"%s\"", name_)) {
      return false;
    }
    return header->u32(12) == KV_OBJ_RAM_WIDTH || defect("invalid ram width in \"%s\"", name_);
  }

  bool symbols() {
    const std::uint32_t count = num_symbols_;
    if (count == 0) return true;
    const std::optional<kv_bytes> table = image_.sub(symbol_offset_, std::uint64_t{KV_OBJ_SYMBOL_SIZE} * count);
    if (!table) {
      return defect("symbol table of \"%s\" runs past the end of the file (%u entries at offset %#x)", name_, count,
                    symbol_offset_);
    }
    sink_.symbols(count);
    for (std::uint32_t i = 0; i < count;) {
      const kv_bytes bytes = entry(*table, i, KV_OBJ_SYMBOL_SIZE);
      std::string_view name;
      if (!name_at(bytes, {"name", "symbol entry", i}, name)) return false;
      const symbol_entry e{name, bytes.u32(8), bytes.s16(12), bytes.u16(14), bytes.u8(16),
                           static_cast<std::int8_t>(bytes.u8(17))};
      std::uint32_t num_aux = 0;
      if (!checked_num_aux(e, i, count - 1 - i, num_aux)) return false;
      if (!section_number_fits(e, i)) return false;
      sink_.symbol(i, e);
      const std::uint32_t n = std::min(num_aux, count - 1 - i);
      if (n > 0) {
        const std::int32_t kind = aux_type(&e.name, e.storage_class);
        for (std::uint32_t k = 1; k <= n; ++k) {
          if (!aux_entry(kind, entry(*table, std::uint64_t{i} + k, KV_OBJ_SYMBOL_SIZE), i)) return false;
        }
      }
      i += num_aux + 1;
    }
    return true;
  }

  // The number of auxiliary entries that the walk passes over, into
  // `num_aux`: the stored one, or 0 when it is negative. Entries past the
  // table are a defect too.
  bool checked_num_aux(const symbol_entry& e, std::uint32_t index, std::uint32_t entries_left,
                       std::uint32_t& num_aux) {
    if (e.num_aux < 0) {
      num_aux = 0;
      return defect("invalid number of auxiliary entries %d of symbol entry %u in \"%s\"", e.num_aux, index, name_);
    }
    num_aux = static_cast<std::uint32_t>(e.num_aux);
    return num_aux <= entries_left ||
           defect("symbol entry %u in \"%s\" has %u auxiliary entries, %u more than the symbol table holds", index,
                  name_, num_aux, num_aux - entries_left);
  }

  // A symbol's section number, when positive, names one of the sections.
  // One that exceeds their number is reported once the sections are walked
  // (symbol_sections): here it is noted, or the walk stops.
  bool section_number_fits(const symbol_entry& e, std::uint32_t index) {
    if (e.section_number <= num_sections_ || e.section_number <= 0) return true;
    if constexpr (!Sink::reports) return false;
    beyond_sections_.push_back({e.name, e.section_number, index});
    return true;
  }

  // Reports the symbols whose section numbers exceed the number of
  // sections, in table order, and tells the sink which symbols' sections
  // exist.
  bool symbol_sections() {
    for (const symbol_beyond& s : beyond_sections_) {
      if (!defect("section number %d of symbol \"%.*s\" (entry %u) in \"%s\" exceeds the number of sections",
                  s.section_number, static_cast<int>(s.name.size()), s.name.data(), s.index, name_)) {
        return false;
      }
    }
    sink_.symbol_sections(num_sections_);
    return true;
  }

  // Auxiliary entry `bytes` of kind `kind` of symbol entry `index`.
  bool aux_entry(std::int32_t kind, const kv_bytes& bytes, std::uint32_t index) {
    std::string_view text;
    switch (kind) {
      case AUX_FILE:
        if (!string_at(bytes.u32(0), {"file name", "symbol entry", index}, text)) return false;
        break;
      case AUX_DIRECT:
        if (!string_at(bytes.u32(4), {"string", "symbol entry", index}, text)) return false;
        break;
      case AUX_IDENT:
        if (!string_at(bytes.u32(0), {"string", "symbol entry", index}, text)) return false;
        break;
      default: break;
    }
    sink_.aux(kind, bytes, text);
    return true;
  }

  bool sections() {
    const std::int32_t count = num_sections_;
    if (count < 0) return defect("invalid number of sections %d in \"%s\"", count, name_);
    if (count == 0) return true;
    const std::optional<kv_bytes> headers =
        image_.sub(KV_OBJ_SECTION_HEADERS_OFFSET, std::uint64_t{KV_OBJ_SECTION_HEADER_SIZE} * count);
    if (!headers) {
      return defect("section headers of \"%s\" run past the end of the file (%d headers at offset %zu)", name_, count,
                    KV_OBJ_SECTION_HEADERS_OFFSET);
    }
    sink_.sections(static_cast<std::size_t>(count));
    for (std::int32_t j = 0; j < count; ++j) {
      if (!section(entry(*headers, static_cast<std::uint64_t>(j), KV_OBJ_SECTION_HEADER_SIZE), j + 1)) return false;
    }
    return true;
  }

  bool section(const kv_bytes& bytes, std::int32_t number) {
    section_header h{};
    if (!name_at(bytes, {"name", "section", static_cast<std::uint32_t>(number)}, h.name)) return false;
    h.address = bytes.u32(8);
    if (bytes.u32(12) != h.address && !defect("virtual address does not equal physical address in \"%s\"", name_)) {
      return false;
    }
    h.size = bytes.u32(16);
    h.data_offset = bytes.u32(20);
    h.reloc_offset = bytes.u32(24);
    h.linenum_offset = bytes.u32(28);
    h.num_relocs = bytes.u16(32);
    h.num_linenums = bytes.u16(34);
    h.flags = bytes.u32(36);
    sink_.section(number, h);
    return contents(h) && relocs(h) && linenums(h);
  }

  bool contents(const section_header& h) {
    const std::uint32_t length = h.contents_length();
    if (h.size == 0 || h.data_offset == 0 || length == 0) return true;
    std::optional<kv_bytes> block;
    if (!section_block(h, "contents", h.data_offset, length, block)) return false;
    if (block) sink_.contents(h, *block);
    return true;
  }

  bool relocs(const section_header& h) {
    if (h.num_relocs == 0 || h.reloc_offset == 0) return true;
    std::optional<kv_bytes> block;
    if (!section_block(h, "relocations", h.reloc_offset, std::uint64_t{KV_OBJ_RELOC_SIZE} * h.num_relocs, block)) {
      return false;
    }
    if (!block) return true;
    sink_.relocs(h.num_relocs);
    for (std::uint32_t j = 0; j < h.num_relocs; ++j) {
      const kv_bytes bytes = entry(*block, j, KV_OBJ_RELOC_SIZE);
      const std::uint32_t address = bytes.u32(0);
      bool known = false;
      if (!symbol_known(bytes.u32(4), "relocation", j, h, known)) return false;
      if (address > h.size &&
          !defect("relocation at address %#x in section \"%.*s\" of \"%s\" exceeds the section size", address,
                  static_cast<int>(h.name.size()), h.name.data(), name_)) {
        return false;
      }
      sink_.reloc(j, address, known ? std::optional(bytes.u32(4)) : std::nullopt, bytes.s16(8), bytes.u16(10));
    }
    return true;
  }

  bool linenums(const section_header& h) {
    if (h.num_linenums == 0 || h.linenum_offset == 0) return true;
    std::optional<kv_bytes> block;
    if (!section_block(h, "line numbers", h.linenum_offset, std::uint64_t{KV_OBJ_LINENUM_SIZE} * h.num_linenums,
                       block)) {
      return false;
    }
    if (!block) return true;
    sink_.linenums(h.num_linenums);
    for (std::uint32_t j = 0; j < h.num_linenums; ++j) {
      const kv_bytes bytes = entry(*block, j, KV_OBJ_LINENUM_SIZE);
      bool known = false;
      if (!symbol_known(bytes.u32(0), "line number entry", j, h, known)) return false;
      sink_.linenum(j, known ? std::optional(bytes.u32(0)) : std::nullopt, bytes.u16(4), bytes.u32(6));
    }
    return true;
  }

  // Whether symbol-table entry `index`, referred to by entry `j` of a
  // section's relocations or line numbers, lies within the stored count.
  bool symbol_known(std::uint32_t index, const char* what, std::uint32_t j, const section_header& h, bool& known) {
    known = index < num_symbols_;
    return known ||
           defect("%s %u of section \"%.*s\" in \"%s\" refers to symbol entry %u beyond the %u entries of the table",
                  what, j, static_cast<int>(h.name.size()), h.name.data(), name_, index, num_symbols_);
  }

  // A block of a section, into `block` when it lies inside the image and
  // the copy allowance covers it; else a defect, and `block` none.
  bool section_block(const section_header& h, const char* what, std::uint32_t offset, std::uint64_t length,
                     std::optional<kv_bytes>& block) {
    block = image_.sub(offset, length);
    if (!block) {
      return defect("%s of section \"%.*s\" in \"%s\" run past the end of the file (%llu bytes at offset %#x)", what,
                    static_cast<int>(h.name.size()), h.name.data(), name_, static_cast<unsigned long long>(length),
                    offset);
    }
    if (!sink_.charge(offset, length)) {
      block = std::nullopt;
      return defect("%s of section \"%.*s\" in \"%s\" not read: the blocks of the file overlap too often", what,
                    static_cast<int>(h.name.size()), h.name.data(), name_);
    }
    return true;
  }

  // The name in an 8-byte name field at the start of `bytes`, into `name`.
  bool name_at(const kv_bytes& bytes, const string_origin& origin, std::string_view& name) {
    if (bytes.u32(0) == 0) return string_at(bytes.u32(4), origin, name);
    const std::optional<kv_bytes> field = bytes.sub(0, KV_OBJ_NAME_SIZE);
    KV_ASSERT(field.has_value());
    // A name of eight characters fills the field without a terminator.
    name = field->cstring(0).value_or(std::string_view(reinterpret_cast<const char*>(field->data()), KV_OBJ_NAME_SIZE));
    return true;
  }

  // The string at `offset` in the string table, into `text`: empty, and a
  // defect, when it does not lie inside the image, does not end inside it,
  // or the copy allowance does not cover it.
  bool string_at(std::uint32_t offset, const string_origin& origin, std::string_view& text) {
    text = {};
    const std::uint64_t at = string_table_ + offset;
    if (at >= image_.size()) {
      return defect("string table offset %#x of the %s of %s %u in \"%s\" lies outside the file", offset,
                    origin.field, origin.owner, origin.index, name_);
    }
    const std::uint64_t end = sink_.string_end(image_, at);
    if (end == image_.size()) {
      return defect("string at string table offset %#x of the %s of %s %u in \"%s\" does not end inside the file",
                    offset, origin.field, origin.owner, origin.index, name_);
    }
    if (!sink_.charge(at, end + 1 - at)) {
      return defect("string at string table offset %#x of the %s of %s %u in \"%s\" not read: "
                    "the strings of the file overlap too often",
                    offset, origin.field, origin.owner, origin.index, name_);
    }
    const std::optional<kv_bytes> run = image_.sub(at, end - at);
    KV_ASSERT(run.has_value());
    text = std::string_view(reinterpret_cast<const char*>(run->data()), run->size());
    return true;
  }

  // A symbol whose section number exceeds the number of sections.
  struct symbol_beyond {
    std::string_view name;
    std::int16_t section_number;
    std::uint32_t index;
  };

  Sink& sink_;
  const kv_bytes image_;
  const char* const name_;
  std::int32_t num_sections_ = 0;
  std::uint32_t symbol_offset_ = 0;
  std::uint32_t num_symbols_ = 0;  // the entry count as stored
  std::uint64_t string_table_ = 0;  // image offset of the string table
  std::vector<symbol_beyond> beyond_sections_;
};

// The copy allowance of an image: `factor` times its size and a few MiB.
std::uint64_t copy_allowance(const kv_bytes& image) { return COPY_FACTOR * image.size() + COPY_FLOOR; }

// The sink that builds the object model (kv_object_read_buffer): every
// defect is reported, and the allowance is charged only for the bytes
// copied again.
class model_builder {
 public:
  static constexpr bool reports = true;

  model_builder(kv_diag_context& diag, kv_object& object, const kv_bytes& image)
      : diag_(diag), object_(object), allowance_(copy_allowance(image)) {}

  void report(const char* format, va_list args) {
    char text[512];  // the length of a line of the diagnostics
    std::vsnprintf(text, sizeof text, format, args);
    kv_diag_error(diag_, "%s", text);
  }

  bool charge(std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t again = copied_.add(offset, length);
    if (again > allowance_) {
      allowance_ = 0;
      return false;
    }
    allowance_ -= again;
    return true;
  }

  // The first NUL at or after `at`. No byte is searched over and over,
  // however many strings overlap it: each search of 256 bytes or more is
  // kept as a run up to the NUL that ends it, and a shorter one costs little
  // to repeat.
  std::uint64_t string_end(const kv_bytes& image, std::uint64_t at) {
    constexpr std::uint64_t kept_from = 256;
    auto next = searched_.upper_bound(at);
    if (next != searched_.begin() && std::prev(next)->second >= at) return std::prev(next)->second;
    const std::uint64_t stop = next == searched_.end() ? image.size() : next->first;
    const std::optional<kv_bytes> run = image.sub(at, stop - at);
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

  void file_header(std::int16_t num_sections, std::uint32_t time, std::uint32_t symbol_offset,
                   std::uint32_t num_symbols) {
    object_.num_sections = num_sections;
    object_.time = time;
    object_.symbol_offset = symbol_offset;
    object_.num_symbols = static_cast<std::int32_t>(num_symbols);
  }
  void flags(std::uint16_t flags) { object_.flags = flags; }

  // The memory images of this object's sections are made under its own
  // processor, also when the header is missing or names no known one.
  void processor(std::int32_t processor, std::int32_t processor_class, bool read) {
    if (read) {
      object_.processor = processor;
      object_.processor_class = processor_class;
    }
    kv_processor_select(diag_.processor, object_.processor, object_.processor_class);
  }

  void symbols(std::uint32_t count) {
    object_.symbol_table = kv_symbol_run(count);
    // The auxiliary entries are among the table's entries, so their records
    // never outgrow this and never move.
    object_.aux_run.reserve(count);
  }

  void symbol(std::uint32_t index, const symbol_entry& e) {
    kv_symbol& symbol = object_.symbol_table[index];
    symbol.name = std::string(e.name);
    symbol.value = e.value;
    symbol.section_number = e.section_number;
    symbol.type = e.type;
    symbol.storage_class = e.storage_class;
    symbol.num_aux = e.num_aux;
    symbol.number = static_cast<std::int32_t>(index);
    // The list links only the symbols and passes over their auxiliary entries.
    (object_.symbols_tail != nullptr ? object_.symbols_tail->next : object_.symbols) = &symbol;
    object_.symbols_tail = &symbol;
    symbol.next = nullptr;
  }

  // The next auxiliary entry of the last symbol; `text` is the string that
  // it names, for the kinds that name one.
  void aux(std::int32_t kind, const kv_bytes& bytes, std::string_view text) {
    std::vector<kv_aux>& run = object_.aux_run;
    KV_ASSERT(run.size() < run.capacity());
    kv_aux& aux = run.emplace_back();
    kv_symbol& symbol = *object_.symbols_tail;
    if (symbol.aux == nullptr) {
      symbol.aux = &aux;
    } else {
      run[run.size() - 2].next = &aux;
    }
    aux.type = kind;
    switch (kind) {
      case AUX_FILE:
        aux.filename = std::string(text);
        aux.value = bytes.u32(4);
        break;
      case AUX_SCN:
        aux.length = bytes.u32(0);
        aux.num_relocs = bytes.u16(4);
        aux.num_linenums = bytes.u16(6);
        break;
      case AUX_DIRECT:
        aux.command = bytes.u8(0);
        aux.string = std::string(text);
        break;
      case AUX_IDENT: aux.string = std::string(text); break;
      default: std::copy_n(bytes.data(), aux.raw.size(), aux.raw.begin()); break;
    }
  }

  void sections(std::size_t count) {
    object_.section_run = kv_section_run(count);
    object_.sections = &object_.section_run.front();
    object_.sections_tail = &object_.section_run.back();
  }

  void section(std::int32_t number, const section_header& h) {
    section_ = &object_.section_run[static_cast<std::size_t>(number - 1)];
    kv_section& section = *section_;
    section.name = std::string(h.name);
    section.address = h.address;
    section.size = h.size;
    section.data_offset = h.data_offset;
    section.reloc_offset = h.reloc_offset;
    section.linenum_offset = h.linenum_offset;
    section.num_relocs = h.num_relocs;
    section.num_linenums = h.num_linenums;
    section.flags = h.flags;
    section.number = number;
    section.data = kv_memory_create(diag_.processor);
  }

  // Word j of a word section goes to start + j; class 7 object files give
  // program memory byte addresses. Byte j of any other section goes to the
  // section's address + j.
  void contents(const section_header& h, const kv_bytes& block) {
    kv_memory_block* memory = section_->data.get();
    if (h.words()) {
      const std::uint32_t start = object_.processor_class == CLASS_CORE16_BYTE ? h.address / 2 : h.address;
      kv_memory_put_run(memory, start, block.data(), h.contents_length() / 2, 2, MEM_USED_MASK);
    } else {
      kv_memory_put_run(memory, h.address, block.data(), h.contents_length(), 1, MEM_USED_MASK);
    }
  }

  void relocs(std::size_t count) {
    section_->reloc_run = kv_reloc_run(count);
    section_->relocs = &section_->reloc_run.front();
    section_->relocs_tail = &section_->reloc_run.back();
  }
  void reloc(std::uint32_t j, std::uint32_t address, std::optional<std::uint32_t> symbol, std::int16_t offset,
             std::uint16_t type) {
    kv_reloc& reloc = section_->reloc_run[j];
    reloc.address = address;
    reloc.symbol = symbol_record(symbol);
    reloc.offset = offset;
    reloc.type = type;
  }

  void linenums(std::size_t count) {
    section_->linenum_run = kv_linenum_run(count);
    section_->linenums = &section_->linenum_run.front();
    section_->linenums_tail = &section_->linenum_run.back();
  }
  void linenum(std::uint32_t j, std::optional<std::uint32_t> symbol, std::uint16_t line_number,
               std::uint32_t address) {
    kv_linenum& linenum = section_->linenum_run[j];
    linenum.symbol = symbol_record(symbol);
    linenum.line_number = line_number;
    linenum.address = address;
  }

  // Links each symbol to its section, and each section to the first symbol
  // of its name, once both are read.
  void symbol_sections(std::int32_t num_sections) {
    // No records when the section headers were unreadable (reported already).
    if (object_.section_run.empty()) return;
    for (kv_symbol* symbol = object_.symbols; symbol != nullptr; symbol = symbol->next) {
      if (symbol->section_number > 0 && symbol->section_number <= num_sections) {
        symbol->section = &object_.section_run[static_cast<std::size_t>(symbol->section_number - 1)];
      }
    }
    link_sections_to_symbols();
  }

 private:
  // The record of a symbol-table entry within the stored count; none when
  // the table was unreadable, which has been reported already.
  kv_symbol* symbol_record(std::optional<std::uint32_t> index) {
    return index && *index < object_.symbol_table.size() ? &object_.symbol_table[*index] : nullptr;
  }

  // Each section's `symbol` is the first symbol of the section's name. The
  // names are looked up in one walk of the symbol list instead of one walk per
  // section, since an object may hold thousands of sections: each symbol's
  // name is searched among the section names, sorted once.
  void link_sections_to_symbols() {
    if (object_.symbols == nullptr) return;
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
  kv_diag_context& diag_;
  kv_object& object_;
  std::uint64_t allowance_;  // bytes that may still be copied again
  copied_ranges copied_;     // the bytes of the image copied so far
  // The long runs of the image searched for a string's end: first byte ->
  // the NUL that ends the run, or the image's size.
  std::map<std::uint64_t, std::uint64_t> searched_;
  kv_section* section_ = nullptr;  // the section being read
};

// The sink of kv_object_walk: keeps the processor and the names of the
// global definitions, and stops at the first defect, since an image with
// one is read whole, which reports them all. The copy allowance is charged
// in sum: while the blocks and strings copied add up to no more than the
// allowance, no copy can exceed what is left of it, whatever overlaps. Past
// that only the model's own accounting can tell, so the walk stops and the
// image is read whole, as a defective one is; no file of a real build comes
// near it.
class globals_finder {
 public:
  static constexpr bool reports = false;

  globals_finder(const kv_bytes& image, std::vector<std::string_view>& definitions)
      : definitions_(definitions), allowance_(copy_allowance(image)) {}

  void report(const char*, va_list) {}
  bool charge(std::uint64_t, std::uint64_t length) {
    copied_ += length;
    return copied_ <= allowance_;
  }
  static std::uint64_t string_end(const kv_bytes& image, std::uint64_t at) {
    const std::optional<std::string_view> text = image.cstring(at);
    return text ? at + text->size() : image.size();
  }

  void file_header(std::int16_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  void flags(std::uint16_t) {}
  void processor(std::int32_t processor, std::int32_t processor_class, bool) {
    result_.processor = processor;
    result_.processor_class = processor_class;
  }
  void symbols(std::uint32_t) {}
  void symbol(std::uint32_t, const symbol_entry& e) {
    if (e.storage_class == C_EXT && e.section_number != 0) definitions_.push_back(e.name);
  }
  void aux(std::int32_t, const kv_bytes&, std::string_view) {}
  void sections(std::size_t) {}
  void section(std::int32_t, const section_header&) {}
  void contents(const section_header&, const kv_bytes&) {}
  void relocs(std::size_t) {}
  void reloc(std::uint32_t, std::uint32_t, std::optional<std::uint32_t>, std::int16_t, std::uint16_t) {}
  void linenums(std::size_t) {}
  void linenum(std::uint32_t, std::optional<std::uint32_t>, std::uint16_t, std::uint32_t) {}
  void symbol_sections(std::int32_t) {}

  kv_object_walk_result result(bool walked) {
    result_.sound = walked;
    return result_;
  }

 private:
  std::vector<std::string_view>& definitions_;
  const std::uint64_t allowance_;
  std::uint64_t copied_ = 0;  // bytes of blocks and strings, overlaps counted again
  kv_object_walk_result result_;
};

}  // namespace

kv_result<std::unique_ptr<kv_object>> kv_object_read_buffer(kv_diag_context& diag, const std::string& name,
                                                            std::span<const std::uint8_t> data) {
  const kv_diag_tally tally(diag);
  std::unique_ptr<kv_object> object = kv_object_new();
  object->name = name;
  const kv_bytes image(data);
  model_builder builder(diag, *object, image);
  object_walk(builder, image, object->name.c_str()).walk();
  return {std::move(object), tally.errors()};
}

kv_object_walk_result kv_object_walk(std::span<const std::uint8_t> data, std::vector<std::string_view>& definitions) {
  const kv_bytes image(data);
  globals_finder finder(image, definitions);
  return finder.result(object_walk(finder, image, "").walk());
}

kv_result<std::unique_ptr<kv_object>> kv_object_read(kv_diag_context& diag, const std::string& path) {
  std::unique_ptr<kv_file_image> image = kv_read_file_image(path);
  kv_result<std::unique_ptr<kv_object>> object = kv_object_read_buffer(diag, path, image->data);
  kv_free_file_image(std::move(image));
  return object;
}

std::int32_t kv_symbol_aux_type(const kv_symbol& symbol) {
  if (!symbol.name) return aux_type(nullptr, symbol.storage_class);
  const std::string_view name = *symbol.name;
  return aux_type(&name, symbol.storage_class);
}
