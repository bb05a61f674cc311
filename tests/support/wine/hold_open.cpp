// SPDX-License-Identifier: Apache-2.0
// hold_open: holds the file at PATH open for reading and writing, sharing
// reading and writing but not deletion, as an editor or a viewer holds a
// file, for SECONDS seconds; says "held" on standard output once it is open.
// The fixture of the runs under wine on a library held open by another
// program (killed_runs.sh).
//
//   hold_open PATH SECONDS
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_open PATH SECONDS\n");
    return 2;
  }
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open the file (system error %lu)\n", ::GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
  ::CloseHandle(file);
  return 0;
}
