// SPDX-License-Identifier: Apache-2.0
// The file layer's calls into Windows. Files are handles opened for raw
// bytes; nothing is mapped, the archive is read. Every call that can fail is
// checked, and a failure is reported with the system's own text.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "kvdiag.h"
#include "kvfile_platform.h"
#include "kvfile_win32.h"
#include "kvtext.h"
#include "kvtext_win32.h"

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

std::wstring kv_file_wide_path(const std::string& path) {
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

std::string kv_file_system_text(unsigned long error) {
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


namespace kv_platform {

namespace {

template <class Kind>
HANDLE handle_of(native_handle<Kind> handle) {
  return reinterpret_cast<HANDLE>(handle.value);
}
template <class Handle = file_handle>
Handle file_of(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? Handle{} : Handle{reinterpret_cast<std::intptr_t>(handle)};
}

// Paths are UTF-8; the system takes them as UTF-16, in the long form where
// they are too long for the plain one.
std::wstring wide(const std::string& path) { return kv_file_wide_path(path); }

std::string system_text(DWORD error) { return kv_file_system_text(error); }

// Every file is opened so that other programs may read it, write it, and
// rename or remove it while it is open. The one thing an open handle still
// prevents is a rename over its file (see library_locks).
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_existing(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_disk_file(HANDLE file) { return ::GetFileType(file) == FILE_TYPE_DISK; }

}  // namespace

static file_handle open_for_reading(const std::string& path) {
  return file_of(open_existing(wide(path), GENERIC_READ));
}

static std::int64_t read_some(file_handle file, std::span<std::uint8_t> into) {
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 30));
  DWORD got = 0;
  if (::ReadFile(handle_of(file), into.data(), asked, &got, nullptr)) return got;
  // The end of a pipe whose writer has gone.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

static std::int64_t read_some_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into) {
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(handle_of(file), into.data(), asked, &got, &at)) return got;
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

static std::int64_t regular_size(file_handle file) {
  LARGE_INTEGER size{};
  return is_disk_file(handle_of(file)) && ::GetFileSizeEx(handle_of(file), &size) ? size.QuadPart : -1;
}

// Two handles of one file: the same volume and file index.
bool same_file(file_handle a, file_handle b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return ::GetFileInformationByHandle(handle_of(a), &first) && ::GetFileInformationByHandle(handle_of(b), &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

std::string name_key(const std::string& folder, const std::string& name) {
  // The class of FileCaseSensitiveInfo, which the headers number only for
  // newer targets.
  constexpr auto case_sensitive_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(23);
  const HANDLE handle = ::CreateFileW(wide(folder).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILE_CASE_SENSITIVE_INFO marked{};
  const bool sensitive =
      handle != INVALID_HANDLE_VALUE &&
      ::GetFileInformationByHandleEx(handle, case_sensitive_info, &marked, sizeof marked) &&
      (marked.Flags & 1) != 0;  // FILE_CS_FLAG_CASE_SENSITIVE_DIR
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  if (sensitive) return name;
  const std::wstring text = kv_text_wide(name);
  if (text.empty()) return name;
  std::wstring upper(text.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()),
                                     upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  return length > 0 ? kv_text_utf8(std::wstring_view(upper.data(), static_cast<std::size_t>(length))) : name;
}

static file_handle duplicate(file_handle file) {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return no_file;
  return file_of(copy);
}

namespace {

error failed_with(DWORD code) {
  failure kind = failure::other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: kind = failure::missing; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: kind = failure::exists; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: kind = failure::denied; break;
    case ERROR_LOCK_VIOLATION: kind = failure::busy; break;
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED: kind = failure::refused; break;
    default: break;
  }
  return {kind, static_cast<long>(code)};
}

error failed() { return failed_with(::GetLastError()); }

error checked(BOOL result) { return result ? error{} : failed(); }

// The count of a read that gave `result` (-1 for a failure).
error counted(std::int64_t result, std::size_t& got) {
  got = result > 0 ? static_cast<std::size_t>(result) : 0;
  return result < 0 ? failed() : error{};
}

template <class Kind>
error opened(HANDLE handle, native_handle<Kind>& file) {
  if (handle == INVALID_HANDLE_VALUE) return failed();
  file = file_of<native_handle<Kind>>(handle);
  return {};
}

file_facts facts_of(const BY_HANDLE_FILE_INFORMATION& info, file_kind kind) {
  return {kind, info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
          info.nNumberOfLinks};
}

error facts_of_handle(HANDLE file, file_facts& out, bool links_are_files) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_disk_file(file)) {
    out = {file_kind::other};
    return {};
  }
  if (!::GetFileInformationByHandle(file, &info)) return failed();
  const DWORD attributes = info.dwFileAttributes;
  const file_kind kind = !links_are_files && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? file_kind::link
                         : (attributes & FILE_ATTRIBUTE_DIRECTORY)                         ? file_kind::folder
                                                                                           : file_kind::regular;
  out = facts_of(info, kind);
  return {};
}

// The facts of whatever the path names, without opening it for reading or
// writing; `follow`: through a symbolic link to its file.
error facts_at_path(const std::string& path, file_facts& out, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                    flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed();
  const error result = facts_of_handle(file, out, follow);
  ::CloseHandle(file);
  return result;
}

// --- Console events while a file is replaced ------------------------------------

// Ctrl-C, Ctrl-Break and closing the console come on a thread of their own.
// While a file is replaced, that thread first removes the temporary file
// (opened so that it may be removed while open), then ends the process with
// the status of the event. The lock keeps it waiting while an existing file
// is rewritten in place, and keeps the name from changing under it. The
// process is ended at once rather than through ExitProcess, which would
// wait for locks that the main thread may hold when it is stopped (the
// heap's, the streams'); what was printed is out already (watch_interrupts).
SRWLOCK interrupt_state = SRWLOCK_INIT;
std::wstring temporary_path;

BOOL WINAPI on_console_event(DWORD) {
  ::AcquireSRWLockExclusive(&interrupt_state);  // never released: the process ends
  if (!temporary_path.empty()) ::DeleteFileW(temporary_path.c_str());
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// --- Locks of libraries -------------------------------------------------------------

// Windows refuses to rename a file over one that any process holds open, so
// a library cannot be locked through a handle of its own: the run that
// holds the lock could not replace it, nor while others wait for it. A
// library is locked through a mutex of the system named by its volume and
// file index, which runs hold and wait for with the library closed. A run
// that ends without releasing it leaves it abandoned; the next run takes it
// as released, since every replacement leaves the library whole.
class library_locks {
 public:
  // A mutex for the file at `path`, whose facts are kept with it.
  error open(const std::string& path, lock_handle& lock) {
    const HANDLE file = open_existing(wide(path), GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return failed();
    file_facts facts;
    const error failure = facts_of_handle(file, facts, true);
    ::CloseHandle(file);
    if (failure) return failure;
    const HANDLE mutex = create_mutex(facts);
    if (mutex == nullptr) return failed();
    const std::lock_guard guard(mutex_);
    lock = file_of<lock_handle>(mutex);
    locks_[lock] = {facts, false};
    return {};
  }

  error take(lock_handle lock) {
    switch (::WaitForSingleObject(handle_of(lock), 0)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED: break;
      case WAIT_TIMEOUT: return {failure::busy, ERROR_LOCK_VIOLATION};
      default: return failed();
    }
    const std::lock_guard guard(mutex_);
    locks_.at(lock).held = true;
    return {};
  }

  // The facts of the file that `lock` names; false when it is no lock.
  bool facts(lock_handle lock, file_facts& out) const {
    const std::lock_guard guard(mutex_);
    const auto found = locks_.find(lock);
    if (found == locks_.end()) return false;
    out = found->second.facts;
    return true;
  }

  // Releases and closes `lock`; false when it is no lock.
  bool close(lock_handle lock) {
    const std::lock_guard guard(mutex_);
    const auto found = locks_.find(lock);
    if (found == locks_.end()) return false;
    if (found->second.held) ::ReleaseMutex(handle_of(lock));
    ::CloseHandle(handle_of(lock));
    locks_.erase(found);
    return true;
  }

 private:
  struct entry {
    file_facts facts;
    bool held;
  };

  // Seen by every session where the system allows, else by this one.
  static HANDLE create_mutex(const file_facts& facts) {
    wchar_t name[80];
    for (const wchar_t* space : {L"Global", L"Local"}) {
      std::swprintf(name, std::size(name), L"%ls\\kvtools-library-%08llx-%016llx", space,
                    static_cast<unsigned long long>(facts.device), static_cast<unsigned long long>(facts.index));
      if (const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name)) return mutex;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::map<lock_handle, entry> locks_;
};

library_locks locks;

}  // namespace

static file_handle open_locked(lock_handle lock, const std::string& path) {
  file_facts locked;
  if (!locks.facts(lock, locked)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return no_file;
  }
  const file_handle file = open_for_reading(path);
  if (file == no_file) return no_file;
  file_facts found;
  if (!facts_of_handle(handle_of(file), found, true) && found.same_file(locked)) return file;
  ::CloseHandle(handle_of(file));
  ::SetLastError(ERROR_FILE_INVALID);  // the path names another file now
  return no_file;
}

namespace {

// --- The primitives ---------------------------------------------------------------

// Folders are handles too; their paths are kept, as Windows names a file in
// a folder by a path.
class win32_system final : public file_system {
 public:
  std::string error_text(const error& failed) override { return system_text(static_cast<DWORD>(failed.code)); }

  error open_for_reading(const std::string& path, file_handle& file) override {
    file = kv_platform::open_for_reading(path);
    return file == no_file ? failed() : error{};
  }
  error read(file_handle file, std::span<std::uint8_t> into, std::size_t& got) override {
    return counted(read_some(file, into), got);
  }
  error read_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got) override {
    return counted(read_some_at(file, offset, into), got);
  }
  std::int64_t regular_size(file_handle file) override { return kv_platform::regular_size(file); }
  // Files are read, never mapped, on Windows.
  error map(file_handle, std::size_t, const void*&) override { return failed_with(ERROR_NOT_SUPPORTED); }
  void unmap(const void*, std::size_t) override {}
  error duplicate(file_handle file, file_handle& copy) override {
    copy = kv_platform::duplicate(file);
    return copy == no_file ? failed() : error{};
  }
  error open_locked(lock_handle lock, const std::string& path, file_handle& file) override {
    file = kv_platform::open_locked(lock, path);
    return file == no_file ? failed() : error{};
  }

  error open_for_writing(const std::string& path, file_handle& file) override {
    return opened(open_existing(wide(path), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL), file);
  }

  error facts(file_handle file, file_facts& out) override {
    return facts_of_handle(handle_of(file), out, true);
  }

  // A symbolic link that leads nowhere is seen as a link where the system
  // shows links (NTFS). Wine shows none: there the name is found taken by
  // creating it, only when nothing seems to have it, as a file deleted
  // when it is closed, even by the end of the process.
  error facts_at(folder_handle folder, const std::string& name, file_facts& out) override {
    const std::string path = in(folder, name);
    const error result = facts_at_path(path, out, false);
    if (result.code != ERROR_FILE_NOT_FOUND) return result;
    const HANDLE probe = ::CreateFileW(wide(path).c_str(), DELETE, share_all, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
      return result;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return result;
    out = {file_kind::link};
    return {};
  }

  error facts_of_path(const std::string& path, file_facts& out) override { return facts_at_path(path, out, true); }

  error folder_of_path(const std::string& path, folder_handle& folder, std::string& name) override {
    const auto separator = path.find_last_of("/\\:");
    name = separator == std::string::npos ? path : path.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") return failed_with(ERROR_DIRECTORY);
    std::string parent = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    if (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\') && parent[parent.size() - 2] != ':') {
      parent.pop_back();
    }
    return open_folder(parent, folder);
  }

  // The folder and name of the file's own path, as the system tells it
  // (the file a symbolic link leads to); where it tells none, the name as
  // it is, which the policy's check refuses if it leads elsewhere.
  error folder_of_file(folder_handle folder, const std::string& name, file_handle file, folder_handle& found,
                       std::string& found_name, std::string& shown) override {
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle_of(file), final.data(), static_cast<DWORD>(final.size()), 0);
    if (length >= final.size()) {
      final.resize(length);
      length = ::GetFinalPathNameByHandleW(handle_of(file), final.data(), static_cast<DWORD>(final.size()), 0);
    }
    final.resize(length < final.size() ? length : 0);
    const std::size_t separator = final.find_last_of(L'\\');
    if (separator == std::wstring::npos || separator + 1 == final.size()) {
      found_name = name;
      return open_folder(folders_.at(folder), found);
    }
    found_name = kv_text_utf8(std::wstring_view(final).substr(separator + 1));
    const std::string folder_path = kv_text_utf8(std::wstring_view(final).substr(0, separator + 1));
    if (const error failure = open_folder(folder_path, found)) return failure;
    // Shown without the prefix of a path that no length limit applies to.
    if (folder_path.starts_with("\\\\?\\UNC\\")) {
      shown = "\\\\" + folder_path.substr(8);
    } else {
      shown = folder_path.starts_with("\\\\?\\") ? folder_path.substr(4) : folder_path;
    }
    return {};
  }

  error create_at(folder_handle folder, const std::string& name, file_handle& file) override {
    return opened(::CreateFileW(wide(in(folder, name)).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                  file);
  }

  // Hidden, and open to removal while open: a console event removes it.
  // It is marked for deletion as soon as it exists, so that the system
  // removes it when the process ends in any way before it takes its new
  // name (closed, killed, its console gone), and a handle of its own keeps
  // it until then (see temporaries). That handle may only delete and
  // rename the file and shares it with every program, as the library's
  // handles do: once renamed, the library is open to all at once.
  error create_temporary(folder_handle folder, const std::string& name, bool, file_handle& file) override {
    constexpr DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC;
    const std::wstring path = wide(in(folder, name));
    if (const error failure = opened(::CreateFileW(path.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                                   FILE_ATTRIBUTE_HIDDEN, nullptr),
                                     file)) {
      return failure;
    }
    const HANDLE kept = ::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (kept == INVALID_HANDLE_VALUE) return {};
    if (mark_for_deletion(kept, true)) {
      temporaries_[in(folder, name)] = kept;
    } else {
      ::CloseHandle(kept);
    }
    return {};
  }

  // The old file's attributes and access list; a new file is no longer
  // hidden. An access list that cannot be read or set leaves the one the
  // folder gives.
  error carry_over(file_handle from, file_handle to) override {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (from != no_file) {
      BY_HANDLE_FILE_INFORMATION old{};
      if (!::GetFileInformationByHandle(handle_of(from), &old)) return failed();
      basic.FileAttributes = old.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_TEMPORARY};
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      PACL access = nullptr;
      PSECURITY_DESCRIPTOR security = nullptr;
      if (::GetSecurityInfo(handle_of(from), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &access,
                            nullptr, &security) == ERROR_SUCCESS) {
        ::SetSecurityInfo(handle_of(to), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, access,
                          nullptr);
        ::LocalFree(security);
      }
    }
    return checked(::SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic));
  }

  void clear_set_id(file_handle) override {}

  // Small pieces are gathered into one write.
  error write(file_handle file, std::span<const std::span<const std::uint8_t>> pieces,
              std::size_t& written) override {
    constexpr std::size_t gather = 64 << 10;
    std::span<const std::uint8_t> bytes = pieces.front();
    if (bytes.size() < gather && pieces.size() > 1) {
      buffer_.clear();
      for (const auto& piece : pieces) {
        buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + std::min(piece.size(), gather - buffer_.size()));
        if (buffer_.size() == gather) break;
      }
      bytes = buffer_;
    }
    return write_some(handle_of(file), bytes, nullptr, written);
  }

  error write_at(file_handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                 std::size_t& written) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return write_some(handle_of(file), bytes, &at, written);
  }

  error copy(file_handle, std::uint64_t, file_handle, std::size_t, std::size_t&) override {
    return failed_with(ERROR_NOT_SUPPORTED);
  }

  error seek(file_handle file, std::uint64_t offset) override {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return checked(::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN));
  }

  error truncate(file_handle file, std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return checked(::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end));
  }

  error flush(file_handle file) override { return checked(::FlushFileBuffers(handle_of(file))); }

  error close(file_handle file) override { return checked(::CloseHandle(handle_of(file))); }
  error close_folder(folder_handle folder) override {
    folders_.erase(folder);
    return checked(::CloseHandle(handle_of(folder)));
  }

  // Another program may hold the old file open for a moment (a run that
  // looks for its lock, a listing): the rename over it is tried again for a
  // second before the refusal is given.
  // A temporary file is renamed through its own handle, unmarked for
  // deletion just before: first with POSIX semantics, which current
  // Windows offers where the file system takes them, so that a file that
  // other programs hold open (with leave to delete it) is replaced too;
  // else as MoveFileExW would rename it.
  error rename(folder_handle from_folder, const std::string& from, folder_handle to_folder, const std::string& to,
               bool over) override {
    const std::string source = in(from_folder, from);
    const std::wstring target = wide(in(to_folder, to));
    const auto kept = temporaries_.find(source);
    const auto rename_once = [&]() -> DWORD {
      if (kept == temporaries_.end()) {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (over ? MOVEFILE_REPLACE_EXISTING : 0);
        return ::MoveFileExW(wide(source).c_str(), target.c_str(), flags) ? ERROR_SUCCESS : ::GetLastError();
      }
      mark_for_deletion(kept->second, false);
      const DWORD code = rename_handle(kept->second, nt_path(target), over);
      if (code != ERROR_SUCCESS) mark_for_deletion(kept->second, !holding_);
      return code;
    };
    constexpr DWORD patience_ms = 1000, pause_ms = 5;
    for (DWORD waited = 0;; waited += pause_ms) {
      const DWORD code = rename_once();
      if (code == ERROR_SUCCESS) break;
      if (!over || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) return failed_with(code);
      if (waited >= patience_ms) return held_open(target) ? error{failure::held_open, static_cast<long>(code)} : failed_with(code);
      ::Sleep(pause_ms);
    }
    if (kept != temporaries_.end()) {
      ::CloseHandle(kept->second);
      temporaries_.erase(kept);
    }
    return {};
  }

  // A temporary file marked for deletion goes as its last handle closes.
  error remove(folder_handle folder, const std::string& name) override {
    const std::string path = in(folder, name);
    const auto kept = temporaries_.find(path);
    if (kept == temporaries_.end()) return checked(::DeleteFileW(wide(path).c_str()));
    const bool marked = mark_for_deletion(kept->second, true);
    ::CloseHandle(kept->second);
    temporaries_.erase(kept);
    return marked ? error{} : checked(::DeleteFileW(wide(path).c_str()));
  }

  error open_for_lock(const std::string& path, lock_handle& lock) override { return locks.open(path, lock); }

  error lock(lock_handle lock) override { return locks.take(lock); }
  error lock_facts(lock_handle lock, file_facts& out) override {
    return locks.facts(lock, out) ? error{} : failed_with(ERROR_INVALID_HANDLE);
  }
  error close_lock(lock_handle lock) override {
    return locks.close(lock) ? error{} : failed_with(ERROR_INVALID_HANDLE);
  }

  void watch_interrupts(bool on) override {
    if (on) std::fflush(nullptr);
    ::SetConsoleCtrlHandler(on_console_event, on ? TRUE : FALSE);
  }

  void interrupt_removes(folder_handle folder, const std::string& name) override {
    std::wstring path = name.empty() ? std::wstring() : wide(in(folder, name));
    ::AcquireSRWLockExclusive(&interrupt_state);
    temporary_path.swap(path);
    ::ReleaseSRWLockExclusive(&interrupt_state);
  }

  // While a file is rewritten in place, its new content in the temporary
  // file must outlast even a process that is killed: the temporary file is
  // no longer marked for deletion.
  void hold_interrupts(bool hold) override {
    holding_ = hold;
    if (hold) {
      for (const auto& [path, kept] : temporaries_) mark_for_deletion(kept, false);
      ::AcquireSRWLockExclusive(&interrupt_state);
    } else {
      ::ReleaseSRWLockExclusive(&interrupt_state);
    }
  }

 private:
  error open_folder(const std::string& path, folder_handle& folder) {
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (const error failure = opened(handle, folder)) return failure;
    folders_[folder] = path;
    return {};
  }

  // The path of `name` in `folder`.
  std::string in(folder_handle folder, const std::string& name) const {
    const std::string& path = folders_.at(folder);
    return path.ends_with('/') || path.ends_with('\\') || path.ends_with(':') ? path + name : path + "\\" + name;
  }

  static error write_some(HANDLE file, std::span<const std::uint8_t> bytes, OVERLAPPED* at, std::size_t& written) {
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    DWORD done = 0;
    if (!::WriteFile(file, bytes.data(), asked, &done, at)) return failed();
    if (done == 0) return failed_with(ERROR_WRITE_FAULT);
    written = done;
    return {};
  }

  // Whether another program holds the file at `path` open without leave
  // to delete it, which is what refuses a rename over it.
  static bool held_open(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }

  static bool mark_for_deletion(HANDLE file, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }

  // The full path of `path` as the native calls take it (\??\C:\...).
  static std::wstring nt_path(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\")) return L"\\??\\" + path.substr(4);
    const std::size_t separator = path.find_last_of(L"/\\:");
    const std::wstring folder = separator == std::wstring::npos ? L"." : path.substr(0, separator + 1);
    std::wstring full(::GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr), L'\0');
    full.resize(::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
    if (!full.ends_with(L'\\')) full += L'\\';
    full += path.substr(separator + 1);
    return full.starts_with(L"\\\\") ? L"\\??\\UNC\\" + full.substr(2) : L"\\??\\" + full;
  }

  // Renames the open file to `target`, a native path: the system's error.
  static DWORD rename_handle(HANDLE file, const std::wstring& target, bool over) {
    // The classes that the headers number only for newer targets, and the
    // flags of the first.
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD replace_if_exists = 0x1, posix_semantics = 0x2;
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    info->Flags = posix_semantics | (over ? replace_if_exists : 0);
    const auto size = static_cast<DWORD>(buffer.size());
    if (::SetFileInformationByHandle(file, rename_info_ex, info, size)) return ERROR_SUCCESS;
    const DWORD code = ::GetLastError();
    // Refused where the system or the file system has no such rename.
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
      return code;
    }
    info->Flags = 0;
    info->ReplaceIfExists = over ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, size) ? ERROR_SUCCESS : ::GetLastError();
  }

  std::map<folder_handle, std::string> folders_;
  std::vector<std::uint8_t> buffer_;
  // The temporary files made and not yet renamed or removed, by path, each
  // with a handle of its own that keeps it while it is marked for deletion.
  std::map<std::string, HANDLE> temporaries_;
  bool holding_ = false;
};

}  // namespace

file_system& real_system() {
  static win32_system system;
  return system;
}

}  // namespace kv_platform
