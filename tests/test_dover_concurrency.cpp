// SPDX-License-Identifier: Apache-2.0
// Concurrent runs on one library: modifying runs follow one another under
// the archive's lock, so no update is lost, and readers always see a whole
// archive.

#include <gtest/gtest.h>


#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "dover_run.h"
#include "test_objects.h"

namespace {

constexpr int kRuns = 39;

std::string member(int i) { return "m" + std::to_string(i) + ".o"; }

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class Concurrency : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i <= kRuns; ++i) dir.write(member(i), test_object({"sym" + std::to_string(i)}));
  }

  // Runs `args_of(i)` for i = 1..kRuns at once, with readers listing the
  // symbol index meanwhile; every run must succeed.
  void run_all(const std::function<std::vector<std::string>(int)>& args_of) {
    std::vector<std::future<dover_result>> runs;
    for (int i = 1; i <= kRuns; ++i) runs.push_back(std::async(std::launch::async, [&, i] { return run_dover(dir, args_of(i)); }));
    std::vector<std::future<dover_result>> readers;
    for (int i = 0; i < 8; ++i) {
      readers.push_back(std::async(std::launch::async, [&] { return run_dover(dir, {"-s", "lib.a"}); }));
    }
    for (auto& run : runs) {
      const dover_result r = run.get();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    for (auto& reader : readers) {
      const dover_result r = reader.get();
#ifdef _WIN32
      // Windows replaces a file that others hold open in two steps: a reader
      // may find no library between them, but never a torn one.
      if (r.out == "error: \"lib.a\" is not a valid archive file\n" && r.err.empty()) continue;
#endif
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
    }
  }

  temp_dir dir;
};

TEST_F(Concurrency, ConcurrentReplacesKeepEveryMember) {
  ASSERT_EQ(run_dover(dir, {"-c", "lib.a", member(0)}).status, 0);
  run_all([](int i) { return std::vector<std::string>{"-r", "lib.a", member(i)}; });
  EXPECT_EQ(lines(run_dover(dir, {"-t", "lib.a"}).out), std::size_t{kRuns + 1});
  EXPECT_EQ(lines(run_dover(dir, {"-s", "lib.a"}).out), std::size_t{kRuns + 1});
}

TEST_F(Concurrency, ConcurrentDeletesRemoveEachMember) {
  std::vector<std::string> args{"-c", "lib.a"};
  for (int i = 0; i <= kRuns; ++i) args.push_back(member(i));
  ASSERT_EQ(run_dover(dir, args).status, 0);
  run_all([](int i) { return std::vector<std::string>{"-d", "lib.a", member(i)}; });
  const dover_result list = run_dover(dir, {"-t", "lib.a"});
  EXPECT_EQ(lines(list.out), 1u);
  EXPECT_EQ(list.out.substr(0, 3), "m0.");
}

TEST_F(Concurrency, WaitingRunProceedsAfterAFailedWriter) {
  SKIP_ON_WINDOWS("resource limits");
  // The first run fails while it writes its new archive (past its file-size
  // limit); the second, started at once, waits for the lock or goes first:
  // either way it ends on an intact archive that holds its member.
  dir.write("big.o", test_object(test_object_spec{.globals = {"big"}, .data_bytes = 3 << 20}));
  ASSERT_EQ(run_dover(dir, {"-c", "lib.a", member(0), "big.o"}).status, 0);
  auto failing = std::async(std::launch::async, [&] {
    return run_dover(dir, {"-r", "lib.a", member(1)}, {.limits = child_limits{.file_size = 1 << 20}});
  });
  const dover_result waiting = run_dover(dir, {"-r", "lib.a", member(2)});
  const dover_result failed = failing.get();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "lib.a: File too large\n");
  EXPECT_EQ(waiting.status, 0) << waiting.out << waiting.err;
  const dover_result list = run_dover(dir, {"-t", "lib.a"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(lines(list.out), 3u);
  EXPECT_NE(list.out.find("m2.o"), std::string::npos);
}

}  // namespace
