// SPDX-License-Identifier: Apache-2.0
// Response files of the command line: an argument @FILE stands for the
// arguments written in FILE, as the common toolchains take them, so that a
// build can hand dover more names than its command line holds.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The arguments written in the text of a response file: separated by white
// space; single or double quotes keep white space in an argument (and make
// an empty one); a backslash, inside quotes or out, takes the character
// after it as it is; a quote left open runs to the end of the text.
std::vector<std::string> kv_response_split(std::string_view text);

// Why a command line could not be expanded, and at which argument @FILE.
enum class kv_response_failure { none, too_deep, too_many };
struct kv_response_expansion {
  std::vector<std::string> arguments;
  kv_response_failure failure = kv_response_failure::none;
  std::string at;
};

// Response files are nested at most this deep (a file that names itself
// reaches it at once), and at most this many are read in one run.
inline constexpr int KV_RESPONSE_DEPTH_MAX = 16;
inline constexpr int KV_RESPONSE_FILES_MAX = 1000;

// `arguments` with each argument @FILE whose FILE can be read replaced by
// the arguments written in it, expanded in turn. An argument @FILE whose
// FILE cannot be read stays as it is. From the argument "--" on, wherever it
// appears, arguments are taken as they are, so that a name that begins with
// @ can be given after it.
kv_response_expansion kv_response_expand(std::span<const std::string> arguments);
