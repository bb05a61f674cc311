// SPDX-License-Identifier: Apache-2.0
#include "kvobjmodel.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kvprocessor.h"

namespace {

TEST(ObjectModel, NewObjectIsEmptyAndGeneric) {
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  const auto object = kv_object_new();
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->name.empty());
  EXPECT_EQ(object->processor, 2);
  EXPECT_EQ(object->processor_class, CLASS_GENERIC);
  EXPECT_GE(object->time, before);
  EXPECT_LE(object->time, after);
  EXPECT_EQ(object->flags, 0);
  EXPECT_EQ(object->num_sections, 0);
  EXPECT_EQ(object->num_symbols, 0);
  EXPECT_EQ(object->sections, nullptr);
  EXPECT_EQ(object->sections_tail, nullptr);
  EXPECT_EQ(object->symbols, nullptr);
  EXPECT_EQ(object->symbols_tail, nullptr);
  EXPECT_EQ(object->symbol_offset, 0u);
  EXPECT_EQ(object->next, nullptr);
}

// An object whose symbol list passes through every entry, as the list of a
// symbol table does before auxiliary entries are skipped.
std::unique_ptr<kv_object> object_with_entries(const std::vector<std::optional<std::string>>& names) {
  auto object = kv_object_new();
  object->symbol_table = kv_symbol_run(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    object->symbol_table[i].name = names[i];
    object->symbol_table[i].number = static_cast<std::int32_t>(i);
  }
  if (!names.empty()) {
    object->symbols = &object->symbol_table.front();
    object->symbols_tail = &object->symbol_table.back();
  }
  return object;
}

TEST(ObjectModel, FindSymbolComparesExactlyAndTakesTheFirst) {
  auto object = object_with_entries({"alpha", std::nullopt, "Beta", "alpha", std::nullopt, ""});
  const struct {
    const char* name;
    int expected;  // entry number, -1 for none
  } cases[] = {
      {"alpha", 0},   // the earlier of two
      {"Beta", 2},
      {"beta", -1},   // case matters
      {"ALPHA", -1},
      {"alph", -1},   // no prefix match
      {"", 5},        // a named entry with an empty name; unnamed entries never match
      {"gamma", -1},
  };
  for (const auto& c : cases) {
    const kv_symbol* found = kv_object_find_symbol(object.get(), c.name);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->number, c.expected) << c.name;
    }
  }
  EXPECT_EQ(kv_object_find_symbol(nullptr, "alpha"), nullptr);
  EXPECT_EQ(kv_object_find_symbol(object_with_entries({std::nullopt}).get(), ""), nullptr);
}

// Every run maker gives n records linked in order, the last without `next`.
template <typename Record>
void expect_linked_runs(std::vector<Record> (*make)(std::size_t)) {
  for (std::size_t n : {0u, 1u, 2u, 5u}) {
    std::vector<Record> run = make(n);
    ASSERT_EQ(run.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(run[i].next, i + 1 < n ? &run[i + 1] : nullptr) << "n=" << n << " i=" << i;
    }
  }
}

TEST(ObjectModel, RunsAreLinkedInOrder) {
  expect_linked_runs(kv_section_run);
  expect_linked_runs(kv_reloc_run);
  expect_linked_runs(kv_linenum_run);
  expect_linked_runs(kv_symbol_run);
  expect_linked_runs(kv_aux_run);
}

}  // namespace
