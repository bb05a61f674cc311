#include "test_objects.h"

#include "kvobjbuilder.h"

std::vector<std::uint8_t> test_object(const test_object_spec& spec) {
  kv_objbuilder b;
  b.section(".text", STYP_TEXT, 0, kv_objbuilder::words({0x1234, 0x5678, 0x9abc}));
  if (spec.data_bytes > 0) b.section(".data", 0, 0, std::vector<std::uint8_t>(spec.data_bytes, 0x5a));
  for (const std::string& name : spec.globals) b.global(name, 1, 2);
  for (const std::string& name : spec.statics) b.local(name, 1, 4);
  for (const std::string& name : spec.references) b.global(name, 0);
  return b.build();
}
