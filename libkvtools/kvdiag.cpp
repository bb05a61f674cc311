// SPDX-License-Identifier: Apache-2.0
#include "kvdiag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvtext.h"

namespace {

// Formats into the fixed 512-byte buffer (longer texts keep their first 511
// characters) and prints "PREFIX TEXT\n" on the context's `out` stream.
void print_line(const kv_diag_context& diag, const char* prefix, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  // The result of kv_text_write is ignored here, whereas kv_diag_print_listing treats a failed
  // write as fatal.
  kv_text_write(diag.out, std::string(prefix) + " " + buffer + "\n");
}

}  // namespace

void kv_diag_error(kv_diag_context& diag, const char* format, ...) {
  // The count rises before the quiet check, so errors that are never printed are still counted.
  ++diag.errors;
  if (diag.quiet) return;
  va_list args;
  va_start(args, format);
  print_line(diag, "error:", format, args);
  va_end(args);
}

void kv_diag_warning(kv_diag_context& diag, const char* format, ...) {
  ++diag.warnings;
  if (diag.quiet) return;
  va_list args;
  va_start(args, format);
  print_line(diag, "warning:", format, args);
  va_end(args);
}

void kv_diag_message(kv_diag_context& diag, const char* format, ...) {
  ++diag.messages;
  if (diag.quiet) return;
  va_list args;
  va_start(args, format);
  print_line(diag, "message:", format, args);
  va_end(args);
}

// Debug lines need debug set and quiet clear, and unlike the other three kinds they are never
// counted.
void kv_diag_debug(kv_diag_context& diag, const char* format, ...) {
  if (!diag.debug || diag.quiet) return;
  va_list args;
  va_start(args, format);
  print_line(diag, "debug:", format, args);
  va_end(args);
}

void kv_diag_print_listing(kv_diag_context& diag, std::string_view text) {
  // A failed write ends the run with a file error named "standard output".
  if (!kv_text_write(diag.out, text)) kv_diag_fatal_file("standard output");
}

// Reads errno at the time of the call, so it must come straight after the failing call, before
// anything else can change errno.
void kv_diag_fatal_file(const std::string& path) { kv_diag_fatal_file(path, errno); }

void kv_diag_fatal_file(const std::string& path, int error_number) {
  kv_diag_fatal_file(path, std::string(std::strerror(error_number)));
}

// Every overload ends by throwing kv_file_error, so none of them returns.
void kv_diag_fatal_file(const std::string& path, const std::string& text) { throw kv_file_error(path, text); }

void kv_diag_fatal_file(const std::string& path, const std::string& text, const std::string& note) {
  throw kv_file_error(path, text, note);
}

void kv_diag_fatal_cut_short(const std::string& path) {
  // The constant begins with the ": " that the error puts after the path.
  throw kv_file_error(path, KV_DIAG_CUT_SHORT + 2);
}

kv_check_failure::kv_check_failure(const char* expression, const char* file, int line)
    : kv_error("Assertion failed: " + std::string(expression) + ", file " + file + ", line " + std::to_string(line)),
      expression_(expression),
      file_(file),
      line_(line) {}

void kv_diag_assert_fail(const char* expression, const char* file, int line) {
  // A failed check throws rather than aborting, so it unwinds the stack as a kv_check_failure that
  // callers can catch.
  throw kv_check_failure(expression, file, line);
}
