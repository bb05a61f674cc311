// Text on systems whose names are bytes: written as it is.

#include "kvtext.h"

void kv_text_write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }
