// SPDX-License-Identifier: Apache-2.0
// Text on Windows, whose names and consoles are UTF-16: conversions between
// the programs' UTF-8 and the system's UTF-16, and writes to a console.

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "kvtext.h"
#include "kvtext_win32.h"

std::wstring kv_text_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
  return result;
}

std::string kv_text_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

namespace {

// The console that `stream` writes to, or null for a file, a pipe or a
// device that is not a console.
HANDLE console_of(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

}  // namespace

bool kv_text_write(std::FILE* stream, std::string_view text) {
  const HANDLE console = console_of(stream);
  if (console == nullptr) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  std::fflush(stream);
  const std::wstring wide = kv_text_wide(text);
  // In pieces that a console takes at once, never between the two halves
  // of a surrogate pair.
  constexpr std::size_t piece = 8192;
  for (std::size_t done = 0; done < wide.size();) {
    std::size_t count = std::min(piece, wide.size() - done);
    if (count < wide.size() - done && IS_HIGH_SURROGATE(wide[done + count - 1])) --count;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
      errno = EIO;  // the console's own failure has no error number
      return false;
    }
    done += written;
  }
  return true;
}
