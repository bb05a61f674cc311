#include "kvcofflink.h"

#include <deque>

#include "kvdiag.h"

namespace {

// Every kv_symbol_definition made here, kept until the process ends: table
// entries point at them, and a deque never moves what it holds. A record
// whose missing-table entry is removed stays here unused; a name leaves the
// missing table only once it is defined, after which references to it no
// longer enter, so each name costs at most one such record per table.
std::deque<kv_symbol_definition> definition_records;

// A global symbol: external storage class, and not one of the names that
// begin with '.'.
bool qualifies(const kv_symbol& symbol) {
  return symbol.storage_class == C_EXT && symbol.name && !symbol.name->starts_with('.');
}

// Enters the symbol's name, which no table finds yet, into the table,
// annotated with the symbol and its object; `hash` is the name's under the
// table's case rule. The entry views the symbol's own name: the objects
// outlive the tables.
void add_new_entry(kv_symtab* table, kv_symbol* symbol, kv_object* object, std::uint32_t hash) {
  kv_symtab_entry* entry = kv_symtab_add_in_place(table, *symbol->name, hash);
  kv_symtab_annotate(entry, &definition_records.emplace_back(kv_symbol_definition{symbol, object}));
}

// The same, unless the table (or a table enclosing it) already has the name.
void add_entry(kv_symtab* table, kv_symbol* symbol, kv_object* object) {
  if (kv_symtab_find(table, symbol->name->c_str()) == nullptr) {
    add_new_entry(table, symbol, object, table->index.hash(*symbol->name));
  }
}

// What kv_symtab_find gives for `name`, whose hash in `table` is `hash`.
const kv_symtab_entry* find_in(const kv_symtab* table, const std::string& name, std::uint32_t hash) {
  if (const kv_symtab_entry* found = table->index.find(name, hash)) return found;
  return table->enclosing ? kv_symtab_find(table->enclosing, name.c_str()) : nullptr;
}

void collect_definition(kv_symtab* definitions, kv_symtab* missing, kv_symbol* symbol, kv_object* object,
                        std::uint32_t hash) {
  const std::string& name = *symbol->name;
  if (const kv_symtab_entry* earlier = find_in(definitions, name, hash)) {
    // The first definer keeps the name.
    const auto* definition = static_cast<const kv_symbol_definition*>(kv_symtab_entry_annotation(earlier));
    kv_diag_error("duplicate symbol \"%s\" defined in \"%s\" and \"%s\"", name.c_str(),
                  definition->object->name.c_str(), object->name.c_str());
  } else {
    add_new_entry(definitions, symbol, object, hash);  // just looked up: not there
  }
  if (missing != nullptr) kv_symtab_remove(missing, name.c_str());
}

void collect_reference(kv_symtab* definitions, kv_symtab* missing, kv_symbol* symbol, kv_object* object) {
  if (missing == nullptr || kv_symtab_find(definitions, symbol->name->c_str()) != nullptr) return;
  add_entry(missing, symbol, object);
}

}  // namespace

void kv_cofflink_name_hashes(const kv_symtab* definitions, const kv_object& object,
                             std::vector<std::uint32_t>& hashes) {
  for (const kv_symbol& symbol : object.symbol_table) {
    hashes.push_back(symbol.name ? definitions->index.hash(*symbol.name) : 0);
  }
}

int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object) {
  if (definitions == nullptr || object == nullptr) return 1;
  std::vector<std::uint32_t> hashes;
  kv_cofflink_name_hashes(definitions, *object, hashes);
  return kv_cofflink_collect_globals(definitions, missing, object, hashes);
}

int kv_cofflink_collect_globals(kv_symtab* definitions, kv_symtab* missing, kv_object* object,
                                std::span<const std::uint32_t> name_hashes) {
  if (definitions == nullptr || object == nullptr) return 1;
  KV_ASSERT(name_hashes.size() == object->symbol_table.size());
  for (kv_symbol* symbol = object->symbols; symbol != nullptr; symbol = symbol->next) {
    if (!qualifies(*symbol)) continue;
    // Any section number but 0 defines the symbol, the negative ones of
    // absolute symbols included; 0 refers to a definition elsewhere.
    if (symbol->section_number != 0) {
      const auto entry = static_cast<std::size_t>(symbol - object->symbol_table.data());
      collect_definition(definitions, missing, symbol, object, name_hashes[entry]);
    } else {
      collect_reference(definitions, missing, symbol, object);
    }
  }
  return 0;
}

void kv_cofflink_release_definitions() { definition_records.clear(); }
