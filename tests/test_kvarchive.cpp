// SPDX-License-Identifier: Apache-2.0
// Archive files through the library: identification, header fields, reading,
// offsets, the byte-exact round trip, the member listing and the member
// operations.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive_builder.h"
#include "dover_run.h"
#include "kvarchive.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvfile.h"
#include "kvsymbol.h"
#include "test_objects.h"

namespace {

// The run context of these tests.
kv_diag_context diag;

std::shared_ptr<kv_file_image> image_of(const std::vector<std::uint8_t>& bytes) {
  return std::make_shared<kv_file_image>(bytes);
}

std::vector<std::string> names_of(const kv_archive_member* list) {
  std::vector<std::string> names;
  for (; list != nullptr; list = list->next.get()) names.push_back(kv_member_name(*list));
  return names;
}

std::vector<std::uint8_t> joined(const kv_archive_member* list) {
  std::vector<std::uint8_t> bytes;
  for (const auto& piece : kv_archive_layout(list)) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

TEST(IdentifyFile, ByFirstBytes) {
  temp_dir dir;
  const struct {
    std::string content;
    kv_file_kind kind;
  } cases[] = {
      {"", KV_FILE_OTHER},
      {"J", KV_FILE_OTHER},
      {"JQ", KV_FILE_OBJECT},
      {"JQxxxxx", KV_FILE_OBJECT},
      {"JQ!<arch>\n", KV_FILE_OBJECT},
      {"!<arch>", KV_FILE_OTHER},
      {"!<arch>\n", KV_FILE_ARCHIVE},
      {"!<arch>\nrest", KV_FILE_ARCHIVE},
      {"QJ", KV_FILE_OTHER},
  };
  for (const auto& c : cases) {
    dir.write("f", c.content);
    EXPECT_EQ(kv_identify_file((dir / "f").string()), c.kind) << '"' << c.content << '"';
  }
  EXPECT_EQ(kv_identify_file((dir / "missing").string()), KV_FILE_UNREADABLE);
}

// A regular file that ends before the size it tells was cut short while it
// was being read: a failure, never taken for the whole file. Files of the
// kernel's /sys tell the size of a page and hold less.
TEST(WholeFile, FileEndingBeforeItsSizeFails) {
  const std::string path = "/sys/kernel/uevent_seqnum";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) < 64) {
    GTEST_SKIP() << "no file that tells a size larger than it holds";
  }
  try {
    kv_read_file_image(path);
    FAIL() << "read whole";
  } catch (const kv_file_error& failure) {
    EXPECT_EQ(std::string(failure.what()), path + ": the file was cut short while it was being read");
  }
}

// A stream that never ends is let go of as soon as it holds more than the
// most the caller allows: the image holds no bytes, tells a size above that
// bound, and no more than a pipe's worth past it was taken from the writer.
TEST(WholeFile, AStreamIsLetGoOfOnceItHoldsMoreThanTheMost) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs here";
#else
  temp_dir dir;
  const std::string path = (dir / "f.a").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  constexpr std::int64_t most = 1 << 20;
  // Held open to read until the reader under test is done, so that the
  // writer's open never waits and that reader never finds the stream ended
  // before it began; once it is closed, the writer's next write fails.
  const int until_written = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(until_written, 0);
  std::uint64_t fed = 0;
  std::thread feed([&] {
    block_broken_pipe_signal();
    const int fifo = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> block(64 << 10, 0);
    std::memcpy(block.data(), "!<arch>\n", 8);
    for (ssize_t wrote; fed < (std::uint64_t{1} << 30) && (wrote = ::write(fifo, block.data(), block.size())) > 0;) {
      fed += static_cast<std::uint64_t>(wrote);
      std::fill_n(block.data(), 8, 0);
    }
    ::close(fifo);
  });
  kv_file_kind kind;
  const std::unique_ptr<kv_file_image> image = kv_read_file_of_kind(path, KV_FILE_ARCHIVE, kind, SIZE_MAX, most);
  ::close(until_written);
  feed.join();
  ASSERT_EQ(kind, KV_FILE_ARCHIVE);
  EXPECT_GT(image->size, most);
  EXPECT_TRUE(image->bytes().empty());
  EXPECT_LT(fed, static_cast<std::uint64_t>(most) + (4 << 20));
