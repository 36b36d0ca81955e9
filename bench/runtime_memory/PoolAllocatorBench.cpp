// KivoAllocator from several threads, each on a pool of its own (the pools'
// locks are independent, so this should scale) and all on one pool.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchSupport.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::bench {
namespace {

using dbn_api::MemoryPool;
using dbn_api::Segment;

// One pool per vsnode index, 0 to 7; the cases below run at most four threads, so the modulo in
// the distinct-pools case never puts two threads on one pool.
constexpr uint32_t kPools = 8;

MemoryPool pool(uint32_t vsnode) { return MemoryPool{vsnode, dbn_api::MemoryLocation::kDDR, 255}; }

// Built on the first call and shared by the threads of both cases; initialising a local static is
// thread-safe, and the object is not deleted, so its destructor does not run at exit.
KivoAllocator& allocator() {
  static KivoAllocator* shared = [] {
    std::unordered_map<MemoryPool, std::vector<Segment>> segments;
    for (uint32_t v = 0; v < kPools; ++v) segments[pool(v)] = {Segment(uint64_t{1} << 32, uint64_t{1} << 30, 0, pool(v))};
    return new KivoAllocator(memory_management::BlockAllocatorType::kFirstFitBlockAllocator, segments);
  }();
  return *shared;
}

// Each step takes a 4 KiB range and gives back the oldest of the 64 it holds.
void churn(benchmark::State& state, MemoryPool where) {
  KivoAllocator& a = allocator();
  std::deque<std::shared_ptr<memory_management::MemoryAllocation>> held;
  for (auto _ : state) {
    held.push_back(*a.allocate(where, 4096));
    // The push comes first, so a thread briefly holds 65 ranges, and its first 64 steps only
    // allocate.
    if (held.size() > 64) held.pop_front();
  }
  // Untimed: the allocator outlives the run, so the ranges still held go back before the next
  // case.
  held.clear();
  // Yields the items_per_second counter that the throughput ratios divide.
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolAllocator_DistinctPools(benchmark::State& state) { churn(state, pool(state.thread_index() % kPools)); }
void BM_PoolAllocator_OnePool(benchmark::State& state) { churn(state, pool(0)); }

// UseRealTime bases the rate on wall time and adds /real_time to the case names, which the strings
// in kPoolRatios must match exactly.
BENCHMARK(BM_PoolAllocator_DistinctPools)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_PoolAllocator_OnePool)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

[[maybe_unused]] const bool kPoolRatios = [] {
  for (int threads : {2, 4}) {
    const std::string t = std::to_string(threads);
    add_ratio({"pool allocator, distinct pools, throughput " + t + " threads / 1",
               "BM_PoolAllocator_DistinctPools/real_time/threads:" + t, "BM_PoolAllocator_DistinctPools/real_time/threads:1",
               0, true, 0, "scaling over threads, which the machine's free cores bound"});
    add_ratio({"pool allocator, one pool, throughput " + t + " threads / 1",
               "BM_PoolAllocator_OnePool/real_time/threads:" + t, "BM_PoolAllocator_OnePool/real_time/threads:1", 0,
               true, 0, "threads of one pool share its lock, so they cannot scale"});
  }
  return true;
}();

}  // namespace
}  // namespace kivo::runtime::bench
