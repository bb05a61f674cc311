// SPDX-License-Identifier: Apache-2.0
#include "kvprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvdiag.h"

namespace {

std::string text_or_none(const char* text) { return text == nullptr ? "(none)" : text; }

// The rules the table must keep: later edits of rows must not break them.
TEST(ProcessorTable, Structure) {
  const auto& table = kv_processor_table;
  ASSERT_EQ(std::size(table), 319u);

  // The two pseudo rows, in full.
  const kv_processor_info& eeprom8 = table[0];
  EXPECT_EQ(eeprom8.number, 1);
  EXPECT_EQ(eeprom8.processor_class, CLASS_EEPROM8);
  EXPECT_STREQ(eeprom8.define_name, "__EEPROM8");
  for (const char* name : eeprom8.names) EXPECT_STREQ(name, "eeprom8");
  EXPECT_EQ(eeprom8.coff_type, 0u);
  EXPECT_EQ(eeprom8.num_pages, 0);
  EXPECT_EQ(eeprom8.num_banks, 0);
  EXPECT_EQ(eeprom8.script, nullptr);
  const kv_processor_info& generic = table[1];
  EXPECT_EQ(generic.number, 2);
  EXPECT_EQ(generic.processor_class, CLASS_GENERIC);
  EXPECT_STREQ(generic.define_name, "__GEN");
  EXPECT_STREQ(generic.names[0], "generic");
  EXPECT_STREQ(generic.names[1], "gen");
  EXPECT_STREQ(generic.names[2], "unknown");
  EXPECT_EQ(generic.coff_type, 0u);
  EXPECT_EQ(generic.num_pages, 0);
  EXPECT_EQ(generic.num_banks, 0);
  EXPECT_EQ(generic.script, nullptr);

  // Rows per class, and where each class lies.
  std::map<int, int> per_class;
  for (int position = 1; position <= 319; ++position) {
    const kv_processor_info& row = table[position - 1];
    ++per_class[row.processor_class];
    if (position >= 3 && position <= 289) {
      EXPECT_TRUE(row.processor_class >= 3 && row.processor_class <= 7) << "position " << position;
    }
    if (position >= 290) {
      EXPECT_TRUE(row.processor_class >= 8 && row.processor_class <= 10) << "position " << position;
    }
  }
  const std::map<int, int> expected_per_class = {{1, 1},   {2, 1}, {3, 42}, {4, 3}, {5, 131},
                                                 {6, 12},  {7, 99}, {8, 10}, {9, 5}, {10, 15}};
  EXPECT_EQ(per_class, expected_per_class);

  // Numbers: a permutation of 1..319 that follows table order except in a
  // few short runs, each a permutation of its own positions.
  std::set<int> numbers;
  for (const kv_processor_info& row : table) numbers.insert(row.number);
  EXPECT_EQ(numbers.size(), 319u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 319);
  int runs = 0;
  for (int position = 1; position <= 319;) {
    if (table[position - 1].number == position) {
      ++position;
      continue;
    }
    std::set<int> run_positions;
    std::set<int> run_numbers;
    for (; position <= 319 && table[position - 1].number != position; ++position) {
      run_positions.insert(position);
      run_numbers.insert(table[position - 1].number);
    }
    ++runs;
    EXPECT_LE(run_positions.size(), 4u) << "run ending before position " << position;
    EXPECT_EQ(run_numbers, run_positions) << "run ending before position " << position;
  }
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 8);

  // Sharing of types: 0 by the pseudo rows only, nine values by two rows,
  // one by three, all others unique.
  std::map<std::uint32_t, std::vector<int>> positions_of_type;
  for (int position = 1; position <= 319; ++position) positions_of_type[table[position - 1].coff_type].push_back(position);
  EXPECT_EQ(positions_of_type[0], (std::vector<int>{1, 2}));
  std::map<std::size_t, int> types_by_sharing;
  bool class3_then_class5 = false;
  for (const auto& [type, positions] : positions_of_type) {
    if (type == 0) continue;
    ++types_by_sharing[positions.size()];
    for (std::size_t i = 0; i < positions.size(); ++i) {
      for (std::size_t j = i + 1; j < positions.size(); ++j) {
        class3_then_class5 |= table[positions[i] - 1].processor_class == CLASS_CORE12 &&
                              table[positions[j] - 1].processor_class == CLASS_CORE14;
      }
    }
  }
  EXPECT_EQ(types_by_sharing[2], 9);
  EXPECT_EQ(types_by_sharing[3], 1);
  EXPECT_EQ(types_by_sharing.size(), 3u) << "only unique, twice and thrice carried types";
  EXPECT_TRUE(class3_then_class5);
  for (const std::uint32_t type : {0x20070u, 0x20077u}) {
    ASSERT_FALSE(positions_of_type[type].empty()) << std::hex << type;
    for (const int position : positions_of_type[type]) {
      EXPECT_EQ(table[position - 1].processor_class, CLASS_XCORE16_B) << std::hex << type;
    }
  }

