// SPDX-License-Identifier: Apache-2.0
// Diagnostics: the printers and the counts of a run context, the quiet and
// debug flags, and the failures that the library throws.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kvdiag.h"

namespace {

// A run context whose report lines go to a file of its own, read back whole.
class captured {
 public:
  // The member `diag` is declared first and is built before this body runs, so assigning its `out`
  // here is enough to send its report lines to the temporary file.
  captured() : file_(std::tmpfile()) { diag.out = file_; }
  ~captured() { std::fclose(file_); }
  captured(const captured&) = delete;
  captured& operator=(const captured&) = delete;

  // Flushes and rewinds before reading, so each call returns everything written since the file was
  // opened; the check after `other` relies on this.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    for (int c; (c = std::fgetc(file_)) != EOF;) all.push_back(static_cast<char>(c));
    return all;
  }

  kv_diag_context diag;

 private:
  std::FILE* file_;
};

// Each printer puts a fixed prefix and a newline around the formatted text and adds one to its own
// count.
TEST(Diag, PrintersPrefixAndCountInTheirContext) {
  captured run;
  kv_diag_error(run.diag, "object \"%s\" not found", "x.o");
  kv_diag_warning(run.diag, "%i left", 3);
  kv_diag_message(run.diag, "done");
  EXPECT_EQ(run.text(), "error: object \"x.o\" not found\nwarning: 3 left\nmessage: done\n");
  EXPECT_EQ(run.diag.errors, 1);
  EXPECT_EQ(run.diag.warnings, 1);
  EXPECT_EQ(run.diag.messages, 1);

  // Another context starts from nothing and leaves the first alone.
  captured other;
  kv_diag_error(other.diag, "second");
  EXPECT_EQ(other.diag.errors, 1);
  EXPECT_EQ(run.diag.errors, 1);
  EXPECT_EQ(run.text(), "error: object \"x.o\" not found\nwarning: 3 left\nmessage: done\n");
}

TEST(Diag, QuietCountsWithoutPrinting) {
  captured run;
  run.diag.quiet = true;
  kv_diag_error(run.diag, "hidden");
  kv_diag_warning(run.diag, "hidden");
  kv_diag_message(run.diag, "hidden");
  EXPECT_EQ(run.text(), "");
  EXPECT_EQ(run.diag.errors, 1);
  EXPECT_EQ(run.diag.warnings, 1);
  EXPECT_EQ(run.diag.messages, 1);
}

// Only the middle call prints: the first runs with debug off, and the third is silenced by quiet
// even though debug is on.
TEST(Diag, DebugLinesOnlyWhenAskedForAndNotQuiet) {
  captured run;
  kv_diag_debug(run.diag, "x");
  run.diag.debug = true;
  kv_diag_debug(run.diag, "x %d", 1);
  run.diag.quiet = true;
  kv_diag_debug(run.diag, "x");
  EXPECT_EQ(run.text(), "debug: x 1\n");
}

// The limit applies to the formatted text alone: 600 characters come out as "error: " followed by
// 511 of them.
TEST(Diag, TextIsCutTo511Characters) {
  captured run;
  const std::string text(600, 'e');
  kv_diag_error(run.diag, "%s", text.c_str());
  EXPECT_EQ(run.text(), "error: " + std::string(511, 'e') + "\n");
}

TEST(Diag, FileFailuresAreThrownWithPathTextAndStatus) {
  try {
    kv_diag_fatal_file("lib.a", ENOENT);
    FAIL() << "nothing thrown";
  } catch (const kv_file_error& failure) {
    // The message is the path, a colon and a space, then the system's text for ENOENT.
    EXPECT_STREQ(failure.what(), "lib.a: No such file or directory");
    EXPECT_EQ(failure.path(), "lib.a");
    EXPECT_EQ(failure.text(), "No such file or directory");
    EXPECT_EQ(failure.status(), 1);
  }
  try {
    kv_diag_fatal_cut_short("lib.a");
    FAIL() << "nothing thrown";
  } catch (const kv_error& failure) {
    // The cut-short failure's message is the path followed directly by KV_DIAG_CUT_SHORT.
    EXPECT_EQ(std::string(failure.what()), std::string("lib.a") + KV_DIAG_CUT_SHORT);
    EXPECT_EQ(failure.status(), 1);
  }
}

TEST(Diag, AFailedCheckIsThrownWithItsPlace) {
  // A null pointer makes the check below fail, so KV_ASSERT throws.
  const int* object = nullptr;
  try {
    KV_ASSERT(object != NULL);
    FAIL() << "nothing thrown";
  } catch (const kv_check_failure& failure) {
    // The expression is kept as it was written in the source; file() is expected to be this test's
    // path as given, and the exit status is 3.
    EXPECT_EQ(failure.expression(), "object != NULL");
    EXPECT_EQ(failure.file(), "tests/test_kvdiag.cpp");
    EXPECT_GT(failure.line(), 0);
    EXPECT_EQ(std::string(failure.what()),
              "Assertion failed: object != NULL, file tests/test_kvdiag.cpp, line " + std::to_string(failure.line()));
    EXPECT_EQ(failure.status(), 3);
  }
}

}  // namespace
