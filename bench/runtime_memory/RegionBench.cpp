// Region lists of a shard whose vector dimension is not a whole number of
// vectors (RMVA BF16 [8192, 8191]: each row padded by one element), which
// the fast rule cannot take, against the fast rule on shapes of the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "runtime/src/lib/layout/internal/RegionCompute"

namespace kivo::runtime::bench {
namespace {

using region_internal::fast_rule_applies;
using region_internal::faster_region_list;

const std::vector<uint64_t> kPadded = {8192, 8191};
const std::vector<uint64_t> kSquare = {8192, 8192};
const std::vector<uint64_t> kTall = {16384, 4096};  // same element count

const ContiguousTensorLayout& padded() {
  static const ContiguousTensorLayout layout(kPadded, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA);
  return layout;
}
const ContiguousTensorLayout& square() {
  static const ContiguousTensorLayout layout(kSquare, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA);
  return layout;
}
const ContiguousTensorLayout& tall() {
  static const ContiguousTensorLayout layout(kTall, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA);
  return layout;
}
// Every other row of the tall shape: 8192 regions, as many as the padded
// shape yields.
std::vector<Slice> tall_rows() {
  std::vector<Slice> slices = full_slices(kTall);
  slices[0].step = 2;
  return slices;
}

void run(benchmark::State& state, const ContiguousTensorLayout& layout, const std::vector<Slice>& slices) {
  size_t regions = 0;
  for (auto _ : state) {
    auto list = faster_region_list(layout, slices);
    regions = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["regions"] = static_cast<double>(regions);
}

void BM_Regions_Fallback_8192x8191(benchmark::State& state) { run(state, padded(), full_slices(kPadded)); }
void BM_Regions_Fast_8192x8192(benchmark::State& state) { run(state, square(), full_slices(kSquare)); }
void BM_Regions_Fast_16384x4096_EveryOtherRow(benchmark::State& state) { run(state, tall(), tall_rows()); }

BENCHMARK(BM_Regions_Fallback_8192x8191)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regions_Fast_8192x8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regions_Fast_16384x4096_EveryOtherRow)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool kRegionRatios = [] {
  add_ratio({"regions, fallback [8192,8191] / fast, same size, same region count",
             "BM_Regions_Fallback_8192x8191", "BM_Regions_Fast_16384x4096_EveryOtherRow", 10.0});
  add_ratio({"regions, fallback [8192,8191] / fast [8192,8192] (one region)", "BM_Regions_Fallback_8192x8191",
             "BM_Regions_Fast_8192x8192", 0, false, 0,
             "8,192 regions against one: explains the limited line above"});
  return true;
}();

}  // namespace

void check_region_paths_agree() {
  if (fast_rule_applies(padded(), full_slices(kPadded)) || !fast_rule_applies(square(), full_slices(kSquare)) ||
      !fast_rule_applies(tall(), tall_rows())) {
    std::fprintf(stderr, "region benchmark shapes do not take the intended paths\n");
    std::exit(1);
  }
  // The padded rows: each row's 8191 elements, the padding element skipped.
  auto regions = *faster_region_list(padded(), full_slices(kPadded));
  bool ok = regions.size() == 8192;
  for (size_t row = 0; ok && row < regions.size(); ++row) {
    ok = regions[row].offset == row * 8192 * 2 && regions[row].size == 8191 * 2;
  }
  auto tall_regions = *faster_region_list(tall(), tall_rows());
  ok = ok && tall_regions.size() == 8192;
  if (!ok) {
    std::fprintf(stderr, "region benchmark lists are not the expected ones\n");
    std::exit(1);
  }
  std::printf("regions: fallback on [8192, 8191] gives 8192 padded rows, fast on every other row of [16384, 4096] "
              "gives 8192 rows\n");
}

}  // namespace kivo::runtime::bench
