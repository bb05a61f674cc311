// SPDX-License-Identifier: Apache-2.0
// Text on Windows, whose names and consoles are UTF-16: conversions between
// the programs' UTF-8 and the system's UTF-16, paths for the wide API, and
// writes to a console.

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

// The full form of `path`, or nothing when the system cannot make one.
std::wstring full_path(const std::wstring& path) {
  const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return {};
  std::wstring full(length, L'\0');
  const DWORD used = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (used == 0 || used >= length) return {};
  full.resize(used);
  return full;
}

// Whether `name`, the last part of a path, is one that the system takes
// for a device in any folder (aux.o, NUL.txt, com1 : the part before the
// first dot or colon, less trailing blanks, is a device's name), and so
// must be given in the long form to name a file.
bool names_device(std::wstring_view name) {
  name = name.substr(0, name.find_first_of(L".:"));
  while (name.ends_with(L' ')) name.remove_suffix(1);
  if (name.size() == 6 || name.size() == 7) {
    for (const std::wstring_view console : {L"CONIN$", L"CONOUT$"}) {
      if (::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), console.data(),
                                 static_cast<int>(console.size()), TRUE) == CSTR_EQUAL) {
        return true;
      }
    }
  }
  if (name.size() != 3 && name.size() != 4) return false;
  const std::wstring_view stem = name.substr(0, 3);
  const auto is = [&](std::wstring_view device) {
    return ::CompareStringOrdinal(stem.data(), 3, device.data(), 3, TRUE) == CSTR_EQUAL;
  };
  if (name.size() == 3) return is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL");
  // COM and LPT with a digit, or with a superscript one, two or three.
  const wchar_t digit = name[3];
  const bool numbered = (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
  return numbered && (is(L"COM") || is(L"LPT"));
}

// The long form of `full`, a full path.
std::wstring long_form(const std::wstring& full) {
  // A share (\\server\share\...) has a long form of its own.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

std::wstring kv_text_wide_path(const std::string& path) {
  std::wstring name = kv_text_wide(path);
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) return name;
  // A file named like a device (aux.o) is named in the long form, in full
  // from its folder's full form: the system would take even its full form
  // for the device. A device's name alone, without a folder or a dot (NUL),
  // is the device.
  const std::size_t separator = name.find_last_of(L"/\\:");
  const std::wstring last = separator == std::wstring::npos ? name : name.substr(separator + 1);
  if (names_device(last) && (last != name || last.find(L'.') != std::wstring::npos)) {
    const std::wstring folder = full_path(separator == std::wstring::npos ? L"." : name.substr(0, separator + 1));
    if (!folder.empty()) return long_form(folder + (folder.ends_with(L'\\') ? L"" : L"\\") + last);
  }
  // The plain limit less the room that a folder's name must leave for a
  // file's (MAX_PATH - 12), so that the names made in a folder at the limit
  // are long too.
  constexpr std::size_t plain_limit = MAX_PATH - 12;
  const std::wstring full = full_path(name);
  if (full.size() < plain_limit || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return name;
  return long_form(full);
}

std::string kv_text_system_message(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text =
      length > 0 ? kv_text_utf8(std::wstring_view(buffer, length)) : "system error " + std::to_string(error);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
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
