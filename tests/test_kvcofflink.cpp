// SPDX-License-Identifier: Apache-2.0
#include "kvcofflink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvdiag.h"

namespace {

// The run context of these tests.
kv_diag_context diag;

// A storage class used for static symbols in the scenarios below; the tests expect symbols of this
// class to stay out of both the definition table and the missing table, even when two objects
// share a name.
constexpr std::uint8_t C_STAT = 3;

// One symbol as a scenario writes it; make_object copies these three fields into a kv_symbol.
struct SymbolRow {
  const char* name;
  std::uint8_t storage_class;
  // Zero marks a reference in these scenarios; positive and negative numbers are treated as
  // definitions.
  std::int16_t section_number;
};

// One object as a scenario writes it; the symbols keep their order when they are chained.
struct ObjectRow {
  const char* name;
  std::vector<SymbolRow> symbols;
};

// An object holding the given symbols, linked through `next` in order.
std::unique_ptr<kv_object> make_object(const ObjectRow& row) {
  auto object = std::make_unique<kv_object>();
  object->name = row.name;
  // The table is sized before any address is taken, so the pointers chained below stay valid;
  // growing it afterwards could move the records and leave `next`, `symbols` and `symbols_tail`
  // pointing at freed storage.
  object->symbol_table.resize(row.symbols.size());
  kv_symbol* previous = nullptr;
  for (std::size_t i = 0; i < row.symbols.size(); ++i) {
    kv_symbol& symbol = object->symbol_table[i];
    symbol.name = row.symbols[i].name;
    symbol.storage_class = row.symbols[i].storage_class;
    symbol.section_number = row.symbols[i].section_number;
    // The number is the symbol's index in symbol_table; the next line links each symbol after the
    // previous one, or makes the first one the object's head.
    symbol.number = static_cast<std::int32_t>(i);
    (previous ? previous->next : object->symbols) = &symbol;
    previous = &symbol;
  }
  // Stays null for an object without symbols, since the loop never runs.
  object->symbols_tail = previous;
  object->num_symbols = static_cast<std::int32_t>(row.symbols.size());
  return object;
}

// Splits captured output into lines without their newlines; a last line without a newline is still
// kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Returns null when the name has no entry; otherwise it returns the entry's annotation read as a
// kv_symbol_definition.
const kv_symbol_definition* definition_of(const kv_symtab* table, const char* name) {
  const kv_symtab_entry* entry = kv_symtab_find(table, name);
  return entry ? static_cast<const kv_symbol_definition*>(kv_symtab_entry_annotation(entry)) : nullptr;
}

// Collects the objects in order into fresh tables and keeps what was printed.
struct Collection {
  // Each run gets fresh tables; `missing` stays null unless requested, and collect passes that
  // null through as "no missing table".
  std::unique_ptr<kv_symtab> definitions = kv_symtab_create(nullptr, false);
  std::unique_ptr<kv_symtab> missing;
  // Destroyed after the tables, because members are destroyed in reverse order of declaration.
  std::vector<std::unique_ptr<kv_object>> objects;  // alive as long as the tables point at them
  std::vector<std::string> output;

  // The file-wide `diag` is shared by every test, so its error count and quiet flag are reset here
  // and each run counts only its own errors.
  explicit Collection(bool with_missing) {
    if (with_missing) missing = kv_symtab_create(nullptr, false);
    diag.errors = 0;
    diag.quiet = false;
  }

