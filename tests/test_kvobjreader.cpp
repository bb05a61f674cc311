// SPDX-License-Identifier: Apache-2.0
#include "kvobjreader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kvdiag.h"
#include "kvmemory.h"
#include "kvobjbuilder.h"
#include "kvprocessor.h"
#include "test_objects.h"

namespace {

// The run context of these tests.
kv_diag_context diag;

using bytes = std::vector<std::uint8_t>;

// Pairs the object a read built with the lines it printed, so a test can compare messages word for
// word and still inspect the partial object that a damaged image leaves.
struct read_result {
  std::unique_ptr<kv_object> object;
  std::vector<std::string> errors;  // the lines printed while reading
};

// Reads `image` whole as "t.o" and keeps what was printed; every error that
// the read counted, and says it counted, must have printed one line.
read_result read_whole(const bytes& image) {
  // Messages must be printed to be captured; a test that sets quiet for its own loop cannot
  // silence this read.
  diag.quiet = false;
  // The shared context counts errors over the whole run, so this read's share is the difference
  // taken after it.
  const std::int32_t before = diag.errors;
  // Capture starts before the read so that every message it prints lands in the buffer and none
  // reaches the console.
  testing::internal::CaptureStdout();
  kv_result<std::unique_ptr<kv_object>> read = kv_object_read_buffer(diag, "t.o", image);
  read_result result{std::move(read.value), {}};
  // Buffered output is flushed into the capture before it is taken, or the last lines could be
  // lost.
  std::fflush(stdout);
  std::istringstream printed(testing::internal::GetCapturedStdout());
  // One printed line becomes one entry; a read that prints nothing gives an empty list.
  for (std::string line; std::getline(printed, line);) result.errors.push_back(line);
  // Both counts must equal the printed lines: for the three bad header fields below, the context
  // rises by 3, the result says 3, and 3 lines appear.
  EXPECT_EQ(static_cast<std::size_t>(diag.errors - before), result.errors.size());
  EXPECT_EQ(static_cast<std::size_t>(read.errors), result.errors.size());
  // A read hands back an object even when it reports errors; callers dereference it without
  // checking.
  EXPECT_NE(result.object, nullptr);
  return result;
}

// The names of the symbols on an object's list that define a global:
// external storage class and a section number other than 0.
std::vector<std::string> definitions(const kv_object& o) {
  // Follows the object's symbol list, which passes over auxiliary entries, so the result is in
  // table order.
  std::vector<std::string> found;
  for (const kv_symbol* s = o.symbols; s != nullptr; s = s->next) {
    // In full_object this keeps "absolute" (section -1) and ".DIRECT" (section -2) but drops
    // "extern_ref" (section 0) and the local "short".
    if (s->storage_class == C_EXT && s->section_number != 0) found.push_back(*s->name);
  }
  return found;
}

// Checks the walk of `image` against the object that a whole read of it
// made with `errors` errors: the walk finds the image sound exactly when
// the read reported nothing, and then finds the same definitions and the
// same processor. It prints nothing and leaves the current processor alone.
void check_walk(const bytes& image, const kv_object& whole, std::int32_t errors) {
  // Saved so the shared processor can be restored whatever the walk does.
  const kv_processor_state_record state = diag.processor;
  // Processor 1 is selected first so that the check below would notice if the walk selected the
  // object's processor.
  kv_processor_select(diag.processor, 1, 1);
  const std::int32_t before = diag.errors;
  testing::internal::CaptureStdout();
  std::vector<std::string_view> names;
  // The walk fills `names` with the definitions it finds and reports whether the image is sound
  // and which processor it names.
  const kv_object_walk_result walk = kv_object_walk(image, names);
  // Unlike the whole read, the walk must print nothing, count no error and change no processor.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(diag.errors, before);
  EXPECT_EQ(diag.processor.processor, 1);
  // Restored before the early return below, so no later test sees processor 1.
  diag.processor = state;
  // Sound exactly when the whole read reported no error, for clean and damaged images alike.
  EXPECT_EQ(walk.sound, errors == 0);
  // On a damaged image the names and processor are not compared.
  if (!walk.sound) return;
  // The views are turned into strings to compare with the names read from the whole object.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), definitions(whole));
  EXPECT_EQ(walk.processor, whole.processor);
  EXPECT_EQ(walk.processor_class, whole.processor_class);
}

// Reads `image` whole and walks it.
read_result read(const bytes& image) {
  // Every test image goes through both readers; read_whole has already checked that the printed
  // lines equal the reported count, so their number stands for it.
  read_result whole = read_whole(image);
  check_walk(image, *whole.object, static_cast<std::int32_t>(whole.errors.size()));
  return whole;
}

// Formats like the reader's messages, e.g. hex(13) is "0xd"; also labels failing addresses.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// A stored value carries MEM_USED_MASK beside its data, so an address that was never written reads
// without it.
bool used(const kv_section& section, std::uint32_t address) {
  return (kv_memory_get(section.data.get(), address) & MEM_USED_MASK) != 0;
}

// Reads four bytes of an 18-byte auxiliary record as a little-endian value: bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t le32(const std::array<std::uint8_t, 18>& raw, std::size_t at) {
  return static_cast<std::uint32_t>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | raw[at + 3] << 24);
}
// The two-byte form, e.g. bytes 05 00 give 5.
std::uint16_t le16(const std::array<std::uint8_t, 18>& raw, std::size_t at) {
  return static_cast<std::uint16_t>(raw[at] | raw[at + 1] << 8);
}

