// The file layer's calls into Windows. Files are handles opened for raw
// bytes; nothing is mapped, the archive is read. Every call that can fail is
// checked, and a failure is reported with the system's own text.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <random>
#include <set>

#include "kvdiag.h"
#include "kvfile_platform.h"
#include "kvtext_win32.h"

namespace kv_platform {

namespace {

HANDLE handle_of(file_handle file) { return reinterpret_cast<HANDLE>(file); }
file_handle file_of(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<file_handle>(handle);
}

// Paths are UTF-8; the system takes them as UTF-16, in the long form where
// they are too long for the plain one.
std::wstring wide(const std::string& path) { return kv_text_wide_path(path); }

std::string system_text(DWORD error) { return kv_text_system_message(error); }

[[noreturn]] void fail(const std::string& path, DWORD error) { kv_diag_fatal_file(path, system_text(error)); }

// Every file is opened so that other runs may read it, and replace or remove
// it, while it is open: a run that holds the archive locked replaces it.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_existing(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_disk_file(HANDLE file) { return ::GetFileType(file) == FILE_TYPE_DISK; }

// Two handles of one file: the same volume and file index.
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// The lock covers one byte far beyond any end of file: Windows locks keep
// other handles from reading the bytes they cover, and runs that only read
// the archive must not wait.
constexpr DWORD lock_offset_high = 0x7fffffff;

// Waits until no other modifying run of this session works on the library
// at `path`, and keeps that turn until the process ends. The turn is a named
// mutex, named after the library's full path, rather than the file's lock
// alone: a library is replaced with ReplaceFileW, which leaves the path
// without a file for a moment, and a run that opened the path then would go
// on without the lock.
void wait_for_turn(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 4) return;  // no name to share: the file's lock alone
  ::CharLowerBuffW(full, length);
  // Mutex names are short and hold no backslash: the path is hashed.
  std::uint64_t hash = 14695981039346656037ull;
  for (DWORD i = 0; i < length; ++i) hash = (hash ^ full[i]) * 1099511628211ull;
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\kvtools-library-%016llx", static_cast<unsigned long long>(hash));
  static std::set<std::wstring> turns_held;
  if (turns_held.contains(name)) return;
  const HANDLE turn = ::CreateMutexW(nullptr, FALSE, name);
  if (turn == nullptr) return;
  // An abandoned turn (its run ended without releasing it) is taken as well.
  const DWORD waited = ::WaitForSingleObject(turn, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(turn);
    return;
  }
  turns_held.insert(name);
}

}  // namespace

std::string last_error_text() { return system_text(::GetLastError()); }

file_handle open_for_reading(const std::string& path) {
  return file_of(open_existing(wide(path), GENERIC_READ));
}

void close_file(file_handle file) { ::CloseHandle(handle_of(file)); }

std::int64_t read_some(file_handle file, std::span<std::uint8_t> into) {
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 30));
  DWORD got = 0;
  if (::ReadFile(handle_of(file), into.data(), asked, &got, nullptr)) return got;
  // The end of a pipe whose writer has gone.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

std::int64_t read_some_at(file_handle file, std::uint64_t offset, std::span<std::uint8_t> into) {
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(handle_of(file), into.data(), asked, &got, &at)) return got;
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

std::int64_t regular_size(file_handle file) {
  LARGE_INTEGER size{};
  return is_disk_file(handle_of(file)) && ::GetFileSizeEx(handle_of(file), &size) ? size.QuadPart : -1;
}

bool same_file(file_handle a, file_handle b) { return same_file(handle_of(a), handle_of(b)); }

const void* map_file(file_handle, std::size_t) { return nullptr; }

void unmap_file(const void*, std::size_t) {}

// Nothing is mapped, so nothing read can vanish.
void end_run_when_mapping_lost(const std::string&) {}

file_handle duplicate(file_handle file) {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return no_file;
  return file_of(copy);
}