#endif
}

TEST(HeaderNumber, ReadsLikeIntegerScan) {
  const struct {
    std::string text;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"300l", true, 300},     {"  42l", true, 42},   {"0x1Fl", true, 31},     {"017l", true, 15},
      {"0l", true, 0},         {"-5l", true, -5},     {"+7", true, 7},         {"1234567890", true, 1234567890},
      {"l", false, 0},         {"", false, 0},        {"  ", false, 0},        {"08", true, 0},
      {"0x", true, 0},         {"12ab", true, 12},
  };
  for (const auto& c : cases) {
    char field[10] = {};
    std::memcpy(field, c.text.data(), std::min(c.text.size(), sizeof field));
    std::int64_t value = -99;
    EXPECT_EQ(kv_header_number(field, sizeof field, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(HeaderNumber, StaysInsideItsField) {
  // Ten digits fill the size field; the digits of the next bytes do not count.
  const char bytes[] = "123456789012";
  std::int64_t value = 0;
  ASSERT_TRUE(kv_header_number(bytes, 10, value));
  EXPECT_EQ(value, 1234567890);
}

TEST(HeaderFill, CutsAndPadsWithNul) {
  char field[10];
  std::memset(field, ' ', sizeof field);
  kv_header_fill(field, sizeof field, "300l");
  EXPECT_EQ(std::string(field, 10), std::string("300l\0\0\0\0\0\0", 10));
  kv_header_fill(field, sizeof field, "1000000000l");
  EXPECT_EQ(std::string(field, 10), "1000000000");
}

TEST(MemberName, RulesOfTheNameField) {
  const struct {
    std::string raw;
    std::string listed;
    std::string looked_up;
  } cases[] = {
      {"x.o/", "x.o", "x.o"},
      {"my file.o/", "my", "my"},
      {"  lead.o/", "lead.o", "lead.o"},
      {"/" + std::string(255, ' '), "", ""},
      {"a/b/", "a", "a/b"},
      {std::string(255, 'n') + "/", std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, ' '), "", ""},
      {"lib\\a.o/", "lib\\a.o", "lib\\a.o"},
  };
  for (const auto& c : cases) {
    kv_archive_member member;
    const auto header = test_member_header({.name = "", .raw_name = c.raw});
    std::memcpy(&member.header, header.data(), header.size());
    EXPECT_EQ(kv_member_name(member), c.listed) << c.raw;
    EXPECT_EQ(kv_member_lookup_name(member), c.looked_up) << c.raw;
  }
}

TEST(ArchiveRead, MembersOffsetsAndRoundTrip) {
  const auto bytes = test_archive({{.name = "a.o", .data = std::vector<std::uint8_t>(30, 1)},
                                   {.name = "b.o", .data = std::vector<std::uint8_t>(100, 2)},
                                   {.name = "c.o", .data = std::vector<std::uint8_t>(5, 3)}});
  ASSERT_EQ(bytes.size(), 983u);
  const kv_archive_contents read = kv_archive_read_image(diag, image_of(bytes), "lib.a");
  EXPECT_EQ(read.status, KV_ARCHIVE_SOUND);
  EXPECT_EQ(read.errors, 0);
  const kv_member_list& list = read.members;
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"a.o", "b.o", "c.o"}));
  std::vector<std::int64_t> offsets;
  for (auto* m = list.get(); m != nullptr; m = m->next.get()) offsets.push_back(m->offset);
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{8, 318, 698}));
  EXPECT_EQ(joined(list.get()), bytes);
}

TEST(ArchiveRead, MappedFileReadsLikeTheSameBytesInMemory) {
#ifdef KV_PORTABLE
  GTEST_SKIP() << "this build reads files and never maps them";
#endif
  // Members of many sizes, so that headers fall across every boundary of
  // the pieces in which a mapped archive's headers are copied.
  std::vector<test_member> members;
  std::mt19937 random(7);
  for (int i = 0; i < 400; ++i) {
    members.push_back({.name = "m" + std::to_string(i) + ".o",
                       .data = std::vector<std::uint8_t>(random() % 5000, static_cast<std::uint8_t>(i))});
  }
  const auto bytes = test_archive(members);
  ASSERT_GT(bytes.size(), 1u << 20);
  temp_dir dir;
  dir.write("lib.a", bytes);
  kv_file_kind kind;
  std::shared_ptr<kv_file_image> mapped = kv_read_file_of_kind((dir / "lib.a").string(), KV_FILE_ARCHIVE, kind, 0);
  ASSERT_EQ(kind, KV_FILE_ARCHIVE);
  ASSERT_TRUE(mapped->mapping);
  const auto from_file = kv_archive_read_image(diag, mapped, "lib.a").members;
  const auto in_memory = kv_archive_read_image(diag, image_of(bytes), "lib.a").members;
  EXPECT_EQ(names_of(from_file.get()), names_of(in_memory.get()));
  EXPECT_EQ(joined(from_file.get()), bytes);
  // A copy of a member's bytes taken from the file is the member's bytes.
  const kv_archive_member* last = from_file.get();
  while (last->next) last = last->next.get();
  std::vector<std::uint8_t> copy(last->data.size());
  mapped->copy(static_cast<std::uint64_t>(last->data.data() - mapped->bytes().data()), copy);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), last->data.begin(), last->data.end()));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#elif defined(__has_feature)
constexpr bool address_sanitized = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitized = false;
#endif

// A mapped archive that another process cuts short raises SIGBUS in the
// program that reads the lost part, whether it holds the archive locked or
// not: what then happens is the program's choice (dover ends the run with
// the path). A program that asks for no mapping gets the file read.
TEST(ArchiveReadDeathTest, MappedFileCutShortRaisesSIGBUSUnlessMappingIsRefused) {
#if defined(KV_PORTABLE) || !defined(SIGBUS)
  GTEST_SKIP() << "this build reads files and never maps them";
#else
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    temp_dir dir;
    const std::string path = (dir / "lib.a").string();
    const auto bytes = test_archive({{.name = "big.o", .data = std::vector<std::uint8_t>(1 << 17, 7)}});
    dir.write("lib.a", bytes);
    kv_file_lock lock;
    if (locked) {
      ASSERT_EQ(lock.acquire(diag, path, std::chrono::seconds(10)), kv_file_lock::outcome::held);
    }
    kv_file_kind kind;
    const std::shared_ptr<kv_file_image> read = kv_map_file_of_kind(path, lock, KV_FILE_ARCHIVE, kind, false);
    ASSERT_EQ(kind, KV_FILE_ARCHIVE);
    EXPECT_FALSE(read->mapping);
    EXPECT_EQ(std::vector<std::uint8_t>(read->bytes().begin(), read->bytes().end()), bytes);
    const std::shared_ptr<kv_file_image> image = kv_map_file_of_kind(path, lock, KV_FILE_ARCHIVE, kind);
    ASSERT_EQ(kind, KV_FILE_ARCHIVE);
    ASSERT_TRUE(image->mapping);
    EXPECT_EXIT(
        {
          std::filesystem::resize_file(path, 0);
          const volatile std::uint8_t last = image->bytes().back();
          static_cast<void>(last);
        },
        // Under AddressSanitizer its own handler reports the signal and
        // exits with status 1 instead.
        [](int status) {
          return testing::KilledBySignal(SIGBUS)(status) || (address_sanitized && testing::ExitedWithCode(1)(status));
        },
        "");
  }
#endif
}