// An object with every kind of record: word, byte and empty sections,
// in-place names (one of exactly eight characters) and names in the string
// table, every kind of auxiliary entry, relocations and line numbers.
kv_objbuilder full_object() {
  // Entry numbers in the comments below count auxiliary entries, which take places in the table.
  kv_objbuilder b;
  // Word contents: each value becomes two bytes, so six words make a section of 12 bytes.
  b.section(".text", STYP_TEXT, 0x100, kv_objbuilder::words({0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666}));
  b.section(".rom_constants", STYP_DATA_ROM, 0x301, kv_objbuilder::words({0xabcd, 0x0102}));
  // Flags 0x40 are neither text nor rom data, so these three bytes are stored one per address.
  b.section(".data", 0x40, 0x20, {0x7f, 0x80, 0xff});
  // A size of 16 with no contents written tests that the header size, not the contents, is kept.
  b.section(".bss", 0x80, 0x60).size = 16;
  b.file("module_source.asm");                    // entries 0, 1
  b.section_symbol(1);                            // 2, 3
  b.global("main", 1, 0x100);                     // 4
  b.global("a_rather_long_global_name", 2, 0x301);  // 5
  b.global("exactly8", 3, 0x20);                  // 6
  // Short enough to fit in place, but forced into the string table to test that path too.
  b.local("short", 3, 0x21).name_in_string_table = true;  // 7
  b.global("extern_ref", 0);                      // 8
  // Section number -1 is not 0, so the definition list and the walk include it.
  b.symbol("absolute", -1, 0x1234, C_EXT);        // 9
  // Two auxiliary entries follow this symbol, taking entries 11 and 12.
  b.symbol(".DIRECT", -2, 0, C_EXT).aux = {kv_objbuilder::aux_direct(7, "first directive"),
                                           kv_objbuilder::aux_direct(9, "second")};  // 10, 11, 12
  b.symbol(".ident", -2, 0, 0).aux.push_back(kv_objbuilder::aux_ident("made by the builder"));  // 13, 14
  // Comes after the section symbol at entry 2, so section 1 still finds entry 2 as the first
  // symbol of its name.
  auto& other = b.symbol(".text", 1, 4, 6);       // 15, 16: a second symbol of the section's name
  other.type = 0x20;
  other.aux.emplace_back();
  // Bytes 1 to 18 make each position distinct, so a record kept raw can be compared byte for byte.
  for (std::uint8_t i = 0; i < 18; ++i) other.aux.back().bytes[i] = static_cast<std::uint8_t>(i + 1);
  // Each relocation is {address, symbol entry, offset, type}: address 12 equals the 12 bytes of
  // six words and is accepted, where 13 is reported as past the size.
  b.sections[0].relocs = {{0, 8, 2, 1}, {4, 4, -3, 2}, {12, 5, 0, 3}};  // 12: the section's size, accepted
  // Each line number is {symbol entry, line, address}; entry 4 is "main".
  b.sections[0].linenums = {{4, 10, 0x100}, {4, 11, 0x102}};
  // Entry 16 is the auxiliary entry of the second ".text" symbol, and a relocation may still point
  // at its record.
  b.sections[1].relocs = {{2, 16, 0, 1}};  // an auxiliary entry's record
  return b;
}

