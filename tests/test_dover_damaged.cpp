// SPDX-License-Identifier: Apache-2.0
// Damaged libraries through the real binary: cut-off archives and objects,
// header fields that do not read, counts and offsets that point outside,
// indexes that lie. Whatever the damage, every operation must end with
// status 1 and an "error:" line, print nothing on standard error (where a
// crash, an assertion or a sanitizer report would appear) and leave the
// archive file exactly as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive_builder.h"
#include "dover_run.h"
#include "kvobjbuilder.h"
#include "test_objects.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// An object with every block: section headers, word and byte contents,
// relocations, line numbers, symbols with auxiliary entries and names in the
// string table. Its symbols, by entry index: 0 .file (1 auxiliary entry),
// 2 .text (1 auxiliary entry), 4 a_global_in_the_string_table, 5 missing.
kv_objbuilder full_object() {
  kv_objbuilder b;
  b.file("damaged.asm");
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678, 0x9abc, 0xdef0}));
  b.section(".idata", STYP_DATA, 0x20, {1, 2, 3});
  b.sections[0].relocs = {{0, 5, 0, 1}, {4, 4, 2, 1}};
  b.sections[0].linenums = {{4, 7, 0}};
  b.section_symbol(1);
  b.global("a_global_in_the_string_table", 1, 2);
  b.global("missing", 0);
  return b;
}

const kv_objbuilder& full() {
  static const kv_objbuilder b = full_object();
  return b;
}

// The full object cut after `size` bytes.
bytes cut_object(std::size_t size) {
  bytes image = full().build();
  image.resize(size);
  return image;
}

// The full object with a 16- or 32-bit field patched.
bytes patched16(std::size_t offset, std::uint16_t value) {
  bytes image = full().build();
  kv_objbuilder::put16(image, offset, value);
  return image;
}
bytes patched32(std::size_t offset, std::uint32_t value) {
  bytes image = full().build();
  kv_objbuilder::put32(image, offset, value);
  return image;
}

