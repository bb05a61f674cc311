// SPDX-License-Identifier: Apache-2.0
// Archive files: header fields, member names, offsets, writing and the
// member listing. The layout of the format is described in kvarchive.h;
// reading is in kvarchive_read.cpp.

#include "kvarchive.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "kvdiag.h"
#include "kvfile.h"

kv_archive_member::~kv_archive_member() {
  // Unlink the successors one by one so that a long list is not released
  // through one nested destructor call per member.
  auto rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

// --- Header fields ----------------------------------------------------------------

void kv_header_fill(char* field, std::size_t width, std::string_view text) {
  const std::size_t used = std::min(width, text.size());
  std::memcpy(field, text.data(), used);
  std::memset(field + used, 0, width - used);
}

bool kv_header_number(const char* field, std::size_t width, std::int64_t& value) {
  // The "%i" conversion, kept inside the field: white space, a sign, then a
  // hexadecimal ("0x"), octal (leading "0") or decimal number that ends at
  // the first character that cannot continue it.
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < width ? static_cast<unsigned char>(field[k]) : 0u; };
  while (i < width && std::isspace(at(i))) ++i;
  bool negative = false;
  if (at(i) == '+' || at(i) == '-') {
    negative = at(i) == '-';
    ++i;
  }
  int base = 10;
  bool digits = false;
  if (at(i) == '0') {
    digits = true;  // a lone "0" is a number
    ++i;
    base = 8;
    if ((at(i) == 'x' || at(i) == 'X') && std::isxdigit(at(i + 1))) {
      base = 16;
      ++i;
    }
  }
  // Values stop growing at 2^62, so that no field however wide can overflow;
  // anything that large is no valid size or date anyway.
  constexpr std::int64_t limit = std::int64_t{1} << 62;
  std::int64_t result = 0;
  for (; i < width; ++i) {
    const unsigned c = at(i);
    int d;
    if (c >= '0' && c <= '9') {
      d = static_cast<int>(c - '0');
    } else if (base == 16 && std::isxdigit(c)) {
      d = std::tolower(static_cast<int>(c)) - 'a' + 10;
    } else {
      break;
    }
    if (d >= base) break;
    digits = true;
    result = result > (limit - d) / base ? limit : result * base + d;
  }
  if (!digits) return false;
  value = negative ? -result : result;
  return true;
}

std::int64_t kv_member_size(const kv_archive_member& member) {
  std::int64_t size = 0;
  if (!kv_header_number(member.header.size, sizeof member.header.size, size) || size < 0) return -1;
  return size;
}

namespace {

bool is_name_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first run of non-blank characters of the name field, at most 255 of
// them; the run ends at white space, at a NUL byte or at the end of the field.
std::string_view name_run(const kv_member_header& header) {
  const char* field = header.name;
  std::size_t start = 0;
  while (start < sizeof header.name && is_name_space(field[start])) ++start;
  std::size_t end = start;
  while (end < sizeof header.name && end - start < 255 && field[end] != '\0' && !is_name_space(field[end])) ++end;
  return std::string_view(field + start, end - start);
}

}  // namespace

bool kv_member_name_has_space(std::string_view name) { return std::ranges::any_of(name, is_name_space); }

std::string kv_member_name(const kv_archive_member& member) {
  const std::string_view run = name_run(member.header);
  return std::string(run.substr(0, run.find('/')));
}

std::string_view kv_member_lookup_name(const kv_archive_member& member) {
  const std::string_view run = name_run(member.header);
  return run.substr(0, run.rfind('/'));
}

// --- Offsets ----------------------------------------------------------------------

void kv_archive_update_offsets(kv_archive_member* list) {
  std::int64_t position = KV_ARCHIVE_MAGIC_SIZE;
  for (kv_archive_member* member = list; member != nullptr; member = member->next.get()) {
    member->offset = position;
    position += static_cast<std::int64_t>(KV_MEMBER_HEADER_SIZE + member->data.size());
  }
}

bool kv_archive_have_index(const kv_archive_member* list) {
  return list != nullptr && list->header.name[0] == '/';
}

