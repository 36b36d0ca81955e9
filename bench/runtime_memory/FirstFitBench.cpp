// The first-fit block allocator under churn - 1,000, 10,000 and 100,000 live
// ranges, a random one freed and a new one of random size taken per step -
// against a plain ordered-map first-fit. Both replay the same steps, a fixed
// number of them, so they face the same fragmentation; their results are
// compared first. The ratios show the time per step against the peer and
// against one microsecond; the growth from 1,000 to 100,000 live ranges is
// held to 1.15x the growth of a bare tree of as many ranges replaying the same
// scripts (the search is logarithmic).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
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

// Live range counts, and the steps each replays: the peer's walk grows with
// the number of free ranges, so the larger counts run fewer steps. Enough
// steps for thousands of free ranges: about 400, 4,000 and 27,000 at the end.
struct Size {
  size_t live;
  int64_t steps;
};
constexpr Size kSizes[] = {{1000, 200000}, {10000, 100000}, {100000, 50000}};
constexpr uint64_t kBase = 1 << 20;
constexpr uint64_t kSegment = uint64_t{1} << 40;
const MemoryPool kPool{0, dbn_api::MemoryLocation::kDDR, 255};

// The same script for both: sizes of the first `live` ranges, then per step
// which live range goes and the size of the one that comes.
struct Script {
  std::vector<uint64_t> initial;
  std::vector<std::pair<uint32_t, uint64_t>> steps;
};

