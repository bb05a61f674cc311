// SPDX-License-Identifier: Apache-2.0
// Between the UTF-8 of the programs and the UTF-16 of Windows: the one place
// where text is converted for the system. Not installed: only the Windows
// sources of the library include it.
#pragma once

#include <string>
#include <string_view>

// UTF-8 as UTF-16; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::wstring kv_text_wide(std::string_view text);