void kv_archive_free_member(std::unique_ptr<kv_archive_member> member) { member.reset(); }

// --- Writing ----------------------------------------------------------------------

namespace {

// The header and data of a member as one view of its storage, when the
// member was read from an archive: its header, kept exactly as read, is then
// the storage's bytes before its data. Empty for a member made in this run.
std::span<const std::uint8_t> stored_member(const kv_archive_member& member) {
  if (member.storage == nullptr || member.data.empty()) return {};
  const std::span<const std::uint8_t> all = member.storage->bytes();
  // The addresses are compared as numbers: the data may view other memory.
  const auto start = reinterpret_cast<std::uintptr_t>(member.data.data());
  const auto base = reinterpret_cast<std::uintptr_t>(all.data());
  if (start < base) return {};
  const std::uintptr_t offset = start - base;
  if (offset < KV_MEMBER_HEADER_SIZE || offset > all.size() || member.data.size() > all.size() - offset) return {};
  return all.subspan(offset - KV_MEMBER_HEADER_SIZE, KV_MEMBER_HEADER_SIZE + member.data.size());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> kv_archive_layout(const kv_archive_member* list) {
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(KV_ARCHIVE_MAGIC), KV_ARCHIVE_MAGIC_SIZE);
  // Members that follow each other in the archive read make one piece: the
  // file layer copies it whole, from file to file where it can.
  const kv_file_image* run_storage = nullptr;
  for (const kv_archive_member* member = list; member != nullptr; member = member->next.get()) {
    const std::span<const std::uint8_t> stored = stored_member(*member);
    if (stored.empty()) {
      pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(&member->header), KV_MEMBER_HEADER_SIZE);
      if (!member->data.empty()) pieces.push_back(member->data);
      run_storage = nullptr;
    } else if (run_storage == member->storage.get() && pieces.back().data() + pieces.back().size() == stored.data()) {
      pieces.back() = {pieces.back().data(), pieces.back().size() + stored.size()};
    } else {
      pieces.push_back(stored);
      run_storage = member->storage.get();
    }
  }
  return pieces;
}

namespace {

// The mapped archive that members view, if any.
const kv_file_mapping* mapped_source(const kv_archive_member* list) {
  for (const kv_archive_member* member = list; member != nullptr; member = member->next.get()) {
    if (member->storage != nullptr && member->storage->mapping) return member->storage->mapping.get();
  }
  return nullptr;
}

}  // namespace

int kv_archive_write(const kv_diag_context& diag, const kv_archive_member* list, const std::string& path,
                     const kv_file_lock* lock) {
  kv_replace_file(diag, path, kv_archive_layout(list), lock, mapped_source(list));
  return 0;
}

void kv_archive_write(const kv_diag_context& diag, const kv_archive_member* list, const std::string& path,
                      const kv_file_lock* lock, const std::function<void()>& fill_first, bool flush_rest) {
  const std::vector<std::span<const std::uint8_t>> pieces = kv_archive_layout(list);
  // The pieces up to the one that ends with the first member's data are
  // late: the magic and the member's header are ready, but they come
  // before the data in the file.
  const std::uint8_t* data_end = list->data.data() + list->data.size();
  const auto last = std::ranges::find_if(pieces, [&](const auto& piece) { return piece.data() + piece.size() == data_end; });
  const kv_late_pieces late{.count = static_cast<std::size_t>(last - pieces.begin()) + (last != pieces.end() ? 1 : 0),
                            .fill = fill_first,
                            .thread_setup = diag.thread_setup,
                            .flush_rest = flush_rest};
  kv_replace_file(diag, path, pieces, lock, mapped_source(list), late);
}

// --- Listing ----------------------------------------------------------------------