const Script& script(Size size) {
  static std::map<size_t, Script> scripts;
  Script& s = scripts[size.live];
  if (s.initial.empty()) {
    std::mt19937_64 random(42);
    auto bytes = [&] { return 512 * (1 + random() % 128); };
    for (size_t i = 0; i < size.live; ++i) s.initial.push_back(bytes());
    for (int64_t i = 0; i < size.steps; ++i) {
      s.steps.emplace_back(static_cast<uint32_t>(random() % size.live), bytes());
    }
  }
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

void FirstFitChurnKivo(benchmark::State& state, Size size) {
  const Script& steps = script(size);
  KivoFirstFit ff;
  std::vector<std::shared_ptr<MemoryAllocation>> live;
  for (uint64_t bytes : steps.initial) live.push_back(ff.allocator.allocate(bytes));
  size_t step = 0;
  for (auto _ : state) {
    const auto& [victim, bytes] = steps.steps[step++ % steps.steps.size()];
    ff.allocator.release(live[victim].get());
    live[victim] = ff.allocator.allocate(bytes);
    benchmark::DoNotOptimize(live[victim]);
  }
  for (auto& allocation : live) ff.allocator.release(allocation.get());
}

void FirstFitChurnOrderedMap(benchmark::State& state, Size size) {
  const Script& steps = script(size);
  MapFirstFit ff(kBase, kSegment);
  std::vector<std::pair<uint64_t, uint64_t>> live;
  for (uint64_t bytes : steps.initial) live.emplace_back(ff.allocate(bytes), bytes);
  size_t step = 0;
  for (auto _ : state) {
    const auto& [victim, bytes] = steps.steps[step++ % steps.steps.size()];
    ff.release(live[victim].first, live[victim].second);
    live[victim] = {ff.allocate(bytes), bytes};
    benchmark::DoNotOptimize(live[victim]);
  }
}

// The peer of the growth: the same script on a balanced tree of the live
// ranges alone, one erase and one insert per step, each range an object of its
// own as the allocator's are. Its time per step grows with the tree's depth
// and with the cache misses of a tree and objects of that many ranges, without
// a first-fit search (the ordered-map peer's walk grows with the free ranges,
// so its growth would excuse anything).
void TreeChurn(benchmark::State& state, Size size) {
  const Script& steps = script(size);
  std::mt19937_64 random(7);
  std::map<uint64_t, std::shared_ptr<uint64_t>> tree;
  std::vector<uint64_t> keys;
  for (uint64_t bytes : steps.initial) {
    keys.push_back(random());
    tree.emplace(keys.back(), std::make_shared<uint64_t>(bytes));
  }
  size_t step = 0;
  for (auto _ : state) {
    const auto& [victim, bytes] = steps.steps[step++ % steps.steps.size()];
    tree.erase(keys[victim]);
    keys[victim] = random();
    benchmark::DoNotOptimize(tree.emplace(keys[victim], std::make_shared<uint64_t>(bytes)));
  }
}

std::string Name(const char* what, Size size) {
  return std::string("BM_FirstFitChurn_") + what + "_" + std::to_string(size.live);
}

std::string TreeName(Size size) { return "BM_TreeChurn_" + std::to_string(size.live); }

// Registered by hand: one case per size and peer, each replaying its script once.
[[maybe_unused]] const bool kRegistered = [] {
  for (Size size : kSizes) {
    benchmark::RegisterBenchmark(Name("OrderedMap", size).c_str(), FirstFitChurnOrderedMap, size)
        ->Iterations(size.steps);
    benchmark::RegisterBenchmark(Name("Kivo", size).c_str(), FirstFitChurnKivo, size)->Iterations(size.steps);
  }
  for (Size size : {kSizes[0], kSizes[2]}) {
    benchmark::RegisterBenchmark(TreeName(size).c_str(), TreeChurn, size)->Iterations(size.steps);
  }
  auto iterations = [](Size size) { return "/iterations:" + std::to_string(size.steps); };
  auto run = [&](const char* what, Size size) { return Name(what, size) + iterations(size); };
  auto tree = [&](Size size) { return TreeName(size) + iterations(size); };
  for (Size size : kSizes) {
    add_ratio({"first-fit churn, " + std::to_string(size.live) + " live, kivo / ordered-map peer", run("Kivo", size),
               run("OrderedMap", size), 1.0});
  }
  add_ratio({"first-fit churn, 10000 live, kivo per step / 1 us", run("Kivo", kSizes[1]), "", 0, false, 1000.0,
             "a time per step; the peer's ratio above judges it"});
  // Logarithmic work alone would stay near 1.7x; the rest is cache misses,
  // in the tree and in the 100,000 allocations themselves, which the tree
  // peer meets as well.
  add_growth({"first-fit churn, kivo 100000 live / 1000 live (per step)", run("Kivo", kSizes[2]),
              run("Kivo", kSizes[0]), "tree churn", tree(kSizes[2]), tree(kSizes[0])});
  return true;
}();

}  // namespace

void check_first_fit_matches_peer() {
  for (Size size : kSizes) {
    const Script& steps = script(size);
    KivoFirstFit kivo;
    MapFirstFit peer(kBase, kSegment);
    std::vector<std::shared_ptr<MemoryAllocation>> live;
    std::vector<uint64_t> sizes;
    for (uint64_t bytes : steps.initial) {
      live.push_back(kivo.allocator.allocate(bytes));
      sizes.push_back(bytes);
      if (live.back()->address() != peer.allocate(bytes)) {
        std::fprintf(stderr, "first-fit results differ while filling\n");
        std::exit(1);
      }
    }
    for (const auto& [victim, bytes] : steps.steps) {
      kivo.allocator.release(live[victim].get());
      peer.release(live[victim]->address(), sizes[victim]);
      live[victim] = kivo.allocator.allocate(bytes);
      sizes[victim] = bytes;
      if (live[victim] == nullptr || live[victim]->address() != peer.allocate(bytes)) {
        std::fprintf(stderr, "first-fit results differ from the ordered-map peer\n");
        std::exit(1);
      }
    }
    for (auto& allocation : live) kivo.allocator.release(allocation.get());
    std::printf("first-fit churn, %zu live: %lld steps, every address equal to the ordered-map peer's\n", size.live,
                static_cast<long long>(size.steps));
  }
}

}  // namespace kivo::runtime::bench
