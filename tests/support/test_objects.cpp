#include "test_objects.h"

#include "kvobjbuilder.h"

std::vector<std::uint8_t> test_object(const test_object_spec& wanted) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678, 0x9abc}));
  if (wanted.data_bytes > 0) b.section(".data", 0, 0, std::vector<std::uint8_t>(wanted.data_bytes, 0x5a));
  for (const std::string& name : wanted.globals) b.global(name, 1, 2);
  for (const std::string& name : wanted.statics) b.local(name, 1, 4);
  for (const std::string& name : wanted.references) b.global(name, 0);
  return b.build();
}
