// SPDX-License-Identifier: Apache-2.0
// Inputs that once broke a parser or let a damaged library through, each run
// through the code that it broke: it must now end in the right error, with
// no crash, no assertion and nothing undefined.

#include <gtest/gtest.h>

#include <memory>

#include "archive_builder.h"
#include "kvarchive.h"
#include "kvdiag.h"

namespace {

// The run context of these tests.
kv_diag_context diag;

std::shared_ptr<const kv_file_image> image_of(const std::vector<std::uint8_t>& bytes) {
  return std::make_shared<const kv_file_image>(bytes);
}

// A member named '/' after the first one: once the members before it were
// deleted, a modifying run took it for the index, never read it as an object
// and wrote it back first, where every later run took its bytes for an index.
TEST(FuzzRegressions, SecondMemberNamedLikeTheIndex) {
  const auto bytes = test_archive({{.name = "a.o"}, {.raw_name = "/"}});
  const auto errors = diag.errors;
  testing::internal::CaptureStdout();
  const kv_member_list list = kv_archive_read_image(diag, image_of(bytes), "lib.a").members;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: member at offset 288 of \"lib.a\" has the name of a symbol index, which only the first member may "
            "have\n");
  EXPECT_EQ(diag.errors, errors + 1);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->next, nullptr);  // reported, and kept
}

// Header numbers in fields wider than the archive's own: the value stopped
// at 2^62 only after a multiplication that could already overflow.
TEST(FuzzRegressions, WideHeaderNumbersDoNotOverflow) {
  const struct {
    std::string field;
    std::int64_t value;
  } cases[] = {
      {"0x" + std::string(30, 'f'), std::int64_t{1} << 62},
      {std::string(40, '9'), std::int64_t{1} << 62},
      {"-0" + std::string(38, '7'), -(std::int64_t{1} << 62)},
      {"0x3fffffffffffffff", (std::int64_t{1} << 62) - 1},
      {"4611686018427387903", (std::int64_t{1} << 62) - 1},
  };
  for (const auto& c : cases) {
    std::int64_t value = 0;
    EXPECT_TRUE(kv_header_number(c.field.data(), c.field.size(), value)) << c.field;
    EXPECT_EQ(value, c.value) << c.field;
  }
}

}  // namespace