// Checks that `o` holds exactly what `b` wrote.
void expect_read_back(const kv_objbuilder& b, const kv_object& o) {
  // The layout gives the file offsets the builder chose, so offsets read back can be checked
  // exactly.
  const kv_objbuilder_layout l = b.layout();
  EXPECT_EQ(o.name, "t.o");
  EXPECT_EQ(o.processor, kv_processor_from_coff_type(b.processor_type));
  EXPECT_EQ(o.processor_class, kv_processor_class(o.processor));
  EXPECT_EQ(o.time, b.time);
  EXPECT_EQ(o.flags, b.flags);
  // The symbol table offset is kept from the file header, as the layout placed it.
  EXPECT_EQ(o.symbol_offset, l.symbol_table);
  EXPECT_EQ(o.num_sections, static_cast<std::int32_t>(b.sections.size()));
  // The count includes auxiliary entries: every record of the table, not just the symbols.
  EXPECT_EQ(o.num_symbols, static_cast<std::int32_t>(l.num_entries));
  ASSERT_EQ(o.symbol_table.size(), l.num_entries);
  // Links are compared as addresses, which shows they point into the object's own table rather
  // than at copies.
  const auto record = [&o](std::uint32_t index) { return &o.symbol_table[index]; };

  const kv_section* s = o.sections;
  // `s` moves on even after the last section, so the check after the loop proves the list holds no
  // extra section.
  for (std::size_t i = 0; i < b.sections.size(); ++i, s = s->next) {
    SCOPED_TRACE("section " + std::to_string(i + 1));
    const kv_objbuilder_section& w = b.sections[i];
    ASSERT_NE(s, nullptr);
    // Sections are numbered from 1 in file order.
    EXPECT_EQ(s->number, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(s->name, w.name);
    EXPECT_EQ(s->flags, w.flags);
    EXPECT_EQ(s->address, w.address);
    // An explicit size wins over the contents' length: ".bss" reads back as 16 with no bytes
    // written.
    EXPECT_EQ(s->size, w.size.value_or(static_cast<std::uint32_t>(w.contents.size())));
    EXPECT_EQ(s->data_offset, l.contents[i]);
    EXPECT_EQ(s->reloc_offset, l.relocs[i]);
    EXPECT_EQ(s->linenum_offset, l.linenums[i]);
    EXPECT_EQ(s->num_relocs, w.relocs.size());
    EXPECT_EQ(s->num_linenums, w.linenums.size());

    // The expected section symbol is the first builder symbol of the same name, mapped to its
    // table entry since auxiliary entries shift positions; with none it stays null.
    const kv_symbol* first = nullptr;
    for (std::size_t k = 0; k < b.symbols.size() && first == nullptr; ++k) {
      if (b.symbols[k].name == w.name) first = record(b.entry_index(k));
    }
    EXPECT_EQ(s->symbol, first);

    const kv_reloc* r = s->relocs;
    for (const kv_objbuilder_reloc& wr : w.relocs) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->address, wr.address);
      EXPECT_EQ(r->symbol, record(wr.symbol));
      EXPECT_EQ(r->offset, wr.offset);
      EXPECT_EQ(r->type, wr.type);
      // The tail must be the record that ends the list.
      if (r->next == nullptr) {
        EXPECT_EQ(s->relocs_tail, r);
      }
      r = r->next;
    }
    // The list must hold exactly as many relocations as were written.
    EXPECT_EQ(r, nullptr);
    const kv_linenum* n = s->linenums;
    for (const kv_objbuilder_linenum& wn : w.linenums) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->symbol, record(wn.symbol));
      EXPECT_EQ(n->line_number, wn.line_number);
      EXPECT_EQ(n->address, wn.address);
      if (n->next == nullptr) {
        EXPECT_EQ(s->linenums_tail, n);
      }
      n = n->next;
    }
    EXPECT_EQ(n, nullptr);

    // Text and rom data hold two-byte words; only the byte-addressed class halves the address, so
    // ".text" at 0x100 fills word addresses 0x80 upward.
    if ((w.flags & (STYP_TEXT | STYP_DATA_ROM)) != 0) {
      const std::uint32_t start = o.processor_class == CLASS_CORE16_BYTE ? w.address / 2 : w.address;
      // `j + 1 < size` leaves out an odd last byte, as the reader does; the pair 0xcd, 0xab reads
      // as 0xabcd.
      for (std::size_t j = 0; j + 1 < w.contents.size(); j += 2) {
        EXPECT_EQ(kv_memory_get(s->data.get(), start + static_cast<std::uint32_t>(j / 2)),
                  (w.contents[j] | w.contents[j + 1] << 8 | MEM_USED_MASK));
      }
    } else {
      // Other sections keep one byte per address at the section's own address.
      for (std::size_t j = 0; j < w.contents.size(); ++j) {
        EXPECT_EQ(kv_memory_get(s->data.get(), w.address + static_cast<std::uint32_t>(j)),
                  (w.contents[j] | MEM_USED_MASK));
      }
    }
    if (s->next == nullptr) {
      EXPECT_EQ(o.sections_tail, s);
    }
  }
  EXPECT_EQ(s, nullptr);

  const kv_symbol* y = o.symbols;
  // One list node per builder symbol: auxiliary entries are skipped, and entry_index gives each
  // node's place in the table.
  for (std::size_t k = 0; k < b.symbols.size(); ++k, y = y->next) {
    SCOPED_TRACE("symbol " + b.symbols[k].name);
    const kv_objbuilder_symbol& w = b.symbols[k];
    const std::uint32_t index = b.entry_index(k);
    // Checked by assertion so that a short list stops the test before `y` is dereferenced.
    ASSERT_EQ(y, record(index));
    EXPECT_EQ(y->name, w.name);
    EXPECT_EQ(y->value, w.value);
    EXPECT_EQ(y->section_number, w.section_number);
    // Section n maps to element n-1 of the section array; 0 and negative numbers link no section.
    EXPECT_EQ(y->section, w.section_number > 0 ? &o.section_run[w.section_number - 1] : nullptr);
    EXPECT_EQ(y->type, w.type);
    EXPECT_EQ(y->storage_class, w.storage_class);
    EXPECT_EQ(y->num_aux, static_cast<std::int8_t>(w.aux.size()));
    EXPECT_EQ(y->number, static_cast<std::int32_t>(index));
    const kv_aux* a = y->aux;
    for (std::size_t e = 0; e < w.aux.size(); ++e, a = a->next) {
      ASSERT_NE(a, nullptr);
      // An auxiliary entry's own table record carries no name, which is how such records differ
      // from symbols.
      EXPECT_FALSE(record(index + 1 + static_cast<std::uint32_t>(e))->name.has_value());
      const auto& raw = w.aux[e].bytes;
      // Every auxiliary entry of a symbol is decoded the same way, by the kind kv_symbol_aux_type
      // picks for that symbol.
      EXPECT_EQ(a->type, kv_symbol_aux_type(*y));
      switch (a->type) {
        // A file-name entry keeps its string and the value in bytes 4 to 7.
        case AUX_FILE:
          EXPECT_EQ(a->filename, w.aux[e].string);
          EXPECT_EQ(a->value, le32(raw, 4));
          break;
        // A section entry is decoded into its length (bytes 0 to 3) and two 16-bit counts (bytes 4
        // to 7).
        case AUX_SCN:
          EXPECT_EQ(a->length, le32(raw, 0));
          EXPECT_EQ(a->num_relocs, le16(raw, 4));
          EXPECT_EQ(a->num_linenums, le16(raw, 6));
          break;
        case AUX_DIRECT:
          EXPECT_EQ(a->command, raw[0]);
          EXPECT_EQ(a->string, w.aux[e].string);
          break;
        case AUX_IDENT:
          EXPECT_EQ(a->string, w.aux[e].string);
          break;
        // A kind the reader does not decode is kept as its 18 raw bytes, as for the second ".text"
        // symbol.
        default:
          EXPECT_EQ(a->raw, raw);
      }
    }
    // The auxiliary list ends after exactly as many records as the symbol has.
    EXPECT_EQ(a, nullptr);
    if (y->next == nullptr) {
      EXPECT_EQ(o.symbols_tail, y);
    }
  }
  EXPECT_EQ(y, nullptr);
}

TEST(ObjectReader, ReadsBackWhatTheBuilderWrote) {
  const struct {
    const char* what;
    std::function<kv_objbuilder()> make;
  } cases[] = {
      {"every kind of record", full_object},
      {"every kind of record, byte-addressed class",
       [] {
         auto b = full_object();
         // Moves word contents to halved addresses and changes the processor read back.
         b.use_class(CLASS_CORE16_BYTE);
         return b;
       }},
      {"nothing at all", [] { return kv_objbuilder(); }},
      {"symbols only",
       [] {
         kv_objbuilder b;
         b.global("a_symbol_with_a_long_name", -1, 5);
         return b;
       }},
      // With no symbols the string table starts at the symbol-table offset.
      {"sections only",
       [] {
         kv_objbuilder b;
         // Too long for an in-place name, so it goes to the string table, which here begins right
         // at the symbol-table offset.
         b.section(".section_with_long_name", STYP_TEXT, 0, kv_objbuilder::words({1, 2}));
         b.section(".data", 0x40, 0, {9});
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const kv_objbuilder b = c.make();
    const read_result r = read(b.build());
    // The streamed message is evaluated only when the expectation fails, that is only when errors
    // is not empty, so front() has a line to return.
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    expect_read_back(b, *r.object);
  }
}

// The walk of a sound object finds its definitions in table order
// (".DIRECT" among them: collection passes over it by name), a name of
// eight characters and long names included; a damaged object is not sound.
TEST(ObjectReader, WalkFindsTheDefinitions) {
  const bytes image = full_object().build();
  std::vector<std::string_view> names;
  // Walked directly so the exact names and order can be spelled out, not only compared with the
  // whole read.
  const kv_object_walk_result walk = kv_object_walk(image, names);
  EXPECT_TRUE(walk.sound);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"main", "a_rather_long_global_name", "exactly8", "absolute", ".DIRECT"}));

  bytes damaged = image;
  // The first two bytes hold the magic number; changing them is enough for the whole read to
  // report one error and for the walk, through read(), to call the image not sound.
  kv_objbuilder::put16(damaged, 0, 0x4a51);
  const read_result whole = read(damaged);
  EXPECT_EQ(whole.errors, std::vector<std::string>{"error: invalid magic number in \"t.o\""});
}

