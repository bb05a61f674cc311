// SPDX-License-Identifier: Apache-2.0
// Objects whose entries share what they point at, through the real binary:
// valid sharing is added, listed and indexed without an error, and an object
// whose entries all overlap is reported with bounded memory.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "archive_builder.h"
#include "dover_run.h"
#include "test_objects.h"

namespace {

TEST(SharedEntries, ValidSharingReadsWithoutError) {
  const struct {
    std::string what;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"12 static symbols naming one string of 1000 characters", object_sharing_a_name(12, 1000)},
      {"10000 static symbols naming one string of 200 characters", object_sharing_a_name(10000, 200)},
      {"auxiliary entries naming one string", object_sharing_aux_strings(12, 1000)},
      {"two sections sharing one block of contents", object_sharing_blocks(2, 4000, 0)},
      {"100 sections sharing one block of relocations", object_sharing_blocks(100, 8, 200)},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    dir.write("x.o", c.image);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "lib.a", "x.o"},
                                                 std::vector<std::string>{"-t", "lib.a"},
                                                 std::vector<std::string>{"-r", "lib.a", "x.o"}}) {
      const dover_result r = run_dover(dir, args);
      EXPECT_EQ(r.status, 0) << c.what << " " << args[0] << "\n" << r.out;
      EXPECT_EQ(r.out.find("error:"), std::string::npos) << c.what << " " << args[0] << "\n" << r.out;
      EXPECT_EQ(r.err, "") << c.what << " " << args[0];
    }
  }
}

// Objects of 1 MiB whose entries all overlap, as members of a library:
// reading them copies no more than a bounded amount again, then reports.
TEST(SharedEntries, OverlappingEverythingIsBounded) {
  const struct {
    std::string what;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"26000 symbols naming one string of 512 KiB", object_sharing_a_name(26000, 512 << 10)},
      {"7000 sections sharing one block of contents and one of relocations",
       object_sharing_blocks(7000, 300000, 30000)},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.image.size(), 1100000u) << c.what;
    temp_dir dir;
    const auto library = test_archive({{.name = "hostile.o", .data = c.image}});
    dir.write("lib.a", library);
    const dover_result r = run_dover(dir, {"-t", "lib.a"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.out.find("overlap too often\n"), std::string::npos) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)  // (Windows tells no peak of children)
    // The largest of the children so far: each test runs in a process of its
    // own, whose other children are these small runs. (The sanitizer's
    // shadow memory would count too.)
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 64 << 10) << c.what << ": peak KiB";
#endif
  }
}

}  // namespace
