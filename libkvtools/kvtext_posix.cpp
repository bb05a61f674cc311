// SPDX-License-Identifier: Apache-2.0
// Text on systems whose names are bytes: written as it is.

#include "kvtext.h"

bool kv_text_write(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}
