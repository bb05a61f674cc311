// SPDX-License-Identifier: Apache-2.0
// A bounds-checked view of untrusted bytes: every field read from a file or
// an archive member goes through it.
//
// A view knows its own length. Parsers first cut the block they need with
// `sub` (which fails, rather than form an out-of-range view, when the block
// does not lie wholly inside), then read little-endian fields by offset
// inside that block. Offsets and lengths are taken as 64-bit values, so that
// an offset from a file plus a count times an entry size cannot wrap.
// A field read outside a view that the caller did not check first is a
// programming error and stops the program through an assertion; input alone
// can never get there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "kvdiag.h"

class kv_bytes {
 public:
  kv_bytes() = default;
  kv_bytes(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  explicit kv_bytes(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::span<const std::uint8_t> span() const { return data_; }

  // True when [offset, offset + length) lies inside the view.
  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }

  // The block [offset, offset + length), or nothing when it does not fit.
  std::optional<kv_bytes> sub(std::uint64_t offset, std::uint64_t length) const {
    if (!contains(offset, length)) return std::nullopt;
    return kv_bytes(data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }

  std::uint8_t u8(std::size_t offset) const {
    KV_ASSERT(contains(offset, 1));
    return data_[offset];
  }
  std::uint16_t u16(std::size_t offset) const {
    KV_ASSERT(contains(offset, 2));
    return static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
  }
  std::uint32_t u32(std::size_t offset) const {
    KV_ASSERT(contains(offset, 4));
    return static_cast<std::uint32_t>(data_[offset]) | static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data_[offset + 2]) << 16 | static_cast<std::uint32_t>(data_[offset + 3]) << 24;
  }
  std::int16_t s16(std::size_t offset) const { return static_cast<std::int16_t>(u16(offset)); }

  // The NUL-terminated string that starts at `offset`, without its NUL, or
  // nothing when the offset lies outside or no NUL follows inside the view.
  std::optional<std::string_view> cstring(std::uint64_t offset) const {
    if (offset >= data_.size()) return std::nullopt;
    const auto* start = data_.data() + offset;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, data_.size() - offset));
    if (nul == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
  }

 private:
  std::span<const std::uint8_t> data_;
};
