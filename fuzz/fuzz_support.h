// SPDX-License-Identifier: Apache-2.0
// What every fuzz target shares: each input starts from the same program
// state, and diagnostics and listings do not flood the fuzzer's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "kvarchive.h"
#include "kvdiag.h"
#include "kvprocessor.h"

// Called once before the first input: errors are counted but not printed,
// and listings go nowhere.
inline void fuzz_quiet() {
  kv_diag_quiet = true;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("/dev/null");
}

// The program-wide state that a run of dover starts from.
inline void fuzz_reset() {
  kv_diag_errors = 0;
  kv_diag_warnings = 0;
  kv_diag_messages = 0;
  kv_processor_state = {};
}

// An archive image holding a copy of the input.
inline std::shared_ptr<kv_file_image> fuzz_image(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<kv_file_image>(std::vector<std::uint8_t>(data, data + size));
}
