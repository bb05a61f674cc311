// SPDX-License-Identifier: Apache-2.0
// The command line of dover through the real binary: switches, usage and
// version, argument collection and the early failures. No case here may
// write or change a file.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "dover_run.h"
#include "test_objects.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = " 2006.1.1 alpha\n";

struct cli_case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> env = {};
};

// The name and content of every file in `dir`, folders left out.
std::map<std::string, std::vector<std::uint8_t>> files_in(const temp_dir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    files[name] = dir.read(name);
  }
  return files;
}

void expect_run(const temp_dir& dir, const cli_case& c) {
  std::string shown;
  for (const auto& arg : c.args) shown += arg + " ";
  const auto before = files_in(dir);
  const dover_result r = run_dover(dir, c.args, {.env = c.env});
  EXPECT_EQ(r.out, c.out) << shown;
  EXPECT_EQ(r.err, c.err) << shown;
  EXPECT_EQ(r.status, c.status) << shown;
  EXPECT_EQ(files_in(dir), before) << shown;
}

// Every case runs in a directory holding an empty archive "lib.a", an object
// file "a.o" and a file "text" that is neither an archive nor an object.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("lib.a", "!<arch>\n");
    dir.write("a.o", test_object({"a"}));
    dir.write("text", "plain text\n");
  }
  temp_dir dir;
};

// The usage and the version text end with status 0 only when they were
// asked for and nothing went wrong before them; as the answer to a command
// line that cannot run, the usage is a failure, so that a build that calls
// dover wrongly stops there.
//
// A command line that cannot run draws one line on standard error that
// says why, before the usage text.
const std::string no_operation = "dover: no operation: give one of -c, -d, -r, -s, -t, -x\n";

std::string taken_as_library(const std::string& argument) {
  return "dover: \"" + argument + "\" is taken as the library; dover's operations are switches, such as -c\n";
}

TEST_F(Cli, UsageVersionAndOperationSwitches) {
  const std::string usage = dover_usage_text;
  const std::string multiple = "error: multiple library operations selected\n";
  const cli_case cases[] = {
      {{"-h"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"-v"}, "", kVersion, 0},
      {{"--version"}, "", kVersion, 0},
      {{"-h", "-v"}, usage, "", 0},
      {{"-v", "-h"}, "", kVersion, 0},
      {{"-q", "-h", "lib.a", "a.o"}, usage, "", 0},
      {{"-?"}, usage, "", 1},
      {{}, usage, no_operation, 1},
      {{"-q"}, usage, no_operation, 1},
      {{"lib.a"}, usage, no_operation, 1},
      {{"lib.a", "a.o"}, usage, no_operation, 1},
      {{"-q", "lib.a", "a.o"}, usage, no_operation, 1},
      {{"-c", "lib.a"}, usage, "dover: -c needs the paths of the object files\n", 1},
      {{"-r", "lib.a"}, usage, "dover: -r needs the paths of the object files\n", 1},
      {{"-d", "lib.a"}, usage, "dover: -d needs the names of the members\n", 1},
      {{"--extract", "lib.a"}, usage, "dover: -x needs the names of the members\n", 1},
      {{"-t"}, usage, "dover: -t needs the path of the library\n", 1},
      {{"-c", "-q"}, usage, "dover: -c needs the path of the library\n", 1},
      // What make and CMake pass to an archiver of another kind: the key
      // letters are taken as the archive path, and no operation is given.
      {{"qc", "lib.a", "a.o"}, usage, taken_as_library("qc"), 1},
      {{"rv", "lib.a", "a.o"}, usage, taken_as_library("rv"), 1},
      {{"rcs", "lib.a", "a.o"}, usage, taken_as_library("rcs"), 1},
      {{"cr", "lib.a"}, usage, taken_as_library("cr"), 1},
      {{"t", "lib.a"}, usage, taken_as_library("t"), 1},
      {{"lib"}, usage, no_operation, 1},
      {{"rcs.a", "a.o"}, usage, no_operation, 1},
      {{"-c", "-d"}, multiple + usage, "dover: -c needs the path of the library\n", 1},
      {{"-c", "-d", "-v"}, multiple, kVersion, 1},
      {{"-c", "-d", "-v", "lib.a", "a.o"}, multiple, kVersion, 1},
      {{"-c", "-d", "lib.a", "a.o", "-v"}, multiple, kVersion, 1},
      {{"-c", "-d", "-h", "lib.a", "a.o"}, multiple + usage, "", 1},
      {{"-c", "-d", "-q", "-h"}, multiple + usage, "", 1},
      {{"-c", "-d", "lib.a"}, multiple + usage, "dover: -c needs the paths of the object files\n", 1},
      {{"-t", "-t", "lib.a"}, multiple, "", 1},
      {{"-c", "-d", "-q", "lib.a", "a.o"}, multiple, "", 1},
      {{"-q", "-c", "-d", "lib.a", "a.o"}, "", "", 1},
  };
  for (const auto& c : cases) expect_run(dir, c);
}