TEST(ObjectReader, ReadsAFileUnderItsPath) {
  const kv_objbuilder b = full_object();
  const bytes image = b.build();
  // The name is joined to TempDir() directly.
  const std::string path = testing::TempDir() + "kvobjreader_file.o";
  ASSERT_TRUE(std::ofstream(path, std::ios::binary)
                  .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()))
                  .flush());
  // Reading by path must give the same object as reading the buffer.
  const auto object = kv_object_read(diag, path).value;
  // Removed before any assertion, so a failing check still leaves no file behind.
  std::remove(path.c_str());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->name, path);
  // The name is set to the one expect_read_back expects, so the rest compares as for a buffer
  // read.
  object->name = "t.o";
  expect_read_back(b, *object);
}

// An unknown processor type, checked against the table in use.
constexpr std::uint32_t UNKNOWN_TYPE = 0x7;

TEST(ObjectReader, HeaderChecksReportTheirMessages) {
  // Unless the table maps this type to 0, the unknown-processor cases below would test nothing.
  ASSERT_EQ(kv_processor_from_coff_type(UNKNOWN_TYPE), 0);
  const struct {
    const char* what;
    std::function<void(kv_objbuilder&)> change;
    std::vector<std::string> errors;
  } cases[] = {
      {"magic", [](auto& b) { b.magic = 0x4A51; }, {"error: invalid magic number in \"t.o\""}},
      {"optional header size", [](auto& b) { b.opt_header_size = 28; },
       {"error: incorrect optional header size in \"t.o\""}},
      {"optional magic", [](auto& b) { b.opt_magic = 0x7856; }, {"error: invalid optional magic number in \"t.o\""}},
      {"version", [](auto& b) { b.version = 2; }, {"error: invalid assembler version in \"t.o\""}},
      // An unknown processor has no rom width to check.
      {"processor type", [](auto& b) { b.processor_type = UNKNOWN_TYPE; },
       {"error: invalid processor type 0x07 in \"t.o\""}},
      {"wide processor type", [](auto& b) { b.processor_type = 0xdeadbeef; },
       {"error: invalid processor type 0xdeadbeef in \"t.o\""}},
      {"rom width", [](auto& b) { b.rom_width = 14; },
       {"error: invalid rom width for selected processor in \"t.o\""}},
      {"rom width of the byte-addressed class", [](auto& b) { b.use_class(CLASS_CORE16_BYTE), b.rom_width = 16; },
       {"error: invalid rom width for selected processor in \"t.o\""}},
      {"ram width", [](auto& b) { b.ram_width = 16; }, {"error: invalid ram width in \"t.o\""}},
      {"virtual address", [](auto& b) { b.sections[2].virtual_address = 0x21; },
       {"error: virtual address does not equal physical address in \"t.o\""}},
      {"relocation past the size", [](auto& b) { b.sections[0].relocs[1].address = 13; },
       {"error: relocation at address 0xd in section \".text\" of \"t.o\" exceeds the section size"}},
      {"three header errors, all reported",
       [](auto& b) {
         // Three bad fields give three messages in header order, so a header error does not stop
         // the checks that follow it.
         b.magic = 0;
         b.opt_magic = 0;
         b.version = 0;
       },
       {"error: invalid magic number in \"t.o\"", "error: invalid optional magic number in \"t.o\"",
        "error: invalid assembler version in \"t.o\""}},
      // Type 0 finds the class without a rom width; nothing to report.
      {"processor type 0", [](auto& b) { b.processor_type = 0, b.rom_width = 99; }, {}},
  };
  // Each case changes a fresh full object, so one case's damage never carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv_objbuilder b = full_object();
    c.change(b);
    const read_result r = read(b.build());
    EXPECT_EQ(r.errors, c.errors);
    // Reading goes on with the values as stored.
    expect_read_back(b, *r.object);
  }
}

TEST(ObjectReader, ProcessorOfTheObjectBecomesCurrent) {
  kv_objbuilder byte_addressed;
  byte_addressed.use_class(CLASS_CORE16_BYTE);
  kv_objbuilder unknown;
  unknown.processor_type = UNKNOWN_TYPE;
  // Kept apart from the default builder so each case's expected processor is computed from its own
  // type.
  kv_objbuilder renamed;  // 0x20070 is read as 0x20077
  renamed.processor_type = 0x20070;
  kv_objbuilder eeprom;
  eeprom.processor_type = 0;
  const kv_objbuilder plain;

  const struct {
    const char* what;
    const kv_objbuilder& b;
    std::int32_t processor;
  } cases[] = {
      {"byte-addressed", byte_addressed, kv_processor_from_coff_type(byte_addressed.processor_type)},
      {"default", plain, kv_processor_from_coff_type(plain.processor_type)},
      {"unknown", unknown, 0},
      {"0x20070", renamed, kv_processor_from_coff_type(0x20077)},
      {"type 0", eeprom, 1},
  };
  // A read makes the object's processor current in the shared context, unknown ones (0) included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read(c.b.build());
    EXPECT_EQ(r.object->processor, c.processor);
    EXPECT_EQ(r.object->processor_class, kv_processor_class(c.processor));
    EXPECT_EQ(diag.processor.processor, c.processor);
    EXPECT_EQ(diag.processor.processor_class, kv_processor_class(c.processor));
  }
  // The renamed type must map to a known processor, or the case above would compare 0 with 0.
  EXPECT_NE(kv_processor_from_coff_type(0x20077), 0);
  // Confirms that use_class really picked a type of the byte-addressed class.
  EXPECT_EQ(kv_processor_class(kv_processor_from_coff_type(byte_addressed.processor_type)), CLASS_CORE16_BYTE);
}