// A symbol index of one name, "good", defined by the member at `offset`.
bytes index_of_good(std::uint32_t offset) {
  bytes payload{1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (char c : std::string("good")) payload.push_back(static_cast<std::uint8_t>(c));
  payload.push_back(0);
  return payload;
}

const bytes& good() {
  static const bytes image = test_object({"good"});
  return image;
}
constexpr std::uint32_t good_offset = 8 + 280 + 13;  // after the magic and the index

// The library the damaged cases start from: the index, good.o, bad.o.
std::vector<test_member> library(const bytes& bad) {
  return {{.data = index_of_good(good_offset), .raw_name = "/"},
          {.name = "good.o", .data = good()},
          {.name = "bad.o", .data = bad}};
}

// The library with the member at `position` changed; bad.o is then the
// full object, undamaged.
bytes library_with(std::size_t position, const std::function<void(test_member&)>& change) {
  auto members = library(full().build());
  change(members[position]);
  return test_archive(members);
}

// The undamaged library cut after `size` bytes.
bytes cut_library(std::size_t size) {
  bytes image = test_archive(library(full().build()));
  image.resize(size);
  return image;
}

struct damage_case {
  std::string what;
  bytes archive;
  // The operations that see the damage: a modifying run drops the old index
  // unread, and the other runs but -s never read it.
  std::vector<std::string> operations = {"-t", "-s", "-x", "-r", "-d"};
};

// The command line of an operation on lib.a.
std::vector<std::string> command(const std::string& operation) {
  if (operation == "-x") return {"-x", "lib.a", "bad.o"};
  if (operation == "-r") return {"-r", "lib.a", "new.o"};
  if (operation == "-d") return {"-d", "lib.a", "good.o"};
  return {operation, "lib.a"};
}

bool has_error_line(const std::string& out) {
  return out.starts_with("error:") || out.find("\nerror:") != std::string::npos;
}

// Every damaged library of the table.
std::vector<damage_case> damage_cases() {
  const kv_objbuilder_layout at = full().layout();
  const std::vector<std::string> index_readers = {"-s"};
  return {
      // The archive.
      {"cut inside the magic", cut_library(5)},
      {"cut inside the index payload", cut_library(8 + 280 + 6)},
      {"cut inside the data of bad.o", cut_library(test_archive(library(full().build())).size() - 10)},
      {"negative size", library_with(1, [](test_member& m) { m.size = "-5l"; })},
      {"non-numeric size", library_with(1, [](test_member& m) { m.size = "zzl"; })},
      {"empty size field", library_with(1, [](test_member& m) { m.size = " "; })},
      {"size larger than the file", library_with(1, [](test_member& m) { m.size = "99999l"; })},
      {"size too large for any file", library_with(2, [](test_member& m) { m.size = "0x7fffffff"; })},
      {"an index member that is not first", library_with(2, [](test_member& m) {
         m.raw_name = "/";
         m.data = index_of_good(good_offset);
       })},
      // Indexes that lie.
      {"index count past its payload",
       library_with(0, [](test_member& m) { m.data[0] = 0xff; }), index_readers},
      {"index offset where no member begins",
       library_with(0, [](test_member& m) { m.data[4] += 1; }), index_readers},
      {"index name without its NUL",
       library_with(0, [](test_member& m) { m.data.back() = 'x'; }), index_readers},
      {"index shorter than its count", library_with(0, [](test_member& m) { m.data.resize(2); }), index_readers},
      // Objects cut at every block.
      {"object cut in the file header", test_archive(library(cut_object(10)))},
      {"object cut in the optional header", test_archive(library(cut_object(28)))},
      {"object cut in the section headers", test_archive(library(cut_object(at.section_header[1] + 20)))},
      {"object cut in the contents", test_archive(library(cut_object(at.contents[0] + 3)))},
      {"object cut in the relocations", test_archive(library(cut_object(at.relocs[0] + 5)))},
      {"object cut in the line numbers", test_archive(library(cut_object(at.linenums[0] + 5)))},
      {"object cut in the symbol table", test_archive(library(cut_object(at.symbol_table + 20)))},
      {"object cut in the string table", test_archive(library(cut_object(at.string_table + 6)))},
      {"empty object", test_archive(library({}))},
      // Object counts and offsets that point outside.
      {"too many sections", test_archive(library(patched16(2, 0x7fff)))},
      {"negative number of sections", test_archive(library(patched16(2, 0x8000)))},
      {"symbol table offset outside", test_archive(library(patched32(8, 0xfffffff0)))},
      {"too many symbols", test_archive(library(patched32(12, 0xffffffff)))},
      {"contents offset outside", test_archive(library(patched32(at.section_header[0] + 20, 0xfffffff0)))},
      {"section size outside", test_archive(library(patched32(at.section_header[1] + 16, 0xffffffff)))},
      {"relocation offset outside", test_archive(library(patched32(at.section_header[0] + 24, 0x7fffffff)))},
      {"line-number offset outside", test_archive(library(patched32(at.section_header[0] + 28, 0xffffffff)))},
      {"too many relocations", test_archive(library(patched16(at.section_header[0] + 32, 0xffff)))},
      {"relocation of a symbol past the table", test_archive(library(patched32(at.relocs[0] + 4, 1000)))},
      {"line number of a symbol past the table", test_archive(library(patched32(at.linenums[0], 0xffffffff)))},
      {"section number past the sections", test_archive(library(patched16(at.symbol_entry[2] + 12, 9)))},
      {"auxiliary entries past the table", test_archive(library(patched16(at.symbol_entry[3] + 16, 0x7f02)))},
      {"name offset outside the string table", test_archive(library(patched32(at.symbol_entry[2] + 4, 0xffffff)))},
      {"file name offset outside the string table",
       test_archive(library(patched32(at.symbol_entry[0] + 18, 0x7ffffff0)))},
  };
}

class Damaged : public testing::TestWithParam<std::string> {};

TEST_P(Damaged, ReportsAndKeepsTheArchive) {
  const std::string operation = GetParam();
  temp_dir dir;
  dir.write("new.o", test_object({"new"}));
  // Undamaged, the library gives no error, so each error below is the damage's.
  dir.write("lib.a", test_archive(library(full().build())));
  const dover_result control = run_dover(dir, command(operation));
  ASSERT_EQ(control.status, 0) << control.out << control.err;

  for (const damage_case& c : damage_cases()) {
    if (std::find(c.operations.begin(), c.operations.end(), operation) == c.operations.end()) continue;
    dir.write("lib.a", c.archive);
    const dover_result r = run_dover(dir, command(operation));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(has_error_line(r.out)) << c.what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(dir.read("lib.a"), c.archive) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, Damaged, testing::Values("-t", "-s", "-x", "-r", "-d"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param.substr(1); });

}  // namespace
