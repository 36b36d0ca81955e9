// The first-fit block allocator under churn - 10,000 live ranges, a random one
// freed and a new one of random size taken per step - against a plain
// ordered-map first-fit. Both replay the same steps, a fixed number of them,
// so they face the same fragmentation; their results are compared first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "testing/memory_models/OrderedMapFirstFit.h"

namespace kivo::runtime::bench {
namespace {

using dbn_api::MemoryPool;
using dbn_api::Segment;
using memory_management::FirstFitBlockAllocator;
using memory_management::MemoryAllocation;

constexpr size_t kLive = 10000;
constexpr int64_t kSteps = 200000;
constexpr uint64_t kBase = 1 << 20;
constexpr uint64_t kSegment = uint64_t{1} << 31;
const MemoryPool kPool{0, dbn_api::MemoryLocation::kDDR, 255};

// The same script for both: sizes of the first kLive ranges, then per step
// which live range goes and the size of the one that comes.
struct Script {
  std::vector<uint64_t> initial;
  std::vector<std::pair<uint32_t, uint64_t>> steps;
};

const Script& script() {
  static const Script s = [] {
    Script s;
    std::mt19937_64 random(42);
    auto size = [&] { return 512 * (1 + random() % 128); };
    for (size_t i = 0; i < kLive; ++i) s.initial.push_back(size());
    for (int64_t i = 0; i < kSteps; ++i) s.steps.emplace_back(static_cast<uint32_t>(random() % kLive), size());
    return s;
  }();
  return s;
}

// The peer: free ranges by base in an ordered map, first fit by walking it.
using MapFirstFit = qv::testing::memory_models::OrderedMapFirstFit;

// The allocator under test; its ranges belong to an owner without pools, so
// they are given back explicitly, as KivoAllocator would.
struct KivoFirstFit {
  KivoAllocator owner{memory_management::BlockAllocatorType::kNoAllocator, {}};
  FirstFitBlockAllocator allocator{kPool, owner};
  KivoFirstFit() { allocator.initialize({Segment(kBase, kSegment, 0, kPool)}); }
};

void BM_FirstFitChurn_Kivo(benchmark::State& state) {
  KivoFirstFit ff;
  std::vector<std::shared_ptr<MemoryAllocation>> live;
  for (uint64_t size : script().initial) live.push_back(ff.allocator.allocate(size));
  size_t step = 0;
  for (auto _ : state) {
    const auto& [victim, size] = script().steps[step++ % script().steps.size()];
    ff.allocator.release(live[victim].get());
    live[victim] = ff.allocator.allocate(size);
    benchmark::DoNotOptimize(live[victim]);
  }
  for (auto& allocation : live) ff.allocator.release(allocation.get());
}

void BM_FirstFitChurn_OrderedMap(benchmark::State& state) {
  MapFirstFit ff(kBase, kSegment);
  std::vector<std::pair<uint64_t, uint64_t>> live;
  for (uint64_t size : script().initial) live.emplace_back(ff.allocate(size), size);
  size_t step = 0;
  for (auto _ : state) {
    const auto& [victim, size] = script().steps[step++ % script().steps.size()];
    ff.release(live[victim].first, live[victim].second);
    live[victim] = {ff.allocate(size), size};
    benchmark::DoNotOptimize(live[victim]);
  }
}

BENCHMARK(BM_FirstFitChurn_OrderedMap)->Iterations(kSteps);
BENCHMARK(BM_FirstFitChurn_Kivo)->Iterations(kSteps);

[[maybe_unused]] const bool kRatios = [] {
  add_ratio({"first-fit churn, kivo / ordered-map peer (time per step)", "BM_FirstFitChurn_Kivo/iterations:200000",
             "BM_FirstFitChurn_OrderedMap/iterations:200000", 1.0});
  return true;
}();

}  // namespace

void check_first_fit_matches_peer() {
  KivoFirstFit kivo;
  MapFirstFit peer(kBase, kSegment);
  std::vector<std::shared_ptr<MemoryAllocation>> live;
  std::vector<uint64_t> sizes;
  for (uint64_t size : script().initial) {
    live.push_back(kivo.allocator.allocate(size));
    sizes.push_back(size);
    if (live.back()->address() != peer.allocate(size)) {
      std::fprintf(stderr, "first-fit results differ while filling\n");
      std::exit(1);
    }
  }
  for (const auto& [victim, size] : script().steps) {
    kivo.allocator.release(live[victim].get());
    peer.release(live[victim]->address(), sizes[victim]);
    live[victim] = kivo.allocator.allocate(size);
    sizes[victim] = size;
    if (live[victim] == nullptr || live[victim]->address() != peer.allocate(size)) {
      std::fprintf(stderr, "first-fit results differ from the ordered-map peer\n");
      std::exit(1);
    }
  }
  for (auto& allocation : live) kivo.allocator.release(allocation.get());
  std::printf("first-fit churn: %lld steps, every address equal to the ordered-map peer's\n",
              static_cast<long long>(kSteps));
}

}  // namespace kivo::runtime::bench