TEST(ObjectReader, ContentsGoToWordOrByteAddresses) {
  const struct {
    const char* what;
    std::int32_t processor_class;
    std::uint32_t flags;
    std::uint32_t address;
    bytes contents;
    // Worked example: code at byte address 0x100 of the byte-addressed class, with bytes 1,0 2,0
    // 3,0, gives words 1, 2 and 3 at 0x80 to 0x82; at an odd address 0x101 the halving truncates
    // to 0x80 as well.
    std::vector<std::uint32_t> stored;      // the word addresses used, in order
    std::vector<std::uint32_t> values;      // their values
    std::vector<std::uint32_t> not_stored;  // addresses left unused
  } cases[] = {
      {"code, byte-addressed class", CLASS_CORE16_BYTE, STYP_TEXT, 0x100, {1, 0, 2, 0, 3, 0},
       {0x80, 0x81, 0x82}, {1, 2, 3}, {0x7f, 0x83, 0x100}},
      {"code, other class", CLASS_XCORE16_B, STYP_TEXT, 0x100, {1, 0, 2, 0, 3, 0},
       {0x100, 0x101, 0x102}, {1, 2, 3}, {0x80, 0x103}},
      {"program data at an odd byte address", CLASS_CORE16_BYTE, STYP_DATA_ROM, 0x101, {0x34, 0x12, 0x78, 0x56},
       {0x80, 0x81}, {0x1234, 0x5678}, {0x82}},
      {"bytes, byte-addressed class", CLASS_CORE16_BYTE, 0x40, 0x20, {0xa, 0xb, 0xc},
       {0x20, 0x21, 0x22}, {0xa, 0xb, 0xc}, {0x10, 0x23}},
      {"bytes, other class", CLASS_CORE14, 0x40, 0x20, {0xa, 0xb, 0xc}, {0x20, 0x21, 0x22}, {0xa, 0xb, 0xc}, {0x23}},
      {"odd size ignores the last byte", CLASS_XCORE16_B, STYP_TEXT, 0x10, {1, 0, 2, 0, 3},
       {0x10, 0x11}, {1, 2}, {0x12}},
      {"word section of one byte", CLASS_XCORE16_B, STYP_TEXT, 0x10, {1}, {}, {}, {0x10}},
      {"address wraps", CLASS_XCORE16_B, 0x40, 0xffffffff, {5, 6}, {0xffffffff, 0}, {5, 6}, {}},
  };
  // Each case builds a one-section object of the given class and checks which word addresses were
  // written and which were left unused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv_objbuilder b;
    b.use_class(c.processor_class);
    b.section(".s", c.flags, c.address, c.contents);
    const read_result r = read(b.build());
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    // The object holds one section, so the first on the list is the one built.
    const kv_section& s = *r.object->sections;
    for (std::size_t j = 0; j < c.stored.size(); ++j) {
      // An address that wrapped past 0xffffffff is stored at 0, as the last case expects.
      EXPECT_EQ(kv_memory_get(s.data.get(), c.stored[j]), c.values[j] | MEM_USED_MASK) << hex(c.stored[j]);
    }
    for (std::uint32_t address : c.not_stored) EXPECT_FALSE(used(s, address)) << hex(address);
  }
}

TEST(ObjectReader, ZeroCountOrOffsetReadsNothing) {
  const struct {
    const char* what;
    std::function<void(kv_objbuilder_section&)> change;
    // Counts are kept from the header even when nothing is read for them.
    std::uint16_t num_relocs, num_linenums;  // as kept from the header
    bool relocs, linenums, contents;         // what was read
  } cases[] = {
      {"contents offset 0", [](auto& s) { s.data_offset = 0; }, 1, 1, true, true, false},
      {"size 0", [](auto& s) { s.size = 0; }, 1, 1, true, true, false},
      {"relocation offset 0", [](auto& s) { s.reloc_offset = 0; }, 1, 1, false, true, true},
      {"relocation count 0", [](auto& s) { s.num_relocs = 0; }, 0, 1, false, true, true},
      {"line-number offset 0", [](auto& s) { s.linenum_offset = 0; }, 1, 1, true, false, true},
      {"line-number count 0", [](auto& s) { s.num_linenums = 0; }, 1, 0, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv_objbuilder b;
    // Entry 0, "f", is the symbol that the relocation and line number below point at.
    b.global("f", 1);
    b.section(".text", STYP_TEXT, 0x40, kv_objbuilder::words({7, 8}));
    b.sections[0].relocs = {{0, 0, 0, 1}};
    b.sections[0].linenums = {{0, 1, 0x40}};
    // One field of the section header is changed per case; a zero offset or count means that part
    // is not read, and no error is reported.
    c.change(b.sections[0]);
    const read_result r = read(b.build());
    const kv_section& s = *r.object->sections;
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(s.num_relocs, c.num_relocs);
    EXPECT_EQ(s.num_linenums, c.num_linenums);
    EXPECT_EQ(s.relocs != nullptr, c.relocs);
    EXPECT_EQ(s.relocs_tail != nullptr, c.relocs);
    EXPECT_EQ(s.linenums != nullptr, c.linenums);
    EXPECT_EQ(s.linenums_tail != nullptr, c.linenums);
    // Contents are not written when their offset or the section size is 0, so neither word address
    // is used.
    EXPECT_EQ(used(s, 0x40), c.contents);
    EXPECT_EQ(used(s, 0x41), c.contents);
  }
}

TEST(ObjectReader, AuxiliaryKindFollowsNameThenClass) {
  const struct {
    const char* name;  // nullptr: an unnamed record
    std::uint8_t storage_class;
    std::int32_t kind;
  } cases[] = {
      {".direct", C_FILE, AUX_DIRECT},  {".DIRECT", C_EXT, AUX_DIRECT}, {".Ident", C_SECTION, AUX_IDENT},
      {".file", C_FILE, AUX_FILE},      {".text", C_SECTION, AUX_SCN},  {".text", C_EXT, AUX_NONE},
      {".directive", C_EXT, AUX_NONE},  {"direct", C_EXT, AUX_NONE},    {nullptr, C_FILE, AUX_FILE},
  };
  for (const auto& c : cases) {
    // A default symbol has no name, so the kind comes from the storage class alone.
    kv_symbol symbol;
    if (c.name != nullptr) symbol.name = c.name;
    symbol.storage_class = c.storage_class;
    // The name decides first, without regard to case for ".direct" and ".ident" but with no prefix
    // match, so ".direct" with class C_FILE is a directive; only without such a name does the
    // class decide, and ".text" gives a section entry only with C_SECTION.
    EXPECT_EQ(kv_symbol_aux_type(symbol), c.kind) << (c.name ? c.name : "(none)") << " " << int{c.storage_class};
  }
}

TEST(ObjectReader, SymbolListSkipsAuxiliaryEntries) {
  // Entry 1 with two auxiliary entries is followed by entry 4, entry 5 with
  // two by entry 8.
  kv_objbuilder b;
  b.local("a", -1);
  // Two default auxiliary entries take entries 2 and 3.
  b.local("b", -1).aux.resize(2);
  b.local("c", -1);
  b.local("d", -1).aux.resize(2);
  b.local("e", -1);
  const read_result r = read(b.build());
  const kv_object& o = *r.object;
  // Five symbols plus four auxiliary entries make nine table records.
  EXPECT_EQ(o.num_symbols, 9);
  std::vector<std::int32_t> numbers;
  for (const kv_symbol* s = o.symbols; s != nullptr; s = s->next) numbers.push_back(s->number);
  // The list holds only the symbol records, so numbers jump over each pair of auxiliary entries.
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{0, 1, 4, 5, 8}));
  EXPECT_EQ(o.symbols_tail, &o.symbol_table[8]);
  // The auxiliary records of a symbol sit next to each other in one array and are linked in that
  // order, the last ending the list.
  EXPECT_EQ(o.symbol_table[1].aux->next, o.symbol_table[1].aux + 1);
  EXPECT_EQ(o.symbol_table[1].aux->next->next, nullptr);
}

