// SPDX-License-Identifier: Apache-2.0
// Memory images.
//
// An image is a chain of blocks, each standing for 32768 consecutive words of
// the 32-bit word address space: block_index is the address shifted right by
// 15, the offset within the block the address AND 0x7FFF. The chain starts
// with block 0, is kept in ascending block order and holds at most one block
// per index. A new image has blocks 0 and 1; stores add the others.
//
// A block keeps only the window of offsets that stores have reached, and
// reads every other word as its fill: 0x3FFF (class 8) or 0xFFFF (classes 9
// and 10) for blocks 0 and 1 of an image made under those classes, 0
// everywhere else. Bit 31 (MEM_USED_MASK) of a word tells that it was stored
// from section data; fill words never have it.
#include "kvmemory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <span>

#include "kvdiag.h"
#include "kvprocessor.h"

namespace {

constexpr unsigned block_shift = 15;
constexpr std::uint32_t offset_mask = KV_MEMORY_BLOCK_WORDS - 1;

struct memory_limit_entry {
  std::int32_t processor;
  std::int32_t limit;  // program-memory words
};

// Program-memory limits of the class 8 processors.
constexpr std::array<memory_limit_entry, 9> limits_xcore14 = {{
    {290, 0x0800},  // kx400
    {291, 0x1000},  // kx412
    {292, 0x1000},  // kx424
    {293, 0x2000},  // kx436
    {294, 0x2000},  // kx448
    {295, 0x2000},  // kx460
    {296, 0x3000},  // kx472
    {297, 0x4000},  // kx484
    {298, 0x4000},  // kx496
}};

// Program-memory limits of the class 9 and 10 processors.
constexpr std::array<memory_limit_entry, 19> limits_xcore16 = {{
    {300, 0x2000},  // ky600
    {301, 0x4000},  // ky624
    {302, 0x4000},  // ky648
    {303, 0x6000},  // ky672
    {304, 0x7FFF},  // ky696
    {305, 0x1000},  // kz700
    {306, 0x1000},  // kz716
    {307, 0x2000},  // kz732
    {308, 0x2000},  // kz748
    {309, 0x2000},  // kz764
    {310, 0x3000},  // kz780
    {312, 0x4000},  // kz796
    {311, 0x4000},  // kz812
    {313, 0x4000},  // kz828
    {314, 0x5000},  // kz844
    {315, 0x6000},  // kz860
    {316, 0x6000},  // kz876
    {317, 0x7000},  // kz892
    {319, 0x7FFF},  // kz924
}};

std::uint32_t block_of(std::uint32_t address) { return address >> block_shift; }

std::uint32_t first_address(const kv_memory_block& block) { return block.block_index << block_shift; }

// The word at `offset` of the block: stored, or the block's fill.
std::uint32_t word_at(const kv_memory_block& block, std::uint32_t offset) {
  // Unsigned wrap-around sends offsets below the window out of range too.
  const std::uint32_t at = offset - block.memory_start;
  return at < block.memory.size() ? block.memory[at] : block.fill;
}

// Grows the block's window so that it covers the offsets `first` to `last`,
// never past the ends of the block, for a store of all of them: the words
// from `first` to `last` that the window gains are left for the caller to
// store, the others it gains read the fill. For a single word the storage at
// least doubles when it must grow, at either end, so that a section stored
// word by word in either direction costs amortised constant time per word;
// for a run it grows to what the run needs.
void cover(kv_memory_block& block, std::uint32_t first, std::uint32_t last) {
  kv_memory_words& words = block.memory;
  if (words.empty()) {
    block.memory_start = first;
    words.allocate(last - first + 1);
    return;
  }
  const bool single = first == last;
  if (first < block.memory_start) {
    const std::uint32_t start = block.memory_start;
    const std::uint32_t size = words.size();
    const std::uint32_t added = single ? std::min(std::max(start - first, size), start) : start - first;
    words.reshape(added, added + size, added + size, block.fill);
    block.memory_start = start - added;
  }
  const std::uint32_t start = block.memory_start;
  const std::uint32_t size = words.size();
  if (last >= start + size) {
    const std::uint32_t needed = last - start + 1;
    std::uint32_t capacity = words.capacity();
    if (needed > capacity) {
      capacity = single ? std::clamp(2 * size, needed, KV_MEMORY_BLOCK_WORDS - start) : needed;
    }
    words.reshape(0, needed, capacity, block.fill);
  }
}

// The first block of the chain with the given index, or nullptr; `Block`
// is const for reading operations. The chain is in ascending order, so the
// walk ends at the first greater index.
template <typename Block>
Block* find_block(Block* image, std::uint32_t index) {
  if (image->recent != nullptr && image->recent->block_index == index) {
    return image->recent;
  }
  for (Block* block = image; block != nullptr && block->block_index <= index; block = block->next.get()) {
    if (block->block_index == index) {
      return block;
    }
  }
  return nullptr;
}

std::unique_ptr<kv_memory_block> new_block(std::uint32_t index, std::uint32_t fill) {
  auto block = std::make_unique<kv_memory_block>();
  block->block_index = index;
  block->fill = fill;
  return block;
}

// The fill of the first two blocks of an image made under a class.
std::uint32_t fill_of_class(std::int32_t processor_class) {
  switch (processor_class) {
    case CLASS_XCORE14:
      return 0x3FFF;
    case CLASS_XCORE16:
    case CLASS_XCORE16_B:
      return 0xFFFF;
    default:
      return 0;
  }
}

}  // namespace

