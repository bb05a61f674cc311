// Memory images: a sparse store of 32-bit words addressed by word address
// over the whole unsigned 32-bit range, kept as a chain of blocks of 32768
// words in ascending block order. Bit 31 of a word (MEM_USED_MASK) marks a
// word stored from section data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

inline constexpr std::uint32_t MEM_USED_MASK = 0x80000000u;
inline constexpr std::uint32_t KV_MEMORY_BLOCK_WORDS = 32768;

struct kv_memory_block {
  std::uint32_t block_index = 0;  // word address of the first word >> 15
  // The words the block holds: offsets memory_start up to memory_start +
  // memory.size() - 1 within the block. Storage comes into being on the
  // first store and grows to cover later stores; every word outside it reads
  // as `fill` and none of those is used. So an image costs about what its
  // stored words take, not 128 KiB per block.
  std::vector<std::uint32_t> memory;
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

// A new image of blocks 0 and 1. Under classes 8 to 10 their unwritten words
// read 0x3FFF (class 8) or 0xFFFF (9, 10), else 0; memory_limit of
// kv_processor_state is brought up to date for the current processor.
kv_memory_image kv_memory_create();
// Stores `word` at `address`, adding the address's block (filled with 0) if
// the image has none.
void kv_memory_put(kv_memory_block* image, std::uint32_t address, std::uint32_t word);
// Gives `block` the block index of `address`, no stored words and fill 0,
// links it into the image in block order and returns it.
kv_memory_block* kv_memory_add_block(kv_memory_block* image, std::unique_ptr<kv_memory_block> block,
                                     std::uint32_t address);
// Sets memory_limit of kv_processor_state from the table of the current
// processor's class (8, or 9 and 10); other classes and processors that the
// table does not list leave it unchanged.
void kv_memory_update_limit();
// The word stored at `address`, its block's fill if never written, 0 where
// no block of the image holds the address.
std::uint32_t kv_memory_get(const kv_memory_block* image, std::uint32_t address);
// The number of used words at addresses below memory_limit.
std::int32_t kv_memory_used(const kv_memory_block* image);
// Prints every run of 8 words (at offsets that are multiples of 8) that has
// a non-zero word: address << shift as "%08X  ", the low 16 bits of each
// word as "%04X ", then for each word its low and high byte as a character
// ('.' when not printable), and a newline.
void kv_memory_dump(const kv_memory_block* image, int shift);
// Releases every block of the image.
void kv_memory_free(kv_memory_image image);