TEST_F(Cli, ArchiveIntakeFailures) {
  const cli_case cases[] = {
      {{"-d", "missing.a", "x.o"}, "error: \"missing.a\" is not a valid archive file\n", "", 1},
      {{"-d", "-q", "missing.a", "x.o"}, "", "", 1},
      {{"-t", "text"}, "error: \"text\" is not a valid archive file\n", "", 1},
      {{"-s", "."}, "error: \".\" is not a valid archive file\n", "", 1},
      {{"-x", "lib.a", "x.o", "-q"}, "", "", 1},
      {{"-x", "lib.a", "x.o"}, "error: object \"x.o\" not found\n", "", 1},
      {{"-x", "lib.a", "d/x.o"}, "error: invalid object name \"d/x.o\"\n", "", 1},
      {{"--sym", "lib.a"}, "error: this archive has no symbol index\n", "", 1},
  };
  for (const auto& c : cases) expect_run(dir, c);
}

TEST_F(Cli, ArgumentOrderAndParserFeatures) {
  const std::string usage = dover_usage_text;
  const cli_case cases[] = {
      {{"-t", "lib.a", "a.o", "b.o"}, "", "", 0},
      {{"lib.a", "-t"}, "", "", 0},
      {{"lib.a", "-t"}, usage, no_operation, 1, {"POSIXLY_CORRECT=1"}},
      {{"-x", "lib.a", "-q"}, usage, "dover: -x needs the names of the members\n", 1},
      {{"-tq", "text"}, "", "", 1},
      {{"--li", "lib.a"}, "", "", 0},
      {{"-t", "--", "-q"}, "error: \"-q\" is not a valid archive file\n", "", 1},
      {{"-x", "--", "lib.a"}, usage, "dover: -x needs the names of the members\n", 1},
      {{"-t", "--"}, usage, "dover: -t needs the path of the library\n", 1},
  };
  for (const auto& c : cases) expect_run(dir, c);
}

TEST_F(Cli, UnknownSwitchesGiveTheParsersMessageAndUsage) {
  const auto before = files_in(dir);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus", "-t", "lib.a"}, std::vector<std::string>{"-k", "lib.a"},
        std::vector<std::string>{"--list=x", "lib.a"}, std::vector<std::string>{"-z", "lib.a", "a.o"},
        std::vector<std::string>{"--bogus", "lib.a"}, std::vector<std::string>{"-c", "lib.a", "a.o", "-z"}}) {
    const dover_result r = run_dover(dir, args);
    EXPECT_EQ(r.out, dover_usage_text) << args[0];
    EXPECT_NE(r.err, "") << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
  }
  EXPECT_EQ(files_in(dir), before);
}

// A listing that standard output cannot take (a full disk, a pipe whose
// reader has gone while SIGPIPE is ignored) ends the run with the system's
// text and status 1, whether it fails while the listing is printed or when
// its last part is written at the end.
TEST_F(Cli, ListingsThatCannotBeWrittenFailTheRun) {
  SKIP_ON_WINDOWS("/dev/full and resource limits");
  std::vector<std::string> create{"-c", "long.a"};
  for (int i = 0; i < 200; ++i) {
    const std::string name = "member_with_a_long_name_" + std::to_string(i) + ".o";
    dir.write(name, test_object({"symbol_with_a_long_name_" + std::to_string(i)}));
    create.push_back(name);
  }
  ASSERT_EQ(run_dover(dir, create).status, 0);
  ASSERT_EQ(run_dover(dir, {"-c", "short.a", "a.o"}).status, 0);

  const struct {
    child_limits output;
    std::string err;
  } outputs[] = {
      {{.output = "/dev/full"}, "standard output: " + system_error_text(ENOSPC, 0) + "\n"},
      {{.output_to_closed_pipe = true}, "standard output: " + system_error_text(EPIPE, 0) + "\n"},
  };
  for (const auto& output : outputs) {
    for (const char* operation : {"-t", "-s"}) {
      for (const char* library : {"short.a", "long.a"}) {
        const dover_result r = run_dover(dir, {operation, library}, {.limits = output.output});
        EXPECT_EQ(r.out, "") << operation << library;
        EXPECT_EQ(r.err, output.err) << operation << library;
        EXPECT_EQ(r.status, 1) << operation << library;
      }
    }
  }
}

