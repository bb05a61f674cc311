// SPDX-License-Identifier: Apache-2.0
// Collecting the global definitions of a library's members
// (kv_archive_make_index): the members are read on several threads while
// the thread that collects takes each in list order as soon as it is read.
//
// A reader walks each member's object image (kv_object_walk), which makes
// every check of a whole read and builds nothing, and hands over the names
// of its global definitions, copied into one block of names for its batch
// of members, and their count: that block is all that a definition costs
// until it is entered, where its hash is taken. A member whose walk is
// not sound gets no records: the collecting thread reads it whole, in list
// order, so that its messages come where reading the members in turn would
// print them. Reading prints nothing and changes no state of the program.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kvarchive.h"
#include "kvcofflink.h"
#include "kvdiag.h"
#include "kvobjreader.h"
#include "kvprocessor.h"
#include "kvsymbol.h"
#include "kvtasks.h"

namespace {

// A buffer that members' bytes are read into, used over and over, whose
// start is aligned to a page: the system copies a file's bytes several
// times faster into memory at the same offset within a page as the file.
class read_buffer {
 public:
  std::span<std::uint8_t> take(std::size_t size) {
    if (size > size_) {
      bytes_.reset(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{alignment})));
      size_ = size;
    }
    return {bytes_.get(), size};
  }

 private:
  static constexpr std::size_t alignment = 4096;
  struct release {
    void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{alignment}); }
  };
  std::unique_ptr<std::uint8_t[], release> bytes_;
  std::size_t size_ = 0;
};

// What a reader hands over of one member.
struct member_read {
  std::string name;  // kv_member_name
  bool sound = false;
  std::int32_t processor = 0;  // of a sound member
  std::int32_t processor_class = 0;
  std::uint32_t count = 0;  // of its definitions, whose names follow those of the members before it
};

// What a reader hands over of a batch of members.
struct batch_read {
  std::vector<member_read> members;
  std::size_t definitions = 0;
  std::vector<char> names;  // of the definitions, in member order, each followed by a NUL
};

// The bytes of a mapped archive copied into a buffer: a window of the file
// that covers one member or more.
struct window {
  const kv_file_image* image = nullptr;
  std::uint64_t start = 0;  // in the image
  std::span<const std::uint8_t> bytes;

  bool covers(const kv_file_image* of, std::uint64_t offset, std::size_t size) const {
    return of == image && offset >= start && offset + size <= start + bytes.size();
  }
};

// Members are read in batches of this many, on one thread for every
// `members_per_thread`; their definitions are entered on one thread for
// every `definitions_per_thread`.
constexpr std::size_t members_per_batch = 32;
constexpr std::size_t members_per_thread = 256;
constexpr std::size_t definitions_per_thread = 16384;

// What a thread reuses from batch to batch.
struct scratch {
  read_buffer buffer;
  std::vector<std::string_view> names;  // found by the walk of a member
  std::string text;                     // the names of a batch's definitions, each followed by a NUL
};

class member_reader {
 public:
  member_reader(std::vector<const kv_archive_member*> members, const kv_tasks::thread_setup& setup)
      : members_(std::move(members)),
        batches_(batch_count(), kv_tasks::threads_for(members_.size(), members_per_thread), setup,
                 [this](std::size_t b, batch_read& read, scratch& own) { read_batch(b, read, own); }) {}

  std::size_t batches() const { return batches_.size(); }
  // Batch `b`, once read.
  batch_read& batch(std::size_t b) { return batches_.take(b); }
  // The number of member `i` in its batch.
  static std::size_t first_of(std::size_t b) { return b * members_per_batch; }


 private:
  // A read from the file reaches for the members after the one needed, up
  // to this many bytes in all, so that a batch is mostly one read.
  static constexpr std::uint64_t read_reach = 1 << 20;
  static constexpr std::uint64_t page = 4096;

  std::size_t batch_count() const { return (members_.size() + members_per_batch - 1) / members_per_batch; }

