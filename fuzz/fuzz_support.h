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

// The run context of the input under test.
inline kv_diag_context& fuzz_diag() {
  static kv_diag_context diag;
  return diag;
}

// Called once before the first input: listings go nowhere.
inline void fuzz_quiet() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("/dev/null");
}

// The state that a run of dover starts from: a new context, whose errors
// are counted but not printed.
inline void fuzz_reset() {
  fuzz_diag() = kv_diag_context{};
  fuzz_diag().quiet = true;
}

// An archive image holding a copy of the input.
inline std::shared_ptr<kv_file_image> fuzz_image(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<kv_file_image>(std::vector<std::uint8_t>(data, data + size));
}
