// SPDX-License-Identifier: Apache-2.0
// Diagnostics: the printers, their counters and the quiet flag, the fatal
// conditions and the assertions.

#include <gtest/gtest.h>

#include <string>

#include "kvdiag.h"

namespace {

// Runs `print` with the quiet flag as given and returns what it printed.
template <typename Print>
std::string printed(bool quiet, Print print) {
  const bool saved = kv_diag_quiet;
  kv_diag_quiet = quiet;
  testing::internal::CaptureStdout();
  print();
  kv_diag_quiet = saved;
  return testing::internal::GetCapturedStdout();
}

TEST(Diag, PrintersPrefixAndCount) {
  const auto errors = kv_diag_errors, warnings = kv_diag_warnings, messages = kv_diag_messages;
  EXPECT_EQ(printed(false, [] { kv_diag_error("object \"%s\" not found", "x.o"); }),
            "error: object \"x.o\" not found\n");
  EXPECT_EQ(printed(false, [] { kv_diag_warning("%i left", 3); }), "warning: 3 left\n");
  EXPECT_EQ(printed(false, [] { kv_diag_message("done"); }), "message: done\n");
  EXPECT_EQ(kv_diag_errors, errors + 1);
  EXPECT_EQ(kv_diag_warnings, warnings + 1);
  EXPECT_EQ(kv_diag_messages, messages + 1);
}

TEST(Diag, QuietCountsWithoutPrinting) {
  const auto errors = kv_diag_errors;
  EXPECT_EQ(printed(true, [] {
              kv_diag_error("hidden");
              kv_diag_warning("hidden");
              kv_diag_message("hidden");
            }),
            "");
  EXPECT_EQ(kv_diag_errors, errors + 1);
}

TEST(Diag, DebugLinesAreNeverPrintedByDefault) {
  EXPECT_EQ(printed(false, [] { kv_diag_debug("x"); }), "");
  kv_diag_debug_off = false;
  EXPECT_EQ(printed(false, [] { kv_diag_debug("x %d", 1); }), "debug: x 1\n");
  EXPECT_EQ(printed(true, [] { kv_diag_debug("x"); }), "");
  kv_diag_debug_off = true;
}

TEST(Diag, TextIsCutTo511Characters) {
  const std::string text(600, 'e');
  EXPECT_EQ(printed(false, [&] { kv_diag_error("%s", text.c_str()); }), "error: " + std::string(511, 'e') + "\n");
}

TEST(DiagDeathTest, FatalConditionsAndAssertions) {
  EXPECT_EXIT(kv_diag_fatal_file("lib.a", ENOENT), testing::ExitedWithCode(1), "^lib.a: No such file or directory\n$");
  EXPECT_EXIT(
      {
        kv_diag_quiet = true;
        kv_diag_fatal_memory();
      },
      testing::ExitedWithCode(1), "^ error allocating memory\n$");
  const int* object = nullptr;
  EXPECT_EXIT(KV_ASSERT(object != NULL), testing::ExitedWithCode(3),
              "^\nAssertion failed: object != NULL, file tests/test_kvdiag.cpp, line .+\n\n"
              "Abnormal program termination\n$");
}

}  // namespace
