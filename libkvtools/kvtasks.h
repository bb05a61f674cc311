// SPDX-License-Identifier: Apache-2.0
// Work shared among threads: the library reads, sorts and writes large
// libraries on several threads, each started for one run of work and joined
// when it is done. No thread is ever left running on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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

// The threads that share a pass over `bytes` bytes of a file: about one for
// every 8 MiB, the work of a few milliseconds, which is what starting a
// thread is worth.
inline std::size_t threads_for_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t per_thread = 8 << 20;
  return threads_for(static_cast<std::size_t>((bytes + per_thread / 2) / per_thread), 1);
}

// What each thread started here runs first, before its work: the calling
// program's policy for the memory of its threads, which it gives in its run
// context (kv_diag_context::thread_setup), or nothing. The library itself
// has none.
using thread_setup = std::function<void()>;

// Starts threads that run `setup`, then `work`, until `threads` threads run
// it, this one counted among them, or fewer when the system has no more to
// give: the ones running and this one then do the work. They are joined
// when the result goes.
template <typename Work>
inline std::vector<std::jthread> start_helpers(std::size_t threads, const thread_setup& setup, const Work& work) {
  std::vector<std::jthread> helpers;
  try {
    while (helpers.size() + 1 < threads) {
      helpers.emplace_back([work, setup] {
        if (setup) setup();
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

// What a thread keeps from one item to the next of ordered work: nothing,
// unless the work names a type of its own.
struct no_scratch {};

// The one way that work is shared between threads here: items 0 to
// count - 1, each computed once into a result of its own, helpers computing
// ahead while the thread that made the work takes the results in order.
// Each thread, helper or taker, claims the next item that no thread has
// claimed, and keeps a Scratch of its own from item to item; the taker,
// asking for an item that is not ready yet, computes the next unclaimed
// ones meanwhile, and waits only when none is left. What the computing of
// an item throws is kept with the item and thrown again where the item is
// taken, on the taker's thread. When the work goes, helpers claim nothing
// more and are joined.
template <typename Result, typename Scratch = no_scratch>
class ordered_work {
 public:
  // Computes item i as compute(i, result, scratch), on up to `threads`
  // threads, the taker among them; each helper runs `setup` first.
  template <typename Compute>
  ordered_work(std::size_t count, std::size_t threads, const thread_setup& setup, Compute compute)
      : results_(count), ready_(count), errors_(count), compute_(std::move(compute)) {
    helpers_ = start_helpers(std::min(threads, count), setup, [this] {
      Scratch own;
      while (compute_next(own)) {
      }
    });
  }
  ~ordered_work() { next_.store(results_.size(), std::memory_order_relaxed); }
  ordered_work(const ordered_work&) = delete;
  ordered_work& operator=(const ordered_work&) = delete;

  std::size_t size() const { return results_.size(); }

  // The result of item i, once computed; throws what computing it threw.
  Result& take(std::size_t i) {
    while (!ready_[i].test(std::memory_order_acquire)) {
      if (!compute_next(taker_scratch_)) wait_until_set(ready_[i]);
    }
    if (errors_[i]) std::rethrow_exception(errors_[i]);
    return results_[i];
  }

 private:
  // Claims the next item and computes it; false when none is left.
  bool compute_next(Scratch& scratch) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= results_.size()) return false;
    try {
      compute_(i, results_[i], scratch);
    } catch (...) {
      errors_[i] = std::current_exception();
    }
    ready_[i].test_and_set(std::memory_order_release);
    ready_[i].notify_all();
    return true;
  }

  std::vector<Result> results_;
  std::vector<std::atomic_flag> ready_;  // per item: its result (or error) is in place
  std::vector<std::exception_ptr> errors_;
  std::function<void(std::size_t, Result&, Scratch&)> compute_;
  Scratch taker_scratch_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::jthread> helpers_;  // declared last: joined before the rest goes
};

// Runs task(i) for i from 0 to count - 1, each once, on up to `threads`
// threads, this one among them, each helper running `setup` first; returns
// when all have run, and throws the first item's error, in item order, when
// any threw.
template <typename Task>
void run_tasks(std::size_t count, std::size_t threads, const thread_setup& setup, const Task& task) {
  struct none {};
  ordered_work<none> work(count, threads, setup, [&task](std::size_t i, none&, no_scratch&) { task(i); });
  for (std::size_t i = 0; i < count; ++i) work.take(i);
}

// Runs task(piece, begin, end) over a list of `count` entries cut into
// pieces of `per_piece` entries, [begin, end) of each, on one thread for
// every `per_thread` entries, each helper running `setup` first.
template <typename Task>
void for_each_piece(std::size_t count, std::size_t per_piece, std::size_t per_thread, const thread_setup& setup,
                    const Task& task) {
  const std::size_t pieces = (count + per_piece - 1) / per_piece;
  run_tasks(pieces, threads_for(count, per_thread), setup, [&](std::size_t piece) {
    task(piece, piece * per_piece, std::min(count, (piece + 1) * per_piece));
  });
}

}  // namespace kv_tasks
