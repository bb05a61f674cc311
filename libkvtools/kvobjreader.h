// SPDX-License-Identifier: Apache-2.0
// The reader of object files of the toolchain's COFF variant: builds the
// object model from an object image, checking every header and every limit
// of the image as it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvdiag.h"
#include "kvobjmodel.h"

// Fixed values and block sizes of the format (the object builder writes the
// same layout).
inline constexpr std::uint16_t KV_OBJ_MAGIC = 0x514A;  // the bytes "JQ"
inline constexpr std::uint16_t KV_OBJ_OPT_MAGIC = 0x5678;
inline constexpr std::uint16_t KV_OBJ_VERSION = 1;
inline constexpr std::uint32_t KV_OBJ_RAM_WIDTH = 8;
inline constexpr std::size_t KV_OBJ_FILE_HEADER_SIZE = 20;
inline constexpr std::size_t KV_OBJ_OPT_HEADER_SIZE = 16;
inline constexpr std::size_t KV_OBJ_SECTION_HEADER_SIZE = 40;
inline constexpr std::size_t KV_OBJ_RELOC_SIZE = 12;
inline constexpr std::size_t KV_OBJ_LINENUM_SIZE = 16;
inline constexpr std::size_t KV_OBJ_SYMBOL_SIZE = 18;
inline constexpr std::size_t KV_OBJ_NAME_SIZE = 8;
// The section headers follow the two headers, whatever the optional-header
// size field says.
inline constexpr std::size_t KV_OBJ_SECTION_HEADERS_OFFSET = KV_OBJ_FILE_HEADER_SIZE + KV_OBJ_OPT_HEADER_SIZE;

// Reads the object image `data` under the name `name`. Every defect is
// reported in `diag` (kv_diag_error) and counted in the result, and reading
// goes on; the result always holds a complete object. Nothing outside `data` is ever read: a block that does
// not lie wholly inside is reported and left unread (its list stays empty,
// its count keeps the stored value), a string that does not end inside is
// left empty, and a link to a symbol or section beyond the stored counts is
// reported and left none.
kv_result<std::unique_ptr<kv_object>> kv_object_read_buffer(kv_diag_context& diag, const std::string& name,
                                                            std::span<const std::uint8_t> data);

// What kv_object_walk tells of an image.
struct kv_object_walk_result {
  // True only when reading the image whole (kv_object_read_buffer) reports
  // no defect. False for an image with a defect, and for one whose blocks
  // overlap so often that only a whole read can tell.
  bool sound = false;
  std::int32_t processor = 0;        // of a sound image
  std::int32_t processor_class = 0;  // of a sound image
};

// Walks the image `data`, making every check of kv_object_read_buffer but
// building nothing, printing nothing and changing no state of the program,
// so that walks may run at once on several threads. Appends to `definitions`
// the name of every symbol of external storage class with a section number
// other than 0, in table order, viewing `data`: for a sound image, the names
// of the symbols that a whole read gives those fields. The names appended
// for an image that is not sound mean nothing.
kv_object_walk_result kv_object_walk(std::span<const std::uint8_t> data, std::vector<std::string_view>& definitions);

// Reads the object file at `path` as kv_object_read_buffer reads an image;
// a file that cannot be read throws kv_file_error.
kv_result<std::unique_ptr<kv_object>> kv_object_read(kv_diag_context& diag, const std::string& path);

// The kind (AUX_*) of the auxiliary entries of `symbol`.
std::int32_t kv_symbol_aux_type(const kv_symbol& symbol);
