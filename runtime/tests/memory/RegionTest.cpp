// Region lists: whole allocations and shards, slices by the fast rule and by
// the general computation, whole-tensor slices with replica marks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/layout/Region"
#include "runtime/src/lib/layout/internal/RegionCompute"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using memory_management::MemoryAllocation;
using region_internal::faster_region_list;
using region_internal::naive_region_list;
using Regions = std::vector<Region>;
using Shape = std::vector<uint64_t>;

// The size comes before the step here, while Slice holds the step before the size. The stop is
// exclusive: Cut(1, 3, 4) takes rows 1 and 2 of 4, and Cut(0, 4, 4, 2) takes rows 0 and 2.
Slice Cut(uint64_t start, uint64_t stop, uint64_t size, uint64_t step = 1) { return Slice{start, stop, step, size, false}; }

class RegionTest : public ::testing::Test {
 protected:
  void SetUp() override { UseChip(); }

  // All ranges start at the same address, so tests tell the allocations of two shards apart by
  // comparing the shared_ptr, not the address.
  std::shared_ptr<MemoryAllocation> Range(MemoryPool pool, uint64_t size) {
    return MemoryAllocation::make_remote({0x100000, size, pool, 0}, allocator_);
  }

  // A tensor whose shards are all `shard` at the given offsets, in Ddr(0).
  KivoTensor Tensor(const Shape& logical, const Shape& shard, const std::vector<Shape>& offsets,
                    tensor_morder_t order = TENSOR_MORDER_RM, tensor_dtype_t dtype = TENSOR_DTYPE_FP32) {
    std::vector<TensorLayout::ShardSpec> shards;
    std::vector<qv::span<const uint64_t>> offset_views;
    std::vector<MemoryPool> pools;
    // offset_views keeps spans into the vectors of `offsets`, so `o` must be a reference; a copy
    // would be gone by the time the layout is built.
    for (const Shape& o : offsets) {
      shards.emplace_back(shard, dtype, order);
      offset_views.emplace_back(o);
      pools.push_back(Ddr(0));
    }
    // Dereferencing a failed result ends the process, so the shards passed in must be ones that
    // sharded_layout accepts.
    auto layout = *TensorLayout::sharded_layout(logical, dtype, order, shards, offset_views, pools);
    KivoTensor tensor{layout, {}};
    // Every shard gets 1 MiB, whatever its layout needs. The regions of a shard follow its layout,
    // so the spare room does not show in them.
    for (size_t i = 0; i < offsets.size(); ++i) tensor.allocations.push_back(Range(Ddr(0), 1 << 20));
    return tensor;
  }

  KivoAllocator allocator_{BlockAllocatorType::kNoAllocator, {}};
};

TEST_F(RegionTest, WholeAllocationAndShards) {
  auto list = RegionList::region_list(Range(Ddr(0), 4096));
  ASSERT_TRUE(list.is_ok());
  EXPECT_EQ(list->regions, (Regions{{0, 4096}}));
  EXPECT_EQ(list->dtype, TENSOR_DTYPE_UINT8);
  EXPECT_FALSE(list->is_replica);
  // The typed null pointer selects the overload for allocations; a bare nullptr would not say
  // which one is meant.
  EXPECT_EQ(Message(RegionList::region_list(std::shared_ptr<const MemoryAllocation>())),
            "Can't create a region list from a null MemoryAllocation!");

  // Each 2x8 FP32 shard takes 2 * 8 * 4 = 64 bytes. Regions are relative to the shard's own
  // allocation, so the second shard starts at 0 too, not at 64.
  KivoTensor tensor = Tensor({4, 8}, {2, 8}, {{0, 0}, {2, 0}});
  auto second = RegionList::region_list(tensor, 1);
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(second->regions, (Regions{{0, 64}}));
  EXPECT_EQ(second->allocation, tensor.allocations[1]);
  EXPECT_EQ(second->dtype, TENSOR_DTYPE_FP32);
  EXPECT_EQ(Message(RegionList::region_list(tensor, 2)),
            qv::format("Can't create a region list for shard 2 of tensor {}. This tensor only has 2 shards!", tensor));
  EXPECT_EQ(RegionList::region_list(tensor).size(), 2u);
}

