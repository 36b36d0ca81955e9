// One planning pass of the expert-model memory (builder, max_required,
// instantiate, allocate, every get_allocation) for 250 and 1,000 checkpoints
// of mixed sizes on two HBM pools, next to a brute-force pairwise overlap
// test over the same blocks. Prints the ratio, the 250 -> 1,000 growth of
// both, and the peak heap bytes of each.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace {

// Heap bytes in use and their peak, counted only while a peak is measured
// (not while cases are timed).
bool g_counting = false;
std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};

void count_heap(void* p, int64_t sign) {
  if (p == nullptr || !g_counting) return;
  const int64_t now = g_heap_now.fetch_add(sign * static_cast<int64_t>(malloc_usable_size(p))) +
                      sign * static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  count_heap(p, 1);
  return p;
}
// Not inlined: where GCC sees this free() next to a library `new`, it takes
// the pair for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  count_heap(p, -1);  // a block from before counting began may go negative: only the rise counts
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace la = kivo::mox_api::layeralloc;
using kivo::runtime::CoAllocationSpec;
using kivo::runtime::PoolWithId;

const PoolWithId kPools[] = {{{0, kivo::dbn_api::MemoryLocation::kHBM, 0}, 0},
                             {{0, kivo::dbn_api::MemoryLocation::kHBM, 1}, 0}};

CoAllocationSpec two_pools(uint64_t a, uint64_t b) { return {{{kPools[0], a}, {kPools[1], b}}}; }

// Checkpoints of mixed sizes: swappable weights and aux (data), the
// checkpoint and IO areas, and HBM scratch, in 512-byte units.
la::LayerAllocationBuilder checkpoints(int count) {
  std::mt19937_64 rng(42);
  auto units = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng) * 512; };
  la::LayerAllocationBuilder builder;
  for (int c = 0; c < count; ++c) {
    const uint64_t group = ++builder.last_group_id;
    const auto id = static_cast<uint64_t>(c);
    builder.add_allocation(id, two_pools(units(200, 4000), units(200, 4000)), la::LayerAllocationKind::kData, group, 0);
    builder.add_allocation(id, two_pools(units(1, 40), units(1, 40)), la::LayerAllocationKind::kData, group, 0);
    builder.add_allocation(id, two_pools(units(1, 16), 0), la::LayerAllocationKind::kIo, group, 0);
    builder.add_allocation(id, two_pools(units(4, 64), units(4, 64)), la::LayerAllocationKind::kIo, group, 0);
    builder.add_allocation(id, two_pools(units(16, 512), units(16, 512)), la::LayerAllocationKind::kScratch, group, 0);
    builder.groups[group].priority = 4294967295u - id;
  }
  return builder;
}

// A host-only first-fit allocator with one segment per pool.
std::unique_ptr<kivo::runtime::KivoAllocator> allocator_for(const CoAllocationSpec& capacities) {
  std::unordered_map<kivo::dbn_api::MemoryPool, std::vector<kivo::dbn_api::Segment>> segments;
  uint64_t base = 1ull << 40;
  for (const auto& chunk : capacities.chunks) {
    segments[chunk.pool_and_id.first].push_back(kivo::dbn_api::Segment(base, chunk.size + 512, 0, chunk.pool_and_id.first));
    base += chunk.size + (1ull << 30);
  }
  return std::make_unique<kivo::runtime::KivoAllocator>(
      kivo::runtime::memory_management::BlockAllocatorType::kFirstFitBlockAllocator, segments);
}

// The pass as the checkpoint facade runs it, with capacities of a quarter of
// the need (many layers, many conflicts).
size_t planning_pass(const la::LayerAllocationBuilder& builder, std::vector<la::AllocationManager::Block>* blocks) {
  CoAllocationSpec capacities;
  for (const auto& [key, bytes] : builder.max_required()) capacities.chunks.push_back({key, bytes / 4 / 512 * 512});
  // Before the manager: the allocator outlives every allocation it hands out.
  auto allocator = allocator_for(capacities);
  auto manager = builder.instantiate(capacities);
  if (!manager.is_ok()) std::abort();
  if (!manager->allocate(*allocator).is_ok()) std::abort();
  size_t handed_out = 0;
  for (const auto& [group_id, group] : builder.groups) {
    for (const auto& request : group.allocations) handed_out += manager->get_allocation(request.id).is_ok() ? 1 : 0;
  }
  if (blocks != nullptr) *blocks = manager->blocks();
  return handed_out;
}

