// SPDX-License-Identifier: Apache-2.0
// The symbol index through the real binary: its bytes, the symbols listing,
// the collection that every run makes, and damaged or foreign indexes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "archive_builder.h"
#include "dover_run.h"
#include "kvobjbuilder.h"
#include "test_objects.h"

namespace {

// Assembles the four bytes at `offset` as a little-endian unsigned number, so the bytes 0x1e 0 0 0
// give 30. Nothing checks the bounds: `offset + 3` must lie inside `bytes`.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
}

// Builds one line of the `-s` listing: the symbol left-justified in a field of 32 columns, a
// space, the member and a newline. A name longer than 32 characters is kept whole, with no
// padding.
std::string padded(const std::string& symbol, const std::string& member) {
  std::string line = symbol;
  line.resize(std::max<std::size_t>(32, symbol.size()), ' ');
  return line + " " + member + "\n";
}

// Lays out an index payload: a little-endian count, four little-endian bytes per offset, then each
// name ending in a NUL. The count is a separate argument so that a case can give a count that
// disagrees with the offsets.
std::vector<std::uint8_t> index_payload(const std::vector<std::uint32_t>& offsets,
                                        const std::vector<std::string>& names, std::uint32_t count) {
  std::vector<std::uint8_t> payload(4);
  payload[0] = static_cast<std::uint8_t>(count);
  payload[1] = static_cast<std::uint8_t>(count >> 8);
  payload[2] = static_cast<std::uint8_t>(count >> 16);
  payload[3] = static_cast<std::uint8_t>(count >> 24);
  for (std::uint32_t offset : offsets) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  for (const std::string& name : names) {
    payload.insert(payload.end(), name.begin(), name.end());
    payload.push_back(0);
  }
  return payload;
}

