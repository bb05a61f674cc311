// SPDX-License-Identifier: Apache-2.0
// Between the UTF-8 of the programs and the UTF-16 of Windows: the one place
// where names are converted for the system. Not installed: only the
// Windows sources of the library include it.
#pragma once

#include <string>
#include <string_view>

// UTF-8 as UTF-16; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::wstring kv_text_wide(std::string_view text);

// The UTF-8 path `path` as the wide API takes it. A path whose full form is
// too long for the system's plain limit (MAX_PATH), or whose last name the
// system would take for a device in any folder (aux.o, nul.txt, COM1.o), is
// given in full in the "\\?\" form (relative parts resolved, '/' made '\'),
// which has no such limit and names files alone; any other path is left as
// it is, so that a device's name alone, such as NUL, keeps its meaning.
std::wstring kv_text_wide_path(const std::string& path);

// The system's text for an error code, as UTF-8, without its closing line
// break.
std::string kv_text_system_message(unsigned long error);
