// SPDX-License-Identifier: Apache-2.0
#include "kvsymbol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kvdiag.h"

namespace {

// Every entry in walking order: buckets 0 to 172, each chain from its head.
std::vector<kv_symtab_entry*> walk(const kv_symtab& table) {
  // Collects the entry pointers themselves, so tests can compare them with the pointers that add
  // and find return.
  std::vector<kv_symtab_entry*> entries;
  // Reads the buckets array directly, so the result shows the raw chain state without going
  // through find.
  for (const auto& head : table.buckets) {
    for (kv_symtab_entry* entry = head; entry != nullptr; entry = entry->next) entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> names(const std::vector<kv_symtab_entry*>& entries) {
  std::vector<std::string> result;
  // Goes through kv_symtab_entry_name, so the text is what the entry exposes whether its name was
  // copied or added in place.
  for (const kv_symtab_entry* entry : entries) result.emplace_back(kv_symtab_entry_name(entry));
  return result;
}

// The chain of the bucket that `name` hashes to, head first.
std::vector<std::string> chain_of(const kv_symtab& table, const char* name) {
  std::vector<std::string> result;
  // The bucket comes from the table's own hash, so in a case-insensitive table any spelling of a
  // name leads to the same chain.
  for (const kv_symtab_entry* entry = table.buckets[kv_symtab_hash(&table, name)]; entry != nullptr;
       entry = entry->next) {
    result.emplace_back(entry->name);
  }
  return result;
}

// Names of equal length that share their first three bytes and their last
// byte: they all fall into one bucket.
std::string same_bucket_name(int i) { return "abc" + std::to_string(1000000 + i) + "d"; }

TEST(SymtabHash, WorkedValues) {
  struct Case {
    bool case_insensitive;
    const char* name;
    int bucket;
  };
  // The same name lands in different buckets under the two case rules ("main" gives 91 or 157),
  // folded "MAIN" matches "main", and the empty name gives bucket 0.
  const Case cases[] = {
      {false, "main", 91}, {false, "abc", 98}, {false, "ab", 23}, {false, "", 0},
      {true, "main", 157}, {true, "MAIN", 157}, {true, "a", 9},   {true, "_start", 92},
  };
  for (const Case& c : cases) {
    // A fresh table per case, because the case rule is fixed when the table is created; no
    // enclosing table is needed to hash.
    const auto table = kv_symtab_create(nullptr, c.case_insensitive);
    EXPECT_EQ(kv_symtab_hash(table.get(), c.name), c.bucket)
        << c.name << (c.case_insensitive ? " (case-insensitive)" : "");
  }
}

TEST(SymtabHash, HighBytesAreUnsignedAndLongNamesReadFourBytes) {
  const auto table = kv_symtab_create(nullptr, false);
  // k = 0xE9 + 8 for a one-byte name; a signed byte would go negative.
  EXPECT_EQ(kv_symtab_hash(table.get(), "\xE9"), (0xE9 + 8) % 173);
  // Only the first three bytes, the last byte and the length count.
  EXPECT_EQ(kv_symtab_hash(table.get(), "abcXd"), kv_symtab_hash(table.get(), "abcYd"));
  // The expected values add 8 for a one-byte name and 32 for a four-byte one; with 32-bit unsigned
  // arithmetic 0xFFFFFFFF + 32 wraps to 31, so four 0xFF bytes must give bucket 31.
  EXPECT_EQ(kv_symtab_hash(table.get(), "\xFF\xFF\xFF\xFF"), static_cast<int>((0xFFFFFFFFu + 32u) % 173u));
}

TEST(Symtab, CreateGivesAnEmptyTableWithItsCaseRule) {
  const auto outer = kv_symtab_create(nullptr, false);
  // The inner table records outer as its enclosing table; creation copies only the link and the
  // case rule, and starts with no entries.
  const auto inner = kv_symtab_create(outer.get(), true);
  EXPECT_EQ(inner->count, 0);
  EXPECT_EQ(inner->case_insensitive, 1);
  EXPECT_EQ(inner->enclosing, outer.get());
  EXPECT_TRUE(walk(*inner).empty());
  // compare_names is the comparison picked by the case rule: the case-insensitive table treats
  // "Main" and "mAIN" as equal, the other does not.
  EXPECT_EQ(inner->compare_names("Main", "mAIN"), 0);
  EXPECT_NE(outer->compare_names("Main", "mAIN"), 0);
  EXPECT_EQ(outer->compare_names("main", "main"), 0);
}

TEST(Symtab, AddingANameTwiceGivesTheSameEntry) {
  const auto table = kv_symtab_create(nullptr, false);
  kv_symtab_entry* first = kv_symtab_add(table.get(), "main");
  int marker = 0;
  // The annotation set here must survive the second add of the same name, which proves that add
  // returns the existing entry rather than replacing it.
  kv_symtab_annotate(first, &marker);
  EXPECT_EQ(kv_symtab_add(table.get(), "main"), first);
  EXPECT_EQ(table->count, 1);
  EXPECT_STREQ(kv_symtab_entry_name(first), "main");
  EXPECT_EQ(kv_symtab_entry_annotation(first), &marker);
  // A newly made entry starts with no annotation.
  EXPECT_EQ(kv_symtab_entry_annotation(kv_symtab_add(table.get(), "other")), nullptr);
}

TEST(Symtab, NameIsCopied) {
  const auto table = kv_symtab_create(nullptr, false);
  std::string name = "buffer";
  kv_symtab_entry* entry = kv_symtab_add(table.get(), name.c_str());
  // Overwriting the caller's string after the add must leave the entry's name unchanged, so add
  // keeps its own copy.
  name = "xxxxxx";
  EXPECT_STREQ(kv_symtab_entry_name(entry), "buffer");
  EXPECT_EQ(kv_symtab_find(table.get(), "buffer"), entry);
}

TEST(Symtab, NameAddedInPlaceIsViewedAndFoundLikeACopy) {
  const auto table = kv_symtab_create(nullptr, false);
  const std::string kept = "a_name_longer_than_a_short_string";
  // Takes the string and a hash from the table's index; the entry's name then points into kept's
  // own buffer, so kept must outlive the entry.
  kv_symtab_entry* entry = kv_symtab_add_in_place(table.get(), kept, table->index.hash(kept));
  EXPECT_EQ(kv_symtab_entry_name(entry), kept.c_str());
  EXPECT_EQ(kv_symtab_find(table.get(), kept.c_str()), entry);
  EXPECT_EQ(kv_symtab_add(table.get(), kept.c_str()), entry);
  // Repeated adds through either path find the in-place entry and leave the count at 1.
  EXPECT_EQ(kv_symtab_add_in_place(table.get(), kept, table->index.hash(kept)), entry);
  EXPECT_EQ(table->count, 1);
  // Removed and added again, the name is a copy unless added in place.
  EXPECT_EQ(kv_symtab_remove(table.get(), kept.c_str()), 1);
  kv_symtab_entry* copy = kv_symtab_add(table.get(), kept.c_str());
  EXPECT_NE(kv_symtab_entry_name(copy), kept.c_str());
  EXPECT_STREQ(kv_symtab_entry_name(copy), kept.c_str());
}

TEST(Symtab, CaseRuleDecidesWhichNamesAreOneEntry) {
  struct Case {
    bool case_insensitive;
    const char* first;
    const char* second;
    bool same_entry;
  };
  const Case cases[] = {
      {false, "main", "Main", false},
      {false, "main", "MAIN", false},
      {true, "main", "MAIN", true},
      {true, "_Start", "_sTART", true},
      {true, "main", "mains", false},
      // '@' and '`' hash alike once folded, but are not two cases of a letter.
      {true, "x@", "x`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    const auto table = kv_symtab_create(nullptr, c.case_insensitive);
    kv_symtab_entry* first = kv_symtab_add(table.get(), c.first);
    kv_symtab_entry* second = kv_symtab_add(table.get(), c.second);
    EXPECT_EQ(first == second, c.same_entry);
    EXPECT_EQ(table->count, c.same_entry ? 1 : 2);
    EXPECT_EQ(kv_symtab_find(table.get(), c.second), second);
    // When two spellings are one entry, the name it keeps is the first spelling added.
    EXPECT_STREQ(kv_symtab_entry_name(second), c.same_entry ? c.first : c.second);
    // The walk must see exactly count entries, so a merged name leaves no stray second entry in a
    // chain.
    EXPECT_EQ(static_cast<int>(walk(*table).size()), table->count);
  }
}

TEST(Symtab, CaseInsensitiveRemoveMatchesAnyCase) {
  const auto table = kv_symtab_create(nullptr, true);
  kv_symtab_add(table.get(), "Main");
  // In a case-insensitive table, remove matches the stored name in any spelling.
  EXPECT_EQ(kv_symtab_remove(table.get(), "mAIN"), 1);
  EXPECT_EQ(table->count, 0);
  EXPECT_EQ(kv_symtab_find(table.get(), "Main"), nullptr);
  EXPECT_TRUE(walk(*table).empty());
}

TEST(Symtab, FindGoesOutwardThroughEnclosingTablesEachWithItsOwnCaseRule) {
  const auto outer = kv_symtab_create(nullptr, true);
  const auto middle = kv_symtab_create(outer.get(), false);
  // Each table has its own case rule: outer ignores case, middle and inner do not.
  const auto inner = kv_symtab_create(middle.get(), false);
  kv_symtab_entry* in_outer = kv_symtab_add(outer.get(), "Reset");
  kv_symtab_entry* in_middle = kv_symtab_add(middle.get(), "main");

  EXPECT_EQ(kv_symtab_find(inner.get(), "main"), in_middle);
  EXPECT_EQ(kv_symtab_find(inner.get(), "Reset"), in_outer);
  // Only the outer table ignores case.
  EXPECT_EQ(kv_symtab_find(inner.get(), "RESET"), in_outer);
  EXPECT_EQ(kv_symtab_find(inner.get(), "MAIN"), nullptr);
  EXPECT_EQ(kv_symtab_find(inner.get(), "absent"), nullptr);

  // Adding to the inner table neither searches nor touches the others.
  kv_symtab_entry* in_inner = kv_symtab_add(inner.get(), "main");
  EXPECT_NE(in_inner, in_middle);
  EXPECT_EQ(inner->count, 1);
  EXPECT_EQ(middle->count, 1);
  EXPECT_EQ(kv_symtab_find(inner.get(), "main"), in_inner);
  EXPECT_EQ(kv_symtab_find(middle.get(), "main"), in_middle);

  // Removing works on the given table only.
  EXPECT_EQ(kv_symtab_remove(inner.get(), "Reset"), 0);
  EXPECT_EQ(kv_symtab_find(inner.get(), "Reset"), in_outer);
}

// A null table ends the outward search with no result; add and remove fail a check instead.
TEST(Symtab, FindWithoutATableGivesNone) { EXPECT_EQ(kv_symtab_find(nullptr, "main"), nullptr); }

TEST(Symtab, RemoveReportsWhetherTheNameWasThere) {
  const auto table = kv_symtab_create(nullptr, false);
  kv_symtab_add(table.get(), "keep");
  kv_symtab_add(table.get(), "drop");
  EXPECT_EQ(kv_symtab_remove(table.get(), "absent"), 0);
  EXPECT_EQ(table->count, 2);
  EXPECT_EQ(kv_symtab_remove(table.get(), "drop"), 1);
  EXPECT_EQ(table->count, 1);
  EXPECT_EQ(kv_symtab_find(table.get(), "drop"), nullptr);
  // Removing a name that is already gone reports 0 and leaves the count alone.
  EXPECT_EQ(kv_symtab_remove(table.get(), "drop"), 0);
  EXPECT_EQ(names(walk(*table)), std::vector<std::string>{"keep"});
  // A removed name can be added again.
  kv_symtab_entry* again = kv_symtab_add(table.get(), "drop");
  EXPECT_EQ(kv_symtab_find(table.get(), "drop"), again);
  EXPECT_EQ(table->count, 2);
}

TEST(Symtab, NamesOfOneBucketAreToldApartAndChainNewestFirst) {
  const auto table = kv_symtab_create(nullptr, false);
  // These names have equal length and share their first three bytes and their last byte, so they
  // fall into one bucket and only the full comparison tells them apart.
  kv_symtab_entry* x = kv_symtab_add(table.get(), "abcXd");
  kv_symtab_entry* y = kv_symtab_add(table.get(), "abcYd");
  kv_symtab_entry* z = kv_symtab_add(table.get(), "abcZd");
  EXPECT_EQ(kv_symtab_find(table.get(), "abcXd"), x);
  EXPECT_EQ(kv_symtab_find(table.get(), "abcYd"), y);
  EXPECT_EQ(kv_symtab_find(table.get(), "abcZd"), z);
  // Each add puts its entry at the head of the chain, so the newest comes first.
  EXPECT_EQ(chain_of(*table, "abcXd"), (std::vector<std::string>{"abcZd", "abcYd", "abcXd"}));
}

TEST(Symtab, RemovalKeepsTheRestOfTheChainInOrder) {
  // Remove from the middle, the head and the tail of one chain, checking the
  // chain and the lookups after each step.
  struct Step {
    const char* remove;
    std::vector<std::string> chain;
  };
  const Step steps[] = {
      {"abc3d", {"abc5d", "abc4d", "abc2d", "abc1d"}},
      {"abc5d", {"abc4d", "abc2d", "abc1d"}},
      {"abc1d", {"abc4d", "abc2d"}},
      {"abc4d", {"abc2d"}},
      {"abc2d", {}},
  };
  const auto table = kv_symtab_create(nullptr, false);
  for (const char* name : {"abc1d", "abc2d", "abc3d", "abc4d", "abc5d"}) kv_symtab_add(table.get(), name);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.remove);
    EXPECT_EQ(kv_symtab_remove(table.get(), step.remove), 1);
    // "abc1d" still addresses the bucket after it has been removed, because the hash needs only
    // the name, not an entry.
    EXPECT_EQ(chain_of(*table, "abc1d"), step.chain);
    EXPECT_EQ(table->count, static_cast<int>(step.chain.size()));
    for (const std::string& name : step.chain) EXPECT_NE(kv_symtab_find(table.get(), name.c_str()), nullptr);
  }
  // The emptied chain takes new entries again.
  kv_symtab_add(table.get(), "abc6d");
  kv_symtab_add(table.get(), "abc7d");
  // After the chain is emptied, new entries again go in at the head.
  EXPECT_EQ(chain_of(*table, "abc1d"), (std::vector<std::string>{"abc7d", "abc6d"}));
}

TEST(Symtab, WalkVisitsEveryEntryOnceInItsBucket) {
  const auto table = kv_symtab_create(nullptr, false);
  std::set<std::string> added;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "sym_" + std::to_string(i * 7919);
    kv_symtab_add(table.get(), name.c_str());
    added.insert(name);
  }
  for (int i = 0; i < 2000; i += 3) {
    const std::string name = "sym_" + std::to_string(i * 7919);
    // Removes every third name (i = 0, 3, …, 1998), 667 in all, which leaves 1333 entries.
    EXPECT_EQ(kv_symtab_remove(table.get(), name.c_str()), 1);
    added.erase(name);
  }
  ASSERT_EQ(table->count, static_cast<int>(added.size()));
  std::set<std::string> visited;
  for (int bucket = 0; bucket < KV_SYMTAB_BUCKETS; ++bucket) {
    for (const kv_symtab_entry* entry = table->buckets[bucket]; entry != nullptr; entry = entry->next) {
      // Each entry must sit in the bucket its own name hashes to, even after removals have
      // relinked the chains.
      EXPECT_EQ(kv_symtab_hash(table.get(), entry->name.data()), bucket);
      // emplace reports false when the name is already in the set, which would mean the entry was
      // reached twice.
      EXPECT_TRUE(visited.emplace(entry->name).second) << entry->name << " visited twice";
    }
  }
  EXPECT_EQ(visited, added);
}

TEST(Symtab, LongChainsGrowAndAreReleasedWithoutRecursion) {
  // A quarter of a million entries in one bucket: adding them through the
  // chain walk alone would take minutes, and releasing the chain recursively
  // would overflow the stack.
  constexpr int n = 250000;
  auto table = kv_symtab_create(nullptr, false);
  // All names have length 11 and start with "abc" and end with 'd', so every one lands in the same
  // bucket.
  for (int i = 0; i < n; ++i) kv_symtab_add(table.get(), same_bucket_name(i).c_str());
  ASSERT_EQ(table->count, n);
  EXPECT_EQ(chain_of(*table, "abc1000000d").size(), static_cast<std::size_t>(n));
  EXPECT_NE(kv_symtab_find(table.get(), same_bucket_name(0).c_str()), nullptr);
  EXPECT_EQ(kv_symtab_remove(table.get(), same_bucket_name(n / 2).c_str()), 1);
  // Destroying the table releases the quarter-million-long chain; the test passes only if this
  // completes.
  table.reset();
}

TEST(Symtab, ReservingRoomKeepsEveryEntryFoundAndRemovable) {
  // Room made before, between and after adds, under both case rules.
  for (const bool fold_case : {false, true}) {
    SCOPED_TRACE(fold_case ? "case-insensitive" : "case-sensitive");
    auto table = kv_symtab_create(nullptr, fold_case);
    table->index.reserve(10);
    for (int i = 0; i < 100; ++i) kv_symtab_add(table.get(), same_bucket_name(i).c_str());
    // The index is made to reserve room before, between and after adds, and every entry must stay
    // findable through the table afterwards.
    table->index.reserve(50);  // less than held: nothing moves
    table->index.reserve(5000);
    for (int i = 100; i < 3000; ++i) kv_symtab_add(table.get(), same_bucket_name(i).c_str());
    ASSERT_EQ(table->count, 3000);
    for (int i = 0; i < 3000; ++i) ASSERT_NE(kv_symtab_find(table.get(), same_bucket_name(i).c_str()), nullptr) << i;
    EXPECT_EQ(kv_symtab_remove(table.get(), same_bucket_name(7).c_str()), 1);
    EXPECT_EQ(kv_symtab_find(table.get(), same_bucket_name(7).c_str()), nullptr);
    // Lookup through the table and lookup through its index alone must give the same entry.
    EXPECT_EQ(kv_symtab_find(table.get(), same_bucket_name(8).c_str()), table->index.find(same_bucket_name(8)));
  }
}

TEST(Symtab, SortingWithCompareOrdersByUnsignedBytes) {
  const auto table = kv_symtab_create(nullptr, true);  // exact even here
  // Seven names are added: mixed case, an underscore, a prefix pair ("put", "putc") and a name
  // with high bytes.
  for (const char* name : {"putc", "alpha", "\xE9t\xE9", "put", "Zeta", "_start", "zz"}) {
    kv_symtab_add(table.get(), name);
  }
  std::vector<kv_symtab_entry*> entries = walk(*table);
  // kv_symtab_compare is a qsort comparator over an array of entry pointers, so it receives
  // pointers to those pointers.
  std::qsort(entries.data(), entries.size(), sizeof entries[0], kv_symtab_compare);
  // Bytes compare unsigned and without folding: 'Z' sorts before '_', '_' before the lowercase
  // letters, a prefix before its longer name, and 0xE9 after all ASCII.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Zeta", "_start", "alpha", "put", "putc", "zz", "\xE9t\xE9"}));

  kv_symtab_entry* equal = entries[0];
  // An entry compared with itself gives 0; the comparator is passed the address of a pointer, so a
  // local copy serves as the second argument.
  EXPECT_EQ(kv_symtab_compare(&equal, &entries[0]), 0);
}

TEST(Symtab, MissingArgumentsFailChecks) {
  const auto table = kv_symtab_create(nullptr, false);
  // The expression and file of the check that a call fails.
  const auto failed_check = [](auto call) -> std::string {
    try {
      call();
    } catch (const kv_check_failure& failure) {
      // A failed check shows up as a kv_check_failure exception that carries the checked
      // expression and the source file, so each call reports which argument was rejected.
      return failure.expression() + " in " + failure.file();
    }
    return "no check failed";
  };
  EXPECT_EQ(failed_check([&] { kv_symtab_add(table.get(), nullptr); }), "name != NULL in libkvtools/kvsymbol.cpp");
  EXPECT_EQ(failed_check([] { kv_symtab_add(nullptr, "main"); }), "table != NULL in libkvtools/kvsymbol.cpp");
  EXPECT_EQ(failed_check([&] { kv_symtab_remove(table.get(), nullptr); }), "name != NULL in libkvtools/kvsymbol.cpp");
  EXPECT_EQ(failed_check([] { kv_symtab_remove(nullptr, "main"); }), "table != NULL in libkvtools/kvsymbol.cpp");
  // find checks its name, although a null table alone gives no result rather than a failure.
  EXPECT_EQ(failed_check([&] { kv_symtab_find(table.get(), nullptr); }), "name != NULL in libkvtools/kvsymbol.cpp");
}

}  // namespace
