// SPDX-License-Identifier: Apache-2.0
// The archive reader on a library large enough to be walked in regions on
// several threads: the magic, then the input (less its own magic, if it has
// one) over and over until the image holds 9 MiB. Aborts unless the reader
// keeps exactly the members that one walk from the start, made here, finds,
// at the same places, and counts the same errors.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::size_t image_size = 9 << 20;

std::vector<std::uint8_t> tiled(const std::uint8_t* data, std::size_t size) {
  if (size >= KV_ARCHIVE_MAGIC_SIZE && std::memcmp(data, KV_ARCHIVE_MAGIC, KV_ARCHIVE_MAGIC_SIZE) == 0) {
    data += KV_ARCHIVE_MAGIC_SIZE;
    size -= KV_ARCHIVE_MAGIC_SIZE;
  }
  std::vector<std::uint8_t> image(KV_ARCHIVE_MAGIC, KV_ARCHIVE_MAGIC + KV_ARCHIVE_MAGIC_SIZE);
  while (size != 0 && image.size() < image_size) image.insert(image.end(), data, data + size);
  return image;
}

// The members' header positions that one walk from the start finds, and
// the errors that it reports.
struct walk {
  std::vector<std::uint64_t> positions;
  int errors = 0;
};

walk walk_from_the_start(const std::vector<std::uint8_t>& image) {
  walk found;
  std::uint64_t position = KV_ARCHIVE_MAGIC_SIZE;
  while (image.size() - position >= KV_MEMBER_HEADER_SIZE) {
    kv_archive_member member;
    std::memcpy(&member.header, image.data() + position, KV_MEMBER_HEADER_SIZE);
    const std::int64_t size = kv_member_size(member);
    if (size < 0 || static_cast<std::uint64_t>(size) > image.size() - position - KV_MEMBER_HEADER_SIZE) {
      ++found.errors;
      break;
    }
    if (!found.positions.empty() && kv_archive_have_index(&member)) ++found.errors;
    found.positions.push_back(position);
    position += KV_MEMBER_HEADER_SIZE + static_cast<std::uint64_t>(size);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  const auto image = std::make_shared<kv_file_image>(tiled(data, size));
  const kv_member_list members = kv_archive_read_image(fuzz_diag(), image, "fuzz.a").members;
  const walk expected = walk_from_the_start(image->data);
  if (fuzz_diag().errors != expected.errors) std::abort();
  std::size_t i = 0;
  for (const kv_archive_member* member = members.get(); member != nullptr; member = member->next.get(), ++i) {
    if (i == expected.positions.size()) std::abort();
    const std::uint64_t position = expected.positions[i];
    if (static_cast<std::uint64_t>(member->offset) != position) std::abort();
    if (member->data.data() != image->data.data() + position + KV_MEMBER_HEADER_SIZE) std::abort();
  }
  if (i != expected.positions.size()) std::abort();
  return 0;
}