TEST(ObjectReader, SectionsFindTheFirstSymbolOfTheirName) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0);
  b.section(".data", 0x40, 0);
  b.section(".text", STYP_TEXT, 0x10);  // two sections of one name share their symbol
  b.section(".unnamed_in_the_symbol_table", 0x40, 0);
  // Table entries: 0 "x", 1 ".TEXT", 2 ".text" in section 3, 3 ".text" in section 1, 4 ".data".
  b.local("x", 1);
  b.local(".TEXT", 1);  // case matters
  b.local(".text", 3);
  b.local(".text", 1);
  b.local(".data", 2);
  const read_result r = read(b.build());
  const auto& sections = r.object->section_run;
  const auto& table = r.object->symbol_table;
  // Matching is by name alone, so section 1 takes entry 2 even though that symbol belongs to
  // section 3.
  EXPECT_EQ(sections[0].symbol, &table[2]);
  EXPECT_EQ(sections[1].symbol, &table[4]);
  EXPECT_EQ(sections[2].symbol, &table[2]);
  // No symbol carries this section's name, so it has no symbol.
  EXPECT_EQ(sections[3].symbol, nullptr);
}

TEST(ObjectReader, ManySectionsAreRead) {
  kv_objbuilder b;
  // 32767 is the largest count the signed 16-bit section count holds; the -32768 case below shows
  // the sign.
  for (int i = 0; i < 32767; ++i) b.section("s" + std::to_string(i), 0x40, 0);
  // The name of the last section (numbers run from 0), so the last section and this symbol must
  // find each other.
  b.local("s32766", 32767);
  const read_result r = read(b.build());
  ASSERT_TRUE(r.errors.empty());
  EXPECT_EQ(r.object->num_sections, 32767);
  EXPECT_EQ(r.object->sections_tail->number, 32767);
  EXPECT_EQ(r.object->sections_tail->symbol, r.object->symbols);
  EXPECT_EQ(r.object->symbols->section, r.object->sections_tail);
}

// A small valid object that the limit checks below damage:
// entries 0 and 1 ".file" and its file name, 2 "start", 3 a long name.
kv_objbuilder small_object() {
  // With one section and two globals the table holds four entries.
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({1, 2, 3, 4}));
  b.file("base.asm");
  b.global("start", 1, 0);
  b.global("a_long_symbol_name", 1, 2);
  // The relocation points at entry 2, "start".
  b.sections[0].relocs = {{0, 2, 0, 1}};
  b.sections[0].linenums = {{2, 5, 0}};
  return b;
}

