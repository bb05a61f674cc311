// SPDX-License-Identifier: Apache-2.0
#include "response_files.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "kvfile.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The whole text of the response file at `path`, or none when the file
// cannot be opened or gives no byte where it is not a regular file (a
// folder cannot be read). Read in pieces, so that a pipe works as well.
std::optional<std::string> read_response_file(const std::string& path) {
  const std::unique_ptr<kv_file> input = kv_file::open_if_readable(path);
  if (!input) return std::nullopt;
  constexpr std::size_t piece = 64 << 10;
  std::string text;
  for (;;) {
    const std::vector<std::uint8_t> bytes = input->read_head(piece);
    text.append(bytes.begin(), bytes.end());
    if (bytes.size() < piece) break;
  }
  if (text.empty() && input->regular_size() < 0) return std::nullopt;
  return text;
}

class expander {
 public:
  kv_response_expansion result;

  // Appends `argument`, or what it stands for, to the result; false once
  // the expansion has failed.
  bool add(const std::string& argument, int depth) {
    if (literal_ || argument.size() < 2 || argument[0] != '@') {
      literal_ = literal_ || argument == "--";
      result.arguments.push_back(argument);
      return true;
    }
    const std::optional<std::string> text = read_response_file(argument.substr(1));
    if (!text) {
      result.arguments.push_back(argument);
      return true;
    }
    if (depth == KV_RESPONSE_DEPTH_MAX) return fail(kv_response_failure::too_deep, argument);
    if (++files_read_ > KV_RESPONSE_FILES_MAX) return fail(kv_response_failure::too_many, argument);
    for (const std::string& inner : kv_response_split(*text)) {
      if (!add(inner, depth + 1)) return false;
    }
    return true;
  }

 private:
  bool fail(kv_response_failure failure, const std::string& at) {
    result.failure = failure;
    result.at = at;
    return false;
  }

  bool literal_ = false;
  int files_read_ = 0;
};

}  // namespace

std::vector<std::string> kv_response_split(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) return arguments;
    std::string argument;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 < text.size()) argument += text[++i];
      } else if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          argument += c;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (is_space(c)) {
        break;
      } else {
        argument += c;
      }
    }
    arguments.push_back(std::move(argument));
  }
}

kv_response_expansion kv_response_expand(std::span<const std::string> arguments) {
  expander expand;
  for (const std::string& argument : arguments) {
    if (!expand.add(argument, 0)) break;
  }
  return std::move(expand.result);
}
