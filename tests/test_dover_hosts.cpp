// SPDX-License-Identifier: Apache-2.0
// One library on every host: with SOURCE_DATE_EPOCH set, dover makes the
// same bytes from the same objects whatever processor it runs on (x86-64,
// 64-bit Arm, big-endian IBM Z, Windows), and reads a library made on
// another host as that host reads it.
//
// hosts/library.a is the library that `dover -c` made on x86-64 from the
// example objects and the object `names_object()` below, with
// SOURCE_DATE_EPOCH=1700000000. Where the first case finds other bytes, it
// keeps the library that it made as hosts-library.a in the folder it runs
// in: a change that is meant to change the bytes takes that file in place of
// the old one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = KV_SOURCE_DIR;
const std::vector<std::string> members{"adc.o", "main.o", "startup.o", "timer.o", "uart.o", "names.o"};
const dover_options fixed_dates{.env = {"SOURCE_DATE_EPOCH=1700000000", "TZ=UTC0"}};

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names whose order differs where bytes are compared as signed or by words
// of the host's byte order: a byte above 0x7f, cases, and names that share
// their first eight bytes.
std::vector<std::uint8_t> names_object() {
  return test_object({"\xc3\x84rger", "zeta", "Zeta", "_start", "common_prefix_b", "common_prefix_a"});
}

// The first offset at which `made` and `expected` differ, for a message.
std::string first_difference(const std::vector<std::uint8_t>& made, const std::vector<std::uint8_t>& expected) {
  const auto at = std::ranges::mismatch(made, expected).in1 - made.begin();
  return "sizes " + std::to_string(made.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at offset " + std::to_string(at);
}

class Hosts : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : members) {
      dir.write(name, name == "names.o" ? names_object() : read_file(source_dir / "examples" / name));
    }
  }
  dover_result ok(const std::vector<std::string>& args) {
    const dover_result r = run_dover(dir, args, fixed_dates);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }
  temp_dir dir;
  const std::vector<std::uint8_t> reference = read_file(source_dir / "tests" / "hosts" / "library.a");
};

TEST_F(Hosts, TheSameObjectsMakeTheSameLibraryOnEveryHost) {
  std::vector<std::string> args{"-c", "lib.a"};
  args.insert(args.end(), members.begin(), members.end());
  ok(args);
  const std::vector<std::uint8_t> made = dir.read("lib.a");
  if (made != reference) {
    fs::copy_file(dir / "lib.a", "hosts-library.a", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << first_difference(made, reference) << "; the library made here is "
                  << utf8_text(fs::absolute("hosts-library.a"));
  }
}

TEST_F(Hosts, ALibraryMadeOnAnotherHostReadsAsThere) {
  dir.write("lib.a", reference);
  EXPECT_EQ(ok({"-t", "lib.a"}).out,
            "adc.o                     000462 bytes  Tue Nov 14 22:13:20 2023\n"
            "main.o                    000449 bytes  Tue Nov 14 22:13:20 2023\n"
            "startup.o                 000352 bytes  Tue Nov 14 22:13:20 2023\n"
            "timer.o                   000444 bytes  Tue Nov 14 22:13:20 2023\n"
            "uart.o                    000524 bytes  Tue Nov 14 22:13:20 2023\n"
            "names.o                   000226 bytes  Tue Nov 14 22:13:20 2023\n");
  // The index in the order of the names' bytes, each taken as unsigned.
  EXPECT_EQ(ok({"-s", "lib.a"}).out,
            "Zeta                             names.o\n"
            "_start                           names.o\n"
            "adc_init                         adc.o\n"
            "adc_last_sample                  adc.o\n"
            "adc_read_channel                 adc.o\n"
            "common_prefix_a                  names.o\n"
            "common_prefix_b                  names.o\n"
            "initialisation_table             startup.o\n"
            "main                             main.o\n"
            "reset_vector                     startup.o\n"
            "timer_delay_ms                   timer.o\n"
            "timer_init                       timer.o\n"
            "timer_ticks                      timer.o\n"
            "uart_getc                        uart.o\n"
            "uart_init                        uart.o\n"
            "uart_putc                        uart.o\n"
            "uart_receive_buffer              uart.o\n"
            "zeta                             names.o\n"
            "\xc3\x84rger                           names.o\n");

  // Every member comes out as the object it was made from.
  temp_dir out;
  for (const std::string& name : members) out.write(name, dir.read(name));
  for (const std::string& name : members) fs::remove(dir / name);
  std::vector<std::string> args{"-x", "lib.a"};
  args.insert(args.end(), members.begin(), members.end());
  ok(args);
  for (const std::string& name : members) EXPECT_TRUE(dir.read(name) == out.read(name)) << name;

  // A member taken out and put back in gives the library back, byte for byte.
  ok({"-d", "lib.a", "names.o"});
  ok({"-r", "lib.a", "names.o"});
  const std::vector<std::uint8_t> again = dir.read("lib.a");
  EXPECT_TRUE(again == reference) << first_difference(again, reference);
}

}  // namespace
