// SPDX-License-Identifier: Apache-2.0
// mkseeds: writes the seed corpora of the fuzz targets, one directory per
// target under the directory given as its argument.
//
//   mkseeds DIRECTORY
//
// The seeds are small valid inputs that reach every part of each parser:
// objects with word and byte sections, relocations, line numbers and
// auxiliary entries of every kind, and archives with and without a symbol
// index. Archives are put together by the library's own index builder and
// writer, so each seed is what dover itself writes. The output is the same
// byte for byte on every run.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvarchive.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvobjbuilder.h"
#include "tool_arguments.h"

namespace {

// The context of the seeds made: an error in one is printed and fails the tool.
kv_diag_context diag;

using bytes = std::vector<std::uint8_t>;

// An object with a word section that has relocations and line numbers, a
// byte section, an uninitialised section, and symbols with auxiliary entries
// of every kind: file, section, directive, identification and plain.
bytes rich_object() {
  kv_objbuilder b;
  b.file("serial_driver.asm");
  b.section(".text", STYP_TEXT, 0x0100, kv_objbuilder::words({0x0e19, 0x6e8b, 0x0012, 0xd7fe}));
  b.section(".idata", STYP_DATA, 0x0040, {0x01, 0x02, 0x03});
  b.section(".udata", STYP_BSS, 0x0060).size = 4;
  b.section_symbol(1);
  b.section_symbol(2);
  b.global("serial_open", 1, 0x0100);
  b.global("serial_receive_buffer", 2, 0x0040);
  b.local("state", 3, 0x0060);
  b.global("delay", 0);
  b.symbol(".direct", -2, 0, 0).aux.push_back(kv_objbuilder::aux_direct('a', "assert state"));
  b.symbol(".ident", -2, 0, 0).aux.push_back(kv_objbuilder::aux_ident("seed"));
  kv_objbuilder_aux plain;  // kept as stored
  plain.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  b.local("helper", 1, 0x0104).aux.push_back(plain);
  // Entry indexes by position in the symbol list: 3 serial_open, 4
  // serial_receive_buffer, 6 delay, 9 helper.
  const std::uint32_t delay = b.entry_index(6);
  b.sections[0].relocs = {{0, delay, 0, 1}, {4, b.entry_index(4), 2, 2}, {8, delay, -1, 3}};
  b.sections[0].linenums = {{b.entry_index(3), 10, 0x0100}, {b.entry_index(9), 14, 0x0104}};
  // The section entries count what the sections ended up holding.
  b.symbols[1].aux[0] = kv_objbuilder::aux_scn(8, 3, 2);
  b.symbols[2].aux[0] = kv_objbuilder::aux_scn(3, 0, 0);
  return b.build();
}

// Sections of program-memory data and an odd-sized word section, under the
// class that gives program memory byte addresses.
bytes byte_addressed_object() {
  kv_objbuilder b;
  b.use_class(CLASS_CORE16_BYTE);
  b.section(".cinit", STYP_DATA_ROM, 0x0100, kv_objbuilder::words({0x1111, 0x2222, 0x3333}));
  b.section(".odd", STYP_TEXT, 0x0200, {0xaa, 0xbb, 0xcc});
  b.global("initialisation_table", 1, 0x0100);
  b.global("a_name_long_enough_for_the_string_table", 2, 0x0200);
  return b.build();
}

// A member object of the archive seeds: a code section that defines the
// given global symbols and refers to `reference`.
bytes member_object(const std::vector<std::string>& globals, const std::string& reference) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678}));
  for (const std::string& name : globals) b.global(name, 1, 2);
  b.local("local", 1, 0);
  if (!reference.empty()) b.global(reference, 0);
  return b.build();
}

