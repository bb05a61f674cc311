// SPDX-License-Identifier: Apache-2.0
// Time and memory per member of the collection that every run of the
// librarian makes: each member read as an object, its global symbols entered
// in the definition table, then the symbol index built. The members are
// objects of about 4 KiB with 20 globals each, as in bench/compare, but the
// work runs in one process, without starting a program or touching files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvarchive.h"
#include "kvcofflink.h"
#include "kvobjbuilder.h"

namespace {

// The run context of the benchmark: nothing it collects is reported.
kv_diag_context diag;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Object `i`: a code section of 1,200 words and a data section of 384
// bytes, a file symbol, the section symbols, 20 globals, 5 statics and a
// few relocations.
std::vector<std::uint8_t> member_object(int i) {
  kv_objbuilder b;
  b.file("module" + std::to_string(i) + ".c");
  std::vector<std::uint8_t> code(2400);
  std::vector<std::uint8_t> data(384);
  for (std::size_t k = 0; k < code.size(); ++k) code[k] = static_cast<std::uint8_t>(k * 31 + i);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 17 + i);
  b.section(".text", STYP_TEXT, 0, code);
  b.section(".data", STYP_DATA, 0, data);
  b.section_symbol(1);
  b.section_symbol(2);
  for (int j = 0; j < 20; ++j) {
    b.global("module" + std::to_string(i) + "_function_" + std::to_string(j), 1, static_cast<std::uint32_t>(8 * j));
  }
  for (int j = 0; j < 5; ++j) b.local("state" + std::to_string(j), 2, static_cast<std::uint32_t>(4 * j));
  for (std::uint32_t r = 0; r < 8; ++r) b.sections[0].relocs.push_back({16 * r, b.entry_index(5 + r), 0, 1});
  return b.build();
}

// A member list of `count` such objects.
kv_member_list library(int count) {
  kv_member_list list;
  kv_archive_member* tail = nullptr;
  for (int i = 0; i < count; ++i) {
    auto image = std::make_shared<kv_file_image>(member_object(i));
    auto member = std::make_unique<kv_archive_member>();
    std::memset(&member->header, ' ', sizeof member->header);
    kv_header_fill(member->header.name, sizeof member->header.name, "module" + std::to_string(i) + ".o/");
    kv_header_fill(member->header.size, sizeof member->header.size, std::to_string(image->size) + "l");
    member->data = std::span<const std::uint8_t>(image->data);
    member->storage = std::move(image);
    kv_archive_member* added = member.get();
    (tail != nullptr ? tail->next : list) = std::move(member);
    tail = added;
  }
  return list;
}

void BM_CollectAndIndex(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kv_member_list list = library(count);
  for (auto _ : state) {
    kv_definition_table definitions;
    kv_archive_make_index(diag, list.get(), &definitions);
    list = kv_archive_add_index(diag, &definitions, std::move(list)).value;
    benchmark::DoNotOptimize(list.get());
    state.PauseTiming();
    list = kv_archive_remove_index(std::move(list));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CollectAndIndex)->Arg(256)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
