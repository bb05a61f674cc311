// SPDX-License-Identifier: Apache-2.0
// The object builders of the project (mkcorpus, mkexamples, mkseeds), run as
// built: every value that they take gives objects that dover takes, every
// other value is refused with a message and status 2, and --help answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dover_run.h"

namespace {

namespace fs = std::filesystem;

// The tool's own argv comes first and `args` follow it; the run uses `dir` as its working
// directory and child_environment({}) as its environment.
dover_result run_tool(const temp_dir& dir, const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = built_program(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir.path(), child_environment({}));
}

// The object files in `folder`, relative to `dir`, sorted.
std::vector<std::string> objects_in(const temp_dir& dir, const std::string& folder) {
  std::vector<std::string> objects;
  for (const auto& entry : fs::directory_iterator(dir / folder)) {
    // Only ".o" files are kept, and each is prefixed with `folder`, so the path resolves from
    // `dir`, the directory dover runs in.
    if (entry.path().extension() == ".o") objects.push_back(folder + "/" + utf8_text(entry.path().filename()));
  }
  // directory_iterator gives no fixed order; sorting keeps the argument list, and so the library,
  // the same on every run.
  std::sort(objects.begin(), objects.end());
  return objects;
}

// dover makes a library of every object in `folder` without a word.
void expect_library_of(const temp_dir& dir, const std::string& folder, const std::string& what) {
  std::vector<std::string> args{"-c", folder + ".a"};
  const std::vector<std::string> objects = objects_in(dir, folder);
  // An empty folder would make `-c` fail for want of object paths, which would hide the builder's
  // fault behind dover's message.
  ASSERT_FALSE(objects.empty()) << what;
  // dover refuses more than 256 names on one command line, so a larger folder could not be checked
  // in a single run.
  ASSERT_LE(objects.size(), 256u) << what;
  args.insert(args.end(), objects.begin(), objects.end());
  const dover_result r = run_dover(dir, args);
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, "") << what;
  EXPECT_EQ(r.status, 0) << what;
}

TEST(Builders, CorpusOfEveryValueTaken) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"--count", "1", "--globals", "1"},
      {"--count", "3", "--globals", "3"},
      {"--count", "5", "--globals", "2", "--worst"},
      {"--count", "2", "--globals", "800", "--worst", "--size", "512"},
      {"--count", "1", "--size", "16777216"},
      {"--count", "4", "--elf"},
  };
  temp_dir dir;
  // Each option set writes into its own folder, corpus0, corpus1 and so on, so no set's objects
  // mix with another's.
  int n = 0;
  for (const auto& options : option_sets) {
    const std::string folder = "corpus" + std::to_string(n++);
    fs::create_directory(dir / folder);
    std::vector<std::string> args = options;
    args.push_back(folder);
    std::string what;
    for (const auto& arg : args) what += arg + " ";
    const dover_result r = run_tool(dir, MKCORPUS_PATH, args);
    // An ASSERT ends the whole test, so no library is built from a folder that mkcorpus failed to
    // fill.
    ASSERT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.err, "") << what;
    expect_library_of(dir, folder, what);
  }
}

TEST(Builders, ExamplesAndSeeds) {
  temp_dir dir;
  fs::create_directory(dir / "examples");
  ASSERT_EQ(run_tool(dir, MKEXAMPLES_PATH, {"examples"}).status, 0);
  expect_library_of(dir, "examples", "mkexamples");
  // No "seeds" folder is created first, yet objects are expected under seeds/fuzz_object, so
  // mkseeds must create that path itself.
  const dover_result seeds = run_tool(dir, MKSEEDS_PATH, {"seeds"});
  EXPECT_EQ(seeds.out, "");
  EXPECT_EQ(seeds.err, "");
  EXPECT_EQ(seeds.status, 0);
  expect_library_of(dir, "seeds/fuzz_object", "mkseeds");
}

TEST(Builders, RefuseWhatTheyCannotMakeAndAnswerHelp) {
  temp_dir dir;
  // err_start is matched as a prefix: entries ending in "\n" pin the whole first line, and the
  // others pin only its start.
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string err_start;
  } refusals[] = {
      {MKCORPUS_PATH, {"--globals", "0", "d"}, "mkcorpus: --globals takes a whole number from 1 to 800, not \"0\"\n"},
      {MKCORPUS_PATH, {"--globals", "801", "d"}, "mkcorpus: --globals takes a whole number from 1 to 800"},
      {MKCORPUS_PATH, {"--count", "3x", "d"}, "mkcorpus: --count takes a whole number from 1 to 1000000, not \"3x\"\n"},
      {MKCORPUS_PATH, {"--count", "-1", "d"}, "mkcorpus: --count takes"},
      {MKCORPUS_PATH, {"--size", "511", "d"}, "mkcorpus: --size takes a whole number from 512 to 16777216"},
      {MKCORPUS_PATH, {"--size", "99999999999999999999", "d"}, "mkcorpus: --size takes"},
      {MKCORPUS_PATH, {"d", "--count"}, "mkcorpus: --count needs a value\n"},
      {MKCORPUS_PATH, {"--bogus", "d"}, "mkcorpus: unknown option \"--bogus\"\n"},
      {MKCORPUS_PATH, {"d", "e"}, "mkcorpus: one DIRECTORY only"},
      {MKCORPUS_PATH, {}, "mkcorpus: no DIRECTORY given\n"},
      {MKEXAMPLES_PATH, {}, "usage: mkexamples DIRECTORY\n"},
      {MKEXAMPLES_PATH, {"--bogus"}, "usage: mkexamples DIRECTORY\n"},
      {MKEXAMPLES_PATH, {"a", "b"}, "usage: mkexamples DIRECTORY\n"},
      {MKSEEDS_PATH, {"-x"}, "usage: mkseeds DIRECTORY\n"},
  };
  for (const auto& refusal : refusals) {
    const dover_result r = run_tool(dir, refusal.tool, refusal.args);
    // Failure messages name the tool and only its first argument.
    const std::string what = std::string(refusal.tool) + (refusal.args.empty() ? "" : " " + refusal.args[0]);
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.starts_with(refusal.err_start)) << what << ": " << r.err;
  }
  // All three tools must answer --help with status 0 and usage on standard output, not on standard
  // error.
  for (const char* tool : {MKCORPUS_PATH, MKEXAMPLES_PATH, MKSEEDS_PATH}) {
    const dover_result r = run_tool(dir, tool, {"--help"});
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_TRUE(r.out.starts_with("usage: ")) << tool << ": " << r.out;
    EXPECT_EQ(r.err, "") << tool;
  }
  // Nothing was written for any of them.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
