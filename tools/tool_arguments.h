// SPDX-License-Identifier: Apache-2.0
// The command line of a builder that writes into one folder: the folder as
// its only argument, --help (or -h) for the usage text.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// The folder named on the command line; none when the run ends here, with
// `status` set: 0 after the usage text asked for on standard output, 2 after
// the usage text on standard error for a command line that cannot run.
inline std::optional<std::string> kv_tool_folder_argument(int argc, char** argv, const char* usage, int& status) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(usage, stdout);
    status = 0;
    return std::nullopt;
  }
  if (argc != 2 || first.empty() || first.starts_with("-")) {
    std::fputs(usage, stderr);
    status = 2;
    return std::nullopt;
  }
  return first;
}
