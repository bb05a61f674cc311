// SPDX-License-Identifier: Apache-2.0
// Work shared among threads: the library reads, sorts and writes large
// libraries on several threads, each started for one run of work and joined
// when it is done. No thread is ever left running on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kv_tasks {

// The processors that this process may run on: those of its affinity mask
// where the system tells it (a process held to two processors gains nothing
// from eight threads), else those of the machine.
inline std::size_t processors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads that share work on `items` items, this one among them: one
// for every `per_thread` items, as many as the process has processors at
// most, and at least this one.
inline std::size_t threads_for(std::size_t items, std::size_t per_thread) {
  return std::max<std::size_t>(1, std::min(processors(), items / per_thread));
}

// What each thread started here runs first: nothing unless the program sets
// it, before any work starts, to settle a policy of its own for the memory
// of its threads. The library itself sets none.
inline std::atomic<void (*)()> thread_setup{nullptr};

// Starts threads that run `work` until `threads` threads run it, this one
// counted among them, or fewer when the system has no more to give: the
// ones running and this one then do the work. They are joined when the
// result goes.
template <typename Work>
inline std::vector<std::jthread> start_helpers(std::size_t threads, const Work& work) {
  std::vector<std::jthread> helpers;
  try {
    while (helpers.size() + 1 < threads) {
      helpers.emplace_back([work] {
        if (void (*setup)() = thread_setup.load(std::memory_order_relaxed)) setup();
        work();
      });
    }
  } catch (const std::system_error&) {
    // No more threads to be had.
  }
  return helpers;
}

// Waits until another thread sets `flag` (and notifies). Where libstdc++
// has no wait of the system under atomic waits (its versions before 13
// anywhere but Linux), such a wait can miss the notification and never end,
// so there the thread yields until the flag is set.
inline void wait_until_set(const std::atomic_flag& flag) {
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_PLATFORM_WAIT) && __GNUC__ < 13
  while (!flag.test(std::memory_order_acquire)) std::this_thread::yield();
#else
  while (!flag.test(std::memory_order_acquire)) flag.wait(false, std::memory_order_acquire);
#endif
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