// Index runs use the default options, and `ok` checks only the exit status, so a passing run may
// still write to standard error.
class Index : public testing::Test {
 protected:
  dover_result ok(const std::vector<std::string>& args) {
    const dover_result r = run_dover(dir, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }
  temp_dir dir;
};

TEST_F(Index, TwoObjectArchiveByteForByte) {
  dir.write("a.o", test_object({"main", "init"}));
  dir.write("b.o", test_object({"put"}));
  ok({"-c", "lib.a", "a.o", "b.o"});
  const auto bytes = dir.read("lib.a");
  // Needed for the offset of b.o's header, which comes right after a.o's 280-byte header and its
  // data.
  const auto a_size = static_cast<std::uint32_t>(dir.read("a.o").size());

  // The index header: '/' and 255 spaces, 12 spaces, "30l" and NULs, "!<".
  const std::string header(bytes.begin() + 8, bytes.begin() + 8 + 280);
  EXPECT_EQ(header.substr(0, 256), "/" + std::string(255, ' '));
  EXPECT_EQ(header.substr(256, 12), std::string(12, ' '));
  EXPECT_EQ(header.substr(268, 10), std::string("30l\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(header.substr(278, 2), "!<");

  // 30 bytes of payload: the 4-byte count, three 4-byte offsets, then "init", "main" and "put"
  // with their NULs (5 + 5 + 4), so 4 + 12 + 14 = 30, which matches the "30l" size field.
  const std::vector<std::uint8_t> payload(bytes.begin() + 288, bytes.begin() + 318);
  // Both of a.o's symbols point at 318, the header of the first member after the index, and the
  // names come sorted, not in the order the objects gave them.
  EXPECT_EQ(payload, index_payload({318, 318, 318 + 280 + a_size}, {"init", "main", "put"}, 3));
  EXPECT_EQ(std::string(bytes.begin() + 318, bytes.begin() + 322), "a.o/");

  EXPECT_EQ(ok({"-s", "lib.a"}).out, padded("init", "a.o") + padded("main", "a.o") + padded("put", "b.o"));
}

// The expected order compares bytes: 'Z' (0x5a) comes before '_' (0x5f), which comes before lower
// case, and "put" comes before "putc" because a prefix sorts first.
TEST_F(Index, SortedByUnsignedBytes) {
  dir.write("a.o", test_object({"alpha", "putc", "Zeta"}));
  dir.write("b.o", test_object({"put", "_under", "a_name_longer_than_thirty_two_chars"}));
  ok({"-c", "lib.a", "a.o", "b.o"});
  EXPECT_EQ(ok({"-s", "lib.a"}).out, padded("Zeta", "a.o") + padded("_under", "b.o") +
                                         padded("a_name_longer_than_thirty_two_chars", "b.o") +
                                         padded("alpha", "a.o") + padded("put", "b.o") + padded("putc", "a.o"));
}

// Of the names given to a.o, only the defined global and the absolute one reach the index; the
// undefined global, the name that starts with '.' and the local are left out. b.o adds nothing,
// because its static and its reference define no global.
TEST_F(Index, OnlyDefinedGlobalsAreIndexed) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({1, 2}));
  b.global("defined", 1, 0);
  b.global("absolute", -1, 0x40);
  b.global("undefined", 0);
  b.global(".dotted", 1, 0);
  b.local("static_one", 1, 0);
  b.file("source.asm");
  dir.write("a.o", b.build());
  dir.write("b.o", test_object(test_object_spec{.statics = {"static_one"}, .references = {"defined"}}));
  ok({"-c", "lib.a", "a.o", "b.o"});
  EXPECT_EQ(ok({"-s", "lib.a"}).out, padded("absolute", "a.o") + padded("defined", "a.o"));
}

TEST_F(Index, EmptySymbolSetGivesAFourByteIndex) {
  dir.write("a.o", test_object(test_object_spec{.statics = {"s"}}));
  ok({"-c", "lib.a", "a.o"});
  const auto bytes = dir.read("lib.a");
  // With no symbols the payload is just the zero count, so the size field reads "4l" and `-s`
  // prints nothing yet still exits with 0.
  EXPECT_EQ(std::string(bytes.begin() + 8 + 268, bytes.begin() + 8 + 278), std::string("4l\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(u32_at(bytes, 288), 0u);
  EXPECT_EQ(ok({"-s", "lib.a"}).out, "");
}

// After a.o is replaced and b.o deleted, the members move, so the index is checked by walking it
// rather than against fixed offsets.
TEST_F(Index, OffsetsFollowReplaceAndDelete) {
  for (const char* name : {"a", "b", "c"}) dir.write(std::string(name) + ".o", test_object({std::string("f_") + name}));
  ok({"-c", "lib.a", "a.o", "b.o", "c.o"});
  ok({"-r", "lib.a", "a.o"});
  ok({"-d", "lib.a", "b.o"});
  // Every offset of the index names the header of the member that defines the symbol.
  const auto bytes = dir.read("lib.a");
  const std::uint32_t count = u32_at(bytes, 288);
  ASSERT_EQ(count, 2u);
  // Names begin after the count and the `count` offsets; `name_at` moves past each name and its
  // NUL, so names and offsets are paired by position.
  std::size_t name_at = 288 + 4 + 4 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string symbol(reinterpret_cast<const char*>(&bytes[name_at]));
    name_at += symbol.size() + 1;
    const std::uint32_t offset = u32_at(bytes, 288 + 4 + 4 * i);
    // A symbol "f_c" must point at a header whose name field begins "c.o/", so the symbol without
    // its "f_" prefix gives the member's name.
    EXPECT_EQ(std::string(bytes.begin() + offset, bytes.begin() + offset + 4), symbol.substr(2) + ".o/") << symbol;
  }
  EXPECT_EQ(ok({"-s", "lib.a"}).out, padded("f_a", "a.o") + padded("f_c", "c.o"));
}

// In a library made elsewhere that holds two members of one name, a lookup
// of the name finds the first: the definitions of both go to its offset,
// and those of the members after them to their own.
TEST_F(Index, DefinitionsOfMembersOfOneNameGoToTheFirst) {
  const auto first = test_object({"f_first"});
  const auto second = test_object({"f_second"});
  dir.write("lib.a", test_archive({{.name = "a.o", .data = first},
                                   {.name = "b.o", .data = test_object({"f_b"})},
                                   {.name = "a.o", .data = second}}));
  dir.write("c.o", test_object({"f_c"}));
  // c.o is not yet in the library, so `-r` adds it after the three members made elsewhere, and the
  // index is rebuilt over all four.
  ok({"-r", "lib.a", "c.o"});
  const auto bytes = dir.read("lib.a");
  const std::uint32_t count = u32_at(bytes, 288);
  ASSERT_EQ(count, 4u);
  // The index's payload, unpadded, then a.o.
  const std::uint32_t a_at = 288 + 4 + 4 * count + sizeof "f_b" + sizeof "f_c" + sizeof "f_first" + sizeof "f_second";
  // For example, the 16 bytes of offsets and the 25 bytes of names put a.o at 288 + 4 + 16 + 25 =
  // 333; b.o follows a.o's header and data.
  const std::uint32_t b_at = a_at + 280 + static_cast<std::uint32_t>(first.size());
  const std::uint32_t c_at = b_at + 280 + static_cast<std::uint32_t>(test_object({"f_b"}).size()) + 280 +
                             static_cast<std::uint32_t>(second.size());
  // The entries in name order: f_b, f_c, f_first, f_second.
  const std::vector<std::uint32_t> expected{b_at, c_at, a_at, a_at};
  // f_second belongs to the second a.o, yet its entry holds a_at, the offset of the first member
  // of that name.
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(u32_at(bytes, 288 + 4 + 4 * i), expected[i]) << i;
}

TEST_F(Index, NoIndexSwitchRemovesTheIndex) {
  dir.write("a.o", test_object({"f"}));
  dir.write("b.o", test_object({"g"}));
  ok({"-c", "lib.a", "a.o"});
  ok({"-r", "-n", "lib.a", "b.o"});
  // After `-n` the first header after the 8 bytes at the start is a.o's own, beginning with 'a',
  // rather than the index's '/'.
  EXPECT_EQ(dir.read("lib.a")[8], 'a');
  const dover_result r = run_dover(dir, {"-s", "lib.a"});
  EXPECT_EQ(r.out, "error: this archive has no symbol index\n");
  EXPECT_EQ(r.status, 1);
}

// x and X differ only in case, so c.o clashes only on x. Each clash is reported against the first
// member that defined the name, so two clashes on x both name a.o. A name that one object defines
// twice names that object twice.
TEST_F(Index, DuplicateDefinitions) {
  dir.write("a.o", test_object({"x", "y"}));
  dir.write("b.o", test_object({"x"}));
  dir.write("c.o", test_object({"x", "X"}));
  dir.write("twice.o", test_object({"z", "z"}));
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-c", "lib.a", "a.o", "b.o"}, "error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\"\n"},
      {{"-c", "lib.a", "a.o", "b.o", "c.o"},
       "error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\"\n"
       "error: duplicate symbol \"x\" defined in \"a.o\" and \"c.o\"\n"},
      {{"-c", "lib.a", "twice.o"}, "error: duplicate symbol \"z\" defined in \"twice.o\" and \"twice.o\"\n"},
  };
  for (const auto& c : cases) {
    const dover_result r = run_dover(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    // Every case fails, so no library is left behind, and each case starts with no lib.a.
    EXPECT_FALSE(dir.exists("lib.a"));
  }
}

// A listing run exits with 1 when it finds a duplicate or damaged member, but it prints every
// member's line first, the 2-byte "JQ" member included.
TEST_F(Index, ListingRunsCollectAndReportAfterTheirOutput) {
  dir.write("lib.a", test_archive({{.name = "a.o", .data = test_object({"x"}), .date = "0l"},
                                   {.name = "b.o", .data = test_object({"x"}), .date = "0l"},
                                   {.name = "bad.o", .data = bytes_of("JQ"), .date = "0l"}}));
  const dover_result r = run_dover(dir, {"-t", "lib.a"}, {.env = {"TZ=UTC"}});
  auto line = [](const std::string& name, std::size_t size) {
    char text[128];
    std::snprintf(text, sizeof text, "%-24s  %06zu bytes  Thu Jan  1 00:00:00 1970\n", name.c_str(), size);
    return std::string(text);
  };
  const std::size_t size = test_object({"x"}).size();
  const std::string expected = line("a.o", size) + line("b.o", size) + line("bad.o", 2) +
                               "error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\"\n";
  // Only the start of the output is fixed, since the wording of bad.o's own messages is not what
  // this case checks.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_NE(r.out.find("error: ", expected.size()), std::string::npos);  // then bad.o's own errors
  EXPECT_EQ(r.status, 1);
}

// A library large enough to be read on several threads: the messages of
// damaged members and of duplicates come in member order, as a reading of
// one member after the other gives them, and the index names every symbol.
TEST_F(Index, LargeLibraryReportsInMemberOrder) {
  constexpr int members = 1500;
  const std::set<int> damaged = {7, 700, 1499};
  std::vector<test_member> library;
  std::map<std::string, std::string> definer;  // symbol -> member, sorted as the index is
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i) + ".o";
    std::vector<std::string> globals = {"s" + std::to_string(i)};
    // m3.o and m1200.o both define "dup", so the duplicate is reported between m700.o's errors and
    // m1499.o's, at the member where the second definition is read.
    if (i == 3 || i == 1200) globals.push_back("dup");
    library.push_back({.name = name, .data = damaged.contains(i) ? bytes_of("JQ") : test_object(globals)});
    if (damaged.contains(i)) continue;
    // `emplace` keeps an existing entry, so "dup" stays with m3.o, its first definer. Damaged
    // members contribute no symbols.
    for (const std::string& symbol : globals) definer.emplace(symbol, name);
  }
  dir.write("lib.a", test_archive(library));
  const auto header_errors = [](const std::string& member) {
    return "error: file header of \"" + member + "\" runs past the end of the file (2 bytes)\n" +
           "error: optional header of \"" + member + "\" runs past the end of the file (2 bytes)\n";
  };
  const std::string expected = header_errors("m7.o") + header_errors("m700.o") +
                               "error: duplicate symbol \"dup\" defined in \"m3.o\" and \"m1200.o\"\n" +
                               header_errors("m1499.o");
  const dover_result listed = run_dover(dir, {"-t", "lib.a"});
  EXPECT_EQ(listed.status, 1);
  const std::size_t errors = listed.out.find("error: ");
  ASSERT_NE(errors, std::string::npos);
  // Every member, the damaged ones included, gives exactly one listing line before the first
  // error, so 1500 newlines come before it.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.begin() + static_cast<std::ptrdiff_t>(errors), '\n'), members);
  EXPECT_EQ(listed.out.substr(errors), expected);

  // Without the damaged members and the duplicate, the library is written
  // with an index of every symbol.
  ok({"-d", "lib.a", "m7.o", "m700.o", "m1499.o", "m1200.o"});
  // Deleting m1200.o removes s1200, while "dup" stays defined by m3.o, so no duplicate remains.
  definer.erase("s1200");
  std::string symbols;
  for (const auto& [symbol, member] : definer) symbols += padded(symbol, member);
  EXPECT_EQ(ok({"-s", "lib.a"}).out, symbols);
}

