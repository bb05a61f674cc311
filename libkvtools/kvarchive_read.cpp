// SPDX-License-Identifier: Apache-2.0
// Reading an archive: the walk from header to header that makes the member
// list (kv_archive_read_image).
//
// Reading takes the whole file into memory once (or maps it) and gives each
// member a view of its own bytes in that image. Every header and every data
// block is checked against what remains of the image before it is used: a
// member whose size field does not read as a number of 0 or more, or whose
// data would run past the end of the file, is reported and ends the reading;
// the members before it are kept. Fewer bytes than a header after the last
// member are ignored without a message. A member named like the symbol index
// anywhere but first is reported and kept.
//
// The headers make a chain: each one's size field says where the next one
// starts, so following it is work for one thread, and on a large archive
// that thread copies the whole file to find them. So a large archive is cut
// into regions, one a thread. This thread walks the first. A helper thread
// walks each of the others on its own, from the first place in it that looks
// like a header (the trailer "!<" that every member written here carries,
// after a size field that reads and whose data fits in the file) up to the
// first header at or after the region's end, making the members as it goes
// and reporting nothing. Where the walk on this thread comes to a position
// that a helper's chain holds, it takes the rest of that chain as it is: the
// chain from a header on depends on nothing before it. A helper that started
// inside a member's data, or whose chain broke, costs time and changes
// nothing, as this thread then walks that stretch itself; every message
// comes from this thread, in the order of the walk.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "kvarchive.h"
#include "kvbytes.h"
#include "kvdiag.h"
#include "kvfile.h"
#include "kvtasks.h"

kv_archive_contents kv_archive_read(kv_diag_context& diag, const std::string& path) {
  return kv_archive_read_image(diag, kv_read_file_image(path), path);
}

namespace {

// The headers of an archive, read through a window of the image's bytes
// that is copied (kv_file_image::copy) a large piece at a time: walking the
// headers of a mapped archive would otherwise touch nearly every page of
// it, where the members' readers need only copies of their bytes.
class header_window {
 public:
  explicit header_window(const kv_file_image& image) : image_(image) {}

  // The header at `position`, which lies wholly inside the image.
  kv_bytes at(std::uint64_t position) {
    if (position < start_ || position + KV_MEMBER_HEADER_SIZE > start_ + bytes_.size()) {
      const auto size = static_cast<std::uint64_t>(image_.bytes().size());
      bytes_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_size, size - position)));
      image_.copy(position, bytes_);
      start_ = position;
    }
    return kv_bytes(std::span<const std::uint8_t>(bytes_).subspan(position - start_, KV_MEMBER_HEADER_SIZE));
  }

 private:
  static constexpr std::size_t window_size = 256 << 10;
  const kv_file_image& image_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t start_ = 0;  // the position of bytes_[0] in the image
};

// What the header at a position gives.
enum class header_reading { sound, bad_size, past_end };

// Reads the header at `position`, which lies wholly inside `file`, into
// `member`, and the view of its data when the header is sound.
header_reading read_member(const kv_bytes& file, header_window& headers, std::uint64_t position,
                           kv_archive_member& member) {
  std::memcpy(&member.header, headers.at(position).data(), KV_MEMBER_HEADER_SIZE);
  const std::int64_t size = kv_member_size(member);
  if (size < 0) return header_reading::bad_size;
  const auto data = file.sub(position + KV_MEMBER_HEADER_SIZE, static_cast<std::uint64_t>(size));
  if (!data) return header_reading::past_end;
  member.data = data->span();
  return header_reading::sound;
}

// The members that a helper found in its region, in file order, with the
// position of each header.
struct region_chain {
  std::vector<std::uint64_t> positions;
  std::vector<std::unique_ptr<kv_archive_member>> members;
};

// The first position in [from, to) whose bytes look like the header of a
// member written here, or `to` when none does. The search gives up 1 MiB
// on, so that a region of an archive whose members carry another trailer
// costs a helper little before this thread walks it as it would alone.
std::uint64_t first_likely_header(const kv_bytes& file, header_window& headers, std::uint64_t from,
                                  std::uint64_t to) {
  constexpr std::uint64_t reach = 1 << 20;
  const std::uint64_t stop = std::min(to, from + reach);
  kv_archive_member scratch;
  for (std::uint64_t p = from; p < stop && file.contains(p, KV_MEMBER_HEADER_SIZE); ++p) {
    const auto trailer = headers.at(p).sub(offsetof(kv_member_header, trailer), sizeof scratch.header.trailer);
    if (trailer && std::memcmp(trailer->data(), KV_ARCHIVE_MAGIC, trailer->size()) == 0 &&
        read_member(file, headers, p, scratch) == header_reading::sound) {
      return p;
    }
  }
  return to;
}

// A helper's walk of the region [from, to).
region_chain walk_region(const kv_file_image& image, std::uint64_t from, std::uint64_t to) {
  const kv_bytes file(image.bytes());
  header_window headers(image);
  region_chain chain;
  for (std::uint64_t p = first_likely_header(file, headers, from, to);
       p < to && file.contains(p, KV_MEMBER_HEADER_SIZE);) {
    auto member = std::make_unique<kv_archive_member>();
    if (read_member(file, headers, p, *member) != header_reading::sound) break;
    chain.positions.push_back(p);
    p += KV_MEMBER_HEADER_SIZE + member->data.size();
    chain.members.push_back(std::move(member));
  }
  return chain;
}