TEST(ArchiveRead, EmptyMembersAndTrailingBytes) {
  const auto bytes = test_archive({{.name = "empty.o"}, {.name = "b.o", .data = bytes_of("xyz")}});
  EXPECT_EQ(joined(kv_archive_read_image(diag, image_of(bytes), "lib.a").members.get()), bytes);
  // Fewer bytes than a header after the last member: ignored without a
  // message, and left out of the layout written from the list.
  for (const std::size_t extra : {1, 279}) {
    auto padded = bytes;
    padded.insert(padded.end(), extra, '\n');
    const auto errors = diag.errors;
    testing::internal::CaptureStdout();
    const auto list = kv_archive_read_image(diag, image_of(padded), "lib.a").members;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << extra;
    EXPECT_EQ(diag.errors, errors) << extra;
    EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"empty.o", "b.o"})) << extra;
    EXPECT_EQ(joined(list.get()), bytes) << extra;
  }
}

// An archive without members and a file that is no archive both give no
// members and count nothing; the status tells them apart.
TEST(ArchiveRead, MagicAloneAndForeignFiles) {
  const struct {
    std::string bytes;
    kv_archive_status status;
  } cases[] = {
      {"!<arch>\n", KV_ARCHIVE_EMPTY},
      {"!<arch>\n" + std::string(279, '\n'), KV_ARCHIVE_EMPTY},
      {"JQ stuff", KV_ARCHIVE_NOT_ARCHIVE},
      {"!<arch>", KV_ARCHIVE_NOT_ARCHIVE},
      {"", KV_ARCHIVE_NOT_ARCHIVE},
  };
  for (const auto& c : cases) {
    const auto errors = diag.errors;
    const kv_archive_contents read = kv_archive_read_image(diag, image_of(bytes_of(c.bytes)), "a");
    EXPECT_EQ(read.status, c.status) << c.bytes;
    EXPECT_EQ(read.members, nullptr) << c.bytes;
    EXPECT_EQ(read.errors, 0) << c.bytes;
    EXPECT_EQ(diag.errors, errors) << c.bytes;
  }
  EXPECT_EQ(joined(nullptr), bytes_of("!<arch>\n"));
}

TEST(ArchiveRead, DamagedHeadersKeepTheMembersBefore) {
  const struct {
    std::string size_field;
    std::size_t data_bytes;
    std::string message;
  } cases[] = {
      {"-1l", 0, "error: invalid size in the header of member \"bad.o\" at offset 292 of \"lib.a\"\n"},
      {"abc", 0, "error: invalid size in the header of member \"bad.o\" at offset 292 of \"lib.a\"\n"},
      {"500l", 20, "error: data of member \"bad.o\" at offset 292 runs past the end of \"lib.a\"\n"},
      {"9999999999", 20, "error: data of member \"bad.o\" at offset 292 runs past the end of \"lib.a\"\n"},
  };
  for (const auto& c : cases) {
    const auto bytes = test_archive({{.name = "good.o", .data = bytes_of("1234")},
                                     {.name = "bad.o", .data = std::vector<std::uint8_t>(c.data_bytes), .size = c.size_field},
                                     {.name = "after.o", .data = bytes_of("5")}});
    const auto errors = diag.errors;
    testing::internal::CaptureStdout();
    const kv_archive_contents read = kv_archive_read_image(diag, image_of(bytes), "lib.a");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(diag.errors, errors + 1);
    EXPECT_EQ(read.errors, 1) << c.size_field;
    EXPECT_EQ(read.status, KV_ARCHIVE_DAMAGED) << c.size_field;
    EXPECT_EQ(names_of(read.members.get()), std::vector<std::string>{"good.o"}) << c.size_field;
  }
}

