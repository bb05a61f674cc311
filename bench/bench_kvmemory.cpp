// SPDX-License-Identifier: Apache-2.0
// Time and peak memory of memory images as the librarian uses them: one
// image per section, all kept until the end, most sections small.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "kvmemory.h"
#include "kvprocessor.h"

namespace {

// Peak resident set size of the process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A record whose current processor is one of class 10, as the object
// reader would leave it.
kv_processor_state_record class10_processor() {
  const auto* row = std::ranges::find(kv_processor_table, CLASS_XCORE16_B, &kv_processor_info::processor_class);
  kv_processor_state_record state;
  kv_processor_select(state, row->number, row->processor_class);
  return state;
}

// 10,000 images of 16 stored words each, all alive at once.
void BM_ManySmallImages(benchmark::State& state) {
  constexpr int images_per_round = 10000;
  constexpr std::uint32_t words_per_image = 16;
  kv_processor_state_record processor = class10_processor();
  for (auto _ : state) {
    std::vector<kv_memory_image> images;
    images.reserve(images_per_round);
    for (int i = 0; i < images_per_round; ++i) {
      kv_memory_image image = kv_memory_create(processor);
      for (std::uint32_t address = 0; address < words_per_image; ++address) {
        kv_memory_put(image.get(), 0x100 + address, MEM_USED_MASK | address);
      }
      images.push_back(std::move(image));
    }
    benchmark::DoNotOptimize(images.data());
    state.PauseTiming();
    images.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * images_per_round);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ManySmallImages)->Unit(benchmark::kMillisecond);

// One section of `range(0)` words stored word by word, then read back.
void BM_StoreAndReadSection(benchmark::State& state) {
  const auto words = static_cast<std::uint32_t>(state.range(0));
  kv_processor_state_record processor = class10_processor();
  for (auto _ : state) {
    kv_memory_image image = kv_memory_create(processor);
    for (std::uint32_t address = 0; address < words; ++address) {
      kv_memory_put(image.get(), address, MEM_USED_MASK | (address & 0xFFFF));
    }
    std::uint32_t sum = 0;
    for (std::uint32_t address = 0; address < words; ++address) sum += kv_memory_get(image.get(), address);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * words);
}
BENCHMARK(BM_StoreAndReadSection)->Arg(256)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