// A member as dover adds one, under a fixed date.
kv_member_list new_member(const std::string& name, const bytes& data) {
  auto image = std::make_shared<kv_file_image>(data);
  auto member = std::make_unique<kv_archive_member>();
  std::memset(&member->header, ' ', sizeof member->header);
  kv_header_fill(member->header.name, sizeof member->header.name, name + "/");
  kv_header_fill(member->header.date, sizeof member->header.date, "1136073600l");
  kv_header_fill(member->header.size, sizeof member->header.size, std::to_string(data.size()) + "l");
  std::memcpy(member->header.trailer, KV_ARCHIVE_MAGIC, sizeof member->header.trailer);
  member->data = std::span<const std::uint8_t>(image->data);
  member->storage = std::move(image);
  return member;
}

// The archive file of the members, in order, with a symbol index first
// when `indexed` is set: the list that dover writes back. The members of an
// indexed archive are read as objects, as dover reads them.
bytes archive(const std::vector<std::pair<std::string, bytes>>& members, bool indexed) {
  kv_member_list list;
  kv_member_list* tail = &list;
  for (const auto& [name, data] : members) {
    *tail = new_member(name, data);
    tail = &(*tail)->next;
  }
  if (indexed) {
    kv_definition_table definitions;
    kv_archive_make_index(diag, list.get(), &definitions);
    list = kv_archive_add_index(diag, &definitions, std::move(list)).value;
  }
  bytes file;
  for (const std::span<const std::uint8_t> piece : kv_archive_layout(list.get())) {
    file.insert(file.end(), piece.begin(), piece.end());
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: mkseeds DIRECTORY\n"
      "Writes the seed corpora of the fuzz targets into DIRECTORY, one folder per target.\n";
  int status = 0;
  const std::optional<std::string> folder = kv_tool_folder_argument(argc, argv, usage, status);
  if (!folder) return status;
  const std::filesystem::path directory = *folder;

  const bytes empty_object = kv_objbuilder().build();
  const bytes rich = rich_object();
  const bytes byte_addressed = byte_addressed_object();
  const bytes a = member_object({"main", "init"}, "put");
  const bytes b = member_object({"put"}, "");
  const bytes statics_only = member_object({}, "main");

  const bytes indexed = archive({{"a.o", a}, {"b.o", b}}, true);
  const bytes plain = archive({{"a.o", a}, {"b.o", b}}, false);
  const bytes magic_only = archive({}, false);
  const bytes empty_index = archive({{"statics.o", statics_only}}, true);
  const bytes kinds = archive({{"rich.o", rich}, {"bytes.o", byte_addressed}, {"empty.o", empty_object}}, true);
  const bytes zero_size = archive({{"nothing", {}}, {"b.o", b}}, false);

  const std::vector<std::pair<const char*, std::vector<std::pair<const char*, const bytes*>>>> corpora = {
      {"fuzz_object", {{"empty.o", &empty_object}, {"rich.o", &rich}, {"byte_addressed.o", &byte_addressed},
                       {"member.o", &a}}},
      {"fuzz_archive", {{"indexed.a", &indexed}, {"plain.a", &plain}, {"magic_only.a", &magic_only},
                        {"zero_size.a", &zero_size}}},
      {"fuzz_archive_regions", {{"indexed.a", &indexed}, {"plain.a", &plain}, {"zero_size.a", &zero_size}}},
      {"fuzz_index", {{"indexed.a", &indexed}, {"empty_index.a", &empty_index}, {"kinds.a", &kinds}}},
      {"fuzz_roundtrip", {{"indexed.a", &indexed}, {"plain.a", &plain}, {"magic_only.a", &magic_only},
                          {"empty_index.a", &empty_index}, {"kinds.a", &kinds}}},
  };
  for (const auto& [target, seeds] : corpora) {
    std::error_code error;
    std::filesystem::create_directories(directory / target, error);
    for (const auto& [name, content] : seeds) {
      const std::filesystem::path path = directory / target / name;
      if (!kv_objbuilder_write_file(path.string(), *content)) {
        std::perror(path.string().c_str());
        return 1;
      }
    }
  }
  // A seed that draws an error (printed above) reaches less of the parsers.
  return diag.errors == 0 ? 0 : 1;
}