  void collect(const std::vector<ObjectRow>& rows) {
    // Duplicate reports are printed to stdout, so they are captured around all the objects of one
    // call.
    testing::internal::CaptureStdout();
    for (const ObjectRow& row : rows) {
      objects.push_back(make_object(row));
      // Each object is expected to return 0, even when it raises duplicate errors.
      EXPECT_EQ(kv_cofflink_collect_globals(diag, definitions.get(), missing.get(), objects.back().get()).value, 0);
    }
    // Flushes C stdio's buffer so everything printed reaches the capture before it is read back.
    std::fflush(stdout);
    // Appends, so several collect calls on one run keep their output in order.
    for (std::string& line : lines_of(testing::internal::GetCapturedStdout())) output.push_back(std::move(line));
  }
};

TEST(CollectGlobals, DefinitionsDuplicatesAndWhatNeverEnters) {
  struct Defined {
    const char* name;
    const char* object;          // the first definer
    std::int16_t section_number;  // tells the defining symbol apart within its object
  };
  struct Scenario {
    const char* title;
    std::vector<ObjectRow> objects;
    std::vector<std::string> errors;
    std::vector<Defined> table;  // every entry of the definition table
  };
  const Scenario scenarios[] = {
      {"a duplicate across two objects names the earlier one first",
       {{"a.o", {{"x", C_EXT, 1}}}, {"b.o", {{"x", C_EXT, 2}}}},
       {"error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\""},
       {{"x", "a.o", 1}}},
      {"three definers give two errors, each naming the first",
       {{"a.o", {{"x", C_EXT, 1}}}, {"b.o", {{"x", C_EXT, 1}}}, {"c.o", {{"x", C_EXT, 1}}}},
       {"error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\"",
        "error: duplicate symbol \"x\" defined in \"a.o\" and \"c.o\""},
       {{"x", "a.o", 1}}},
      {"one object defining a name twice names itself twice",
       {{"a.o", {{"x", C_EXT, 1}, {"x", C_EXT, 2}}}},
       {"error: duplicate symbol \"x\" defined in \"a.o\" and \"a.o\""},
       {{"x", "a.o", 1}}},
      {"collection goes on after a duplicate",
       {{"a.o", {{"x", C_EXT, 1}}}, {"b.o", {{"x", C_EXT, 1}, {"y", C_EXT, 3}}}},
       {"error: duplicate symbol \"x\" defined in \"a.o\" and \"b.o\""},
       {{"x", "a.o", 1}, {"y", "b.o", 3}}},
      {"statics, files and sections never enter",
       {{"a.o", {{"s", C_STAT, 1}, {"a.c", C_FILE, -2}, {"code", C_SECTION, 1}}}, {"b.o", {{"s", C_STAT, 1}}}},
       {},
       {}},
      {"external names beginning with a dot never enter",
       {{"a.o", {{".text", C_EXT, 1}, {".x", C_EXT, -1}, {"a.b", C_EXT, 1}}}, {"b.o", {{".text", C_EXT, 1}}}},
       {},
       {{"a.b", "a.o", 1}}},
      {"references never enter and never clash",
       {{"a.o", {{"x", C_EXT, 0}}}, {"b.o", {{"x", C_EXT, 1}, {"y", C_EXT, 0}}}, {"c.o", {{"x", C_EXT, 0}}}},
       {},
       {{"x", "b.o", 1}}},
      {"absolute symbols are definitions",
       {{"a.o", {{"abs", C_EXT, -1}, {"dbg", C_EXT, -2}}}, {"b.o", {{"abs", C_EXT, 1}}}},
       {"error: duplicate symbol \"abs\" defined in \"a.o\" and \"b.o\""},
       {{"abs", "a.o", -1}, {"dbg", "a.o", -2}}},
      {"names are case-sensitive",
       {{"a.o", {{"X", C_EXT, 1}}}, {"b.o", {{"x", C_EXT, 1}}}},
       {},
       {{"X", "a.o", 1}, {"x", "b.o", 1}}},
      {"an object without symbols adds nothing", {{"empty.o", {}}}, {}, {}},
  };
  // Each scenario builds a new Collection, so no table or count carries over from the one before.
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.title);
    Collection run(false);
    run.collect(scenario.objects);
    EXPECT_EQ(run.output, scenario.errors);
    EXPECT_EQ(diag.errors, static_cast<int>(scenario.errors.size()));
    // The count must equal the listed entries, so nothing unlisted was entered.
    EXPECT_EQ(run.definitions->count, static_cast<int>(scenario.table.size()));
    for (const Defined& expected : scenario.table) {
      SCOPED_TRACE(expected.name);
      const kv_symbol_definition* definition = definition_of(run.definitions.get(), expected.name);
      ASSERT_NE(definition, nullptr);
      EXPECT_EQ(definition->object->name, expected.object);
      EXPECT_EQ(*definition->symbol->name, expected.name);
      // Section numbers tell apart two definers in one object; in "a.o" defining x at sections 1
      // and 2, the entry keeps 1.
      EXPECT_EQ(definition->symbol->section_number, expected.section_number);
      // The symbol is the object's own record, not a copy.
      EXPECT_GE(definition->symbol, definition->object->symbol_table.data());
      EXPECT_LT(definition->symbol, definition->object->symbol_table.data() + definition->object->symbol_table.size());
    }
  }
}

