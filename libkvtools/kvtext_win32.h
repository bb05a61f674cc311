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
// too long for the system's plain limit (MAX_PATH) is given in full in the
// "\\?\" form (relative parts resolved, '/' made '\'), which has no such
// limit; any other path is left as it is, so that device names such as NUL
// keep their meaning.
std::wstring kv_text_wide_path(const std::string& path);

// The system's text for an error code, as UTF-8, without its closing line
// break.
std::string kv_text_system_message(unsigned long error);