namespace {

// `when` in local time, through the C library's reentrant conversion.
bool to_local_time(std::time_t when, std::tm& local) {
#ifdef _WIN32
  return localtime_s(&local, &when) == 0;
#else
  return localtime_r(&when, &local) != nullptr;
#endif
}

// The date as ctime gives it in local time (24 characters and a newline), or
// a placeholder when the platform cannot convert it. The day of the month is
// padded here: not every C library's strftime knows %e.
std::string listing_date(const kv_archive_member& member) {
  std::int64_t seconds = 0;
  kv_header_number(member.header.date, sizeof member.header.date, seconds);
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  char weekday_month[16];
  char time_year[32];
  if (!to_local_time(when, local) || std::strftime(weekday_month, sizeof weekday_month, "%a %b", &local) == 0 ||
      std::strftime(time_year, sizeof time_year, "%H:%M:%S %Y", &local) == 0) {
    return "(date out of range)\n";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s %2d %s\n", weekday_month, local.tm_mday, time_year);
  return text;
}

}  // namespace

void kv_archive_list_members(kv_diag_context& diag, const kv_archive_member* list) {
  // The lines are formatted as "%-24s  %06lli bytes  %s" would, into one
  // buffer written in large pieces. Members added in one run share their
  // date field, so the date text is made again only where the field changes.
  std::string out;
  const char* date_field = nullptr;
  std::string date;
  const kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list;
  for (; member != nullptr; member = member->next.get()) {
    if (date_field == nullptr || std::memcmp(date_field, member->header.date, sizeof member->header.date) != 0) {
      date_field = member->header.date;
      date = listing_date(*member);
    }
    kv_archive_append_listing_line(out, kv_member_name(*member), member->data.size(), date);
    if (out.size() >= 1 << 16) {
      kv_diag_print_listing(diag, out);
      out.clear();
    }
  }
  kv_diag_print_listing(diag, out);
}

void kv_archive_append_listing_line(std::string& out, std::string_view name, std::uint64_t size,
                                    std::string_view date) {
  out += name;
  if (name.size() < 24) out.append(24 - name.size(), ' ');
  char digits_of_size[24];
  const char* end = std::to_chars(digits_of_size, digits_of_size + sizeof digits_of_size, size).ptr;
  const auto digits = static_cast<std::size_t>(end - digits_of_size);
  out += "  ";
  if (digits < 6) out.append(6 - digits, '0');
  out.append(digits_of_size, digits);
  out += " bytes  ";
  out += date;
}

// --- Member operations --------------------------------------------------------

kv_archive_member* kv_archive_find_member(kv_archive_member* list, const std::string& name) {
  kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list;
  for (; member != nullptr; member = member->next.get()) {
    if (kv_member_lookup_name(*member) == name) return member;
  }
  return nullptr;
}

namespace {

// A header for a new member: spaces, then each field's text cut to its width
// and padded with NULs. The date is the run's member date, else the time.
kv_member_header new_member_header(const kv_diag_context& diag, const std::string& name, std::int64_t size) {
  kv_member_header header;
  std::memset(&header, ' ', sizeof header);
  kv_header_fill(header.name, sizeof header.name, name + "/");
  const std::int64_t date = diag.member_date.value_or(static_cast<std::int64_t>(std::time(nullptr)));
  kv_header_fill(header.date, sizeof header.date, std::to_string(date) + "l");
  kv_header_fill(header.size, sizeof header.size, std::to_string(size) + "l");
  std::memcpy(header.trailer, KV_ARCHIVE_MAGIC, sizeof header.trailer);
  return header;
}

// Writes the member's data to the file that extracting `name` makes.
void write_extracted(const kv_diag_context& diag, const kv_archive_member* object, const std::string& name) {
  KV_ASSERT(object != NULL);
  kv_write_file(diag, kv_archive_extracted_name(name), object->data);
}

}  // namespace

std::string kv_archive_extracted_name(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".o" : name;
}

void kv_archive_set_member_date(kv_diag_context& diag, std::int64_t seconds) { diag.member_date = seconds; }

kv_member_lookup::kv_member_lookup(kv_member_list& list) : list_(list), end_(&list) {
  std::size_t count = 0;
  for (const kv_archive_member* member = list.get(); member != nullptr; member = member->next.get()) ++count;
  rebuild(count);
}

void kv_member_lookup::rebuild(std::size_t members) {
  slots_.assign(std::bit_ceil(2 * members + 2), slot{});
  taken_ = 0;
  members_ = 0;
  end_ = &list_;
  for (kv_member_list* link = &list_; *link; link = &(*link)->next) {
    insert(link->get(), link);
    end_ = &(*link)->next;
  }
}

std::size_t kv_member_lookup::home(std::string_view name) const {
  return std::hash<std::string_view>{}(name) & (slots_.size() - 1);
}

void kv_member_lookup::insert(kv_archive_member* member, kv_member_list* link) {
  const std::string_view name = kv_member_lookup_name(*member);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(name);
  while (slots_[at].taken) at = (at + 1) & mask;
  slots_[at] = {name, member, link, true};
  ++taken_;
  ++members_;
}

kv_member_lookup::slot& kv_member_lookup::slot_of(const kv_archive_member* member) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(kv_member_lookup_name(*member));
  while (slots_[at].member != member) at = (at + 1) & mask;
  return slots_[at];
}