TEST_F(Cli, AtMost256Names) {
  std::vector<std::string> args{"-t", "lib.a"};
  for (int i = 0; i < 256; ++i) args.push_back("n" + std::to_string(i));
  expect_run(dir, {args, "", "", 0});
  args.push_back("n256");
  args.push_back("n257");
  expect_run(dir, {args, "error: exceeded maximum number of object files\n", "", 1});
}

}  // namespace

namespace {

std::string not_found(const std::string& name) { return "error: object \"" + name + "\" not found\n"; }

// An argument @FILE stands for the arguments written in FILE. Each case
// writes the file "r" and extracts the first name that it stands for, which
// the error then shows as dover took it.
TEST_F(Cli, ResponseFilesQuotingAndEscapes) {
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {"x.o", "x.o"},
      {" \t\r\n x.o \r\n y.o", "x.o"},
      {"\"a b\" y.o", "a b"},
      {"'a \"b\"'", "a \"b\""},
      {"\"it's\"", "it's"},
      {"a\\ b", "a b"},
      {"\"a\\\"b\" 'c\\'d'", "a\"b"},
      {"c\\:x.o", "c:x.o"},
      {"a\"b c\"d", "ab cd"},
      {"\"\" y.o", ""},
      {"'open to the end ", "open to the end "},
      {"end\\", "end"},
  };
  for (const auto& c : cases) {
    dir.write("r", c.text);
    expect_run(dir, {{"-x", "lib.a", "@r"}, not_found(c.name), "", 1});
  }
}

TEST_F(Cli, ResponseFilesNestingAndLiterals) {
  dir.write("outer", "-x 'lib.a' @inner");
  dir.write("inner", "@empty x.o");
  dir.write("empty", "");
  dir.write("self", "x.o @self");
  dir.write("loop1", "@loop2");
  dir.write("loop2", "@loop1");
  std::string many;
  for (int i = 0; i <= 1000; ++i) many += "@empty ";
  dir.write("many", many);
  fs::create_directory(dir / "folder");
  const cli_case cases[] = {
      {{"@outer"}, not_found("x.o"), "", 1},
      {{"-x", "lib.a", "@empty", "@inner"}, not_found("x.o"), "", 1},
      // What cannot be read is taken as it is.
      {{"-x", "lib.a", "@missing"}, not_found("@missing"), "", 1},
      {{"-x", "lib.a", "@folder"}, not_found("@folder"), "", 1},
      {{"-x", "lib.a", "@"}, not_found("@"), "", 1},
      // After "--" nothing is expanded; "./@inner" is a path, not a response file.
      {{"-x", "lib.a", "--", "@inner"}, not_found("@inner"), "", 1},
      {{"-x", "lib.a", "./@inner"}, "error: invalid object name \"./@inner\"\n", "", 1},
      // A file that includes itself ends the run, as do too many files.
      {{"-t", "lib.a", "@self"}, "error: response files nested more than 16 deep at \"@self\"\n", "", 1},
      {{"-q", "-t", "lib.a", "@loop1"}, "error: response files nested more than 16 deep at \"@loop1\"\n", "", 1},
      {{"-t", "lib.a", "@many"}, "error: more than 1000 response files at \"@empty\"\n", "", 1},
  };
  for (const auto& c : cases) expect_run(dir, c);
}

// The names that response files give count against the limit as if typed.
TEST_F(Cli, ResponseFileNamesCountAgainstTheLimit) {
  std::string first, second;
  for (int i = 0; i < 128; ++i) first += "n" + std::to_string(i) + "\n";
  for (int i = 128; i < 256; ++i) second += "n" + std::to_string(i) + "\n";
  dir.write("first", first);
  dir.write("second", second);
  dir.write("one_more", "n256");
  expect_run(dir, {{"-t", "lib.a", "@first", "@second"}, "", "", 0});
  expect_run(dir, {{"-t", "lib.a", "@first", "@second", "@one_more"},
                   "error: exceeded maximum number of object files\n", "", 1});
}

// A library made from a response file holds the objects that it names.
TEST(ResponseFiles, CreateFromAList) {
  temp_dir dir;
  fs::create_directory(dir / "sub dir");
  std::string list;
  for (const std::string name : {"one.o", "sub dir/two.o", "three.o"}) {
    dir.write(name, test_object({"sym_" + fs::path(name).filename().string().substr(0, 2)}));
    list += "'" + name + "'\n";
  }
  dir.write("list", list);
  ASSERT_EQ(run_dover(dir, {"-c", "lib.a", "@list"}).status, 0);
  const dover_result r = run_dover(dir, {"-s", "lib.a"});
  EXPECT_EQ(r.out, "sym_on                           one.o\nsym_th                           three.o\n"
                   "sym_tw                           two.o\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
