// SPDX-License-Identifier: Apache-2.0
// Names outside ASCII and long paths. A member's name is the UTF-8 bytes of
// its file's name on every system, so that the same object files make the
// same library everywhere; names come back as they went in, in listings,
// messages and extracted files; a path longer than the plain limit of
// Windows works like any other.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "archive_builder.h"
#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

const std::string folder = "Ünï";
const std::string japanese = "日本.o";
const std::string french = "café.o";

const dover_options fixed_date{.env = {"SOURCE_DATE_EPOCH=1000000000", "TZ=UTC0"}};

// FNV-1a, 64 bits: a digest that is the same on every system.
std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

// The listing's line of a member of `size` bytes added at the fixed date.
std::string line(const std::string& name, std::size_t size) {
  char text[128];
  std::snprintf(text, sizeof text, "%-24s  %06zu bytes  Sun Sep  9 01:46:40 2001\n", name.c_str(), size);
  return text;
}

class Names : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / folder);
    dir.write(folder + "/" + japanese, japanese_object);
    dir.write(folder + "/" + french, french_object);
  }

  void ok(const std::vector<std::string>& args) {
    const dover_result r = run_dover(dir, args, fixed_date);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }

  std::string in_folder(const std::string& name) const { return folder + separator + name; }

  const std::vector<std::uint8_t> japanese_object = test_object({"nihon"});
  const std::vector<std::uint8_t> french_object = test_object({"cafe", "creme"});
  temp_dir dir;
};

TEST_F(Names, AreTheUtf8BytesOfTheFileNamesOnEverySystem) {
  ok({"-c", "lib.a", in_folder(japanese), in_folder(french)});
  ok({"-c", "-n", "plain.a", in_folder(japanese), in_folder(french)});
  EXPECT_EQ(dir.read("plain.a"), test_archive({{.name = japanese, .data = japanese_object},
                                                {.name = french, .data = french_object}}));
  // The library with its index, as the build for Linux makes it (a change
  // of the library's layout or of the object builder changes the digest).
  EXPECT_EQ(digest(dir.read("lib.a")), 18170415701936530173ull) << "not the library that Linux makes";

  EXPECT_EQ(run_dover(dir, {"-t", "lib.a"}, fixed_date).out,
            line(japanese, japanese_object.size()) + line(french, french_object.size()));
  ok({"-x", "lib.a", japanese, french});
  EXPECT_EQ(dir.read(japanese), japanese_object);
  EXPECT_EQ(dir.read(french), french_object);

  // Messages carry names as typed, as UTF-8 bytes in a file.
  const dover_result missing = run_dover(dir, {"-x", "lib.a", "señal.o"});
  EXPECT_EQ(missing.out, "error: object \"señal.o\" not found\n");
  EXPECT_EQ(missing.status, 1);
}

// Five folders of 61 characters: the library's path is over 300
// characters, beyond the plain limit of 260 on Windows, whether it is given
// whole or from the run's folder.
TEST_F(Names, PathsOfThreeHundredCharactersWork) {
  fs::path deep;
  for (char c = 'a'; c < 'f'; ++c) deep /= std::string(60, c) + "é";
  const fs::path absolute = dir.path() / deep;
#ifdef _WIN32
  // The test makes the folders through the long form itself.
  fs::create_directories(L"\\\\?\\" + absolute.wstring());
#else
  fs::create_directories(absolute);
#endif
  const struct {
    const char* what;
    std::string library;
  } cases[] = {
      {"whole, as the system writes it", utf8_text(absolute / "lib.a")},
      {"from the run's folder, with slashes", utf8_text((deep / "lib.a").generic_u8string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& library = c.library;
    ok({"-c", library, in_folder(japanese)});
    ok({"-r", library, in_folder(french)});
    EXPECT_EQ(run_dover(dir, {"-t", library}, fixed_date).out,
              line(japanese, japanese_object.size()) + line(french, french_object.size()));
    ok({"-x", library, french});
    EXPECT_EQ(dir.read(french), french_object);
    ok({"-d", library, japanese, french});
    EXPECT_EQ(run_dover(dir, {"-t", library}).out, "");
  }
}

// Windows takes these names for devices in any folder and with any
// extension; they are files, read and written like any other (Linux has no
// such names, and runs the same test).
TEST_F(Names, NamesOfDevicesAreFiles) {
  const std::vector<std::string> names = {"aux.o", "CON.O", "nul.o", "Com1.o", "lpt1.x.o", "conin$.o", "PRN.txt"};
  std::vector<test_member> members;
  for (const std::string& name : names) {
    members.push_back({.name = name, .data = test_object({"s" + std::to_string(members.size())})});
    dir.write(in_folder(name), members.back().data);
  }
  std::vector<std::string> create = {"-c", "-n", "lib.a"}, extract = {"-x", "lib.a"};
  for (const std::string& name : names) {
    create.push_back(in_folder(name));
    extract.push_back(name);
  }
  ok(create);
  EXPECT_EQ(dir.read("lib.a"), test_archive(members));
  ok(extract);
  for (const test_member& member : members) EXPECT_EQ(dir.read(member.name), member.data) << member.name;
  // A library of such a name, and one reached by its full path.
  ok({"-c", "-n", "nul.a", in_folder("aux.o")});
  ok({"-r", "-n", utf8_text(dir.path() / "nul.a"), in_folder("nul.o")});
  EXPECT_EQ(dir.read("nul.a"), test_archive({{.name = "aux.o", .data = members[0].data},
                                             {.name = "nul.o", .data = members[2].data}}));
}

// Windows folds case: uart.o and UART.O name one file there, so the second
// of two members so named would overwrite the first's file, and a.o and A.O
// are one object. Linux tells them apart.
TEST_F(Names, NamesThatDifferInCaseAlone) {
  const std::vector<std::uint8_t> lower = test_object({"lower"}), upper = test_object({"upper"});
  dir.write("lib.a", test_archive({{.name = "uart.o", .data = lower}, {.name = "UART.O", .data = upper}}));
  const dover_result both = run_dover(dir, {"-x", "lib.a", "uart.o", "UART.O"});
#ifdef _WIN32
  EXPECT_EQ(both.out, "error: members \"uart.o\" and \"UART.O\" would both be file \"uart.o\"\n");
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(both.status, 1);
  EXPECT_FALSE(dir.exists("uart.o"));
  // One at a time, or one member named twice, is no collision.
  ok({"-x", "lib.a", "UART.O", "UART.O"});
  EXPECT_EQ(dir.read("uart.o"), upper);

  dir.write("a.o", lower);
  ok({"-c", "-n", "one.a", "a.o", "A.O", "./a.O"});
  EXPECT_EQ(dir.read("one.a"), test_archive({{.name = "a.o", .data = lower}}));
#else
  EXPECT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_EQ(dir.read("uart.o"), lower);
  EXPECT_EQ(dir.read("UART.O"), upper);

  dir.write("a.o", lower);
  dir.write("A.O", upper);
  ok({"-c", "-n", "two.a", "a.o", "A.O"});
  EXPECT_EQ(dir.read("two.a"), test_archive({{.name = "a.o", .data = lower}, {.name = "A.O", .data = upper}}));
#endif
}

}  // namespace
