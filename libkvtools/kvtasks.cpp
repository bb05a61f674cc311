#include "kvtasks.h"

#if defined(__GLIBC__) && !defined(KV_PORTABLE)
#include <malloc.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_SANITIZED 1
#endif
#endif

namespace {

// Prefers large pages for the `bytes` bytes of a block of the calling
// thread's heap at `block`, and brings in the first `bring_in` of them on
// another thread.
void prefer_large_pages_for(void* block, std::size_t bytes, std::size_t bring_in) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE) && !defined(KV_SANITIZED) && \
    !defined(KV_PORTABLE)
  // Only the span of the block made of whole large pages is marked.
  constexpr std::uintptr_t large_page = 2 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = (start + bytes) & ~(large_page - 1);
  if (first >= end) return;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  const std::uintptr_t brought_end = std::min(end, (start + bring_in) & ~(large_page - 1));
  if (first >= brought_end) return;
  // A page that the caller has written already is left as it is.
  try {
    std::thread([first, brought_end] {
      for (std::uintptr_t page = first; page < brought_end; page += large_page) {
        ::madvise(reinterpret_cast<void*>(page), large_page, MADV_POPULATE_WRITE);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the pages come in as the caller touches them.
  }
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
  static_cast<void>(bring_in);
#endif
}

// Takes `bytes` from the top of the calling thread's heap, prefers large
// pages for them as above, and gives them back to the top, from which the
// next allocations are served.
void prepare_top(std::size_t bytes, std::size_t bring_in) {
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  prefer_large_pages_for(block, bytes, bring_in);
  std::free(block);
}

}  // namespace

void kv_tasks::prefer_large_pages(std::size_t bytes) { prepare_top(bytes, 0); }

void kv_tasks::prepare_heaps(std::size_t room, std::size_t bring_in) {
#if defined(__GLIBC__) && !defined(KV_SANITIZED) && !defined(KV_PORTABLE)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 32 << 20);
#endif
  prepare_top(room, bring_in);
}