TEST(ObjectReader, LimitsOfTheImageAreChecked) {
  const kv_objbuilder base = small_object();
  const kv_objbuilder_layout l = base.layout();
  const bytes image = base.build();
  // The in-place name field of an entry that uses the string table holds that table's offset in
  // its second four bytes.
  const std::size_t name_of_entry_3 = l.symbol_entry[2] + 4;  // string-table offset of "a_long_symbol_name"
  // The byte that holds entry 2's count of auxiliary entries; adding 18, one entry's size, reaches
  // the same byte of entry 3.
  const std::size_t num_aux_of_entry_2 = l.symbol_entry[1] + 17;
  // The common tail of the messages about section 1.
  const std::string text = "section \".text\" in \"t.o\"";

  const struct {
    const char* what;
    std::function<void(bytes&)> damage;
    std::vector<std::string> errors;
    std::function<void(const kv_object&)> check;
  } cases[] = {
      {"empty image", [](bytes& i) { i.clear(); },
       {"error: file header of \"t.o\" runs past the end of the file (0 bytes)",
        "error: optional header of \"t.o\" runs past the end of the file (0 bytes)"},
       [](const kv_object& o) {
         // Without headers no sections or symbols are read, yet an object is still returned.
         EXPECT_EQ(o.sections, nullptr);
         EXPECT_EQ(o.symbols, nullptr);
         // Even an empty image leaves the object's processor current.
         EXPECT_EQ(diag.processor.processor, o.processor);
       }},
      {"cut inside the optional header", [](bytes& i) { i.resize(30); },
       {"error: optional header of \"t.o\" runs past the end of the file (30 bytes)",
        "error: symbol table of \"t.o\" runs past the end of the file (4 entries at offset " + hex(l.symbol_table) + ")",
        "error: section headers of \"t.o\" run past the end of the file (1 headers at offset 36)"},
       [](const kv_object& o) {
         EXPECT_EQ(o.num_sections, 1);
         EXPECT_EQ(o.sections, nullptr);
         EXPECT_EQ(o.num_symbols, 4);
         EXPECT_EQ(o.symbols, nullptr);
       }},
      {"negative number of sections", [](bytes& i) { kv_objbuilder::put16(i, 2, 0x8000); },
       {"error: invalid number of sections -32768 in \"t.o\"",
        "error: section number 1 of symbol \"start\" (entry 2) in \"t.o\" exceeds the number of sections",
        "error: section number 1 of symbol \"a_long_symbol_name\" (entry 3) in \"t.o\" exceeds the number of sections"},
       [](const kv_object& o) {
         // 0x8000 in the signed count reads as -32768; no section is built, so both symbols'
         // section 1 exceeds the count.
         EXPECT_EQ(o.num_sections, -32768);
         EXPECT_EQ(o.sections, nullptr);
       }},
      {"section headers past the end", [](bytes& i) { kv_objbuilder::put16(i, 2, 1000); },
       {"error: section headers of \"t.o\" run past the end of the file (1000 headers at offset 36)"},
       [](const kv_object& o) {
         EXPECT_EQ(o.num_sections, 1000);
         EXPECT_EQ(o.sections, nullptr);
         // The symbols are still read, but their section number links no section.
         EXPECT_EQ(o.symbols->next->section, nullptr);
       }},
      {"contents past the end", [&](bytes& i) { kv_objbuilder::put32(i, l.section_header[0] + 20, 0xfffffff0); },
       {"error: contents of " + text + " run past the end of the file (8 bytes at offset 0xfffffff0)"},
       [](const kv_object& o) { EXPECT_FALSE(used(*o.sections, 0)); }},
      {"size past the end", [&](bytes& i) { kv_objbuilder::put32(i, l.section_header[0] + 16, 0xffffffff); },
       {"error: contents of " + text + " run past the end of the file (4294967294 bytes at offset " +
        hex(l.contents[0]) + ")"},
       [](const kv_object& o) {
         EXPECT_EQ(o.sections->size, 0xffffffffu);
         EXPECT_FALSE(used(*o.sections, 0));
         // Bad contents do not stop the relocations of the same section from being read.
         EXPECT_NE(o.sections->relocs, nullptr);
       }},
      {"relocations past the end", [&](bytes& i) { kv_objbuilder::put16(i, l.section_header[0] + 32, 0xffff); },
       {"error: relocations of " + text + " run past the end of the file (786420 bytes at offset " +
        hex(l.relocs[0]) + ")"},
       [](const kv_object& o) {
         EXPECT_EQ(o.sections->num_relocs, 0xffff);
         EXPECT_EQ(o.sections->relocs, nullptr);
         EXPECT_EQ(o.sections->relocs_tail, nullptr);
         EXPECT_NE(o.sections->linenums, nullptr);
       }},
      {"line numbers past the end", [&](bytes& i) { kv_objbuilder::put32(i, l.section_header[0] + 28, 0xfffffff8); },
       {"error: line numbers of " + text + " run past the end of the file (16 bytes at offset 0xfffffff8)"},
       [](const kv_object& o) { EXPECT_EQ(o.sections->linenums, nullptr); }},
      {"symbol table past the end", [](bytes& i) { kv_objbuilder::put32(i, 8, 0xffffffff); },
       {"error: symbol table of \"t.o\" runs past the end of the file (4 entries at offset 0xffffffff)"},
       [](const kv_object& o) {
         // The header count is kept, but no symbol record is read, so the links that would point
         // into the table stay null.
         EXPECT_EQ(o.num_symbols, 4);
         EXPECT_EQ(o.symbols, nullptr);
         EXPECT_EQ(o.sections->relocs->symbol, nullptr);
         EXPECT_EQ(o.sections->symbol, nullptr);
       }},
      {"symbol count past the end", [](bytes& i) { kv_objbuilder::put32(i, 12, 0xffffffff); },
       {"error: symbol table of \"t.o\" runs past the end of the file (4294967295 entries at offset " +
        hex(l.symbol_table) + ")"},
       [](const kv_object& o) {
         // 0xffffffff as a signed count is -1, and no table is made.
         EXPECT_EQ(o.num_symbols, -1);
         EXPECT_TRUE(o.symbol_table.empty());
       }},
      {"auxiliary entries past the table", [&](bytes& i) { i[num_aux_of_entry_2 + 18] = 5; },
       {"error: symbol entry 3 in \"t.o\" has 5 auxiliary entries, 5 more than the symbol table holds"},
       [](const kv_object& o) {
         EXPECT_EQ(o.symbols_tail, &o.symbol_table[3]);
         EXPECT_EQ(o.symbols_tail->num_aux, 5);
         // With every entry out of range no auxiliary record is linked.
         EXPECT_EQ(o.symbols_tail->aux, nullptr);
       }},
      {"some auxiliary entries past the table", [&](bytes& i) { i[l.symbol_entry[0] + 17] = 4; },
       // Entry 2 read as a file-name entry names no string inside the file.
       {"error: symbol entry 0 in \"t.o\" has 4 auxiliary entries, 1 more than the symbol table holds",
        "error: string table offset 0x72617473 of the file name of symbol entry 0 in \"t.o\" lies outside the file"},
       [](const kv_object& o) {
         EXPECT_EQ(o.symbols, o.symbols_tail);
         EXPECT_EQ(o.symbols->num_aux, 4);
         std::size_t records = 0;
         for (const kv_aux* aux = o.symbols->aux; aux != nullptr; aux = aux->next) ++records;
         EXPECT_EQ(records, 3u);
       }},
      {"negative number of auxiliary entries", [&](bytes& i) { i[num_aux_of_entry_2] = 0xff; },
       {"error: invalid number of auxiliary entries -1 of symbol entry 2 in \"t.o\""},
       [](const kv_object& o) {
         // 0xff read as a signed count is -1; the list still goes straight on to entry 3, as with
         // no auxiliary entries.
         EXPECT_EQ(o.symbol_table[2].num_aux, -1);
         EXPECT_EQ(o.symbol_table[2].next, &o.symbol_table[3]);
       }},
      {"name offset outside", [&](bytes& i) { kv_objbuilder::put32(i, name_of_entry_3, 0x10000); },
       {"error: string table offset 0x10000 of the name of symbol entry 3 in \"t.o\" lies outside the file"},
       [](const kv_object& o) { EXPECT_EQ(o.symbol_table[3].name, ""); }},
      {"name without its end", [](bytes& i) { i.back() = 'x'; },
       {"error: string at string table offset 0xd of the name of symbol entry 3 in \"t.o\" "
        "does not end inside the file"},
       [](const kv_object& o) { EXPECT_EQ(o.symbol_table[3].name, ""); }},
      {"file name offset outside", [&](bytes& i) { kv_objbuilder::put32(i, l.symbol_entry[0] + 18, 0xffffffff); },
       {"error: string table offset 0xffffffff of the file name of symbol entry 0 in \"t.o\" lies outside the file"},
       [](const kv_object& o) { EXPECT_EQ(o.symbols->aux->filename, ""); }},
      {"section name offset outside",
       [&](bytes& i) {
         // Zero in the first four bytes makes the section name a string-table reference, and 0x400
         // lies past the end.
         kv_objbuilder::put32(i, l.section_header[0], 0);
         kv_objbuilder::put32(i, l.section_header[0] + 4, 0x400);
       },
       {"error: string table offset 0x400 of the name of section 1 in \"t.o\" lies outside the file"},
       [](const kv_object& o) { EXPECT_EQ(o.sections->name, ""); }},
      {"relocation symbol past the table", [&](bytes& i) { kv_objbuilder::put32(i, l.relocs[0] + 4, 4); },
       {"error: relocation 0 of " + text + " refers to symbol entry 4 beyond the 4 entries of the table"},
       [](const kv_object& o) {
         ASSERT_NE(o.sections->relocs, nullptr);
         EXPECT_EQ(o.sections->relocs->symbol, nullptr);
       }},
      {"line-number symbol past the table", [&](bytes& i) { kv_objbuilder::put32(i, l.linenums[0], 0x80000000); },
       {"error: line number entry 0 of " + text + " refers to symbol entry 2147483648 beyond the 4 entries of the table"},
       [](const kv_object& o) { EXPECT_EQ(o.sections->linenums->symbol, nullptr); }},
      {"section number past the sections", [&](bytes& i) { kv_objbuilder::put16(i, l.symbol_entry[1] + 12, 2); },
       {"error: section number 2 of symbol \"start\" (entry 2) in \"t.o\" exceeds the number of sections"},
       [](const kv_object& o) { EXPECT_EQ(o.symbol_table[2].section, nullptr); }},
  };
  // Each case damages a fresh copy, then checks the exact messages in order before the object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes damaged = image;
    c.damage(damaged);
    const read_result r = read(damaged);
    EXPECT_EQ(r.errors, c.errors);
    c.check(*r.object);
  }
}