kv_archive_member* kv_member_lookup::find(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = home(name); slots_[at].taken; at = (at + 1) & mask) {
    const slot& s = slots_[at];
    if (s.member == nullptr || s.name != name) continue;
    // As kv_archive_find_member, never the index member at the head of the list.
    if (s.member != list_.get() || !kv_archive_have_index(s.member)) return s.member;
  }
  return nullptr;
}

void kv_member_lookup::append(kv_member_list member) {
  kv_archive_member* added = member.get();
  *end_ = std::move(member);
  if (4 * (taken_ + 1) > 3 * slots_.size()) {
    rebuild(members_ + 1);
  } else {
    insert(added, end_);
    end_ = &added->next;
  }
}

void kv_member_lookup::remove(kv_archive_member* member) {
  slot& gone = slot_of(member);
  kv_member_list* link = gone.link;
  gone.member = nullptr;
  gone.link = nullptr;
  --members_;
  kv_member_list removed = std::move(*link);
  *link = std::move(removed->next);
  if (*link) {
    slot_of(link->get()).link = link;
  } else {
    end_ = link;
  }
  kv_archive_free_member(std::move(removed));
}

std::int32_t kv_archive_add_member(kv_diag_context& diag, kv_member_lookup& lookup, const std::string& path,
                                   const std::string& name, std::shared_ptr<const kv_file_image> image) {
  if (image->size > KV_MEMBER_SIZE_MAX) {
    kv_diag_error(diag, "object file \"%s\" is too large for a library member", path.c_str());
    return 1;
  }
  auto member = std::make_unique<kv_archive_member>();
  member->header = new_member_header(diag, name, image->size);
  member->data = image->bytes();
  member->storage = std::move(image);
  if (kv_archive_member* old = lookup.find(name)) lookup.remove(old);
  lookup.append(std::move(member));
  return 0;
}

void kv_archive_delete_member(kv_member_lookup& lookup, const std::string& name) {
  kv_archive_member* object = lookup.find(name);
  KV_ASSERT(object != NULL);
  lookup.remove(object);
}

void kv_archive_extract_member(const kv_diag_context& diag, const kv_member_lookup& lookup, const std::string& name) {
  write_extracted(diag, lookup.find(name), name);
}

kv_result<kv_member_list> kv_archive_add_member(kv_diag_context& diag, kv_member_list&& list,
                                                const std::string& path, const std::string& name) {
  // Read before the list is taken: a file that cannot be read leaves the
  // caller's list as it was.
  std::shared_ptr<const kv_file_image> image = kv_read_file_image(path, KV_MEMBER_SIZE_MAX);
  kv_member_lookup lookup(list);
  const std::int32_t errors = kv_archive_add_member(diag, lookup, path, name, std::move(image));
  return {std::move(list), errors};
}

kv_member_list kv_archive_delete_member(kv_member_list list, const std::string& name) {
  kv_member_lookup lookup(list);
  kv_archive_delete_member(lookup, name);
  return list;
}

void kv_archive_extract_member(const kv_diag_context& diag, kv_archive_member* list, const std::string& name) {
  write_extracted(diag, kv_archive_find_member(list, name), name);
}