  void read_batch(std::size_t b, batch_read& read, scratch& own) {
    const std::size_t begin = b * members_per_batch;
    const std::size_t end = std::min(members_.size(), begin + members_per_batch);
    read.members.resize(end - begin);
    // Each name is copied as soon as its member is walked: the window that
    // it views moves on.
    own.text.clear();
    window view;
    for (std::size_t i = begin; i < end; ++i) {
      member_read& member = read.members[i - begin];
      member.name = kv_member_name(*members_[i]);
      own.names.clear();
      const kv_object_walk_result walk = kv_object_walk(bytes_of(i, end, view, own.buffer), own.names);
      member.sound = walk.sound;
      if (walk.sound) {
        member.processor = walk.processor;
        member.processor_class = walk.processor_class;
        for (const std::string_view name : own.names) {
          if (!kv_cofflink_collects(name)) continue;
          ++member.count;
          own.text.append(name);
          own.text.push_back('\0');
        }
      }
      read.definitions += member.count;
    }
    // The names are kept as long as the definition table, the rest of the
    // batch only until it is collected: they get a block of their own, of
    // their size.
    read.names.assign(own.text.begin(), own.text.end());
  }

  // Where member `i` lies: its image, when the archive is mapped, and its
  // data's offset there.
  std::pair<const kv_file_image*, std::uint64_t> place_of(std::size_t i) const {
    const kv_archive_member& member = *members_[i];
    const kv_file_image* image = member.storage.get();
    if (image == nullptr || !image->mapping || member.data.empty()) return {nullptr, 0};
    return {image, static_cast<std::uint64_t>(member.data.data() - image->bytes().data())};
  }

  // The bytes of member `i` of a batch that ends at `end`. When its archive
  // is mapped, a copy in `view`, so that reading does not touch the
  // mapping's pages; the copy takes the members after it in the file too,
  // from the start of the page, in one read.
  std::span<const std::uint8_t> bytes_of(std::size_t i, std::size_t end, window& view, read_buffer& buffer) const {
    const std::span<const std::uint8_t> data = members_[i]->data;
    const auto [image, offset] = place_of(i);
    if (image == nullptr) return data;
    if (!view.covers(image, offset, data.size())) {
      const std::uint64_t start = offset / page * page;
      std::uint64_t stop = offset + data.size();
      for (std::size_t k = i + 1; k < end; ++k) {
        const auto [next_image, next_offset] = place_of(k);
        const std::uint64_t next_stop = next_offset + members_[k]->data.size();
        if (next_image != image || next_offset < stop || next_stop - start > read_reach) break;
        stop = next_stop;
      }
      const std::span<std::uint8_t> bytes = buffer.take(static_cast<std::size_t>(stop - start));
      image->copy(start, bytes);
      view = {image, start, bytes};
    }
    return view.bytes.subspan(static_cast<std::size_t>(offset - view.start), data.size());
  }

  const std::vector<const kv_archive_member*> members_;
  kv_tasks::ordered_work<batch_read, scratch> batches_;
};

}  // namespace

