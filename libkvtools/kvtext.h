// SPDX-License-Identifier: Apache-2.0
// Text that the toolchain's programs print. Inside the programs, every name
// (a path, a member name, an argument) is UTF-8 on every system: on Windows
// the command line is taken as UTF-16 and converted once, and paths are
// converted back where a file is opened, so that names are the same bytes
// there as on other systems.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Writes `text`, UTF-8, to `stream`: its bytes as they are to a file or a
// pipe, and on Windows to a console as the characters they encode, since a
// console there shows bytes through a code page of its own. Whatever the
// stream holds already is written first. False when the stream did not take
// the text (errno then tells why).
bool kv_text_write(std::FILE* stream, std::string_view text);

#ifdef _WIN32
// UTF-16 text from the system (an argument of the command line) as UTF-8.
std::string kv_text_utf8(std::wstring_view text);
#endif
