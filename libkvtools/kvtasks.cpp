#include "kvtasks.h"

#include <malloc.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_SANITIZED 1
#endif
#endif

void kv_tasks::prefer_large_pages(std::size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(KV_SANITIZED)
  // The block is taken from the top of the thread's heap, the span of it
  // made of whole large pages is marked, and the block goes back to the
  // top, from which the next allocations are served.
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  constexpr std::uintptr_t large_page = 2 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = (start + bytes) & ~(large_page - 1);
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  std::free(block);
#else
  static_cast<void>(bytes);
#endif
}

void kv_tasks::prepare_heaps(std::size_t room) {
#if defined(__GLIBC__) && !defined(KV_SANITIZED)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 32 << 20);
#endif
  prefer_large_pages(room);
}