// `regions` is what faster_region_list must return on either path, and `fast` is whether the fast
// rule is expected to cover the case.
struct SliceCase {
  Shape shape;
  tensor_dtype_t dtype;
  tensor_morder_t order;
  std::vector<Slice> slices;
  Regions regions;
  bool fast;
};

TEST_F(RegionTest, SlicesOfOneLayout) {
  // With rows of 32 bytes, rows 1 and 2 start at 1 * 32 and span 2 * 32 bytes, and being adjacent
  // they merge into {32, 64}. Taking 4 of 8 columns leaves a gap after each 16 bytes, hence four
  // regions. In the 32x3 case the first 16 rows fill one vector per column, 3 * 64 = 192 bytes.
  const std::vector<SliceCase> cases = {
      // Row-major FP32 4x8: rows of 32 bytes.
      {{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {Cut(1, 3, 4), Cut(0, 8, 8)}, {{32, 64}}, true},
      {{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {Cut(0, 4, 4, 2), Cut(0, 8, 8)}, {{0, 32}, {64, 32}}, true},
      {{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {Cut(0, 4, 4), Cut(0, 4, 8)},
       {{0, 16}, {32, 16}, {64, 16}, {96, 16}}, false},
      // The vector dimension comes first: 16 elements per vector, 3 columns of vectors.
      {{32, 3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_CVRM, {Cut(0, 16, 32), Cut(0, 3, 3)}, {{0, 192}}, false},
      // Nothing selected outermost with whole inner dimensions: one empty region.
      {{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {Cut(2, 2, 4), Cut(0, 8, 8)}, {{64, 0}}, true},
      // The general computation yields nothing for an empty selection.
      {{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {Cut(0, 4, 4), Cut(3, 3, 8)}, {}, false},
      // Padded rows: 8191 BF16 elements take 256 vectors of 32.
      {{2, 8191}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA, {Cut(0, 2, 2), Cut(0, 8191, 8191)}, {{0, 16382}, {16384, 16382}},
       false},
      // A scalar is its one element, whatever the order.
      {{}, TENSOR_DTYPE_INT64, TENSOR_MORDER_RM, {}, {{0, 8}}, false},
      {{}, TENSOR_DTYPE_BF16, TENSOR_MORDER_CINVCOMVA_CONV3D, {}, {{0, 2}}, false},
  };
  for (const SliceCase& c : cases) {
    const ContiguousTensorLayout layout(c.shape, c.dtype, c.order);
    // The choice of path is checked apart from the regions, because a case that wrongly fell back
    // to the general computation could still give the right regions.
    EXPECT_EQ(region_internal::fast_rule_applies(layout, c.slices), c.fast) << qv::format_compact(layout);
    auto regions = faster_region_list(layout, c.slices);
    ASSERT_TRUE(regions.is_ok()) << Message(regions);
    EXPECT_EQ(*regions, c.regions) << qv::format_compact(layout) << "\n" << qv::format(c.slices);
  }
}

TEST_F(RegionTest, LayoutsTheRulesDoNotCover) {
  const Shape two = {4, 4}, one = {4}, three = {2, 2, 2};
  EXPECT_EQ(Message(faster_region_list({two, TENSOR_DTYPE_BF16, TENSOR_MORDER_COL_PWCVRM}, full_slices(two))),
            "Interleaved layouts is currently not supported.");
  // Two dimensions but one slice: the count is compared before any region is computed, and a
  // mismatch is an error.
  EXPECT_EQ(Message(faster_region_list({two, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}, full_slices(one))),
            "There should be a slice corresponding to each dimension of the tensor.");
  // Ranks below what the memory order is defined for would name dimensions
  // the layout lacks.
  EXPECT_EQ(Message(faster_region_list({one, TENSOR_DTYPE_FP32, TENSOR_MORDER_CVRM}, full_slices(one))),
            "Can't create a region list for a layout of rank 1 in TENSOR_MORDER_CVRM, which needs rank 2 or more: "
            "ContiguousTensorLayout { shape: [4], dtype: TENSOR_DTYPE_FP32, layout: TENSOR_MORDER_CVRM, "
            "size_in_bytes: 18446744073709551615 }");
  // One rank below the 4 dimensions this order needs. The two DVDM lines below mark such a limit
  // from both sides: rank 2 is refused and rank 3 accepted.
  EXPECT_FALSE(naive_region_list({three, TENSOR_DTYPE_FP32, TENSOR_MORDER_CINVCOMVA_CONV2D}, full_slices(three)).is_ok());
  EXPECT_FALSE(faster_region_list({two, TENSOR_DTYPE_FP32, TENSOR_MORDER_DVDM}, full_slices(two)).is_ok());
  EXPECT_TRUE(faster_region_list({three, TENSOR_DTYPE_FP32, TENSOR_MORDER_DVDM}, full_slices(three)).is_ok());
  std::vector<Slice> zero_step = full_slices(two);
  // The other fields still describe the whole dimension, so the step of 0 is the one thing left to
  // refuse.
  zero_step[0].step = 0;
  EXPECT_FALSE(faster_region_list({two, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}, zero_step).is_ok());

  // A tensor of such shards: an error from the functions that return one,
  // the end of the process from the one that does not.
  KivoTensor packed = Tensor({4, 4}, {4, 4}, {{0, 0}}, TENSOR_MORDER_COL_PWCVRM, TENSOR_DTYPE_BF16);
  EXPECT_EQ(Message(RegionList::region_list(packed, 0)), "Interleaved layouts is currently not supported.");
  EXPECT_EQ(Message(RegionList::region_list(packed, full_slices(two))), "Interleaved layouts is currently not supported.");
  // This overload returns plain lists and has no way to report an error, so it runs in a child
  // process whose exit code and stderr can be checked while the test itself lives on.
  const auto run = qv::testing::RunInChild([&] { RegionList::region_list(packed); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_PRED2(StartsWith, run.err,
               "fatal error: accessed failed qv::Result: error: Interleaved layouts is currently not supported.\n");
}

TEST_F(RegionTest, FallbackAnnouncesItself) {
  const Shape shape = {4, 8};
  const ContiguousTensorLayout layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  // Half of each row is selected, so the inner dimension is not whole and the fast rule does not
  // apply.
  const std::vector<Slice> slices = {Cut(0, 2, 4), Cut(0, 4, 8)};
  // The captured text must equal the one line exactly, so any output from the second call, which
  // takes the fast path, would fail the test as well.
  EXPECT_EQ(StderrOf([&] {
              Verbosity verbosity(1);
              (void)naive_region_list(layout, slices);
              (void)faster_region_list(layout, full_slices(shape));  // fast: silent below 3
            }),
            LogLine("info", "Falling back to naive region computation. This may be very slow."));
  const std::string trace = StderrOf([&] {
    Verbosity verbosity(3);
    (void)naive_region_list(layout, slices);
  });
  // The three lines are joined before the search, so they must be adjacent and in this order. The
  // size in the last one is the sum over the regions, 16 + 16 = 32 bytes, not their number.
  EXPECT_NE(trace.find(LogLine("trace", "offset: 0, size: 16") + LogLine("trace", "offset: 32, size: 16") +
                       LogLine("trace", "region_list_size: 32")),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[trace]: naive_region_list: ContiguousTensorLayout {"), std::string::npos) << trace;
  (void)naive_region_list(layout, slices);
  // load() reads the stored value without computing it: 4 * 8 * 4 = 128 bytes.
  EXPECT_EQ(layout.size_in_bytes.load(), 128u);  // the fallback fills the cache
}

TEST_F(RegionTest, WholeTensorSlicesAndReplicas) {
  const Shape two = {4, 8};
  // Two shards stacked: a slice of the lower half touches only shard 1.
  KivoTensor stacked = Tensor({4, 8}, {2, 8}, {{0, 0}, {2, 0}});
  // Row 3 of the tensor is row 1 of shard 1, which begins at row 2. Its region therefore starts at
  // 1 * 32 in that shard's allocation, and shard 0 gets no entry in the result.
  auto lower = RegionList::region_list(stacked, std::vector<Slice>{Cut(3, 4, 4), Cut(0, 8, 8)});
  ASSERT_TRUE(lower.is_ok());
  ASSERT_EQ(lower->size(), 1u);
  EXPECT_EQ((*lower)[0].allocation, stacked.allocations[1]);
  EXPECT_EQ((*lower)[0].regions, (Regions{{32, 32}}));
  EXPECT_FALSE((*lower)[0].is_replica);
  // Strided rows localise to each shard's first selected row.
  auto strided = RegionList::region_list(stacked, std::vector<Slice>{Cut(1, 4, 4, 2), Cut(0, 8, 8)});
  // Rows 1 and 3 are selected: row 1 of shard 0, and row 3 - 2 = 1 of shard 1.
  ASSERT_EQ(strided->size(), 2u);
  EXPECT_EQ((*strided)[0].regions, (Regions{{32, 32}}));
  EXPECT_EQ((*strided)[1].regions, (Regions{{32, 32}}));
  // Equal regions do not make a replica; the two shards lie at different offsets of the tensor.
  EXPECT_FALSE((*strided)[1].is_replica);

  // Replicated shards: same offsets and layout as the previous listed shard.
  KivoTensor replicated = Tensor({4, 8}, {4, 8}, {{0, 0}, {0, 0}, {0, 0}});
  // All three shards hold the whole tensor. The first one listed counts as the original and the
  // later ones as its replicas.
  auto all = *RegionList::region_list(replicated, full_slices(two));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].is_replica);
  EXPECT_TRUE(all[1].is_replica);
  EXPECT_TRUE(all[2].is_replica);
  // The slice misses the middle shard; the third is compared with the first.
  // (Shards in this order skip the layout checks, which region lists do not
  // rely on.)
  const Shape logical = {4, 8}, half = {2, 8}, top = {0, 0}, bottom = {2, 0};
  const ContiguousTensorLayout shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                           {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                           {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  // The spans refer to the named shapes above, which must stay alive while the layout is built
  // from them.
  const qv::span<const uint64_t> offsets[] = {top, bottom, top};
  const MemoryPool pools[] = {Ddr(0), Ddr(0), Ddr(0)};
  KivoTensor gapped{std::make_shared<TensorLayout>(TensorLayout{{logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                                                shards, offsets, pools}),
                    {Range(Ddr(0), 64), Range(Ddr(0), 64), Range(Ddr(0), 64)}};
  // Shards 0 and 2 hold rows 0 and 1, so entry 1 of the result belongs to shard 2. Positions in
  // the result are not shard indices once a shard is skipped, which is why the allocations are
  // compared.
  auto upper = *RegionList::region_list(gapped, std::vector<Slice>{Cut(0, 2, 4), Cut(0, 8, 8)});
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[0].allocation, gapped.allocations[0]);
  EXPECT_FALSE(upper[0].is_replica);
  EXPECT_EQ(upper[1].allocation, gapped.allocations[2]);
  EXPECT_TRUE(upper[1].is_replica);
  // Different offsets: no replica.
  EXPECT_FALSE((*RegionList::region_list(stacked, full_slices(two)))[1].is_replica);

  // Nothing selected anywhere: no lists, no error.
  auto none = RegionList::region_list(stacked, std::vector<Slice>{Cut(0, 4, 4), Cut(5, 5, 8)});
  // The empty column range 5 to 5 leaves no element in either shard. That is a valid request,
  // unlike the wrong number of slices below.
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Message(RegionList::region_list(stacked, full_slices(Shape{4}))),
            "There should be a slice corresponding to each dimension of the tensor.");
}

// The selection rule of the general computation done element by element, one
// flag per byte, as a reference.
Regions BruteForce(const ContiguousTensorLayout& layout, const std::vector<Slice>& slices) {
  const size_t r = layout.rank();
  // x is the size of an element in bytes, w that of a vector and v the number of elements in a
  // vector: 4, 64 and 16 for FP32.
  const uint64_t x = dtype_size(layout.dtype);
  const uint64_t w = 64;
  const uint64_t v = w / x;
  const bool aligned = dbn_api::morder_has_alignment(layout.layout);
  const size_t vd = dbn_api::morder_vector_dim(layout.layout, static_cast<tensor_rank_t>(r));
  const std::vector<tensor_rank_t> order = *dbn_api::morder_dim_order(layout.layout, static_cast<tensor_rank_t>(r));
  std::vector<uint64_t> stride(r);
  uint64_t product = w;
  // Strides are built from the innermost dimension of the memory order outwards. For the vector
  // dimension the stride is the distance between vectors, not elements. Row-major FP32 4x8 gives
  // columns a stride of 64 and rows 8 * 4 = 32. With padding, 8191 BF16 elements round up to 256
  // vectors, so rows are 256 * 64 = 16384 bytes apart.
  for (size_t p = r; p-- > 0;) {
    const size_t d = order[p];
    stride[d] = product;
    if (d == vd) {
      product = aligned ? product * ((layout.shape[d] + v - 1) / v) : layout.shape[d] * x;
    } else {
      product *= layout.shape[d];
    }
  }
  std::vector<bool> bits(layout.calculate_size_in_bytes(), false);
  std::vector<uint64_t> index(r, 0);
  // The count is just an upper bound, as padding can make the layout larger than its elements. The
  // walk normally ends at the break below, when the index has wrapped in every dimension.
  for (uint64_t e = 0; e < layout.calculate_size_in_bytes() / x + 1; ++e) {
    bool valid = true;
    // The index starts at 0, so this check fails at once for a dimension of extent 0 and nothing
    // is selected.
    for (size_t d = 0; d < r; ++d) valid = valid && index[d] < layout.shape[d];
    if (!valid) break;
    bool selected = true;
    uint64_t offset = 0;
    for (size_t d = 0; d < r; ++d) {
      const Slice& s = slices[d];
      // The comparison with the start comes first, so the unsigned subtraction is not reached for
      // an index below it and cannot wrap.
      selected = selected && s.start <= index[d] && index[d] < s.stop && (index[d] - s.start) % s.step == 0;
      // In the vector dimension an index splits into the vector and the place within it. FP32
      // column 20 of a row-major row is in vector 1 at place 4: 64 + 4 * 4 = 80.
      offset += d == vd ? (index[d] / v) * stride[d] + (index[d] % v) * x : index[d] * stride[d];
    }
    if (selected) {
      // at() throws if an element falls outside the size the layout reports, so a disagreement
      // about the size shows up too.
      for (uint64_t b = 0; b < x; ++b) bits.at(offset + b) = true;
    }
    // The index counts like an odometer with the last dimension fastest, whatever the memory
    // order. Offsets can thus jump back and forth; the flags put them back in ascending order. A
    // scalar has no dimensions, so d is 0 and the loop ends after one element.
    size_t d = r;
    while (d > 0 && ++index[d - 1] == layout.shape[d - 1]) index[--d] = 0;
    if (d == 0) break;
  }
  Regions regions;
  // Neighbouring bytes grow the last region, so the result is sorted and no two regions touch. The
  // general computation must merge adjacent pieces in the same way to match.
  for (uint64_t at = 0; at < bits.size(); ++at) {
    if (!bits[at]) continue;
    if (!regions.empty() && regions.back().offset + regions.back().size == at) {
      ++regions.back().size;
    } else {
      regions.push_back({at, 1});
    }
  }
  return regions;
}

struct OrderInfo {
  tensor_morder_t order;
  size_t smallest_rank;
};

// Random layouts and slices: the general computation agrees with the
// per-byte reference, and wherever the fast rule applies to a non-empty
// selection, both paths give identical regions.
TEST_F(RegionTest, FastAndGeneralPathsAgree) {
  const OrderInfo orders[] = {{TENSOR_MORDER_RM, 1},   {TENSOR_MORDER_CM, 2},   {TENSOR_MORDER_CVRM, 2},
                              {TENSOR_MORDER_RVCM, 2}, {TENSOR_MORDER_RMVA, 1}, {TENSOR_MORDER_CMVA, 2},
                              {TENSOR_MORDER_DVDM, 3}, {TENSOR_MORDER_CINVCOMVA_CONV2D, 4},
                              {TENSOR_MORDER_CINVCOMVA_CONV3D, 5}};
  const tensor_dtype_t dtypes[] = {TENSOR_DTYPE_INT8, TENSOR_DTYPE_BF16, TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP64};
  // The fixed seed makes each run repeat the same trials. The standard fixes this generator's
  // sequence, while the results of its distribution classes may differ between libraries, so
  // pick() takes a plain remainder.
  std::mt19937_64 random(11);
  auto pick = [&](uint64_t n) { return random() % n; };
  int fast_cases = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const OrderInfo& info = orders[pick(std::size(orders))];
    const tensor_dtype_t dtype = dtypes[pick(std::size(dtypes))];
    const size_t rank = info.smallest_rank + pick(2);
    const uint64_t per_vector = 64 / dtype_size(dtype);
    Shape shape(rank);
    // Extents are at least 1, and smaller for higher ranks to bound the work of the per-byte
    // reference.
    for (uint64_t& extent : shape) extent = 1 + pick(rank > 3 ? 4 : 9);
    const size_t vd = dbn_api::morder_vector_dim(info.order, static_cast<tensor_rank_t>(rank));
    // Half the trials give the vector dimension one or two full vectors. A third of the others get
    // a partly or just filled second vector, 17 to 32 elements for FP32, and the rest keep the
    // small extent.
    if (pick(2) == 0) shape[vd] = per_vector * (1 + pick(2));  // lets the fast rule apply
    else if (pick(3) == 0) shape[vd] = per_vector + 1 + pick(per_vector);
    const ContiguousTensorLayout layout(shape, dtype, info.order);

    std::vector<Slice> slices = full_slices(shape);
    for (Slice& s : slices) {
      if (pick(3) != 0) continue;  // often whole
      s.step = 1 + pick(3);
      s.start = pick(s.size);
      // The stop lies between start + 1 and the size, so every slice takes at least its first
      // index. With size 9 and start 8, pick(1) is 0 and the stop is 9.
      s.stop = s.start + 1 + pick(s.size - s.start);
    }
    const Regions expected = BruteForce(layout, slices);
    auto general = naive_region_list(layout, slices);
    ASSERT_TRUE(general.is_ok());
    ASSERT_EQ(*general, expected) << qv::format_compact(layout) << "\n" << qv::format(slices);
    // Empty selections are left out because the paths differ there: the fast rule may return one
    // region of size 0 where the reference returns none.
    if (region_internal::fast_rule_applies(layout, slices) && !expected.empty()) {
      ++fast_cases;
      ASSERT_EQ(*faster_region_list(layout, slices), expected) << qv::format_compact(layout) << "\n" << qv::format(slices);
    }
  }
  // Without this count the comparison of the two paths could pass by hardly ever running.
  EXPECT_GT(fast_cases, 300);
}

}  // namespace
}  // namespace kivo::runtime::memory_test
