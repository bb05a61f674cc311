// SPDX-License-Identifier: Apache-2.0
// Libraries of the toolchain: archive files in the "!<arch>" family with a
// header of their own.
//
// An archive is the 8-byte magic "!<arch>\n" followed by its members back to
// back, with no padding. Each member is a 280-byte text header followed at
// once by exactly as many data bytes as the header's size field gives:
//
//   offset 0    256 bytes  name: the name, '/', then NULs
//   offset 256   12 bytes  date: decimal seconds since 1970, 'l', then NULs
//   offset 268   10 bytes  size: decimal data size, 'l', then NULs
//   offset 278    2 bytes  trailer: "!<"
//
// A text that does not fit its field is cut to the field's width. When the
// first member's name begins with '/', that member is the symbol index: a
// sorted table of the global symbols that the other members define, each with
// the file offset of its member's header.
//
// In memory an archive is the singly linked list of its members in file
// order, held by its first member. Operations that may change the first
// member take the list and return the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvdiag.h"
#include "kvfile.h"

class kv_definition_table;
struct kv_symtab;

inline constexpr std::size_t KV_MEMBER_HEADER_SIZE = 280;
// The size field holds a signed 32-bit size: a larger file cannot be a
// member. Files to be added are read with this limit (kv_read_file_of_kind),
// so that a larger one is refused unread.
inline constexpr std::int64_t KV_MEMBER_SIZE_MAX = INT32_MAX;
// The largest library whose every member the symbol index can address: its
// offsets are 32-bit, so the last member starts within 4 GiB, and holds at
// most KV_MEMBER_SIZE_MAX bytes and a byte of padding. A library read from a
// stream (a pipe, a device) is let go of once it holds more.
inline constexpr std::int64_t KV_ARCHIVE_SIZE_MAX =
    std::int64_t{UINT32_MAX} + std::int64_t{KV_MEMBER_HEADER_SIZE} + KV_MEMBER_SIZE_MAX + 1;

struct kv_member_header {
  char name[256];
  char date[12];
  char size[10];
  char trailer[2];
};
static_assert(sizeof(kv_member_header) == KV_MEMBER_HEADER_SIZE);

struct kv_archive_member {
  // Kept exactly as read or as built: the layout of a member read from an
  // archive takes its header from the archive's bytes.
  kv_member_header header;
  // The member's data. `storage` keeps the bytes alive: members read from
  // one archive share its image, so reading copies nothing.
  std::shared_ptr<const kv_file_image> storage;
  std::span<const std::uint8_t> data;
  std::int64_t offset = 0;  // position of the header in the archive file
  std::unique_ptr<kv_archive_member> next;

  kv_archive_member() = default;
  kv_archive_member(const kv_archive_member&) = delete;
  kv_archive_member& operator=(const kv_archive_member&) = delete;
  ~kv_archive_member();  // releases the rest of the list without recursion
};

using kv_member_list = std::unique_ptr<kv_archive_member>;

// --- Whole archives -------------------------------------------------------

// What reading a file as an archive found.
enum kv_archive_status : std::int32_t {
  KV_ARCHIVE_SOUND,        // an archive of one member or more, without a defect
  KV_ARCHIVE_EMPTY,        // an archive without members
  KV_ARCHIVE_NOT_ARCHIVE,  // the file does not begin with the archive magic: nothing read, nothing reported
  KV_ARCHIVE_DAMAGED,      // an archive with defects, each reported and counted
};

// What kv_archive_read answers: what it found, the members (none when there
// are none, or no archive), and the errors that it counted in the context.
// A damaged archive keeps the members before the defect that ended reading.
struct kv_archive_contents {
  kv_archive_status status = KV_ARCHIVE_NOT_ARCHIVE;
  kv_member_list members;
  std::int32_t errors = 0;
};

// Reads the archive at `path`, reporting its defects in `diag`; a file that
// cannot be read throws kv_file_error.
kv_archive_contents kv_archive_read(kv_diag_context& diag, const std::string& path);
// Parses an archive image already in memory; `path` names it in messages.
// Members refer to the image's bytes without copying them.
kv_archive_contents kv_archive_read_image(kv_diag_context& diag, std::shared_ptr<const kv_file_image> image,
                                          const std::string& path);

void kv_archive_update_offsets(kv_archive_member* list);
// Writes the list over the file at `path` with kv_replace_file; `lock`, when
// given, is the caller's lock on the archive read. Members that view a
// mapped archive are copied from its file, without touching the mapping.
int kv_archive_write(const kv_diag_context& diag, const kv_archive_member* list, const std::string& path,
                     const kv_file_lock* lock = nullptr);