// The walks of the regions after the first, made ahead by helpers and
// taken in file order by this thread, which walks a region itself where it
// cannot take the chain walked there.
class region_walks {
 public:
  region_walks(const kv_file_image& image, std::uint64_t start, const kv_tasks::thread_setup& setup)
      : image_(image), start_(start), regions_(region_count(image, start)),
        chains_(regions_ - 1, regions_, setup, [this](std::size_t k, region_chain& chain, kv_tasks::no_scratch&) {
          chain = walk_region(image_, region_start(k + 1), region_start(k + 2));
        }) {}

  // The chain that holds a header at `position`, with its place there; none
  // when no region's chain does. Positions are asked for in file order.
  std::pair<region_chain*, std::size_t> chain_at(std::uint64_t position) {
    const std::size_t r = regions_ < 2 ? 0 : region_of(position);
    if (r <= taken_ || r >= regions_) return {nullptr, 0};
    taken_ = r;
    region_chain& chain = chains_.take(r - 1);
    const auto at = std::lower_bound(chain.positions.begin(), chain.positions.end(), position);
    if (at == chain.positions.end() || *at != position) return {nullptr, 0};
    return {&chain, static_cast<std::size_t>(at - chain.positions.begin())};
  }

 private:
  static std::size_t region_count(const kv_file_image& image, std::uint64_t start) {
    return kv_tasks::threads_for_bytes(image.bytes().size() - start);
  }

  std::uint64_t region_length() const { return (image_.bytes().size() - start_ + regions_ - 1) / regions_; }
  std::uint64_t region_start(std::size_t r) const {
    return std::min<std::uint64_t>(image_.bytes().size(), start_ + r * region_length());
  }
  std::size_t region_of(std::uint64_t position) const {
    return static_cast<std::size_t>((position - start_) / region_length());
  }

  const kv_file_image& image_;
  const std::uint64_t start_;
  const std::size_t regions_;
  std::size_t taken_ = 0;  // the last region whose chain this thread took, or 0
  kv_tasks::ordered_work<region_chain> chains_;
};

// The member list as it is made, and the check of each member added to it.
class list_maker {
 public:
  list_maker(kv_diag_context& diag, std::shared_ptr<const kv_file_image> image, const std::string& path)
      : diag_(diag), image_(std::move(image)), path_(path) {}

  void add(std::unique_ptr<kv_archive_member> member, std::uint64_t position) {
    // Every run treats a first member named '/' as the index and reads the
    // others as objects; a later one would become the index, unread, once
    // the members before it were deleted.
    if (tail_ != nullptr && kv_archive_have_index(member.get())) {
      kv_diag_error(
          diag_, "member at offset %llu of \"%s\" has the name of a symbol index, which only the first member may have",
          static_cast<unsigned long long>(position), path_.c_str());
    }
    member->storage = image_;
    kv_archive_member* added = member.get();
    (tail_ ? tail_->next : list_) = std::move(member);
    tail_ = added;
  }

  kv_member_list take() { return std::move(list_); }

 private:
  kv_diag_context& diag_;
  std::shared_ptr<const kv_file_image> image_;
  const std::string& path_;
  kv_member_list list_;
  kv_archive_member* tail_ = nullptr;
};

}  // namespace

kv_archive_contents kv_archive_read_image(kv_diag_context& diag, std::shared_ptr<const kv_file_image> image,
                                          const std::string& path) {
  const kv_bytes file(image->bytes());
  const auto magic = file.sub(0, KV_ARCHIVE_MAGIC_SIZE);
  if (!magic || std::memcmp(magic->data(), KV_ARCHIVE_MAGIC, KV_ARCHIVE_MAGIC_SIZE) != 0) return {};
  const kv_diag_tally tally(diag);

  header_window headers(*image);
  region_walks helpers(*image, KV_ARCHIVE_MAGIC_SIZE, diag.thread_setup);
  list_maker list(diag, image, path);
  std::uint64_t position = KV_ARCHIVE_MAGIC_SIZE;
  while (file.contains(position, KV_MEMBER_HEADER_SIZE)) {
    if (const auto [chain, first] = helpers.chain_at(position); chain != nullptr) {
      position = chain->positions.back() + KV_MEMBER_HEADER_SIZE + chain->members.back()->data.size();
      for (std::size_t i = first; i < chain->members.size(); ++i) {
        list.add(std::move(chain->members[i]), chain->positions[i]);
      }
      chain->positions.clear();  // its members are taken
      continue;
    }
    auto member = std::make_unique<kv_archive_member>();
    const header_reading reading = read_member(file, headers, position, *member);
    if (reading == header_reading::bad_size) {
      kv_diag_error(diag, "invalid size in the header of member \"%s\" at offset %llu of \"%s\"",
                    kv_member_name(*member).c_str(), static_cast<unsigned long long>(position), path.c_str());
      break;
    }
    if (reading == header_reading::past_end) {
      kv_diag_error(diag, "data of member \"%s\" at offset %llu runs past the end of \"%s\"",
                    kv_member_name(*member).c_str(), static_cast<unsigned long long>(position), path.c_str());
      break;
    }
    const std::uint64_t next = position + KV_MEMBER_HEADER_SIZE + member->data.size();
    list.add(std::move(member), position);
    position = next;
  }
  kv_archive_contents contents;
  contents.members = list.take();
  kv_archive_update_offsets(contents.members.get());
  contents.errors = tally.errors();
  contents.status = contents.errors > 0 ? KV_ARCHIVE_DAMAGED : contents.members ? KV_ARCHIVE_SOUND : KV_ARCHIVE_EMPTY;
  return contents;
}
