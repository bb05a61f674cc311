// SPDX-License-Identifier: Apache-2.0
// The Windows file layer: names go to the system as UTF-16, in the long form
// where they are too long for the plain one or would name a device, and its
// failures come back as the system's text in UTF-8.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kvfile_win32.h"

namespace {

// The system's plain limit is MAX_PATH; the long form has none, but takes
// only full paths with backslashes. (Wine has no such limit, so this is what
// shows there that long paths take the long form.)
TEST(WidePaths, PathsTooLongForThePlainLimitTakeTheLongForm) {
  const std::string folders = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(60, 'c');
  const std::wstring wide_folders = std::wstring(100, L'a') + L"\\" + std::wstring(100, L'b') + L"\\" +
                                    std::wstring(60, L'c');
  const std::wstring here = std::filesystem::current_path().wstring();
  const struct {
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"lib.a", L"lib.a"},
      {"NUL", L"NUL"},
      {"C:/short/é.a", L"C:/short/é.a"},
      {"C:/" + folders + "/é.a", L"\\\\?\\C:\\" + wide_folders + L"\\é.a"},
      {"C:\\x\\..\\" + folders, L"\\\\?\\C:\\" + wide_folders},
      {folders, L"\\\\?\\" + here + (here.ends_with(L'\\') ? L"" : L"\\") + wide_folders},
      {"//server/share/" + folders, L"\\\\?\\UNC\\server\\share\\" + wide_folders},
      // A path given in the long form is the system's to read, as it is.
      {"\\\\?\\C:\\" + folders, L"\\\\?\\C:\\" + std::wstring(folders.begin(), folders.end())},
  };
  for (const auto& c : cases) EXPECT_EQ(kv_file_wide_path(c.path), c.expected) << c.path;
}

// The system takes a device's name for the device in any folder and with
// any extension (its full form of aux.o is \\.\aux): such a name is given
// in the long form, which names a file, unless it stands alone without a dot.
TEST(WidePaths, NamesOfDevicesInAFolderOrWithAnExtensionNameFiles) {
  std::wstring here = std::filesystem::current_path().wstring();
  if (!here.ends_with(L'\\')) here += L'\\';
  const struct {
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"aux.o", L"\\\\?\\" + here + L"aux.o"},
      {"sub/NUL.o", L"\\\\?\\" + here + L"sub\\NUL.o"},
      {"C:\\x\\com1.txt", L"\\\\?\\C:\\x\\com1.txt"},
      {"lpt\u00b9.o", L"\\\\?\\" + here + L"lpt\u00b9.o"},
      {"conout$.o", L"\\\\?\\" + here + L"conout$.o"},
      {"Con .a.b", L"\\\\?\\" + here + L"Con .a.b"},
      {"d/prn", L"\\\\?\\" + here + L"d\\prn"},
      // Names that only look alike, and a device's name alone.
      {"auxiliary.o", L"auxiliary.o"},
      {"com10.o", L"com10.o"},
      {"lpt.o", L"lpt.o"},
      {"NUL", L"NUL"},
      {"com1", L"com1"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv_file_wide_path(c.path), c.expected) << c.path;
}

TEST(SystemText, MessagesAreUtf8WithoutTheirLineBreak) {
  const std::string text = kv_file_system_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(kv_file_system_text(0xdeadbeef), "system error 3735928559");
}

}  // namespace