file_handle lock_file(const std::string& path) {
  const std::wstring name = wide(path);
  wait_for_turn(name);
  const HANDLE file = open_existing(name, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return no_file;  // nothing there to lock; the run reports it when it reads
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  if (!is_disk_file(file) || !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    ::CloseHandle(file);
    return no_file;
  }
  return file_of(file);
}

namespace {

constexpr const char* changed_text = "changed by another program during this run";

// One replacement of the file at a path: a new file in the same folder,
// written whole, flushed, and put in the old one's place. Every failure removes
// the new file and ends the run with the fatal file error.
class replacement {
 public:
  replacement(const std::string& path, file_handle locked)
      : path_(path), name_(wide(path)), locked_(locked == no_file ? INVALID_HANDLE_VALUE : handle_of(locked)) {}
  ~replacement() {
    close(target_);
    close(temporary_);
  }
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  void run(const std::vector<std::span<const std::uint8_t>>& pieces) {
    open_target();
    if (target_ != INVALID_HANDLE_VALUE && !is_disk_file(target_)) {
      // A device (NUL, a console) is written as it is.
      write_all(target_, pieces);
      return;
    }
    make_temporary();
    write_all(temporary_, pieces);
    if (!::FlushFileBuffers(temporary_)) fail_here(::GetLastError());
    close(temporary_);
    const bool existed = target_ != INVALID_HANDLE_VALUE;
    close(target_);
    put_in_place(existed);
    temporary_name_.clear();
  }

 private:
  // Opens the path for writing without creating or truncating it: a file
  // that may not be written (read-only, a folder) is refused here, as
  // writing it would be. Before anything is replaced, a locked archive must
  // still be the file at the path.
  void open_target() {
    target_ = open_existing(name_, GENERIC_WRITE);
    if (target_ == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) fail_here(error);
      if (locked_ != INVALID_HANDLE_VALUE) fail_changed();
      return;
    }
    if (locked_ != INVALID_HANDLE_VALUE && !same_file(target_, locked_)) fail_changed();
  }

  // A new file next to the target, under a name of its own: a dot, the
  // target's name (cut short for any file system) and a random suffix.
  void make_temporary() {
    const auto separator = path_.find_last_of("/\\:");
    const std::size_t start = separator == std::string::npos ? 0 : separator + 1;
    const std::string folder = path_.substr(0, start);
    const std::string base = path_.substr(start, 200);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
      temporary_name_ = wide(folder + "." + base + suffix);
      temporary_ = ::CreateFileW(temporary_name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
      if (temporary_ != INVALID_HANDLE_VALUE) return;
      const DWORD error = ::GetLastError();
      temporary_name_.clear();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) fail_here(error);
    }
    fail_here(ERROR_FILE_EXISTS);
  }

  // An existing file is replaced with ReplaceFileW, which also works while
  // other runs hold the file open (waiting for its lock, or reading it) and
  // gives the new file the old one's attributes and security; a new file is
  // moved into place.
  void put_in_place(bool existed) {
    if (existed) {
      const std::wstring old_file = full_path(name_), new_file = full_path(temporary_name_);
      if (!::ReplaceFileW(old_file.c_str(), new_file.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr,
                          nullptr)) {
        fail_here(::GetLastError());
      }
    } else if (!::MoveFileExW(temporary_name_.c_str(), name_.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      fail_here(::GetLastError());
    }
  }

  std::wstring full_path(const std::wstring& path) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD used = length == 0 ? 0 : ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (used == 0 || used >= length) fail_here(::GetLastError());
    full.resize(used);
    return full;
  }

  void write_all(HANDLE file, const std::vector<std::span<const std::uint8_t>>& pieces) {
    for (std::span<const std::uint8_t> piece : pieces) {
      while (!piece.empty()) {
        const auto asked = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1 << 30));
        DWORD written = 0;
        if (!::WriteFile(file, piece.data(), asked, &written, nullptr)) fail_here(::GetLastError());
        if (written == 0) fail_here(ERROR_WRITE_FAULT);
        piece = piece.subspan(written);
      }
    }
  }

  static void close(HANDLE& file) {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }

  void clean_up() {
    close(temporary_);
    if (!temporary_name_.empty()) ::DeleteFileW(temporary_name_.c_str());
  }

  [[noreturn]] void fail_here(DWORD error) {
    clean_up();
    fail(path_, error);
  }

  [[noreturn]] void fail_changed() {
    clean_up();
    kv_diag_fatal_file(path_, changed_text);
  }

  std::string path_;
  std::wstring name_;
  HANDLE locked_;
  HANDLE target_ = INVALID_HANDLE_VALUE;
  HANDLE temporary_ = INVALID_HANDLE_VALUE;
  std::wstring temporary_name_;
};

}  // namespace

// Nothing is mapped here, so no piece lies in a source: every one is written.
void replace_contents(const std::string& path, const std::vector<std::span<const std::uint8_t>>& pieces,
                      file_handle locked, const mapped_source&) {
  replacement(path, locked).run(pieces);
}

}  // namespace kv_platform
