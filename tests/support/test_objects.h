// Valid object files for the archive and command-line tests, made with the
// project's object builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_object_spec {
  std::vector<std::string> globals;     // defined external symbols
  std::vector<std::string> statics;     // static symbols
  std::vector<std::string> references;  // undefined external symbols
  std::size_t data_bytes = 0;           // size of an extra data section with contents
};

// A valid object image (processor of a class 10 row) that defines `globals`
// in its .text section.
std::vector<std::uint8_t> test_object(const test_object_spec& wanted);
inline std::vector<std::uint8_t> test_object(const std::vector<std::string>& globals) {
  return test_object(test_object_spec{.globals = globals});
}