TEST_F(Index, DamagedOrForeignIndexes) {
  const auto a = test_object({"f"});
  // 298 = the 8 bytes at the start, the 280-byte index header, then a payload of 10 bytes: a
  // 4-byte count, one 4-byte offset and "f" with its NUL.
  const std::uint32_t a_at = 8 + 280 + 4 + 4 + 2;  // after an index of one name "f"
  struct index_case {
    std::string what;
    std::vector<std::uint8_t> payload;
    std::string out;
  };
  const index_case cases[] = {
      {"too short", {1, 0}, "error: symbol index of \"lib.a\" is too short to hold its symbol count\n"},
      {"count past the payload", index_payload({a_at}, {"f"}, 1000),
       "error: symbol index of \"lib.a\" holds 1000 offsets, more than its 10 bytes have room for\n"},
      {"offset of no member", index_payload({a_at + 1}, {"f"}, 1),
       "error: symbol index of \"lib.a\": entry 0 gives offset 299, where no member begins\n"},
  };
  for (const auto& c : cases) {
    // Keep the member at the same offset whatever the index's size.
    std::vector<std::uint8_t> payload = c.payload;
    // The two-byte payload is left as it is; every other payload is made 10 bytes long, so a.o
    // stays at 298.
    if (payload.size() >= 4) payload.resize(10, 0);
    dir.write("lib.a", test_archive({{.data = payload, .raw_name = "/"}, {.name = "a.o", .data = a}}));
    const auto before = dir.read("lib.a");
    const dover_result r = run_dover(dir, {"-s", "lib.a"});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    // A damaged index makes `-s` fail without changing the file.
    EXPECT_EQ(dir.read("lib.a"), before) << c.what;
  }

  // A name that runs past the payload: the entries before it are listed.
  auto payload = index_payload({a_at + 5, a_at + 5}, {"f", "g"}, 2);
  // Dropping the last NUL leaves "g" without an end. The payload is then 15 bytes, so a.o's header
  // moves to 303, which is a_at + 5.
  payload.pop_back();
  dir.write("lib.a", test_archive({{.data = payload, .raw_name = "/"}, {.name = "a.o", .data = a}}));
  const dover_result r = run_dover(dir, {"-s", "lib.a"});
  // The message about entry 1 is printed before the listing of the entries that could be read.
  EXPECT_EQ(r.out, "error: symbol index of \"lib.a\": name of entry 1 runs past the end of the index\n" +
                       padded("f", "a.o"));
  EXPECT_EQ(r.status, 1);

  // A name given twice: the first occurrence wins, without a message.
  dir.write("b.o", test_object({"g"}));
  // 304 = 8 + 280 + a payload of 16 bytes: a 4-byte count, two 4-byte offsets, and "f" twice with
  // its NULs.
  const std::uint32_t first = 8 + 280 + 4 + 8 + 4;
  dir.write("lib.a", test_archive({{.data = index_payload({first, first + 280 + static_cast<std::uint32_t>(a.size())}, {"f", "f"}, 2), .raw_name = "/"},
                                   {.name = "a.o", .data = a},
                                   {.name = "b.o", .data = test_object({"g"})}}));
  // b.o's entry under the repeated name is dropped, and b.o's own "g" is not listed, because the
  // index holds no entry for it.
  EXPECT_EQ(ok({"-s", "lib.a"}).out, padded("f", "a.o"));
}

TEST_F(Index, DefinitionWithoutAFindableMemberIsAnError) {
  // A name with an inner '/' (possible only in archives made elsewhere): the
  // object is named "dir", but no member is found under that name.
  dir.write("lib.a", test_archive({{.data = test_object({"f"}), .raw_name = "dir/a.o/"}}));
  dir.write("b.o", test_object({"g"}));
  const auto before = dir.read("lib.a");
  const dover_result r = run_dover(dir, {"-r", "lib.a", "b.o"});
  EXPECT_EQ(r.out, "error: symbol \"f\" is defined by \"dir\", which no member name finds; the index cannot name it\n");
  EXPECT_EQ(r.status, 1);
  // The run fails before writing, so b.o is not added and the library's bytes stay as they were.
  EXPECT_EQ(dir.read("lib.a"), before);
}

}  // namespace
