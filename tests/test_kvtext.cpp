// SPDX-License-Identifier: Apache-2.0
// Text and names: what is printed to a file is the UTF-8 bytes given, and on
// Windows names go to the system as UTF-16, in the long form where they are
// too long for the plain one.

#include "kvtext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "archive_builder.h"
#include "dover_run.h"

#ifdef _WIN32
#include <windows.h>

#include "kvtext_win32.h"
#endif

namespace {

TEST(Text, AFileGetsTheUtf8BytesAfterWhatTheStreamHeld) {
  temp_dir dir;
  std::FILE* file = std::fopen(utf8_text(dir / "out").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("held ", file);
  kv_text_write(file, "日本 café\n");
  std::fclose(file);
  EXPECT_EQ(dir.read("out"), bytes_of("held 日本 café\n"));
}

#ifdef _WIN32
TEST(Text, Utf16AndUtf8AreConvertedBothWays) {
  EXPECT_EQ(kv_text_wide("Ünï\\日本.o 𝄞"), L"Ünï\\日本.o 𝄞");
  EXPECT_EQ(kv_text_utf8(L"Ünï\\日本.o 𝄞"), "Ünï\\日本.o 𝄞");
  EXPECT_EQ(kv_text_wide("bad \xff byte"), L"bad \xfffd byte");
}

// The system's plain limit is MAX_PATH; the long form has none, but takes
// only full paths with backslashes. (Wine has no such limit, so this is what
// shows there that long paths take the long form.)
TEST(Text, PathsTooLongForThePlainLimitTakeTheLongForm) {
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
  for (const auto& c : cases) EXPECT_EQ(kv_text_wide_path(c.path), c.expected) << c.path;
}

// The system takes a device's name for the device in any folder and with
// any extension (its full form of aux.o is \\.\aux): such a name is given
// in the long form, which names a file, unless it stands alone without a dot.
TEST(Text, NamesOfDevicesInAFolderOrWithAnExtensionNameFiles) {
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
  for (const auto& c : cases) EXPECT_EQ(kv_text_wide_path(c.path), c.expected) << c.path;
}

TEST(Text, SystemMessagesAreUtf8WithoutTheirLineBreak) {
  const std::string text = kv_text_system_message(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(kv_text_system_message(0xdeadbeef), "system error 3735928559");
}
#endif

}  // namespace