void kv_memory_words::reshape(std::uint32_t shift, std::uint32_t size, std::uint32_t capacity, std::uint32_t fill) {
  KV_ASSERT(shift + size_ <= size && size <= capacity && capacity <= KV_MEMORY_BLOCK_WORDS && fits(fill) &&
            (fill & MEM_USED_MASK) == 0);
  const auto fill_value = static_cast<std::uint16_t>(fill);
  if (shift == 0 && capacity == capacity_) {
    // Room enough: the new words read `fill` and are not used.
    if (wide_) {
      for (std::uint32_t at = size_; at < size; ++at) set(at, fill);
    } else {
      std::fill(&data_[size_], &data_[size], fill_value);
      set_used(size_, size - size_, false);
    }
    size_ = size;
    return;
  }
  kv_memory_words grown;
  grown.capacity_ = capacity;
  grown.size_ = size;
  grown.wide_ = wide_;
  if (wide_) {
    // Rare (a word of more than 16 bits was stored): word by word.
    grown.data_ = std::make_unique_for_overwrite<std::uint16_t[]>(2 * std::size_t{capacity});
    for (std::uint32_t at = 0; at < size; ++at) {
      grown.set(at, at >= shift && at - shift < size_ ? (*this)[at - shift] : fill);
    }
    *this = std::move(grown);
    return;
  }
  grown.data_ = std::make_unique_for_overwrite<std::uint16_t[]>(capacity + bitmap_elements(capacity));
  std::uint16_t* values = grown.data_.get();
  std::fill(values, values + shift, fill_value);
  if (size_ > 0) std::copy_n(data_.get(), size_, values + shift);
  std::fill(values + shift + size_, values + size, fill_value);
  std::fill_n(values + capacity, bitmap_elements(capacity), std::uint16_t{0});
  for (std::uint32_t at = 0; at < size_; ++at) {
    if (used(at)) grown.set_used(at + shift, 1, true);
  }
  *this = std::move(grown);
}

void kv_memory_words::allocate(std::uint32_t size) {
  KV_ASSERT(size <= KV_MEMORY_BLOCK_WORDS);
  data_ = std::make_unique_for_overwrite<std::uint16_t[]>(size + bitmap_elements(size));
  std::fill_n(&data_[size], bitmap_elements(size), std::uint16_t{0});  // no word used yet
  size_ = size;
  capacity_ = size;
  wide_ = false;
}

void kv_memory_words::widen() {
  auto wide = std::make_unique_for_overwrite<std::uint16_t[]>(2 * std::size_t{capacity_});
  for (std::uint32_t at = 0; at < size_; ++at) {
    const std::uint32_t word = (*this)[at];
    wide[2 * at] = static_cast<std::uint16_t>(word);
    wide[2 * at + 1] = static_cast<std::uint16_t>(word >> 16);
  }
  data_ = std::move(wide);
  wide_ = true;
}

void kv_memory_words::set_used(std::uint32_t first, std::uint32_t count, bool value) {
  std::uint16_t* bits = &data_[capacity_];
  const std::uint32_t end = first + count;
  for (std::uint32_t at = first; at < end;) {
    if (at % 16 == 0 && end - at >= 16) {  // a whole element at once
      bits[at / 16] = value ? 0xFFFF : 0;
      at += 16;
      continue;
    }
    const auto bit = static_cast<std::uint16_t>(1u << (at % 16));
    bits[at / 16] = static_cast<std::uint16_t>(value ? bits[at / 16] | bit : bits[at / 16] & ~bit);
    ++at;
  }
}

void kv_memory_words::set_run(std::uint32_t at, const std::uint8_t* bytes, std::uint32_t count, unsigned width,
                              std::uint32_t flags) {
  KV_ASSERT((flags == 0 || flags == MEM_USED_MASK) && at + count <= size_);
  if (wide_) {
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint32_t value = width == 2 ? bytes[2 * j] | bytes[2 * j + 1] << 8 : bytes[j];
      set(at + j, value | flags);
    }
    return;
  }
  std::uint16_t* values = &data_[at];
  if (width == 1) {
    std::copy_n(bytes, count, values);
  } else if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values, bytes, 2 * std::size_t{count});
  } else {
    for (std::uint32_t j = 0; j < count; ++j) values[j] = static_cast<std::uint16_t>(bytes[2 * j] | bytes[2 * j + 1] << 8);
  }
  set_used(at, count, flags != 0);
}

kv_memory_block::~kv_memory_block() {
  // Unlink one block at a time, so that no destructor sees a long tail.
  std::unique_ptr<kv_memory_block> rest = std::move(next);
  while (rest != nullptr) {
    rest = std::move(rest->next);
  }
}

