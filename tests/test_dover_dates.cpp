// SPDX-License-Identifier: Apache-2.0
// The dates of new members: the current time, or SOURCE_DATE_EPOCH when it
// is set, so that the same inputs make the same library byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

dover_options dated(const std::string& epoch) { return {.env = {"SOURCE_DATE_EPOCH=" + epoch, "TZ=UTC0"}}; }

class Dates : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("a.o", test_object({"alpha"}));
    dir.write("b.o", test_object({"beta"}));
  }

  void ok(const std::vector<std::string>& args, const dover_options& options) {
    const dover_result r = run_dover(dir, args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }

  std::string listing(const std::string& archive) { return run_dover(dir, {"-t", archive}, {.env = {"TZ=UTC0"}}).out; }

  // The listing's line of the member `name` added with `date`.
  std::string line(const std::string& name, const std::string& date) {
    char text[128];
    std::snprintf(text, sizeof text, "%-24s  %06zu bytes  %s\n", name.c_str(), dir.read(name).size(), date.c_str());
    return text;
  }

  temp_dir dir;
};

TEST_F(Dates, CreateTwiceGivesTheSameBytes) {
  ok({"-c", "one.a", "a.o", "b.o"}, dated("1700000000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ok({"-c", "two.a", "a.o", "b.o"}, dated("1700000000"));
  EXPECT_EQ(dir.read("one.a"), dir.read("two.a"));
  EXPECT_EQ(listing("one.a"),
            line("a.o", "Tue Nov 14 22:13:20 2023") +
            line("b.o", "Tue Nov 14 22:13:20 2023"));
}

TEST_F(Dates, ReplaceDatesOnlyTheMembersItAdds) {
  ok({"-c", "one.a", "a.o"}, dated("0"));
  fs::copy_file(dir / "one.a", dir / "two.a");
  ok({"-r", "one.a", "b.o"}, dated("1700000000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ok({"-r", "two.a", "b.o"}, dated("1700000000"));
  EXPECT_EQ(dir.read("one.a"), dir.read("two.a"));
  EXPECT_EQ(listing("one.a"),
            line("a.o", "Thu Jan  1 00:00:00 1970") +
            line("b.o", "Tue Nov 14 22:13:20 2023"));
}

TEST_F(Dates, LeadingZerosAreDecimalAndTenDigitsFit) {
  // The header's number is read back with a leading 0 taken as octal, so the
  // value is written without the zeros.
  ok({"-c", "lib.a", "a.o"}, dated("0010"));
  ok({"-r", "lib.a", "b.o"}, dated("9999999999"));
  EXPECT_EQ(listing("lib.a"),
            line("a.o", "Thu Jan  1 00:00:10 1970") +
            line("b.o", "Sat Nov 20 17:46:39 2286"));
}

TEST_F(Dates, WithoutTheVariableNewMembersGetTheCurrentTime) {
  const auto before = std::chrono::system_clock::now();
  ok({"-c", "lib.a", "a.o"}, {});
  const auto bytes = dir.read("lib.a");
  // The date field follows the 256 bytes of the member's name field.
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t header = text.find("a.o/");
  ASSERT_NE(header, std::string::npos);
  const long long date = std::stoll(text.substr(header + 256, 12));
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(date, now - 1);
  EXPECT_LE(date, now + 60);
}

TEST_F(Dates, MalformedValuesAreRefusedBeforeAnythingIsWritten) {
  ok({"-c", "lib.a", "a.o"}, dated("5"));
  const auto before = dir.read("lib.a");
  for (const std::string value : {"", "abc", "12345678901", "-1", "+5", " 5", "5 ", "1.5", "0x10", "1e9"}) {
    const std::string message =
        "error: invalid SOURCE_DATE_EPOCH \"" + value + "\": not a decimal number of seconds of at most ten digits\n";
    for (const std::string operation : {"-c", "-r"}) {
      const dover_result r = run_dover(dir, {operation, "lib.a", "b.o"}, dated(value));
      EXPECT_EQ(r.out, message) << operation << " [" << value << "]";
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(dir.read("lib.a"), before) << operation << " [" << value << "]";
    }
    const dover_result created = run_dover(dir, {"-c", "new.a", "a.o"}, dated(value));
    EXPECT_EQ(created.status, 1);
    EXPECT_FALSE(dir.exists("new.a")) << "[" << value << "]";
  }
  // Runs that add no member do not use the variable.
  const dover_result listed = run_dover(dir, {"-t", "lib.a"}, dated("abc"));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, line("a.o", "Thu Jan  1 00:00:05 1970"));
}

// A listing shows its dates in the zone that TZ names. The runtime of
// Windows reads only a form of its own (JST-9): there a name such as
// Asia/Tokyo is reported once, and the dates are in the system's zone, which
// the test does not know. Runs that show no dates say nothing of it.
TEST_F(Dates, ListingsShowTheZoneThatTZNames) {
  ok({"-c", "lib.a", "a.o", "b.o"}, dated("1000000000"));
  const struct {
    std::string zone;
    const char* date;
    bool read_on_windows;
  } cases[] = {
      {"UTC0", "Sun Sep  9 01:46:40 2001", true},
      {"JST-9", "Sun Sep  9 10:46:40 2001", true},
      {"Asia/Tokyo", "Sun Sep  9 10:46:40 2001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const dover_result r = run_dover(dir, {"-t", "lib.a"}, {.env = {"TZ=" + c.zone}});
    EXPECT_EQ(r.status, 0);
#ifdef _WIN32
    if (!c.read_on_windows) {
      EXPECT_EQ(r.err, "dover: TZ \"" + c.zone + "\" is not understood here; dates are in the system's time zone\n");
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
      continue;
    }
#endif
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, line("a.o", c.date) + line("b.o", c.date));
  }
  const dover_result extracted = run_dover(dir, {"-x", "lib.a", "a.o"}, {.env = {"TZ=Asia/Tokyo"}});
  EXPECT_EQ(extracted.out + extracted.err, "");
  EXPECT_EQ(extracted.status, 0);
}

}  // namespace
