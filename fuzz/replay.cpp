// SPDX-License-Identifier: Apache-2.0
// replay DIRECTORY...: runs a fuzz target once on every file of each
// DIRECTORY, in the order of their names, as libFuzzer runs a corpus once.
// Linked in place of libFuzzer where there is none (a build with another
// compiler, or for another processor), so that the targets' own checks run
// on their seed corpora there too. A failed check ends the run as it ends a
// fuzzer's; each input is named on standard error before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  namespace fs = std::filesystem;
  std::size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[i])) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    for (const fs::path& file : files) {
      std::fprintf(stderr, "%s\n", file.string().c_str());
      std::ifstream in(file, std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++inputs;
    }
  }
  std::fprintf(stderr, "%zu inputs run\n", inputs);
  return inputs == 0 ? 1 : 0;
}