kv_memory_image kv_memory_create(kv_processor_state_record& processor) {
  kv_memory_update_limit(processor);
  const std::uint32_t fill = fill_of_class(processor.processor_class);
  kv_memory_image image = new_block(0, fill);
  image->next = new_block(1, fill);
  return image;
}

void kv_memory_put(kv_memory_block* image, std::uint32_t address, std::uint32_t word) {
  kv_memory_block* block = find_block(image, block_of(address));
  if (block == nullptr) {
    block = kv_memory_add_block(image, std::make_unique<kv_memory_block>(), address);
  }
  image->recent = block;
  const std::uint32_t offset = address & offset_mask;
  cover(*block, offset, offset);
  KV_ASSERT(offset - block->memory_start < block->memory.size());
  block->memory.set(offset - block->memory_start, word);
}

void kv_memory_put_run(kv_memory_block* image, std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count,
                       unsigned width, std::uint32_t flags) {
  KV_ASSERT(width == 1 || width == 2);
  while (count > 0) {
    // The part of the run that falls into the block of `address`.
    const std::uint32_t offset = address & offset_mask;
    const std::uint32_t n = std::min(count, KV_MEMORY_BLOCK_WORDS - offset);
    kv_memory_block* block = find_block(image, block_of(address));
    if (block == nullptr) {
      block = kv_memory_add_block(image, std::make_unique<kv_memory_block>(), address);
    }
    image->recent = block;
    cover(*block, offset, offset + n - 1);
    block->memory.set_run(offset - block->memory_start, bytes, n, width, flags);
    address += n;  // wraps at the top of the address space, as a store word by word would
    bytes += std::size_t{n} * width;
    count -= n;
  }
}

kv_memory_block* kv_memory_add_block(kv_memory_block* image, std::unique_ptr<kv_memory_block> block,
                                     std::uint32_t address) {
  const std::uint32_t index = block_of(address);
  block->block_index = index;
  block->memory = kv_memory_words();
  block->memory_start = 0;
  block->fill = 0;

  // The first block is never passed over, so a new block always follows it.
  kv_memory_block* at = image;
  while (at->next != nullptr && at->next->block_index <= index) {
    at = at->next.get();
  }
  block->next = std::move(at->next);
  at->next = std::move(block);
  return at->next.get();
}

void kv_memory_update_limit(kv_processor_state_record& processor) {
  std::span<const memory_limit_entry> table;
  switch (processor.processor_class) {
    case CLASS_XCORE14:
      table = limits_xcore14;
      break;
    case CLASS_XCORE16:
    case CLASS_XCORE16_B:
      table = limits_xcore16;
      break;
    default:
      return;
  }
  const auto entry = std::ranges::find(table, processor.processor, &memory_limit_entry::processor);
  if (entry != table.end()) {
    processor.memory_limit = entry->limit;
  }
}

std::uint32_t kv_memory_get(const kv_memory_block* image, std::uint32_t address) {
  const kv_memory_block* block = find_block(image, block_of(address));
  return block == nullptr ? 0 : word_at(*block, address & offset_mask);
}

std::int32_t kv_memory_used(const kv_processor_state_record& processor, const kv_memory_block* image) {
  // Words outside a block's window are fill, never used: only windows count.
  const std::int64_t limit = processor.memory_limit;
  std::int32_t count = 0;
  for (const kv_memory_block* block = image; block != nullptr; block = block->next.get()) {
    const std::uint32_t base = first_address(*block) + block->memory_start;
    for (std::uint32_t at = 0; at < block->memory.size(); ++at) {
      if ((block->memory[at] & MEM_USED_MASK) == 0) {
        continue;
      }
      if (static_cast<std::int64_t>(base + at) >= limit) {
        break;
      }
      ++count;
    }
  }
  return count;
}

void kv_memory_dump(const kv_memory_block* image, int shift) {
  constexpr std::uint32_t run_words = 8;
  for (const kv_memory_block* block = image; block != nullptr; block = block->next.get()) {
    for (std::uint32_t run = 0; run < KV_MEMORY_BLOCK_WORDS; run += run_words) {
      std::array<std::uint32_t, run_words> words{};
      for (std::uint32_t i = 0; i < run_words; ++i) {
        words[i] = word_at(*block, run + i);
      }
      if (std::ranges::all_of(words, [](std::uint32_t word) { return word == 0; })) {
        continue;
      }
      std::printf("%08X  ", (first_address(*block) + run) << shift);
      for (const std::uint32_t word : words) {
        std::printf("%04X ", word & 0xFFFF);
      }
      for (const std::uint32_t word : words) {
        for (const std::uint32_t byte : {word & 0xFF, (word >> 8) & 0xFF}) {
          std::putchar(std::isprint(static_cast<int>(byte)) ? static_cast<int>(byte) : '.');
        }
      }
      std::putchar('\n');
    }
  }
}

void kv_memory_free(kv_memory_image image) {
  // The blocks go with the image; the destructor walks the chain.
  image.reset();
}
