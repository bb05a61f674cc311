// The command line of dover through the real binary: switches, usage and
// version, argument collection and the early failures.

#include <gtest/gtest.h>

#include "dover_run.h"

namespace {

constexpr const char* kVersion = " 2006.1.1 alpha\n";

struct cli_case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> env = {};
};

void expect_run(const temp_dir& dir, const cli_case& c) {
  std::string shown;
  for (const auto& arg : c.args) shown += arg + " ";
  const dover_result r = run_dover(dir, c.args, {.env = c.env});
  EXPECT_EQ(r.out, c.out) << shown;
  EXPECT_EQ(r.err, c.err) << shown;
  EXPECT_EQ(r.status, c.status) << shown;
}

// Every case runs in a directory holding an empty archive "lib.a" and a file
// "text" that is neither an archive nor an object.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("lib.a", "!<arch>\n");
    dir.write("text", "plain text\n");
  }
  temp_dir dir;
};

TEST_F(Cli, UsageVersionAndOperationSwitches) {
  const std::string usage = dover_usage_text;
  const std::string multiple = "error: multiple library operations selected\n";
  const cli_case cases[] = {
      {{"-h"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"-?"}, usage, "", 0},
      {{"-v"}, "", kVersion, 0},
      {{"--version"}, "", kVersion, 0},
      {{"-h", "-v"}, usage, "", 0},
      {{"-v", "-h"}, "", kVersion, 0},
      {{}, usage, "", 0},
      {{"lib.a"}, usage, "", 0},
      {{"-c", "lib.a"}, usage, "", 0},
      {{"-r", "lib.a"}, usage, "", 0},
      {{"-c", "-d"}, multiple + usage, "", 0},
      {{"-c", "-d", "-v"}, multiple, kVersion, 0},
      {{"-c", "-d", "-q", "-h"}, multiple + usage, "", 0},
      {{"-t", "-t", "lib.a"}, multiple, "", 1},
      {{"-c", "-d", "-q", "lib.a", "x.o"}, multiple, "", 1},
      {{"-q", "-c", "-d", "lib.a", "x.o"}, "", "", 1},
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
      {{"lib.a", "-t"}, usage, "", 0, {"POSIXLY_CORRECT=1"}},
      {{"-tq", "text"}, "", "", 1},
      {{"--li", "lib.a"}, "", "", 0},
      {{"-t", "--", "-q"}, "error: \"-q\" is not a valid archive file\n", "", 1},
  };
  for (const auto& c : cases) expect_run(dir, c);
}

TEST_F(Cli, UnknownSwitchesGiveTheParsersMessageAndUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus", "-t", "lib.a"},
                                               std::vector<std::string>{"-k", "lib.a"},
                                               std::vector<std::string>{"--list=x", "lib.a"}}) {
    const dover_result r = run_dover(dir, args);
    EXPECT_EQ(r.out, dover_usage_text) << args[0];
    EXPECT_NE(r.err, "") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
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