TEST(CollectGlobals, QuietDuplicatesAreStillCounted) {
  Collection run(false);
  // Set after the constructor, because the constructor resets quiet to false.
  diag.quiet = true;
  run.collect({{"a.o", {{"x", C_EXT, 1}}}, {"b.o", {{"x", C_EXT, 1}}}});
  diag.quiet = false;
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(diag.errors, 1);
}

// A null table or a null object makes the call return 1, and the table is left empty.
TEST(CollectGlobals, NoTableOrNoObjectDoesNothing) {
  const auto table = kv_symtab_create(nullptr, false);
  const auto object = make_object({"a.o", {{"x", C_EXT, 1}}});
  EXPECT_EQ(kv_cofflink_collect_globals(diag, nullptr, nullptr, object.get()).value, 1);
  EXPECT_EQ(kv_cofflink_collect_globals(diag, table.get(), nullptr, nullptr).value, 1);
  EXPECT_EQ(table->count, 0);
}

TEST(CollectGlobals, MissingTableKeepsReferencesUntilDefined) {
  Collection run(true);
  // y and .z are only referenced, s is static, and w is defined in b.o, so only x and y can be
  // missing.
  run.collect({{"a.o", {{"x", C_EXT, 0}, {"y", C_EXT, 0}, {".z", C_EXT, 0}, {"s", C_STAT, 0}}},
               {"b.o", {{"x", C_EXT, 0}, {"w", C_EXT, 2}}}});
  // The first reference holds each entry; dot names and statics stay out.
  EXPECT_EQ(run.missing->count, 2);
  const kv_symbol_definition* x = definition_of(run.missing.get(), "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->object->name, "a.o");
  // The x reference in b.o does not replace the entry: it still points at a.o's first symbol.
  EXPECT_EQ(x->symbol, &run.objects[0]->symbol_table[0]);
  EXPECT_NE(definition_of(run.missing.get(), "y"), nullptr);

  // A definition takes the name out; references to a defined name stay out.
  run.collect({{"c.o", {{"x", C_EXT, 1}}}, {"d.o", {{"x", C_EXT, 0}, {"w", C_EXT, 0}}}});
  // c.o defines x, which takes x out; d.o then references x and w, both already defined, and
  // neither is added back, leaving only y.
  EXPECT_EQ(kv_symtab_find(run.missing.get(), "x"), nullptr);
  EXPECT_EQ(kv_symtab_find(run.missing.get(), "w"), nullptr);
  EXPECT_EQ(run.missing->count, 1);
  EXPECT_EQ(definition_of(run.definitions.get(), "x")->object->name, "c.o");
  EXPECT_TRUE(run.output.empty());

  // A duplicate definition still clears the missing entry.
  kv_symtab_add(run.missing.get(), "w");
  run.collect({{"e.o", {{"w", C_EXT, 1}}}});
  EXPECT_EQ(kv_symtab_find(run.missing.get(), "w"), nullptr);
  EXPECT_EQ(run.output, std::vector<std::string>{"error: duplicate symbol \"w\" defined in \"b.o\" and \"e.o\""});
}

}  // namespace
