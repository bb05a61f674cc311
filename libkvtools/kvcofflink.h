// Collection of the global symbols that an object defines into a definition
// table, with duplicate detection (the first definer wins).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvobjmodel.h"
#include "kvsymbol.h"

// The annotation of a definition-table entry: the defining symbol and its
// object. Records live until the process ends.
struct kv_symbol_definition {
  kv_symbol* symbol = nullptr;
  kv_object* object = nullptr;
};

// Enters every global symbol that `object` defines into `definitions`,
// reporting a second definition of a name; with a `missing` table, keeps the
// global references not yet defined there. 1 when `definitions` or `object`
// is null (nothing done), else 0. The entries made view the names of the
// object's symbols and point at the symbols: the object must outlive the
// tables.
int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object);
// The same, given kv_cofflink_name_hashes(definitions, *object): a caller
// may compute them ahead, on another thread.
int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object,
                                std::span<const std::uint32_t> name_hashes);
// Appends to `hashes` the hash under the case rule of `definitions` of the
// name of each record of the object's `symbol_table`, in order (0 for a
// record without a name). Reads the table's case rule and nothing else of
// it, so that threads may compute hashes for one table at once.
void kv_cofflink_name_hashes(const kv_symtab* definitions, const kv_object& object,
                             std::vector<std::uint32_t>& hashes);
// Releases every kv_symbol_definition made so far, for a program that
// collects many times over (the fuzz targets); no table may refer to them.
void kv_cofflink_release_definitions();