// As kv_archive_write, where the data of the list's first member, already
// of its final size, is still to be made: `fill_first` makes it while the
// members after it are written (kv_late_pieces), and a thread started for
// this runs the context's `thread_setup` first.
// With `flush_rest`, the members after the first are flushed to the disk
// as soon as they are written, while the first is still being made
// (kv_late_pieces::flush_rest).
void kv_archive_write(const kv_diag_context& diag, const kv_archive_member* list, const std::string& path,
                      const kv_file_lock* lock, const std::function<void()>& fill_first, bool flush_rest = false);
// The bytes of the archive file that the list makes, in order, as spans of
// the headers and data held by the list; members that follow each other in
// the archive they were read from make one span of its bytes.
std::vector<std::span<const std::uint8_t>> kv_archive_layout(const kv_archive_member* list);
void kv_archive_free_member(std::unique_ptr<kv_archive_member> member);
// Lists the members on the context's `out` stream.
void kv_archive_list_members(kv_diag_context& diag, const kv_archive_member* list);
// Appends one line of the member listing to `out`: the name padded to 24
// columns, two spaces, the size in at least six digits, " bytes  " and the
// date text, which ends the line.
void kv_archive_append_listing_line(std::string& out, std::string_view name, std::uint64_t size,
                                    std::string_view date);
bool kv_archive_have_index(const kv_archive_member* list);

// --- Header fields ----------------------------------------------------------

// Fills a text field: the text cut to the field's width, then NULs.
void kv_header_fill(char* field, std::size_t width, std::string_view text);
// Reads a numeric field as "%i" does (white space, sign, 0x hex, 0 octal,
// decimal), within the field. False when no number can be read.
bool kv_header_number(const char* field, std::size_t width, std::int64_t& value);
// The member's data size as its header gives it (-1 when unreadable).
std::int64_t kv_member_size(const kv_archive_member& member);
// The member's name for listings and the index: the first run of non-blank
// characters of the name field (at most 255), cut at its first '/'.
std::string kv_member_name(const kv_archive_member& member);
// The member's name for lookups: the same run cut at its last '/', a view of
// the member's header.
std::string_view kv_member_lookup_name(const kv_archive_member& member);
// True when `name` holds a character that ends the run read back as a
// member name (white space): stored, it would read back cut short.
bool kv_member_name_has_space(std::string_view name);

// --- Member operations --------------------------------------------------------

// The date, in seconds since 1970, that the headers of members added from
// now on in the run of `diag` carry instead of the current time, so that the
// same inputs give the same library byte for byte.
void kv_archive_set_member_date(kv_diag_context& diag, std::int64_t seconds);

kv_archive_member* kv_archive_find_member(kv_archive_member* list, const std::string& name);
// Adds the object file at `path` as member `name`, replacing a member of
// that name, and returns the list; a file that cannot be read throws
// kv_file_error and leaves `list` as it was, one too large to be a member
// is reported and not added.
kv_result<kv_member_list> kv_archive_add_member(kv_diag_context& diag, kv_member_list&& list,
                                                const std::string& path, const std::string& name);
kv_member_list kv_archive_delete_member(kv_member_list list, const std::string& name);
void kv_archive_extract_member(const kv_diag_context& diag, kv_archive_member* list, const std::string& name);

// The members of a list by lookup name, for the loops that apply many names
// to one list: each find, add and delete then costs the same however long
// the list is, where the operations above walk it. The lookup holds the list
// by reference; while it is in use, the list changes only through the
// operations that take the lookup.
//
// The members are kept in one open-addressing table, sized for the list
// when the lookup is made and remade only when additions and removals have
// filled three quarters of it. A removed member's slot stays taken (marked
// removed) until then, and a member is always put in the first slot never
// taken along its name's probe sequence: so members of one name lie along
// that sequence in list order, and the first found is the first listed.
class kv_member_lookup {
 public:
  explicit kv_member_lookup(kv_member_list& list);
  kv_member_lookup(const kv_member_lookup&) = delete;
  kv_member_lookup& operator=(const kv_member_lookup&) = delete;

  // The member that kv_archive_find_member finds under `name`.
  kv_archive_member* find(std::string_view name) const;
  // Puts `member` at the end of the list.
  void append(kv_member_list member);
  // Takes a member of the list out and releases it.
  void remove(kv_archive_member* member);

