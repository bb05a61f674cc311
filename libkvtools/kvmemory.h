// SPDX-License-Identifier: Apache-2.0
// Memory images: a sparse store of 32-bit words addressed by word address
// over the whole unsigned 32-bit range, kept as a chain of blocks of 32768
// words in ascending block order. Bit 31 of a word (MEM_USED_MASK) marks a
// word stored from section data.
#pragma once

#include <cstdint>
#include <memory>

#include "kvprocessor.h"

inline constexpr std::uint32_t MEM_USED_MASK = 0x80000000u;
inline constexpr std::uint32_t KV_MEMORY_BLOCK_WORDS = 32768;

// The stored words of a block's window, in one allocation. While every word
// stored fits in 16 bits with or without MEM_USED_MASK, as every word of
// section contents does, a word takes 2 bytes and a bit of a used bitmap;
// the first word that does not fit turns the storage into whole 32-bit words.
class kv_memory_words {
 public:
  std::uint32_t size() const { return size_; }
  std::uint32_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  std::uint32_t operator[](std::uint32_t at) const {
    if (wide_) return data_[2 * at] | std::uint32_t{data_[2 * at + 1]} << 16;
    return data_[at] | (used(at) ? MEM_USED_MASK : 0);
  }
  void set(std::uint32_t at, std::uint32_t word) {
    if (!wide_ && !fits(word)) widen();
    if (wide_) {
      data_[2 * at] = static_cast<std::uint16_t>(word);
      data_[2 * at + 1] = static_cast<std::uint16_t>(word >> 16);
      return;
    }
    data_[at] = static_cast<std::uint16_t>(word);
    set_used(at, 1, (word & MEM_USED_MASK) != 0);
  }
  // Stores `count` words from `at` on: value j is the 16-bit little-endian
  // value at bytes[2j] (`width` 2) or the byte bytes[j] (`width` 1), with
  // `flags` (0 or MEM_USED_MASK) added.
  void set_run(std::uint32_t at, const std::uint8_t* bytes, std::uint32_t count, unsigned width,
               std::uint32_t flags);

  // Replaces the storage with `size` words, none of them used, whose values
  // the caller stores next.
  void allocate(std::uint32_t size);
  // Makes the window `size` words long with room for `capacity`, the words
  // kept moving up by `shift` places; every word not kept reads `fill`.
  void reshape(std::uint32_t shift, std::uint32_t size, std::uint32_t capacity, std::uint32_t fill);

 private:
  static bool fits(std::uint32_t word) { return (word & ~(MEM_USED_MASK | 0xFFFFu)) == 0; }
  static std::size_t bitmap_elements(std::uint32_t capacity) { return (std::size_t{capacity} + 15) / 16; }
  bool used(std::uint32_t at) const { return (data_[capacity_ + at / 16] >> (at % 16) & 1) != 0; }
  void set_used(std::uint32_t first, std::uint32_t count, bool value);
  void widen();

  // Compact: `capacity_` values, then the used bits, 16 to an element.
  // Wide: the low and the high half of each word.
  std::unique_ptr<std::uint16_t[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  bool wide_ = false;
};

struct kv_memory_block {
  std::uint32_t block_index = 0;  // word address of the first word >> 15
  // The words the block holds: offsets memory_start up to memory_start +
  // memory.size() - 1 within the block. Storage comes into being on the
  // first store and grows to cover later stores; every word outside it reads
  // as `fill` and none of those is used. So an image costs about what its
  // stored words take, not 128 KiB per block.
  kv_memory_words memory;
  std::uint32_t memory_start = 0;
  std::uint32_t fill = 0;
  std::unique_ptr<kv_memory_block> next;
  // In the first block of an image only: the block of the last store, so
  // consecutive accesses to one block do not walk the chain.
  kv_memory_block* recent = nullptr;

  kv_memory_block() = default;
  kv_memory_block(const kv_memory_block&) = delete;
  kv_memory_block& operator=(const kv_memory_block&) = delete;
  ~kv_memory_block();  // releases the rest of the chain without recursion
};

// An image is held by its first block (block index 0), which stays first.
using kv_memory_image = std::unique_ptr<kv_memory_block>;

// A new image of blocks 0 and 1 for the current processor of `processor`.
// Under classes 8 to 10 their unwritten words read 0x3FFF (class 8) or
// 0xFFFF (9, 10), else 0; the record's memory_limit is brought up to date
// (kv_memory_update_limit).
kv_memory_image kv_memory_create(kv_processor_state_record& processor);
// Stores `word` at `address`, adding the address's block (filled with 0) if
// the image has none.
void kv_memory_put(kv_memory_block* image, std::uint32_t address, std::uint32_t word);
// Stores `count` words at `address`, `address` + 1 and so on (modulo 2^32),
// as kv_memory_put of each in turn would: word j is the 16-bit little-endian
// value at bytes[2j] when `width` is 2, the byte bytes[j] when it is 1, with
// `flags` (0 or MEM_USED_MASK) added. `bytes` holds count * width bytes.
// Each block's window grows once for the whole run.
void kv_memory_put_run(kv_memory_block* image, std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count,
                       unsigned width, std::uint32_t flags);
// Gives `block` the block index of `address`, no stored words and fill 0,
// links it into the image in block order and returns it.
kv_memory_block* kv_memory_add_block(kv_memory_block* image, std::unique_ptr<kv_memory_block> block,
                                     std::uint32_t address);
// Sets memory_limit of `processor` from the table of its current
// processor's class (8, or 9 and 10); other classes and processors that the
// table does not list leave it unchanged.
void kv_memory_update_limit(kv_processor_state_record& processor);
// The word stored at `address`, its block's fill if never written, 0 where
// no block of the image holds the address.
std::uint32_t kv_memory_get(const kv_memory_block* image, std::uint32_t address);
// The number of used words at addresses below memory_limit of `processor`.
std::int32_t kv_memory_used(const kv_processor_state_record& processor, const kv_memory_block* image);
// Prints every run of 8 words (at offsets that are multiples of 8) that has
// a non-zero word: address << shift as "%08X  ", the low 16 bits of each
// word as "%04X ", then for each word its low and high byte as a character
// ('.' when not printable), and a newline.
void kv_memory_dump(const kv_memory_block* image, int shift);
// Releases every block of the image.
void kv_memory_free(kv_memory_image image);
