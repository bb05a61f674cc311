// SPDX-License-Identifier: Apache-2.0
// Starting a process with CreateProcessW. Arguments and environment
// entries are UTF-8, made UTF-16 for the system as dover's own names are.
// The child's streams go to files that are deleted once the last handle to
// them is closed.
#include <windows.h>

#include <cwchar>
#include <stdexcept>
#include <string>

#include "dover_run.h"
#include "kvtext.h"
#include "kvfile_win32.h"
#include "kvtext_win32.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " failed with system error " + std::to_string(::GetLastError()));
}

// One argument as the C runtime of the child splits its command line: in
// quotes when it holds blanks or quotes, with the backslashes before a quote
// (or before the closing quote) doubled.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    result.push_back(c);
  }
  result.append(2 * backslashes, L'\\');
  result.push_back(L'"');
  return result;
}

class handle {
 public:
  explicit handle(HANDLE h) : h_(h) {}
  ~handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A temporary file that the child inherits as one of its streams.
HANDLE capture_file() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"dov", 0, name) == 0) {
    fail("GetTempFileNameW");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("CreateFileW");
  return h;
}

// What the child wrote to `file`. Its standard streams are in text mode, as
// a console program's are on Windows: each line ends in "\r\n", given back
// here as "\n" so that the tests compare the same text on every system.
std::string text_of(HANDLE file) {
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) fail("SetFilePointer");
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines.push_back(text[i]);
  }
  return lines;
}

}  // namespace

// As dover reports it: the system's text, in UTF-8.
std::string system_error_text(int, unsigned long windows_error) { return kv_file_system_text(windows_error); }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) fail("GetEnvironmentStringsW");
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // Entries such as "=C:=C:\\folder" hold the current folders of drives.
    if (*entry != L'=') entries.push_back(kv_text_utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

dover_result run_process(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                         const std::vector<std::string>& env) {
  std::wstring command_line;
  for (const std::string& argument : argv) command_line += (command_line.empty() ? L"" : L" ") + quoted(kv_text_wide(argument));
  std::wstring environment;
  for (const std::string& entry : env) environment += kv_text_wide(entry) + L'\0';
  environment += L'\0';

  const handle out(capture_file()), err(capture_file());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION process{};
  // Under wine, with many tests starting processes at once, a start now and
  // then fails with ERROR_INTERNAL_ERROR although nothing is wrong with the
  // request; it is tried again a few times before it counts as a failure.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), directory.wstring().c_str(), &startup, &process)) {
      break;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) fail("CreateProcessW " + argv[0]);
    ::Sleep(200);
  }
  const handle child(process.hProcess), thread(process.hThread);
  DWORD status = 0;
  if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.get(), &status)) {
    fail("waiting for " + argv[0]);
  }
  dover_result result;
  result.out = text_of(out.get());
  result.err = text_of(err.get());
  result.status = static_cast<int>(status);
  return result;
}