 private:
  struct slot {
    std::string_view name;               // the member's lookup name, in its header
    kv_archive_member* member = nullptr;  // null in a slot never taken or removed
    kv_member_list* link = nullptr;       // the link that holds the member
    bool taken = false;                   // stays true once the member is removed
  };

  // Sizes the table for `members` and enters the list's members in order.
  void rebuild(std::size_t members);
  void insert(kv_archive_member* member, kv_member_list* link);
  // The slot of `member`, which the table holds.
  slot& slot_of(const kv_archive_member* member);
  std::size_t home(std::string_view name) const;

  kv_member_list& list_;
  std::vector<slot> slots_;
  std::size_t taken_ = 0;   // slots taken, removed ones included
  std::size_t members_ = 0;
  kv_member_list* end_;     // the link after the last member
};

// The add, delete and extract operations above, on a list held by a lookup;
// add takes the image of the file at `path`, already read, and reports one
// of more than KV_MEMBER_SIZE_MAX bytes, which it does not add; it returns
// the errors it counted.
std::int32_t kv_archive_add_member(kv_diag_context& diag, kv_member_lookup& lookup, const std::string& path,
                                   const std::string& name, std::shared_ptr<const kv_file_image> image);
void kv_archive_delete_member(kv_member_lookup& lookup, const std::string& name);
void kv_archive_extract_member(const kv_diag_context& diag, const kv_member_lookup& lookup, const std::string& name);
// The name of the file, in the current folder, that extracting the member
// `name` writes: the name, with ".o" appended when it holds no '.'.
std::string kv_archive_extracted_name(const std::string& name);

// --- Symbol index -------------------------------------------------------------

kv_member_list kv_archive_remove_index(kv_member_list list);
// Reads every member of the list but the index as an object and collects
// its global definitions into `definitions`, in list order, reporting each
// member's defects and each name defined twice; returns the errors counted.
std::int32_t kv_archive_make_index(kv_diag_context& diag, kv_archive_member* list, kv_definition_table* definitions);
// The list with a new symbol index first, made from the definitions that
// kv_archive_make_index collected from it, which it takes from the table.
// A definition that the index cannot name is reported.
kv_result<kv_member_list> kv_archive_add_index(kv_diag_context& diag, kv_definition_table* definitions,
                                               kv_member_list list);
// Puts the new index first in `list` as kv_archive_add_index does and then,
// when `diag` has counted no error, writes the list as kv_archive_write
// does. The index's size, and so every member's offset, is known before its
// entries are sorted: the members after it are written to their places
// meanwhile, and the index into its room last. Returns the errors counted.
std::int32_t kv_archive_write_indexed(kv_diag_context& diag, kv_definition_table* definitions, kv_member_list& list,
                                      const std::string& path, const kv_file_lock* lock = nullptr);
// The size that the new index of a list will have, foretold before its
// definitions are collected from the old index still at its head: the old
// index's entries whose members the list still holds (known by where their
// headers lay in the archive read), and the global definitions of the
// members added since, walked here. Nothing when the list has no index read
// with it, that index is damaged, or an added member is not a sound object.
// It holds for a library whose index is its own and that defines no name
// twice; anything else shows once the definitions are collected.
std::optional<std::uint64_t> kv_archive_foretell_index_size(const kv_archive_member* list);
// Collects the definitions of the list's members into `definitions`, as
// kv_archive_make_index does, and writes the list with its new index first,
// as kv_archive_write_indexed does: the same messages, in the same order,
// and the same file. With `foretold`, the size that the new index will have
// (kv_archive_foretell_index_size), the members after the index are written
// to their places, and flushed to the disk, while the definitions are
// collected, and the index goes into its room once they are; when the index
// turns out of another size, or is not to be written, that write is
// dropped, and the list is written, or not, after collection. Returns the
// errors counted.
std::int32_t kv_archive_collect_and_write(kv_diag_context& diag, kv_definition_table* definitions,
                                          kv_member_list& list, const std::string& path, const kv_file_lock* lock,
                                          std::optional<std::uint64_t> foretold);
// Enters the symbols of the list's index member into `index`, annotated
// with their members; a damaged index is reported, and the entries before
// the damage are kept. Returns the errors counted.
std::int32_t kv_archive_read_index(kv_diag_context& diag, kv_symtab* index, kv_archive_member* list,
                                   const std::string& path);
// Prints the index on the context's `out` stream.
void kv_archive_print_table(kv_diag_context& diag, kv_symtab* index);