namespace {

// A definition hashed and waiting for its slot to be fetched.
struct ahead_entry {
  kv_definition_table::definition d;
  std::uint64_t hash;
};
constexpr std::size_t entering_ahead = 16;

// The global definitions of every batch, entered into the table at once
// on several threads, each batch's definitions by one thread in order.
// Returns the definitions that lost their names, in member order.
std::vector<std::uint32_t> enter_definitions(std::vector<batch_read>& batches, kv_definition_table& definitions,
                                             const kv_tasks::thread_setup& setup) {
  std::vector<std::size_t> first(batches.size() + 1, 0);  // each batch's first entry
  for (std::size_t b = 0; b < batches.size(); ++b) first[b + 1] = first[b] + batches[b].definitions;
  definitions.prepare(first.back(), 0, setup);
  std::vector<std::vector<std::uint32_t>> lost(batches.size());
  kv_tasks::run_tasks(batches.size(), kv_tasks::threads_for(first.back(), definitions_per_thread), setup,
                      [&](std::size_t b) {
    // Each definition misses the caches once, at its slot, in a table far
    // larger than they are: its slot is fetched `entering_ahead`
    // definitions before it is entered, so that the misses overlap.
    std::array<ahead_entry, entering_ahead> ring;
    std::size_t queued = 0;
    std::size_t entered = 0;
    const auto enter_next = [&] {
      const ahead_entry& next = ring[entered % entering_ahead];
      if (const auto loser = definitions.enter(first[b] + entered, next.d, next.hash)) lost[b].push_back(*loser);
      ++entered;
    };
    const batch_read& batch = batches[b];
    const char* name = batch.names.data();
    for (std::size_t i = 0; i < batch.members.size(); ++i) {
      const auto number = static_cast<std::uint32_t>(member_reader::first_of(b) + i);
      for (std::uint32_t k = 0; k < batch.members[i].count; ++k, ++queued) {
        if (queued - entered == entering_ahead) enter_next();
        const std::string_view text(name);
        ahead_entry& entry = ring[queued % entering_ahead];
        entry = {{name, static_cast<std::uint32_t>(text.size()), number}, kv_definition_table::hash(text)};
        definitions.prefetch(entry.hash);
        name += text.size() + 1;
      }
    }
    while (entered < queued) enter_next();
  });
  std::vector<std::uint32_t> losers;
  for (const std::vector<std::uint32_t>& some : lost) losers.insert(losers.end(), some.begin(), some.end());
  std::ranges::sort(losers);
  return losers;
}

}  // namespace

std::int32_t kv_archive_make_index(kv_diag_context& diag, kv_archive_member* list, kv_definition_table* definitions) {
  std::vector<const kv_archive_member*> members;
  for (const kv_archive_member* member = kv_archive_have_index(list) ? list->next.get() : list; member != nullptr;
       member = member->next.get()) {
    members.push_back(member);
  }
  if (members.empty()) return 0;
  const kv_diag_tally tally(diag);
  // Every member is walked before any definition is entered: the table is
  // sized once, for all of them.
  std::vector<batch_read> batches;
  {
    member_reader reader(members, diag.thread_setup);
    for (std::size_t b = 0; b < reader.batches(); ++b) batches.push_back(std::move(reader.batch(b)));
  }
  for (batch_read& batch : batches) {
    for (member_read& member : batch.members) definitions->add_member(std::move(member.name));
  }
  std::vector<std::uint32_t> losers = enter_definitions(batches, *definitions, diag.thread_setup);

  // In list order: the messages of each member with a defect, read whole
  // here, and those of each name defined again, as reading the members in
  // turn would print them.
  std::int32_t processor = 0;
  std::int32_t processor_class = 0;
  std::size_t next_loser = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const member_read& member = batches[i / members_per_batch].members[i % members_per_batch];
    if (member.sound) {
      for (; next_loser < losers.size() && definitions->member_of(losers[next_loser]) == i; ++next_loser) {
        definitions->report(diag, losers[next_loser]);
      }
      processor = member.processor;
      processor_class = member.processor_class;
      continue;
    }
    std::unique_ptr<kv_object> object =
        kv_object_read_buffer(diag, definitions->member_name(i), members[i]->data).value;
    processor = object->processor;
    processor_class = object->processor_class;
    definitions->collect(diag, std::move(object), i);
    // Definitions of later members that this one took names from are
    // reported in their members' turns.
    for (const std::uint32_t displaced : definitions->take_displaced()) {
      losers.insert(std::ranges::upper_bound(losers, displaced), displaced);
    }
  }
  for (batch_read& batch : batches) definitions->keep(std::move(batch.names));
  // The last member's processor is current, as reading the members in turn
  // leaves it.
  kv_processor_select(diag.processor, processor, processor_class);
  return tally.errors();
}
