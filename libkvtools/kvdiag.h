// SPDX-License-Identifier: Apache-2.0
// Diagnostics of the toolchain: the four printers with their counters and
// the quiet flag, the two fatal conditions (a file that cannot be opened, an
// allocation that fails) and the assertions that are never compiled out.
//
// Error, warning and message lines go to standard output as "error: TEXT";
// the text is formatted into a 512-byte buffer, so at most 511 characters of
// it are kept. Fatal messages and assertions go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern bool kv_diag_quiet;             // set by the quiet switch: count, do not print
extern std::int32_t kv_diag_errors;    // errors reported so far; decides the exit status
extern std::int32_t kv_diag_warnings;  // warnings reported so far
extern std::int32_t kv_diag_messages;  // informational messages reported so far
extern bool kv_diag_debug_off;         // debug lines are not printed

// Marks a function whose parameter `string_index` is a printf format for the
// arguments from `first` on. With mingw-w64 the program's printf is the C99
// one of mingw-w64, not the system's, so its formats are checked as such.
#ifdef __MINGW32__
#define KV_PRINTF_FORMAT(string_index, first) __attribute__((format(gnu_printf, string_index, first)))
#else
#define KV_PRINTF_FORMAT(string_index, first) __attribute__((format(printf, string_index, first)))
#endif

void kv_diag_error(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
void kv_diag_warning(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
void kv_diag_message(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
void kv_diag_debug(const char* format, ...) KV_PRINTF_FORMAT(1, 2);

// Writes `text`, a piece of a listing, to standard output. Text that cannot
// be written there (a full disk, a pipe whose reader has gone) is the fatal
// file error of "standard output": a listing is never lost silently.
void kv_diag_print_listing(std::string_view text);

// A file that must be read or written cannot be opened (or written): prints
// "PATH: " and the system's text for errno on standard error, status 1.
[[noreturn]] void kv_diag_fatal_file(const std::string& path);
// Same, with the system's text for the given error number.
[[noreturn]] void kv_diag_fatal_file(const std::string& path, int error_number);
// Same, with a text of its own for a failure that has no error number.
[[noreturn]] void kv_diag_fatal_file(const std::string& path, const std::string& text);

// What follows the path when a file ended before its size while it was
// being read: another process cut it short meanwhile.
inline constexpr char KV_DIAG_CUT_SHORT[] = ": the file was cut short while it was being read";
// Prints "PATH" and that text on standard error, status 1.
[[noreturn]] void kv_diag_fatal_cut_short(const std::string& path);

// An allocation failed: " error allocating memory" on standard error, status 1,
// without running exit handlers.
[[noreturn]] void kv_diag_fatal_memory();

// A consistency check failed: the assertion text on standard error and
// status 3, without running exit handlers.
[[noreturn]] void kv_diag_assert_fail(const char* expression, const char* file, int line);

// Internal consistency check, active in every build type. The expression is
// printed exactly as written at the call site.
#define KV_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : kv_diag_assert_fail(#expression, __FILE__, __LINE__))
