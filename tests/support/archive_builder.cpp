// SPDX-License-Identifier: Apache-2.0
#include "archive_builder.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies at most `width` bytes of `text` into the field at `offset` and fills the rest of the
// field with NULs. Longer text is cut to the field, so a 300-byte raw name keeps only its first
// 256 bytes.
void fill(std::vector<std::uint8_t>& header, std::size_t offset, std::size_t width, const std::string& text) {
  const std::size_t used = std::min(width, text.size());
  std::memcpy(header.data() + offset, text.data(), used);
  std::fill(header.begin() + static_cast<std::ptrdiff_t>(offset + used),
            header.begin() + static_cast<std::ptrdiff_t>(offset + width), 0);
}

}  // namespace

std::vector<std::uint8_t> test_member_header(const test_member& member) {
  // Every byte is overwritten: the name goes at 0 to 255, the date at 256 to 267, the size at 268
  // to 277, and the two closing bytes at 278 and 279.
  std::vector<std::uint8_t> header(280, ' ');
  fill(header, 0, 256, member.raw_name.empty() ? member.name + "/" : member.raw_name);
  fill(header, 256, 12, member.date);
  // With no size text given, 5 data bytes give the size field "5l".
  fill(header, 268, 10, member.size.empty() ? std::to_string(member.data.size()) + "l" : member.size);
  header[278] = '!';
  header[279] = '<';
  return header;
}

std::vector<std::uint8_t> test_archive(const std::vector<test_member>& members) {
  // Members follow the magic with no padding between one member's data and the next header.
  std::vector<std::uint8_t> bytes = bytes_of("!<arch>\n");
  for (const test_member& member : members) {
    const auto header = test_member_header(member);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), member.data.begin(), member.data.end());
  }
  return bytes;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