// An archive of many megabytes is walked in regions on several threads,
// each starting at what looks like a header: the list and the messages must
// be those of one walk from the start, wherever the regions fall. The
// members' data carry decoys: headers that chain from one member's data to
// the next, beside the real chain.
TEST(ArchiveRead, LargeArchivesReadAsOneWalkFromTheStart) {
  constexpr std::size_t members = 3000;
  constexpr std::size_t data_size = 8000;  // 24 MB in all
  const auto decoy = test_member_header({.name = "decoy.o", .size = std::to_string(data_size) + "l"});
  const struct {
    const char* label;
    bool decoys;
    std::size_t damaged;  // the member with a damaged size field, or `members`
    std::size_t index_named;  // the member named like the index, or `members`
    std::string message;
  } cases[] = {
      {"sound", false, members, members, ""},
      {"decoys", true, members, members, ""},
      {"damaged late", true, 2500, members,
       "error: invalid size in the header of member \"m2500.o\" at offset 20700008 of \"lib.a\"\n"},
      {"index named late", false, members, 2000,
       "error: member at offset 16560008 of \"lib.a\" has the name of a symbol index, which only the first member "
       "may have\n"},
  };
  for (const auto& c : cases) {
    std::vector<test_member> built;
    for (std::size_t i = 0; i < members; ++i) {
      test_member member{.name = "m" + std::to_string(i) + ".o", .data = std::vector<std::uint8_t>(data_size, 'x')};
      if (c.decoys) std::copy(decoy.begin(), decoy.end(), member.data.begin() + 100);
      if (i == c.damaged) member.size = "junk";
      if (i == c.index_named) member.raw_name = "/";
      built.push_back(std::move(member));
    }
    const auto bytes = test_archive(built);
    const auto image = image_of(bytes);
    testing::internal::CaptureStdout();
    const auto list = kv_archive_read_image(diag, image, "lib.a").members;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.label;
    const std::size_t kept = std::min(c.damaged, members);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kept; ++i) names.push_back(i == c.index_named ? "" : built[i].name);
    EXPECT_EQ(names_of(list.get()), names) << c.label;
    std::int64_t offset = 8;
    for (const kv_archive_member* m = list.get(); m != nullptr; m = m->next.get(), offset += 280 + data_size) {
      ASSERT_EQ(m->offset, offset) << c.label;
      ASSERT_EQ(m->data.data(), image->bytes().data() + offset + 280) << c.label;
    }
    if (kept == members) {
      EXPECT_EQ(joined(list.get()), bytes) << c.label;
    }
  }
}

TEST(ArchiveList, SkipsIndexPadsNamesAndSizes) {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  ::setenv("TZ", "UTC", 1);
  ::tzset();
#endif
  const auto bytes = test_archive({{.data = bytes_of("abcd"), .raw_name = "/"},
                                   {.name = "x.o", .data = std::vector<std::uint8_t>(300), .date = "889020309l"},
                                   {.name = "a_rather_long_member_name.o", .data = bytes_of("z"), .date = "0l"}});
  const auto list = kv_archive_read_image(diag, image_of(bytes), "lib.a").members;
  ASSERT_TRUE(kv_archive_have_index(list.get()));
  testing::internal::CaptureStdout();
  kv_archive_list_members(diag, list.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "x.o                       000300 bytes  Wed Mar  4 14:05:09 1998\n"
            "a_rather_long_member_name.o  000001 bytes  Thu Jan  1 00:00:00 1970\n");
}

TEST(ArchiveWrite, EmptyListWritesTheMagicAlone) {
  temp_dir dir;
  kv_archive_write(diag, nullptr, (dir / "lib.a").string());
  EXPECT_EQ(dir.read("lib.a"), bytes_of("!<arch>\n"));
  const kv_archive_contents read = kv_archive_read(diag, (dir / "lib.a").string());
  EXPECT_EQ(read.status, KV_ARCHIVE_EMPTY);
  EXPECT_EQ(read.members, nullptr);
}

