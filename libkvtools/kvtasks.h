// Work shared among threads: the library reads, sorts and writes large
// libraries on several threads, each started for one run of work and joined
// when it is done. Threads that make many records ask for their memory in
// large pages.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kv_tasks {

// Asks that the next `bytes` bytes that the heap gives the calling thread be
// backed by large pages (2 MiB) where the system has them. A run allocates
// in many small blocks and frees almost nothing, so the first touch of each
// new page of its heap, a page fault, is a large part of its time: on a
// virtual machine, some 10 us for a page of 4 KiB, and much less for the
// same bytes in large pages. Pages never touched cost nothing. Takes effect
// where the C library serves a block this large from the thread's own heap
// and takes it back there when it is freed (glibc, once told not to map
// large blocks apart, as prepare_heaps does); elsewhere it only costs an
// allocation.
void prefer_large_pages(std::size_t bytes);

// Settles how the C library serves a process that allocates much and frees
// little, and prefers large pages for the next `room` bytes of the calling
// thread's heap: every block comes from the heap of its thread, which is
// never given back, and the heap of each thread is grown 32 MiB at once, not
// a page at a time, since each growth takes the lock of the process's
// memory map, for which the other threads then wait. The first
// `bring_in` bytes of the room, which the caller is sure to use, are brought
// in by another thread from the start up, ahead of the caller's own
// allocations. Called at the start of a program, before it starts threads.
void prepare_heaps(std::size_t room, std::size_t bring_in);

// The threads that share work on `items` items, this one among them: one
// for every `per_thread` items, as many as the machine has processors at
// most, and at least this one.
inline std::size_t threads_for(std::size_t items, std::size_t per_thread) {
  return std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), items / per_thread));
}

// Starts threads that run `work` until `threads` threads run it, this one
// counted among them, or fewer when the system has no more to give: the
// ones running and this one then do the work. They are joined when the
// result goes.
template <typename Work>
inline std::vector<std::jthread> start_helpers(std::size_t threads, const Work& work) {
  std::vector<std::jthread> helpers;
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had.
  }
  return helpers;
}

// Runs task(0), ..., task(count - 1), each once, on up to `threads` threads,
// this one among them, and returns when all have run.
template <typename Task>
void run_tasks(std::size_t count, std::size_t threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  const std::vector<std::jthread> helpers = start_helpers(std::min(threads, count), work);
  work();
}  // the helpers are joined here

}  // namespace kv_tasks
