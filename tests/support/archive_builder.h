// SPDX-License-Identifier: Apache-2.0
// Builds archive files byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_member {
  std::string name;           // written as NAME '/' then NULs, unless raw_name is set
  std::vector<std::uint8_t> data;
  std::string date = "1000000000l";
  std::string size;           // the size field's text; empty: decimal size + 'l'
  std::string raw_name;       // when set, the name field's exact text (NUL padded)
};

// The 280-byte header of a member, filled as the librarian fills it.
std::vector<std::uint8_t> test_member_header(const test_member& member);

// The magic followed by each member's header and data.
std::vector<std::uint8_t> test_archive(const std::vector<test_member>& members);

// Bytes of a text.
std::vector<std::uint8_t> bytes_of(const std::string& text);
