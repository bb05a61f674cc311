// SPDX-License-Identifier: Apache-2.0
#include "kvobjmodel.h"

#include <ctime>

#include "kvprocessor.h"

namespace {

// n default records linked in order through `next`.
template <typename Record>
std::vector<Record> linked_run(std::size_t n) {
  // The links point into this vector's buffer, which moving the vector out keeps in place, so the
  // returned pointers stay valid.
  std::vector<Record> run(n);
  // Starting at 1 leaves 0 or 1 records unlinked; for n = 3 it links 0→1→2, and record 2 keeps a
  // null `next`.
  for (std::size_t i = 1; i < n; ++i) run[i - 1].next = &run[i];
  return run;
}

}  // namespace

std::unique_ptr<kv_object> kv_object_new() {
  auto object = std::make_unique<kv_object>();
  object->processor = 2;  // the processor table's "generic" row
  object->processor_class = CLASS_GENERIC;
  // The current time is cut to 32 bits to fit the header's time-stamp field.
  object->time = static_cast<std::uint32_t>(std::time(nullptr));
  return object;
}

kv_symbol* kv_object_find_symbol(kv_object* object, const std::string& name) {
  if (object == nullptr) return nullptr;
  for (kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    // Records without a name are skipped rather than dereferenced.
    if (symbol->name && *symbol->name == name) return symbol;
  }
  return nullptr;
}

std::vector<kv_section> kv_section_run(std::size_t n) { return linked_run<kv_section>(n); }
std::vector<kv_reloc> kv_reloc_run(std::size_t n) { return linked_run<kv_reloc>(n); }
std::vector<kv_linenum> kv_linenum_run(std::size_t n) { return linked_run<kv_linenum>(n); }
std::vector<kv_symbol> kv_symbol_run(std::size_t n) { return linked_run<kv_symbol>(n); }
std::vector<kv_aux> kv_aux_run(std::size_t n) { return linked_run<kv_aux>(n); }
