// SPDX-License-Identifier: Apache-2.0
#include "kvmemory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvprocessor.h"

namespace {

// Makes images under a chosen processor of a record of its own.
class Memory : public testing::Test {
 protected:
  // Creation receives the fixture's own record, so a test can read afterwards what creation wrote
  // into it, such as memory_limit; fields other than the two set here keep whatever earlier calls
  // in the same test left.
  kv_memory_image create_under(std::int32_t processor_class, std::int32_t processor) {
    state_.processor_class = processor_class;
    state_.processor = processor;
    return kv_memory_create(state_);
  }

  // One record per test, shared by every create_under call in that test, which is why the limit
  // test resets memory_limit before each case.
  kv_processor_state_record state_;
};

// Follows next from the first block and collects block_index in chain order, so a comparison
// checks both which blocks exist and that they are sorted.
std::vector<std::uint32_t> block_indexes(const kv_memory_block* image) {
  std::vector<std::uint32_t> indexes;
  for (const kv_memory_block* block = image; block != nullptr; block = block->next.get()) {
    indexes.push_back(block->block_index);
  }
  return indexes;
}

// Capture and GetCaptured must be paired around the call so the printed dump comes back as a
// string to compare.
std::string dump(const kv_memory_block* image, int shift) {
  testing::internal::CaptureStdout();
  kv_memory_dump(image, shift);
  return testing::internal::GetCapturedStdout();
}

TEST_F(Memory, NewImageFillsItsFirstTwoBlocksByClass) {
  struct Case {
    std::int32_t processor_class;
    std::int32_t processor;
    std::uint32_t fill;
  };
  // Only the XCORE14 class fills with 0x3FFF and the two XCORE16 classes with 0xFFFF; every other
  // listed class fills with 0.
  const Case cases[] = {
      {CLASS_NONE, 0, 0},        {CLASS_EEPROM8, 1, 0},       {CLASS_CORE14, 60, 0},
      {CLASS_CORE16_BYTE, 200, 0}, {CLASS_XCORE14, 290, 0x3FFF}, {CLASS_XCORE16, 300, 0xFFFF},
      {CLASS_XCORE16_B, 319, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processor_class);
    const kv_memory_image image = create_under(c.processor_class, c.processor);
    EXPECT_EQ(block_indexes(image.get()), (std::vector<std::uint32_t>{0, 1}));
    // Blocks hold 0x8000 words, so these addresses are both ends of block 0 (0x0–0x7FFF) and of
    // block 1 (0x8000–0xFFFF).
    for (const std::uint32_t address : {0x0u, 0x100u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
      EXPECT_EQ(kv_memory_get(image.get(), address), c.fill) << std::hex << address;
    }
    EXPECT_EQ(kv_memory_get(image.get(), 0x10000), 0u);  // no block there

    // A block added by a store is filled with 0 whatever the class; a store
    // in block 0 leaves the fill of its other words alone.
    kv_memory_put(image.get(), 0x10000, MEM_USED_MASK | 0x1234);
    // Block 0 already exists, so this store adds no block; only 0x10000 adds block 2.
    kv_memory_put(image.get(), 0x0050, MEM_USED_MASK | 0x0042);
    EXPECT_EQ(block_indexes(image.get()), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(kv_memory_get(image.get(), 0x10000), MEM_USED_MASK | 0x1234);
    EXPECT_EQ(kv_memory_get(image.get(), 0x10001), 0u);
    EXPECT_EQ(kv_memory_get(image.get(), 0x0050), MEM_USED_MASK | 0x0042);
    EXPECT_EQ(kv_memory_get(image.get(), 0x004F), c.fill);
    EXPECT_EQ(kv_memory_get(image.get(), 0x0051), c.fill);
  }
}

TEST_F(Memory, BlocksStayInAscendingOrder) {
  const kv_memory_image image = create_under(CLASS_CORE14, 60);
  // The block index is the address shifted right by 15, so block 6 is stored at 0x30010; storing 6
  // before 4 and 8 forces insertion both before and after an existing block.
  for (const std::uint32_t block : {6u, 4u, 8u}) kv_memory_put(image.get(), block << 15 | 0x10, block);
  EXPECT_EQ(block_indexes(image.get()), (std::vector<std::uint32_t>{0, 1, 4, 6, 8}));
  for (const std::uint32_t block : {6u, 4u, 8u}) EXPECT_EQ(kv_memory_get(image.get(), block << 15 | 0x10), block);

  // High addresses: the shift is unsigned.
  kv_memory_put(image.get(), 0x80000000, 0xAAAA);
  kv_memory_put(image.get(), 0x80000003, 0xBBBB);  // same block: no further block
  kv_memory_put(image.get(), 0xFFFFFFFF, 0xCCCC);
  // 0x80000000 >> 15 is 0x10000 and 0xFFFFFFFF >> 15 is 0x1FFFF, giving the last two indexes.
  EXPECT_EQ(block_indexes(image.get()), (std::vector<std::uint32_t>{0, 1, 4, 6, 8, 0x10000, 0x1FFFF}));
  EXPECT_EQ(kv_memory_get(image.get(), 0x80000000), 0xAAAAu);
  EXPECT_EQ(kv_memory_get(image.get(), 0x80000003), 0xBBBBu);
  EXPECT_EQ(kv_memory_get(image.get(), 0xFFFFFFFF), 0xCCCCu);
  // 0x7FFFFFFF lies in block 0xFFFF, which no store created, so it reads 0.
  EXPECT_EQ(kv_memory_get(image.get(), 0x7FFFFFFF), 0u);

  // A second store at one address keeps the second word.
  kv_memory_put(image.get(), 0x80000000, 0x1111);
  EXPECT_EQ(kv_memory_get(image.get(), 0x80000000), 0x1111u);
}

TEST_F(Memory, AddBlockLinksAnEmptyBlockInOrder) {
  const kv_memory_image image = create_under(CLASS_XCORE14, 290);
  kv_memory_put(image.get(), 5u << 15, 1);
  auto fresh = std::make_unique<kv_memory_block>();
  fresh->fill = 0x3FFF;  // whatever the record held, it starts empty with fill 0
  // The index comes from the address: (3 << 15 | 0x1234) >> 15 is 3, so the block lands between 1
  // and 5.
  kv_memory_block* added = kv_memory_add_block(image.get(), std::move(fresh), 3u << 15 | 0x1234);
  EXPECT_EQ(added->block_index, 3u);
  EXPECT_EQ(block_indexes(image.get()), (std::vector<std::uint32_t>{0, 1, 3, 5}));
  EXPECT_EQ(kv_memory_get(image.get(), 3u << 15 | 0x1234), 0u);
  EXPECT_EQ(kv_memory_get(image.get(), 5u << 15), 1u);
}

// Every pattern of stores reads back like a plain map of words over the fill.
TEST_F(Memory, StoredWordsReadBackInAnyStoreOrder) {
  std::vector<std::uint32_t> ascending_from_middle;
  std::vector<std::uint32_t> descending_to_start;
  std::vector<std::uint32_t> scattered;
  // 3000 words from 0x4000 upward, all inside block 0.
  for (std::uint32_t i = 0; i < 3000; ++i) ascending_from_middle.push_back(0x4000 + i);
  // Every third address from 0x8FFF down to 2, crossing from block 1 into block 0 in descending
  // order.
  for (std::uint32_t i = 0; i < 0x9000; i += 3) descending_to_start.push_back(0x9000 - 1 - i);
  // The fixed seed makes the scattered addresses the same on each run; below 0x20000 they reach
  // blocks 0 through 3.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) scattered.push_back(random() % 0x20000);
  const std::vector<std::uint32_t> at_block_edges = {0x7FFF, 0x8000, 0x0, 0xFFFF, 0x10000, 0x17FFF, 0x7FFE, 0x8001};

  for (const auto& pattern : {ascending_from_middle, descending_to_start, scattered, at_block_edges}) {
    const kv_memory_image image = create_under(CLASS_XCORE16_B, 305);
    std::map<std::uint32_t, std::uint32_t> expected;
    for (const std::uint32_t address : pattern) {
      // Each word carries the used bit and the low 16 bits of address * 7, so address 0x10 stores
      // MEM_USED_MASK | 0x70.
      const std::uint32_t word = MEM_USED_MASK | (address * 7 & 0xFFFF);
      kv_memory_put(image.get(), address, word);
      expected[address] = word;
    }
    int mismatches = 0;
    for (std::uint32_t address = 0; address < 0x20000; ++address) {
      // Blocks 0 and 1 come with the image and hold the class fill; blocks 2 and 3 are added by
      // stores and hold 0.
      const std::uint32_t fill = address < 0x10000 ? 0xFFFF : 0;
      const auto found = expected.find(address);
      const std::uint32_t want = found == expected.end() ? fill : found->second;
      // Every mismatch still counts, but only the first five per pattern are reported, so a broken
      // pattern does not print 0x20000 failures.
      if (kv_memory_get(image.get(), address) != want && ++mismatches <= 5) {
        ADD_FAILURE() << "pattern of " << pattern.size() << " stores, address " << std::hex << address;
      }
    }
    for (const kv_memory_block* block = image.get(); block != nullptr; block = block->next.get()) {
      // No block's storage may grow past one block's worth of words, whatever the store order.
      EXPECT_LE(block->memory.capacity(), KV_MEMORY_BLOCK_WORDS);
    }
  }
}

// A run of words stores what storing each word in turn would: across block
// boundaries, around the end of the address space, over words already
// stored, and into a block that already holds a word wider than 16 bits.
TEST_F(Memory, RunStoresWhatStoringEachWordWould) {
  const struct {
    const char* what;
    std::uint32_t address;
    std::uint32_t count;
    unsigned width;
    std::uint32_t flags;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> before;  // words stored first
  } cases[] = {
      {"words inside a block", 0x100, 6, 2, MEM_USED_MASK, {}},
      {"bytes without the used bit", 0x20, 5, 1, 0, {}},
      {"across a block boundary", 0x7FFE, 5, 2, MEM_USED_MASK, {}},
      {"around the end of the address space", 0xFFFFFFFE, 4, 1, MEM_USED_MASK, {}},
      {"over stored words", 0x200, 4, 2, MEM_USED_MASK, {{0x1FF, 0x1234}, {0x201, MEM_USED_MASK | 7}}},
      {"into a block of wide words", 0x300, 3, 2, 0, {{0x302, 0xABCDEF}, {0x280, 0x12345678}}},
      {"nothing", 0x10, 0, 2, MEM_USED_MASK, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes(std::size_t{c.count} * c.width);
    // Varied byte values that wrap through the cast, e.g. 0x91, 0x9E, 0xAB for the first three.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x91 + 13 * i);
    const kv_memory_image by_run = create_under(CLASS_XCORE16_B, 305);
    const kv_memory_image by_word = create_under(CLASS_XCORE16_B, 305);
    for (const auto& [address, word] : c.before) {
      kv_memory_put(by_run.get(), address, word);
      kv_memory_put(by_word.get(), address, word);
    }
    kv_memory_put_run(by_run.get(), c.address, bytes.data(), c.count, c.width, c.flags);
    for (std::uint32_t j = 0; j < c.count; ++j) {
      // Width 2 reads little-endian pairs: bytes 0x91, 0x9E give 0x9E91.
      const std::uint32_t value = c.width == 2 ? bytes[2 * j] | bytes[2 * j + 1] << 8 : bytes[j];
      // The sum wraps at 2^32, so for the run at 0xFFFFFFFE the third word goes to address 0.
      kv_memory_put(by_word.get(), c.address + j, value | c.flags);
    }
    EXPECT_EQ(block_indexes(by_run.get()), block_indexes(by_word.get()));
    for (std::uint32_t k = 0; k < c.count + 4; ++k) {
      // Covers two words before and after the run; 0xFFFFFFFE - 2 starts at 0xFFFFFFFC and the
      // last address wraps to 3.
      const std::uint32_t address = c.address - 2 + k;
      EXPECT_EQ(kv_memory_get(by_run.get(), address), kv_memory_get(by_word.get(), address)) << std::hex << address;
    }
    // Stored words outside the checked window, such as 0x280, must also match.
    for (const auto& stored : c.before) {
      EXPECT_EQ(kv_memory_get(by_run.get(), stored.first), kv_memory_get(by_word.get(), stored.first));
    }
  }
}

TEST_F(Memory, CreatingSetsTheLimitOnlyForListedExtendedProcessors) {
  struct Case {
    std::int32_t processor_class;
    std::int32_t processor;
    std::int32_t limit;  // -1: memory_limit left as it was
  };
  const Case cases[] = {
      {CLASS_NONE, 0, -1},       {CLASS_CORE14, 60, -1},     {CLASS_CORE16_BYTE, 200, -1},
      {CLASS_XCORE14, 290, 0x800}, {CLASS_XCORE14, 298, 0x4000}, {CLASS_XCORE14, 299, -1},  // not listed
      {CLASS_XCORE16, 304, 0x7FFF}, {CLASS_XCORE16_B, 319, 0x7FFF}, {CLASS_XCORE16_B, 318, -1},
      {CLASS_XCORE14, 300, -1},  // a processor of the other table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.processor_class << " processor " << c.processor);
    // A sentinel set before each case shows which creations leave memory_limit untouched.
    state_.memory_limit = 0x1234;
    create_under(c.processor_class, c.processor);
    EXPECT_EQ(state_.memory_limit, c.limit < 0 ? 0x1234 : c.limit);
  }
}

TEST_F(Memory, UsedCountsUsedWordsBelowTheLimit) {
  const kv_memory_image image = create_under(CLASS_XCORE16_B, 305);  // limit 0x1000
  ASSERT_EQ(state_.memory_limit, 0x1000);
  EXPECT_EQ(kv_memory_used(state_, image.get()), 0);  // fill words are never used
  // Five of these lie below the limit 0x1000; 0x1000 itself does not count, nor do 0x5000 and
  // 0x10000.
  for (const std::uint32_t address : {0x0u, 0x10u, 0x11u, 0x800u, 0xFFFu, 0x1000u, 0x5000u, 0x10000u}) {
    kv_memory_put(image.get(), address, MEM_USED_MASK);
  }
  kv_memory_put(image.get(), 0x20, 0xFFFF);  // stored without the used bit
  EXPECT_EQ(kv_memory_used(state_, image.get()), 5);

  // With limit 0 no address is below it, so nothing counts.
  state_.memory_limit = 0;
  EXPECT_EQ(kv_memory_used(state_, image.get()), 0);
  // Raising the limit to 0x7FFF adds 0x1000 and 0x5000; 0x10000 stays above it.
  state_.memory_limit = 0x7FFF;
  EXPECT_EQ(kv_memory_used(state_, image.get()), 7);
}

TEST_F(Memory, DumpPrintsRunsWithANonZeroWord) {
  const kv_memory_image image = create_under(CLASS_CORE14, 60);
  EXPECT_EQ(dump(image.get(), 0), "");
  kv_memory_put(image.get(), 0x10, MEM_USED_MASK | 0x4241);  // "AB"
  kv_memory_put(image.get(), 0x11, MEM_USED_MASK | 0x0A43);  // "C" and a newline
  kv_memory_put(image.get(), 0x27, MEM_USED_MASK);           // value 0, but the word is not 0
  kv_memory_put(image.get(), 0x30, 0);                       // a run of zero words prints nothing
  kv_memory_put(image.get(), 0x80000008, 0x7E20);
  // Rows hold eight words from a multiple of 8 and the row address is shifted left by the shift,
  // so the row at 0x10 prints as 00000020 and the row at 0x20 as 00000040; the row at 0x30 holds
  // only zero words and is left out. Text shows each word's low byte first, with a dot for bytes
  // that do not print, e.g. 0x0A43 as "C.".
  EXPECT_EQ(dump(image.get(), 1),
            "00000020  4241 0A43 0000 0000 0000 0000 0000 0000 ABC.............\n"
            "00000040  0000 0000 0000 0000 0000 0000 0000 0000 ................\n"
            "00000010  7E20 0000 0000 0000 0000 0000 0000 0000  ~..............\n");
}

TEST_F(Memory, DumpShowsTheFillOfWordsNeverWritten) {
  const kv_memory_image image = create_under(CLASS_XCORE14, 290);
  const std::string text = dump(image.get(), 0);
  const std::string line = "00000000  3FFF 3FFF 3FFF 3FFF 3FFF 3FFF 3FFF 3FFF .?.?.?.?.?.?.?.?\n";
  // Two filled blocks of 32768 words at eight per line give 8192 lines of equal length.
  ASSERT_EQ(text.size(), 2 * 32768 / 8 * line.size());
  EXPECT_EQ(text.substr(0, line.size()), line);
  // The last line starts at 0xFFF8, so block 1's rows follow block 0's with no gap.
  EXPECT_EQ(text.substr(text.size() - line.size(), 8), "0000FFF8");
}

TEST(MemoryChain, LongChainIsReleasedWithoutRecursion) {
  // Far more blocks than stack frames fit in a thread's stack.
  kv_memory_image image = std::make_unique<kv_memory_block>();
  // Each new block goes directly after the head, so counting down leaves the chain ascending from
  // 1 to 1000000 behind block 0.
  for (std::uint32_t index = 1000000; index >= 1; --index) {
    auto block = std::make_unique<kv_memory_block>();
    block->block_index = index;
    block->next = std::move(image->next);
    image->next = std::move(block);
  }
  // The test passes only if releasing the whole chain returns without exhausting the stack.
  kv_memory_free(std::move(image));
}

}  // namespace
