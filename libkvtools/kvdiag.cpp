// SPDX-License-Identifier: Apache-2.0
#include "kvdiag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kvtext.h"

bool kv_diag_quiet = false;
std::int32_t kv_diag_errors = 0;
std::int32_t kv_diag_warnings = 0;
std::int32_t kv_diag_messages = 0;
bool kv_diag_debug_off = true;

namespace {

// Formats into the fixed 512-byte buffer (longer texts keep their first 511
// characters) and prints "PREFIX TEXT\n" on standard output.
void print_line(const char* prefix, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  kv_text_write(stdout, std::string(prefix) + " " + buffer + "\n");
}

}  // namespace

void kv_diag_error(const char* format, ...) {
  ++kv_diag_errors;
  if (kv_diag_quiet) return;
  va_list args;
  va_start(args, format);
  print_line("error:", format, args);
  va_end(args);
}

void kv_diag_warning(const char* format, ...) {
  ++kv_diag_warnings;
  if (kv_diag_quiet) return;
  va_list args;
  va_start(args, format);
  print_line("warning:", format, args);
  va_end(args);
}

void kv_diag_message(const char* format, ...) {
  ++kv_diag_messages;
  if (kv_diag_quiet) return;
  va_list args;
  va_start(args, format);
  print_line("message:", format, args);
  va_end(args);
}

void kv_diag_debug(const char* format, ...) {
  if (kv_diag_debug_off || kv_diag_quiet) return;
  va_list args;
  va_start(args, format);
  print_line("debug:", format, args);
  va_end(args);
}

void kv_diag_print_listing(std::string_view text) {
  if (!kv_text_write(stdout, text)) kv_diag_fatal_file("standard output");
}

void kv_diag_fatal_file(const std::string& path) { kv_diag_fatal_file(path, errno); }

void kv_diag_fatal_file(const std::string& path, int error_number) {
  kv_diag_fatal_file(path, std::string(std::strerror(error_number)));
}

void kv_diag_fatal_file(const std::string& path, const std::string& text) {
  std::fflush(stdout);
  kv_text_write(stderr, path + ": " + text + "\n");
  std::exit(1);
}

void kv_diag_fatal_cut_short(const std::string& path) {
  std::fflush(stdout);
  kv_text_write(stderr, path + KV_DIAG_CUT_SHORT + "\n");
  std::exit(1);
}

void kv_diag_fatal_memory() {
  std::fflush(stdout);
  std::fputs(" error allocating memory\n", stderr);
  // At once, without exit handlers: the allocation may have failed on one of
  // several threads, and the others must not see the program's state torn
  // down under them.
  std::_Exit(1);
}

void kv_diag_assert_fail(const char* expression, const char* file, int line) {
  // Lines already printed on standard output are kept; then the process ends
  // at once, without exit handlers.
  std::fflush(stdout);
  std::fprintf(stderr, "\nAssertion failed: %s, file %s, line %d\n", expression, file, line);
  std::fputs("\nAbnormal program termination\n", stderr);
  std::fflush(stderr);
  _exit(3);
}
