// Collection of the global symbols that an object defines into a definition
// table, with duplicate detection (the first definer wins).
#pragma once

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
// is null (nothing done), else 0.
int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object);
// Releases every kv_symbol_definition made so far, for a program that
// collects many times over (the fuzz targets); no table may refer to them.
void kv_cofflink_release_definitions();