// Every pair of blocks compared in every pool.
std::vector<std::vector<uint32_t>> brute_force_conflicts(const std::vector<la::AllocationManager::Block>& blocks) {
  std::vector<std::vector<uint32_t>> conflicts(blocks.size());
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    for (uint32_t j = i + 1; j < blocks.size(); ++j) {
      for (size_t p = 0; p < blocks[i].sizes.size(); ++p) {
        const auto& a = blocks[i];
        const auto& b = blocks[j];
        if (a.sizes[p] == 0 || b.sizes[p] == 0) continue;
        if (a.offsets[p] < b.offsets[p] + b.sizes[p] && b.offsets[p] < a.offsets[p] + a.sizes[p]) {
          conflicts[i].push_back(j);
          conflicts[j].push_back(i);
          break;
        }
      }
    }
  }
  return conflicts;
}

std::map<int64_t, std::pair<int64_t, int64_t>> g_peaks;  // checkpoints -> {planning, brute force}

// The most heap `body` held at once beyond what was held before it.
template <typename Body>
int64_t heap_peak_of(Body&& body) {
  g_heap_now.store(0);
  g_heap_peak.store(0);
  g_counting = true;
  body();
  g_counting = false;
  return g_heap_peak.load();
}  // checkpoints -> {planning, brute force}

void BM_PlanningPass(benchmark::State& state) {
  const la::LayerAllocationBuilder builder = checkpoints(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(planning_pass(builder, nullptr));
  g_peaks[state.range(0)].first = heap_peak_of([&] { planning_pass(builder, nullptr); });
}

void BM_BruteForceOverlaps(benchmark::State& state) {
  std::vector<la::AllocationManager::Block> blocks;
  planning_pass(checkpoints(static_cast<int>(state.range(0))), &blocks);
  for (auto _ : state) benchmark::DoNotOptimize(brute_force_conflicts(blocks));
  state.counters["blocks"] = static_cast<double>(blocks.size());
  g_peaks[state.range(0)].second = heap_peak_of([&] { brute_force_conflicts(blocks); });
}

void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PlanningPass)->Arg(250)->Arg(1000)->Apply(timed);
BENCHMARK(BM_BruteForceOverlaps)->Arg(250)->Arg(1000)->Apply(timed);

class RatioReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nLayer planning ratios:\n");
    qv::bench::print_ratios(
        times_, 40,
        {{"planning vs brute force, 1,000", "BM_PlanningPass/1000/repeats:5", "BM_BruteForceOverlaps/1000/repeats:5",
          0.2},
         {"planning vs brute force, 250", "BM_PlanningPass/250/repeats:5", "BM_BruteForceOverlaps/250/repeats:5",
          1.0}});
    // Every checkpoint's non-data area overlaps every other's, so the
    // conflict pairs (and the lists both sides write) grow as the square.
    qv::bench::print_growths(times_, 40,
                             {{"planning growth 250 -> 1,000", "BM_PlanningPass/1000/repeats:5",
                               "BM_PlanningPass/250/repeats:5", "brute force", "BM_BruteForceOverlaps/1000/repeats:5",
                               "BM_BruteForceOverlaps/250/repeats:5"}});
    std::printf("\nPeak heap bytes (planning pass / brute-force conflicts):\n");
    for (const auto& [count, peaks] : g_peaks) {
      std::printf("  %5lld checkpoints: %12lld / %12lld\n", static_cast<long long>(count),
                  static_cast<long long>(peaks.first), static_cast<long long>(peaks.second));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunWithSummary(argc, argv, [] {}, reporter);
}
