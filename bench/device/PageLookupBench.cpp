// The simulated device's per-page lookup, on every access of device memory:
// its page table (a chunk directory by (node, chunk) over one mapping,
// shared by the processes of a job) against the store it replaced, measured
// in the same run: a hash map from page number to heap page per node, under
// a reader/writer lock (MapStore below). Both find 4096 written pages of 4 nodes in a
// scattered order (the hit a read or a write of a written page takes), look
// up as many pages never written (a read of zeros), and make pages that
// exist already (a write's path). Limit: the page table at most 1.1 times the
// map's time in each.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "platform/zunta_runtime/src/MachineMapping.h"
#include "platform/zunta_runtime/src/PageTable.h"

namespace {

using zunta_sim::kPageShift;
using zunta_sim::kPageSize;

constexpr uint32_t kNodes = 4;
constexpr uint64_t kPagesPerNode = 1024;
constexpr int kRepeats = 9;

// The peer: the store device memory had before the page table, one per
// node. Within one transfer the node's store was found once; a read then
// found each page under the one reader lock it held for the whole range, a
// write took the reader lock for each page.
class MapStore {
 public:
  std::byte* existing(uint32_t node, uint64_t page) const {
    const Pages& pages = nodes_[node];
    auto it = pages.pages.find(page);
    return it == pages.pages.end() ? nullptr : it->second.get();
  }
  std::byte* made(uint32_t node, uint64_t page) {
    Pages& pages = nodes_[node];
    {
      std::shared_lock lock(pages.mu);
      auto it = pages.pages.find(page);
      if (it != pages.pages.end()) return it->second.get();
    }
    std::unique_lock lock(pages.mu);
    auto& slot = pages.pages[page];
    if (!slot) slot.reset(new std::byte[kPageSize]());
    return slot.get();
  }

 private:
  struct Pages {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<std::byte[]>> pages;
  };
  std::vector<Pages> nodes_ = std::vector<Pages>(kNodes);
};

struct Access {
  uint32_t node;
  uint64_t page;
};

// Written pages of a tensor layout's kind: runs of pages, nodes interleaved,
// visited in a scattered order; and as many pages of the same nodes never
// written.
struct Accesses {
  std::vector<Access> written;
  std::vector<Access> unwritten;
  Accesses() {
    for (uint64_t i = 0; i < kNodes * kPagesPerNode; ++i) {
      const uint64_t k = (i * 2654435761u) % (kNodes * kPagesPerNode);  // a permutation: odd multiplier
      const uint32_t node = static_cast<uint32_t>(k % kNodes);
      const uint64_t page = (0x1000000 >> kPageShift) + k / kNodes;
      written.push_back({node, page});
      unwritten.push_back({node, page + (uint64_t{1} << 24)});
    }
  }
};

const Accesses& accesses() {
  static const Accesses a;
  return a;
}

MapStore& map_store() {
  static MapStore* store = [] {
    auto* s = new MapStore();
    for (const Access& a : accesses().written) s->made(a.node, a.page)[0] = std::byte{1};
    return s;
  }();
  return *store;
}

zunta_sim::PageTable& page_table() {
  static zunta_sim::MachineMapping* mapping = [] {
    auto* m = new zunta_sim::MachineMapping(zunta_sim::MachineMapping::reserve_private(zunta_sim::kDefaultDataBytes));
    for (const Access& a : accesses().written) m->table().made(a.node, a.page)[0] = std::byte{1};
    return m;
  }();
  return mapping->table();
}

template <typename Store>
void find_each(benchmark::State& state, Store& store, const std::vector<Access>& pages) {
  for (auto _ : state) {
    uint64_t found = 0;
    for (const Access& a : pages) found += store.existing(a.node, a.page) != nullptr;
    benchmark::DoNotOptimize(found);
  }
}

template <typename Store>
void make_written(benchmark::State& state, Store& store) {
  for (auto _ : state) {
    for (const Access& a : accesses().written) benchmark::DoNotOptimize(store.made(a.node, a.page));
  }
}

void BM_TableFind(benchmark::State& state) { find_each(state, page_table(), accesses().written); }
void BM_MapFind(benchmark::State& state) { find_each(state, map_store(), accesses().written); }
void BM_TableMiss(benchmark::State& state) { find_each(state, page_table(), accesses().unwritten); }
void BM_MapMiss(benchmark::State& state) { find_each(state, map_store(), accesses().unwritten); }
void BM_TableMake(benchmark::State& state) { make_written(state, page_table()); }
void BM_MapMake(benchmark::State& state) { make_written(state, map_store()); }

BENCHMARK(BM_TableFind)->Repetitions(kRepeats);
BENCHMARK(BM_MapFind)->Repetitions(kRepeats);
BENCHMARK(BM_TableMiss)->Repetitions(kRepeats);
BENCHMARK(BM_MapMiss)->Repetitions(kRepeats);
BENCHMARK(BM_TableMake)->Repetitions(kRepeats);
BENCHMARK(BM_MapMake)->Repetitions(kRepeats);

class LookupReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nPage lookups of the simulated device (time ratios, medians of %d runs):\n", kRepeats);
    qv::bench::print_ratios(times_, 44,
                            {{"page table vs map, written pages", "BM_TableFind/repeats:9", "BM_MapFind/repeats:9", 1.1},
                             {"page table vs map, pages never written", "BM_TableMiss/repeats:9",
                              "BM_MapMiss/repeats:9", 1.1},
                             {"page table vs map, making written pages", "BM_TableMake/repeats:9",
                              "BM_MapMake/repeats:9", 1.1}});
  }
};

// Both stores filled, and every page touched, before any case is timed.
void prepare() {
  (void)map_store();
  (void)page_table();
}

}  // namespace

int main(int argc, char** argv) {
  LookupReporter reporter;
  return qv::bench::RunInterleavedWithSummary(argc, argv, prepare, reporter);
}