  // Remaining columns.
  const std::set<int> pages = {0, 1, 2, 4};
  const std::set<int> banks = {0, 1, 2, 3, 4, 12, 16};
  int without_script = 0;
  for (const kv_processor_info& row : table) {
    SCOPED_TRACE(row.number);
    ASSERT_NE(row.define_name, nullptr);
    EXPECT_EQ(std::strncmp(row.define_name, "__", 2), 0) << row.define_name;
    for (const char* name : row.names) {
      ASSERT_NE(name, nullptr);
      EXPECT_GT(std::strlen(name), 0u);
    }
    EXPECT_TRUE(pages.contains(row.num_pages)) << row.num_pages;
    EXPECT_TRUE(banks.contains(row.num_banks)) << row.num_banks;
    without_script += row.script == nullptr ? 1 : 0;
  }
  EXPECT_EQ(without_script, 9);
}

TEST(ProcessorLookup, FromCoffTypeAndClass) {
  struct Case {
    std::uint32_t coff_type;
    std::int32_t number;
    std::int32_t processor_class;
  };
  const Case cases[] = {
      {0, 1, CLASS_EEPROM8},              // both pseudo rows carry 0: the first wins
      {0x20077, 319, CLASS_XCORE16_B},    //
      {0x20070, 319, CLASS_XCORE16_B},    // looked up as 0x20077, not its own row
      {0x3027, 43, CLASS_CORE12},         // shared with a later class 5 row
      {0x704f, 271, CLASS_CORE16_BYTE},   // shared by three rows
      {0x5014, 68, CLASS_CORE14},         // base part and its variant
      {0x3001, 3, CLASS_CORE12},          //
      {0x2006f, 312, CLASS_XCORE16_B},    // a row inside a run of swapped numbers
      {0x12345, 0, CLASS_NONE},           // unknown
      {0xFFFFFFFF, 0, CLASS_NONE},        //
  };
  for (const Case& c : cases) {
    const std::int32_t number = kv_processor_from_coff_type(c.coff_type);
    EXPECT_EQ(number, c.number) << std::hex << c.coff_type;
    EXPECT_EQ(kv_processor_class(number), c.processor_class) << std::hex << c.coff_type;
  }
  // Rows that share a type with an earlier row are never found by type.
  EXPECT_EQ(kv_processor_class(kv_processor_table[50].number), CLASS_CORE14);
  EXPECT_EQ(kv_processor_table[50].coff_type, 0x3027u);
}

TEST(ProcessorLookup, ClassByNumber) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, CLASS_NONE},      {-1, CLASS_NONE},    {320, CLASS_NONE},   {1, CLASS_EEPROM8}, {2, CLASS_GENERIC},
      {44, CLASS_CORE12},   {45, CLASS_CORE12_B}, {48, CLASS_CORE14},  {179, CLASS_CORE16}, {191, CLASS_CORE16_BYTE},
      {290, CLASS_XCORE14}, {300, CLASS_XCORE16}, {311, CLASS_XCORE16_B}, {319, CLASS_XCORE16_B},
  };
  for (const auto& [number, processor_class] : cases) EXPECT_EQ(kv_processor_class(number), processor_class) << number;
}

TEST(ProcessorClass, RomWidth) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {-1, KV_NO_ROM_WIDTH}, {CLASS_NONE, KV_NO_ROM_WIDTH}, {CLASS_EEPROM8, KV_NO_ROM_WIDTH},
      {CLASS_GENERIC, 12},   {CLASS_CORE12, 12},            {CLASS_CORE12_B, 12},
      {CLASS_CORE14, 14},    {CLASS_CORE16, 16},            {CLASS_CORE16_BYTE, 8},
      {CLASS_XCORE14, 14},   {CLASS_XCORE16, 16},           {CLASS_XCORE16_B, 16},
      {11, KV_NO_ROM_WIDTH},
  };
  for (const auto& [processor_class, width] : cases) {
    EXPECT_EQ(kv_class_rom_width(processor_class), width) << processor_class;
  }
}

TEST(ProcessorLookup, FindNameIgnoresCaseAndTakesTheLastMatch) {
  struct Case {
    const char* name;
    std::int32_t number;  // 0: no row
  };
  const Case cases[] = {
      {"EEPROM8", 1},  {"Generic", 2}, {"GEN", 2},    {"unknown", 2},
      {"kvkc300", 68}, {"KC300L", 69},  // the variant's own names
      {"kc300", 69},                     // short name of the base, bare name of its variant
      {"ke3100", 273},                   // three rows carry it; the last wins
      {"kz812", 311},  {"kz81", 0},     {"", 0},      {"kz8120", 0},
  };
  for (const Case& c : cases) {
    const kv_processor_info* row = kv_processor_find_name(c.name);
    EXPECT_EQ(row == nullptr ? 0 : row->number, c.number) << c.name;
  }
}

