// SPDX-License-Identifier: Apache-2.0
// make_objects: writes COUNT small valid objects into DIRECTORY, m000.o,
// m001.o and so on, object i defining the global symbol sym_i (three digits
// and more): the objects of the build tests.
//
//   make_objects DIRECTORY COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvobjbuilder.h"
#include "test_objects.h"

int main(int argc, char** argv) {
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (count <= 0 || count > 100000) {
    std::fprintf(stderr, "usage: make_objects DIRECTORY COUNT (1 to 100000)\n");
    return 2;
  }
  for (long i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03ld", i);
    const std::string path = std::string(argv[1]) + "/m" + number + ".o";
    if (!kv_objbuilder_write_file(path, test_object({std::string("sym_") + number}))) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
