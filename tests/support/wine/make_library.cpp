// SPDX-License-Identifier: Apache-2.0
// make_library: writes lib.a, a library of COUNT small objects, and new.o,
// one more object, into DIRECTORY: the fixture of the runs under wine that
// are ended at random moments (killed_runs.sh).
//
//   make_library DIRECTORY COUNT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_objects.h"

namespace {

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_library: cannot write %s\n", path.string().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_library DIRECTORY COUNT\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int count = std::atoi(argv[2]);
  std::vector<test_member> members;
  for (int i = 0; i < count; ++i) {
    members.push_back({.name = "m" + std::to_string(i) + ".o", .data = test_object({"s" + std::to_string(i)})});
  }
  write(folder / "lib.a", test_archive(members));
  write(folder / "new.o", test_object({"fresh"}));
  return 0;
}
