// SPDX-License-Identifier: Apache-2.0
// Text: what is printed to a file is the UTF-8 bytes given, and on Windows
// text goes to the system as UTF-16 and comes back as UTF-8.

#include "kvtext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "archive_builder.h"
#include "dover_run.h"

#ifdef _WIN32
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
#endif

}  // namespace