TEST(ProcessorLookup, NamesByNumberAndType) {
  struct ByNumber {
    std::int32_t number;
    int choice;
    const char* name;
  };
  const ByNumber by_number[] = {
      {1, 0, "eeprom8"}, {2, 0, "generic"}, {2, 1, "gen"},   {2, 2, "unknown"},
      {69, 0, "kvkc300l"}, {69, 1, "kc300l"}, {69, 2, "kc300"}, {0, 1, nullptr}, {320, 1, nullptr},
  };
  for (const ByNumber& c : by_number) {
    EXPECT_EQ(text_or_none(kv_processor_name(c.number, c.choice)), text_or_none(c.name)) << c.number << "/" << c.choice;
  }

  struct ByType {
    std::uint32_t coff_type;
    int choice;
    const char* name;
  };
  const ByType by_type[] = {
      {0, 0, nullptr},         // type 0 gives none at once, though two rows carry it
      {0, 7, nullptr},         // ... before the choice is checked
      {0x20070, 1, "kz812"},   // no replacement here: the row that carries it
      {0x20077, 1, "kz924"},   //
      {0x3027, 1, "ka341"},    // first of the rows that carry it
      {0x704f, 2, "ke3100"},   //
      {0x12345, 1, nullptr},   //
  };
  for (const ByType& c : by_type) {
    EXPECT_EQ(text_or_none(kv_processor_name_by_coff_type(c.coff_type, c.choice)), text_or_none(c.name))
        << std::hex << c.coff_type << "/" << c.choice;
  }
}

TEST(ProcessorLookup, ColumnsByNumber) {
  struct Case {
    std::int32_t number;
    std::uint32_t coff_type;
    std::int32_t num_pages;
    std::int32_t num_banks;
    const char* script;
  };
  const Case cases[] = {
      {1, 0, 0, 0, nullptr},
      {2, 0, 0, 0, nullptr},
      {3, 0x3001, 1, 1, "ka100.kvs"},
      {290, 0x20011, 4, 3, "kx400.kvs"},
      {311, 0x20070, 0, 16, "kz812.kvs"},  // numbers 311 and 312 are swapped in the table
      {312, 0x2006f, 0, 12, "kz796.kvs"},
      {319, 0x20077, 0, 12, nullptr},
      {0, 0, 0, 0, nullptr},
      {320, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(kv_processor_coff_type(c.number), c.coff_type);
    EXPECT_EQ(kv_processor_num_pages(c.number), c.num_pages);
    EXPECT_EQ(kv_processor_num_banks(c.number), c.num_banks);
    EXPECT_EQ(text_or_none(kv_processor_script(c.number)), text_or_none(c.script));
  }
}

TEST(ProcessorLookup, ChoiceOutOfRangeFailsTheCheck) {
  // The expression of the check that a call fails.
  const auto failed_check = [](auto call) -> std::string {
    try {
      call();
    } catch (const kv_check_failure& failure) {
      return failure.expression();
    }
    return "no check failed";
  };
  const std::string check = "!((choice < 0) || (choice > MAX_NAMES - 1))";
  EXPECT_EQ(failed_check([] { kv_processor_name(1, 3); }), check);
  EXPECT_EQ(failed_check([] { kv_processor_name(0, -1); }), check);  // also when no row matches
  EXPECT_EQ(failed_check([] { kv_processor_name_by_coff_type(0x3001, 3); }), check);
}

std::string list(bool all, std::int32_t processor_class) {
  testing::internal::CaptureStdout();
  kv_processor_list(all, processor_class);
  return testing::internal::GetCapturedStdout();
}

TEST(ProcessorList, Layout) {
  // The longest short name of the table has 8 characters ("ke3100lt"), so
  // every name takes 10, even where the listed names are shorter.
  EXPECT_EQ(list(false, CLASS_XCORE16), "ky600     ky624     ky648     ky672     ky696     \n");
  EXPECT_EQ(list(false, CLASS_XCORE14),
            "kx400     kx412     kx424     kx436     kx448     kx460     \n"
            "kx472     kx484     kx496     kx508     \n");
  EXPECT_EQ(list(false, CLASS_CORE14), "");  // only the rows from position 290 on are listed
  EXPECT_EQ(list(true, CLASS_CORE14),
            "kx400     kx412     kx424     kx436     kx448     kx460     \n"
            "kx472     kx484     kx496     kx508     ky600     ky624     \n"
            "ky648     ky672     ky696     kz700     kz716     kz732     \n"
            "kz748     kz764     kz780     kz796     kz812     kz828     \n"
            "kz844     kz860     kz876     kz892     kz908     kz924     \n");
}

}  // namespace
