// SPDX-License-Identifier: Apache-2.0
// Valid object files for the archive and command-line tests, made with the
// project's object builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_object_spec {
  std::vector<std::string> globals;     // defined external symbols
  std::vector<std::string> statics;     // static symbols
  std::vector<std::string> references;  // undefined external symbols
  std::size_t data_bytes = 0;           // size of an extra data section with contents
};

// A valid object image (processor of a class 10 row) that defines `globals`
// in its .text section.
std::vector<std::uint8_t> test_object(const test_object_spec& wanted);
inline std::vector<std::uint8_t> test_object(const std::vector<std::string>& globals) {
  return test_object(test_object_spec{.globals = globals});
}

// Valid objects whose entries share what they point at, as the format
// allows: `symbols` static symbols that all name one string of `length`
// characters; `sections` sections whose contents (`contents` bytes) and
// relocations (`relocs` entries) are one block each; `files` pairs of a
// ".file" and an ".ident" symbol whose auxiliary entries all name one
// string of `length` characters.
std::vector<std::uint8_t> object_sharing_a_name(std::size_t symbols, std::size_t length);
std::vector<std::uint8_t> object_sharing_blocks(std::size_t sections, std::size_t contents, std::size_t relocs);
std::vector<std::uint8_t> object_sharing_aux_strings(std::size_t files, std::size_t length);