// Entries of a valid object may share what they point at: sections that
// point at one block of relocations or contents, symbols and auxiliary
// entries that name one long string. Such an object reads without an error,
// each entry with its own copy.
TEST(ObjectReader, SharedBlocksAndStringsReadWhole) {
  const std::string name(1000, 'n');
  const struct {
    std::string what;
    bytes image;
    std::function<void(const kv_object&)> check;
  } cases[] = {
      {"100 sections sharing one block of contents and one of relocations", object_sharing_blocks(100, 8, 200),
       [](const kv_object& o) {
         for (const kv_section& s : o.section_run) {
           EXPECT_EQ(s.reloc_run.size(), 200u);
           // Every section gets its own memory holding the shared contents.
           EXPECT_EQ(kv_memory_get(s.data.get(), s.address + 3), MEM_USED_MASK | 0x0101);
         }
       }},
      // With a small block of contents that overlaps nothing.
      {"12 symbols naming one string", object_sharing_a_name(12, 1000),
       [&](const kv_object& o) {
         // Each symbol gets its own full copy of the shared string.
         for (const kv_symbol& s : o.symbol_table) EXPECT_EQ(s.name, name);
       }},
      {"auxiliary entries naming one string", object_sharing_aux_strings(12, 1000),
       [](const kv_object& o) {
         // File-name entries keep their text in `filename`, the others in `string`.
         for (const kv_aux& a : o.aux_run) EXPECT_EQ(a.type == AUX_FILE ? a.filename : a.string, std::string(1000, 'f'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read(c.image);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    c.check(*r.object);
  }
}

// An object of 1 MiB whose entries all overlap: thousands of symbols naming
// one string of half its size, or thousands of sections sharing one block of
// contents and one of relocations. Reading stays bounded: what is copied
// again ends in errors once it passes eight times the image and 4 MiB.
TEST(ObjectReader, ObjectsWhoseEntriesAllOverlapStayBounded) {
  // Eight times the 1 MiB image, plus 4 MiB, plus one more MiB: 13 MiB in all.
  const std::uint64_t bound = 8 * (1 << 20) + (4 << 20) + (1 << 20);
  const auto expect_bounded = [&](const read_result& r, std::uint64_t copied) {
    EXPECT_LE(copied, bound);
    ASSERT_FALSE(r.errors.empty());
    // Reading stops copying only by reporting these errors, so at least one must appear and every
    // one must be of this kind.
    for (const std::string& line : r.errors) ASSERT_TRUE(line.ends_with("overlap too often")) << line;
  };
  {
    SCOPED_TRACE("strings");
    // Copied whole, 26000 names of 512 KiB each would come to about 12.7 GiB.
    const read_result r = read(object_sharing_a_name(26000, 512 << 10));
    std::uint64_t copied = 0;
    // The bytes actually copied are summed over every name that was read.
    for (const kv_symbol& s : r.object->symbol_table) copied += s.name->size();
    expect_bounded(r, copied);
  }
  {
    SCOPED_TRACE("blocks");
    const read_result r = read(object_sharing_blocks(7000, 300000, 30000));
    std::uint64_t copied = 0;
    for (const kv_section& s : r.object->section_run) {
      // Relocations count at their record size, contents as one full block where a section's first
      // address was written.
      copied += KV_OBJ_RELOC_SIZE * s.reloc_run.size() + (used(s, s.address) ? 300000 : 0);
    }
    expect_bounded(r, copied);
  }
}

// Damaged images of every kind read without reading outside the image (the
// sanitizer build checks) and without hanging: every prefix of a valid image,
// and images with random bytes changed.
TEST(ObjectReader, DamagedImagesReadSafely) {
  const bytes image = full_object().build();
  // Thousands of damaged reads would otherwise print their messages.
  diag.quiet = true;
  for (std::size_t length = 0; length < image.size(); ++length) {
    // Every proper prefix, including an empty one, must report at least one error.
    EXPECT_GT(kv_object_read_buffer(diag, "t.o", std::span(image.data(), length)).errors, 0) << length;
  }
  // A fixed seed makes each round's damage the same on every run.
  std::mt19937 random(2006);
  for (int round = 0; round < 3000; ++round) {
    bytes damaged = image;
    // From one to four bytes are changed, cycling with the round.
    for (int n = 1 + round % 4; n > 0; --n) {
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    }
    // The walk tells a sound image from a damaged one as the whole read
    // does, and finds the same definitions, whatever the damage.
    const kv_result<std::unique_ptr<kv_object>> whole = kv_object_read_buffer(diag, "t.o", damaged);
    SCOPED_TRACE(round);
    check_walk(damaged, *whole.value, whole.errors);
  }
  // Restored so later reads print their messages again.
  diag.quiet = false;
}

}  // namespace
