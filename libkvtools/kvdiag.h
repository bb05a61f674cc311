// SPDX-License-Identifier: Apache-2.0
// Diagnostics of the toolchain: how the library reports what it finds and
// how its failures reach the program that calls it.
//
// Two ways, one for each kind of news:
// - A defect of an input (a damaged member, a duplicate symbol) is reported
//   and counted in the caller's run context (kv_diag_context), and the call
//   goes on; what the call returns tells how many it counted (kv_result).
//   Error, warning and message lines go to the context's `out` stream as
//   "error: TEXT"; the text is formatted into a 512-byte buffer, so at most
//   511 characters of it are kept.
// - A failure that ends the call (a file that cannot be opened, read or
//   written; a failed internal check) is thrown as a kv_error, which the
//   caller catches. The library never ends the program, and an allocation
//   that fails is std::bad_alloc, as anywhere in C++.
// Nothing here is process-wide: each run has a context of its own, and two
// contexts may be used on two threads at once; one context is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kvprocessor.h"

// A run of the library, which its caller makes and hands to every call that
// reports or keeps something from one call to the next: its reports (their
// counts, whether and where they are printed, the name of the program for
// the notes printed for it) and the little state that a run carries on.
struct kv_diag_context {
  std::int32_t errors = 0;    // errors reported so far
  std::int32_t warnings = 0;  // warnings reported so far
  std::int32_t messages = 0;  // informational messages reported so far
  bool quiet = false;         // count, do not print
  bool debug = false;         // print debug lines
  std::FILE* out = stdout;    // report lines and listings
  std::FILE* notes = stderr;  // notes such as "PROGRAM: waiting for PATH, locked by another program"
  std::string program = "kvtools";
  // The current processor: the one of the object read last, under which the
  // memory images of an object's sections are made.
  kv_processor_state_record processor;
  // The date, in seconds since 1970, that the headers of members added in
  // this run carry instead of the current time (kv_archive_set_member_date).
  std::optional<std::int64_t> member_date;
  // What each thread that the library starts for this run runs first: none
  // unless the program sets it, to settle a policy of its own for the memory
  // of its threads.
  std::function<void()> thread_setup;
};

// What a call that reports defects returns, so that its answer tells
// whether it found any: the value of the call, and the errors that the call
// counted in the context (0 when it found no defect). A call that has no
// value of its own returns that count alone.
template <typename Value>
struct kv_result {
  Value value;
  std::int32_t errors = 0;
};

// The errors counted in a context since the tally was made: what a call
// returns of its own reports.
class kv_diag_tally {
 public:
  explicit kv_diag_tally(const kv_diag_context& diag) : diag_(diag), start_(diag.errors) {}
  std::int32_t errors() const { return diag_.errors - start_; }

 private:
  const kv_diag_context& diag_;
  std::int32_t start_;
};

// Marks a function whose parameter `string_index` is a printf format for the
// arguments from `first` on. With mingw-w64 the program's printf is the C99
// one of mingw-w64, not the system's, so its formats are checked as such.
#ifdef __MINGW32__
#define KV_PRINTF_FORMAT(string_index, first) __attribute__((format(gnu_printf, string_index, first)))
#else
#define KV_PRINTF_FORMAT(string_index, first) __attribute__((format(printf, string_index, first)))
#endif

void kv_diag_error(kv_diag_context& diag, const char* format, ...) KV_PRINTF_FORMAT(2, 3);
void kv_diag_warning(kv_diag_context& diag, const char* format, ...) KV_PRINTF_FORMAT(2, 3);
void kv_diag_message(kv_diag_context& diag, const char* format, ...) KV_PRINTF_FORMAT(2, 3);
void kv_diag_debug(kv_diag_context& diag, const char* format, ...) KV_PRINTF_FORMAT(2, 3);

// Writes `text`, a piece of a listing, to the context's `out` stream. Text
// that cannot be written there (a full disk, a pipe whose reader has gone)
// is the file error of "standard output": a listing is never lost silently.
void kv_diag_print_listing(kv_diag_context& diag, std::string_view text);

// --- Failures that end a call ------------------------------------------------

// What the library throws. `status()` is the exit status that a program
// which ends on the failure gives, as the toolchain's programs do.
class kv_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual int status() const noexcept = 0;
};

// A file that must be read or written cannot be opened, read or written.
// what() is "PATH: TEXT", TEXT being the system's text for the failure.
// Status 1.
// A failure that left something behind for the user carries a `note`, a
// line that says what and where (a kept file that holds the new content),
// which the program prints after its own name.
class kv_file_error : public kv_error {
 public:
  kv_file_error(const std::string& path, const std::string& text, const std::string& note = {})
      : kv_error(path + ": " + text), path_(path), text_(text), note_(note) {}
  const std::string& path() const noexcept { return path_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& note() const noexcept { return note_; }
  int status() const noexcept override { return 1; }

 private:
  std::string path_;
  std::string text_;
  std::string note_;
};

// An internal consistency check failed: a fault of the library, not of its
// input. what() is "Assertion failed: EXPRESSION, file FILE, line LINE".
// Status 3.
class kv_check_failure : public kv_error {
 public:
  kv_check_failure(const char* expression, const char* file, int line);
  const std::string& expression() const noexcept { return expression_; }
  const std::string& file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  int status() const noexcept override { return 3; }

 private:
  std::string expression_;
  std::string file_;
  int line_;
};

// Throws the file error of `path` with the system's text for errno.
[[noreturn]] void kv_diag_fatal_file(const std::string& path);
// Same, with the system's text for the given error number.
[[noreturn]] void kv_diag_fatal_file(const std::string& path, int error_number);
// Same, with a text of its own for a failure that has no error number.
[[noreturn]] void kv_diag_fatal_file(const std::string& path, const std::string& text);
// Same, with the line `note`, which says what was left where.
[[noreturn]] void kv_diag_fatal_file(const std::string& path, const std::string& text, const std::string& note);

// What follows the path when a file ended before its size while it was
// being read: another process cut it short meanwhile.
inline constexpr char KV_DIAG_CUT_SHORT[] = ": the file was cut short while it was being read";
// Throws the file error of `path` with that text.
[[noreturn]] void kv_diag_fatal_cut_short(const std::string& path);

// Throws the check failure of `expression` at `file`:`line`.
[[noreturn]] void kv_diag_assert_fail(const char* expression, const char* file, int line);

// Internal consistency check, active in every build type. The expression is
// kept exactly as written at the call site.
#define KV_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : kv_diag_assert_fail(#expression, __FILE__, __LINE__))