// The members kept from an archive are written from its file (copied by the
// system where it can): the new library holds the bytes of the list's
// layout, whether it is another file, replaces the archive read, or
// rewrites it in place because it has another link, where the members kept
// view the very file being rewritten.
TEST(ArchiveWrite, MembersKeptFromAnArchiveAreCopiedFromItsFile) {
  std::vector<test_member> members;
  for (int i = 0; i < 64; ++i) {
    members.push_back({.name = "m" + std::to_string(i) + ".o",
                       .data = std::vector<std::uint8_t>(1000 + i, static_cast<std::uint8_t>(i))});
  }
  const auto bytes = test_archive(members);
  ASSERT_GT(bytes.size(), 64u << 10);  // large enough to be mapped
  const struct {
    const char* what;
    const char* target;
    bool linked;
  } cases[] = {
      {"another file", "new.a", false},
      {"the archive read", "lib.a", false},
      {"the archive read, with another link", "lib.a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write("lib.a", bytes);
    dir.write("new.o", "JQ-new");
    if (c.linked) std::filesystem::create_hard_link(dir / "lib.a", dir / "other.a");
    const std::string path = (dir / "lib.a").string();
    kv_file_lock lock;
    ASSERT_EQ(lock.acquire(diag, path, std::chrono::seconds(10)), kv_file_lock::outcome::held);
    kv_file_kind kind;
    auto list = kv_archive_read_image(diag, kv_map_file_of_kind(path, lock, KV_FILE_ARCHIVE, kind), path).members;
    list = kv_archive_delete_member(std::move(list), "m20.o");
    list = kv_archive_add_member(diag, std::move(list), (dir / "new.o").string(), "new.o").value;
    // The magic, m0.o to m19.o, m21.o to m63.o, the new member's header and data.
    EXPECT_EQ(kv_archive_layout(list.get()).size(), 5u);
    const auto expected = joined(list.get());
    const bool replaces_read = std::string(c.target) == "lib.a";
    kv_archive_write(diag, list.get(), (dir / c.target).string(), replaces_read ? &lock : nullptr);
    EXPECT_EQ(dir.read(c.target), expected);
    if (c.linked) {
      EXPECT_EQ(dir.read("other.a"), expected);
    }
  }
}

TEST(MemberOperations, AddReplaceDeleteFind) {
  temp_dir dir;
  dir.write("a.o", "JQ-a");
  dir.write("b.o", "JQ-bb");
  dir.write("a2.o", "JQ-new-a");
  kv_member_list list;
  list = kv_archive_add_member(diag, std::move(list), (dir / "a.o").string(), "a.o").value;
  list = kv_archive_add_member(diag, std::move(list), (dir / "b.o").string(), "b.o").value;
  list = kv_archive_add_member(diag, std::move(list), (dir / "a2.o").string(), "a.o").value;
  EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"b.o", "a.o"}));
  const kv_archive_member* a = kv_archive_find_member(list.get(), "a.o");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->data.begin(), a->data.end()), "JQ-new-a");
  EXPECT_EQ(std::string(a->header.size, 10), std::string("8l\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(std::string(a->header.trailer, 2), "!<");
  EXPECT_EQ(a->header.date[10], 'l');  // ten digits for present-day times, then 'l' and a NUL
  EXPECT_EQ(a->header.date[11], '\0');
  EXPECT_EQ(kv_archive_find_member(list.get(), "A.o"), nullptr);
  list = kv_archive_delete_member(std::move(list), "b.o");
  list = kv_archive_delete_member(std::move(list), "a.o");
  EXPECT_EQ(list, nullptr);
}

TEST(MemberOperations, NameFieldForLongNames) {
  temp_dir dir;
  dir.write("o", "JQ");
  const struct {
    std::size_t length;
    std::string tail;  // the bytes after the name's characters
  } cases[] = {{254, std::string("/\0", 2)}, {255, "/"}, {256, ""}, {300, ""}};
  for (const auto& c : cases) {
    const std::string name(c.length, 'm');
    const auto list = kv_archive_add_member(diag, nullptr, (dir / "o").string(), name).value;
    const std::string field(list->header.name, 256);
    EXPECT_EQ(field.substr(std::min<std::size_t>(c.length, 256)), c.tail) << c.length;
    EXPECT_EQ(kv_member_name(*list), name.substr(0, 255)) << c.length;
  }
}

TEST(MemberOperations, IndexMemberIsNeverFound) {
  const auto bytes = test_archive({{.data = bytes_of("abcd"), .raw_name = "/"}, {.name = "x.o", .data = bytes_of("JQ")}});
  const auto list = kv_archive_read_image(diag, image_of(bytes), "lib.a").members;
  EXPECT_EQ(kv_archive_find_member(list.get(), ""), nullptr);
  EXPECT_EQ(kv_archive_find_member(list.get(), "x.o"), list->next.get());
}

// Tables long enough to be gathered and sorted on several threads print in
// the order of their names' unsigned bytes: names of every length and of
// bytes above 0x7f, names that begin others, and names that all share a
// long prefix.
TEST(ArchiveIndex, LargeTablesPrintInUnsignedByteOrder) {
  kv_archive_member member{};
  std::memcpy(member.header.name, "m.o/", 4);
  const std::string alphabet = std::string("abcxyz_09AZ") + "\x80\xa5\xff";
  for (const std::string prefix : {"", "a_prefix_that_every_name_of_the_table_shares_"}) {
    SCOPED_TRACE(prefix.size());
    std::mt19937 random(17);
    std::set<std::string> names;
    while (names.size() < 100000) {
      std::string name = prefix;
      for (std::size_t n = 1 + random() % 40; n > 0; --n) name += alphabet[random() % alphabet.size()];
      names.insert(name);
      names.insert(name.substr(0, prefix.size() + 1 + random() % 3));  // one that begins others
    }
    const auto table = kv_symtab_create(nullptr, false);
    for (const std::string& name : names) kv_symtab_annotate(kv_symtab_add(table.get(), name.c_str()), &member);
    testing::internal::CaptureStdout();
    kv_archive_print_table(diag, table.get());
    std::istringstream printed(testing::internal::GetCapturedStdout());
    std::vector<std::string> order;
    for (std::string line; std::getline(printed, line);) {
      const std::string name = line.substr(0, line.size() - 4);  // then " m.o"
      order.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
    }
    EXPECT_TRUE(std::ranges::equal(order, names));
  }
}

// The size of an index of `names`.
std::uint64_t index_size_of(const std::vector<std::string>& names) {
  std::uint64_t size = 4;
  for (const std::string& name : names) size += 4 + name.size() + 1;
  return size;
}

// A library changed as a run changes it: the new index's size foretold from
// the old index is the size that collection finds, for a replacement that
// keeps the member's names or changes them, a deletion and an addition;
// and the list written while its definitions are collected makes the same
// file, with the same messages and errors, whether the foretelling holds,
// misses or is not made, a name defined twice included (nothing written).
TEST(ArchiveIndex, WrittenWhileCollectedAsAfterwardsWhateverIsForetold) {
  temp_dir dir;
  dir.write("a.o", test_object({"f_a"}));
  dir.write("b.o", test_object({"f_b", "g_b"}));
  dir.write("c.o", test_object({"f_c"}));
  ASSERT_EQ(run_dover(dir, {"-c", "lib.a", "a.o", "b.o", "c.o"}).status, 0);
  const std::vector<std::uint8_t> original = dir.read("lib.a");
  dir.write("same.o", test_object({"f_b", "g_b"}));
  dir.write("other.o", test_object({"h_b"}));
  dir.write("d.o", test_object({"f_d"}));
  dir.write("again.o", test_object({"f_a"}));
  using change = std::function<void(kv_diag_context&, kv_member_lookup&)>;
  const auto add = [&](const std::string& file, const std::string& name) -> change {
    return [&dir, file, name](kv_diag_context& run, kv_member_lookup& lookup) {
      const std::string path = utf8_text(dir / file);
      kv_archive_add_member(run, lookup, path, name, std::shared_ptr<const kv_file_image>(kv_read_file_image(path)));
    };
  };
  const struct {
    const char* what;
    change apply;
    std::vector<std::string> names;  // defined once the change is made; none for an error
  } cases[] = {
      {"replaced, same names", add("same.o", "b.o"), {"f_a", "f_b", "g_b", "f_c"}},
      {"replaced, other names", add("other.o", "b.o"), {"f_a", "h_b", "f_c"}},
      {"deleted", [](kv_diag_context&, kv_member_lookup& lookup) { kv_archive_delete_member(lookup, "c.o"); },
       {"f_a", "f_b", "g_b"}},
      {"added", add("d.o", "d.o"), {"f_a", "f_b", "g_b", "f_c", "f_d"}},
      {"a name defined twice", add("again.o", "e.o"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<std::uint8_t>> first;
    std::string first_said;
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      const std::string name = "lib" + std::to_string(variant) + ".a";
      dir.write(name, original);
      kv_diag_context run;
      kv_archive_set_member_date(run, 1700000000);
      kv_member_list list = kv_archive_read(run, utf8_text(dir / name)).members;
      {
        kv_member_lookup lookup(list);
        c.apply(run, lookup);
      }
      const std::optional<std::uint64_t> foretold = kv_archive_foretell_index_size(list.get());
      ASSERT_TRUE(foretold.has_value());
      if (!c.names.empty()) {
        EXPECT_EQ(*foretold, index_size_of(c.names));
      }
      // As foretold; foretold wrong; not foretold.
      const std::optional<std::uint64_t> given = variant == 0 ? foretold
                                                 : variant == 1 ? std::optional(*foretold + 4)
                                                                : std::nullopt;
      list = kv_archive_remove_index(std::move(list));
      kv_definition_table definitions;
      testing::internal::CaptureStdout();
      const std::int32_t errors =
          kv_archive_collect_and_write(run, &definitions, list, utf8_text(dir / name), nullptr, given);
      const std::string said = testing::internal::GetCapturedStdout();
      EXPECT_EQ(errors, c.names.empty() ? 1 : 0);
      EXPECT_EQ(errors, run.errors);
      const std::vector<std::uint8_t> written = dir.read(name);
      if (c.names.empty()) {
        EXPECT_EQ(written, original);
      }
      if (!first) {
        first = written;
        first_said = said;
      }
      EXPECT_EQ(written, *first);
      EXPECT_EQ(said, first_said);
    }
  }
}

// Through a lookup, every find gives what a walk of the list gives, after
// members were taken out, replaced and appended: duplicate names find the
// first in list order, also once the table is remade, a name with an inner
// '/' (listed as "dir") is found by all of it, the index is never found.
TEST(MemberLookup, FindsWhatTheListWalkFinds) {
  temp_dir dir;
  dir.write("a.o", "JQ-new-a");
  dir.write("d.o", "JQ-d");
  const auto bytes = test_archive({{.data = bytes_of("abcd"), .raw_name = "/"},
                                   {.name = "a.o", .data = bytes_of("JQ1")},
                                   {.data = bytes_of("JQ2"), .raw_name = "dir/b.o/"},
                                   {.name = "a.o", .data = bytes_of("JQ3")},
                                   {.name = "c.o", .data = bytes_of("JQ4")}});
  kv_member_list list = kv_archive_read_image(diag, image_of(bytes), "lib.a").members;
  kv_member_lookup lookup(list);
  const auto expect_agreement = [&](const std::vector<std::string>& names) {
    EXPECT_EQ(names_of(list.get()), names);
    for (const std::string name : {"", "/", "a.o", "b.o", "dir", "dir/b.o", "c.o", "d.o", "e.o"}) {
      EXPECT_EQ(lookup.find(name), kv_archive_find_member(list.get(), name)) << name;
    }
  };
  expect_agreement({"", "a.o", "dir", "a.o", "c.o"});
  const auto add = [&](const std::string& name) {
    const std::string path = (dir / name).string();
    kv_archive_add_member(diag, lookup, path, name, std::shared_ptr<const kv_file_image>(kv_read_file_image(path)));
  };
  // Each replacement leaves a removed slot behind, until the table is remade.
  for (int i = 0; i < 40; ++i) add("d.o");
  expect_agreement({"", "a.o", "dir", "a.o", "c.o", "d.o"});
  lookup.remove(lookup.find("a.o"));
  expect_agreement({"", "dir", "a.o", "c.o", "d.o"});
  add("a.o");
  expect_agreement({"", "dir", "c.o", "d.o", "a.o"});
  EXPECT_EQ(std::string(lookup.find("a.o")->data.begin(), lookup.find("a.o")->data.end()), "JQ-new-a");
  add("d.o");
  kv_archive_delete_member(lookup, "dir/b.o");
  kv_archive_delete_member(lookup, "c.o");
  expect_agreement({"", "a.o", "d.o"});
}

}  // namespace
