// The planning pass on the worked example (blocks, offsets, layers,
// conflicts, both placement attempts, HBM alignment), the builder's ids and
// priority order, the interval sweep, and conflicts of more blocks than a
// 32-bit bit-matrix index can address.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "mox_api/src/lib/memory/IntervalTracker"
#include "mox_api/tests/memory/PlanningFixture.h"

namespace kivo::mox_api::layeralloc::test {
namespace {

using Offsets = std::vector<uint64_t>;

// Going through a set makes the comparison independent of list order, but it also hides repeated
// entries; a test that cares about repeats must check the list's size too.
std::set<uint32_t> conflicts_of(const LayerComposer& c, uint32_t block) {
  return {c.block_conflicts[block].begin(), c.block_conflicts[block].end()};
}

// A failed placement is recorded as a test failure but does not stop here: the composer is
// returned in either case.
LayerComposer composed(const LayerAllocationBuilder& builder, const CoAllocationSpec& capacities) {
  LayerComposer composer(capacities);
  auto added = composer.add_builder_allocations(builder);
  EXPECT_TRUE(added.is_ok()) << error_of(added);
  return composer;
}

TEST(LayerComposerTest, WorkedExampleAtCapacity100) {
  WorkedExample ex;
  LayerComposer c = composed(ex.builder, WorkedExample::capacity(100));
  ASSERT_EQ(c.layers.size(), 2u);
  // Each pair holds the bytes outside the data area, then the data bytes with alternates: 10 + 5
  // and 30 + 30 for A, 20 and 40 + 40 for B. B cannot join A, since 75 bytes of layer 0 are
  // already taken.
  EXPECT_EQ(c.layers[0].usage[0], (std::pair<uint64_t, uint64_t>{15, 60}));
  EXPECT_EQ(c.layers[1].usage[0], (std::pair<uint64_t, uint64_t>{20, 80}));
  struct Expected {
    allocation_id_t id;
    uint64_t offset, size;
    uint32_t layer;
  };
  // A's scratch and IO, B's scratch, then the data of layer 0 and layer 1
  // (odd: B's alternate first).
  const Expected blocks[] = {{ex.a_scratch, 0, 10, 0},  {ex.a_io, 10, 5, 0},       {ex.b_scratch, 0, 20, 1},
                             {ex.a_data, 70, 30, 0},    {ex.a_data + 1, 40, 30, 0}, {ex.b_data + 1, 60, 40, 1},
                             {ex.b_data, 20, 40, 1}};
  // Scratch and IO grow up from 0, data grows down from the capacity. Layer 0 puts A's primary at
  // 100 - 30 = 70 and its alternate at 40; layer 1 starts with B's alternate at 100 - 40 = 60,
  // then the primary at 20.
  ASSERT_EQ(c.blocks.size(), std::size(blocks));
  for (uint32_t i = 0; i < std::size(blocks); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.block_of.at(blocks[i].id), i);
    EXPECT_EQ(c.blocks[i].offsets, Offsets{blocks[i].offset});
    EXPECT_EQ(c.blocks[i].sizes, Offsets{blocks[i].size});
    EXPECT_EQ(c.blocks[i].layer, blocks[i].layer);
  }
  // Reversing the order in layer 1 keeps the two primaries apart: B's [20, 60) misses A's [70,
  // 100) and meets just A's alternate [40, 70). B's alternate [60, 100) overlaps both copies of A.
  const std::vector<std::set<uint32_t>> conflicts{{2}, {2}, {0, 1}, {5}, {5, 6}, {3, 4}, {4}};
  for (uint32_t i = 0; i < conflicts.size(); ++i) EXPECT_EQ(conflicts_of(c, i), conflicts[i]) << "block " << i;
  EXPECT_EQ(c.get_layer_usage(1), (std::map<PoolWithId, uint64_t>{{hbm(0), 100}}));
  // A layer index past the last one gives an empty map, not an error.
  EXPECT_TRUE(c.get_layer_usage(2).empty());
  // Unlimited: both groups in layer 0 with their alternates.
  EXPECT_EQ(ex.builder.max_required(), (std::map<PoolWithId, uint64_t>{{hbm(0), 20 + 60 + 80}}));
}

TEST(LayerComposerTest, WorkedExampleAtCapacity90PlacesBWithoutAlternate) {
  WorkedExample ex;
  LayerComposer c = composed(ex.builder, WorkedExample::capacity(90));
  // With its alternate B needs 20 + 80 = 100 bytes, over 90, so the second attempt places it with
  // 20 + 40 = 60. A still fits with its alternate at 15 + 60 = 75.
  ASSERT_EQ(c.layers.size(), 2u);
  EXPECT_FALSE(c.block_of.contains(ex.b_data + 1));
  EXPECT_TRUE(c.block_of.contains(ex.a_data + 1));
  const auto& b_primary = c.blocks[c.block_of.at(ex.b_data)];
  EXPECT_EQ(b_primary.layer, 1u);
  // The data area now ends at 90: B's primary starts at 90 - 40 = 50, A's at 90 - 30 = 60 and A's
  // alternate at 60 - 30 = 30.
  EXPECT_EQ(b_primary.offsets, Offsets{50});
  EXPECT_EQ(c.blocks[c.block_of.at(ex.a_data)].offsets, Offsets{60});
  EXPECT_EQ(c.blocks[c.block_of.at(ex.a_data + 1)].offsets, Offsets{30});

  auto allocator = host_allocator(WorkedExample::capacity(90));
  AllocationManager manager = *ex.builder.instantiate(WorkedExample::capacity(90));
  ASSERT_TRUE(manager.allocate(*allocator).is_ok());
  LayerAllocation b = *manager.get_allocation(ex.b_data);
  // Without an alternate block both copies share one handle.
  EXPECT_EQ(b.handles[0], b.handles[1]);
  EXPECT_EQ(b.layer, 1u);
}

TEST(LayerComposerTest, HbmPoolsAlignTheNextBlockAsFarAsRoomAllows) {
  LayerAllocationBuilder builder;
  const std::vector<PoolWithId> pools{hbm(0), hbm(1)};
  const uint64_t g = ++builder.last_group_id;
  const allocation_id_t id = builder.add_allocation(1, spec_of(pools, {10, 10}), LayerAllocationKind::kData, g, 0);
  LayerComposer c = composed(builder, spec_of(pools, {100, 80}));
  EXPECT_EQ(c.blocks[c.block_of.at(id)].offsets, (Offsets{90, 70}));
  // Stacked independently, the alternate would start at 80 and 60. Alignment brings both pools to
  // 60, at the price of leaving [70, 90) of pool 0 unused.
  EXPECT_EQ(c.blocks[c.block_of.at(id + 1)].offsets, (Offsets{60, 60}));
}

TEST(LayerComposerTest, DataIdSharedWithinAGroupHasOneBlockAndOneAlternate) {
  LayerAllocationBuilder builder;
  const std::vector<PoolWithId> pools{hbm(0)};
  const uint64_t g = ++builder.last_group_id;
  const allocation_id_t first = builder.add_allocation(1, spec_of(pools, {30}), LayerAllocationKind::kData, g, 100);
  const allocation_id_t second = builder.add_allocation(1, spec_of(pools, {30}), LayerAllocationKind::kData, g, 100);
  LayerComposer c = composed(builder, spec_of(pools, {200}));
  EXPECT_EQ(c.blocks.size(), 2u);
  EXPECT_EQ(c.block_of.at(first), c.block_of.at(second));
  EXPECT_EQ(c.block_of.at(first + 1), c.block_of.at(second + 1));
  EXPECT_NE(c.block_of.at(first), c.block_of.at(first + 1));
  // The shared block counts once: 30 bytes for the primary and 30 for the alternate, not 120 for
  // two requests.
  EXPECT_EQ(c.layers[0].usage[0].second, 60u);
}

TEST(LayerComposerTest, TouchingAndEmptyBlocksDoNotConflict) {
  LayerComposer c(spec_of({hbm(0), hbm(1)}, {100, 100}));
  // [0, 10) and [10, 20) touch in pool 0; block 2 is empty in pool 0 inside
  // both and overlaps block 3 in pool 1 only.
  c.blocks = {{{0, 0}, {10, 0}, 0}, {{10, 0}, {10, 0}, 1}, {{5, 0}, {0, 50}, 2}, {{50, 40}, {50, 20}, 3}};
  c.calculate_block_conflicts();
  EXPECT_EQ(conflicts_of(c, 0), std::set<uint32_t>{});
  EXPECT_EQ(conflicts_of(c, 1), std::set<uint32_t>{});
  // In pool 1 block 2 covers [0, 50) and block 3 covers [40, 60), so they share [40, 50).
  EXPECT_EQ(conflicts_of(c, 2), std::set<uint32_t>{3});
  EXPECT_EQ(conflicts_of(c, 3), std::set<uint32_t>{2});
  // The lists are filled once per composer; a second run is refused rather than appended to them.
  EXPECT_EQ(thrown_text([&] { c.calculate_block_conflicts(); }),
            "[mox_api][error]: block conflicts already assigned");
}

// A chain of 70,000 blocks, each overlapping the next in both of two pools:
// the conflict filter must neither wrap a 32-bit index nor list a pair twice.
TEST(LayerComposerTest, ConflictsOfMoreBlocksThanA32BitMatrixIndexAddresses) {
  // The square of 70,000 is 4.9 billion, above 2^32, so a 32-bit row * kBlocks + column would wrap
  // within row 61,356.
  constexpr uint32_t kBlocks = 70000;
  LayerComposer c(spec_of({hbm(0), hbm(1)}, {uint64_t{kBlocks} * 10 + 20, uint64_t{kBlocks} * 10 + 20}));
  c.blocks.reserve(kBlocks);
  // Block i covers [10i, 10i + 15): it shares 5 bytes with its successor and ends before block i +
  // 2 starts. Equal offsets in both pools make every overlapping pair turn up twice.
  for (uint32_t i = 0; i < kBlocks; ++i) c.blocks.push_back({{i * 10ull, i * 10ull}, {15, 15}, 0});
  c.calculate_block_conflicts();
  for (uint32_t i : {0u, 1u, 65535u, 65536u, 65537u, kBlocks - 1}) {
    std::set<uint32_t> expected;
    if (i > 0) expected.insert(i - 1);
    if (i + 1 < kBlocks) expected.insert(i + 1);
    EXPECT_EQ(conflicts_of(c, i), expected) << "block " << i;
    EXPECT_EQ(c.block_conflicts[i].size(), expected.size()) << "block " << i;
  }
}

TEST(LayerComposerTest, SizesThatWouldWrapNeverFit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  LayerAllocationBuilder builder;
  const std::vector<PoolWithId> pools{hbm(0)};
  const uint64_t g = ++builder.last_group_id;
  builder.add_allocation(1, spec_of(pools, {kMax}), LayerAllocationKind::kScratch, g, 0);
  builder.add_allocation(1, spec_of(pools, {kMax}), LayerAllocationKind::kIo, g, 0);
  builder.add_allocation(1, spec_of(pools, {2}), LayerAllocationKind::kData, g, 0);
  // The total saturates at kMax. Plain 64-bit addition of kMax + kMax + 2 would wrap to 0 and make
  // the group appear to fit anywhere.
  EXPECT_EQ(builder.max_required(), (std::map<PoolWithId, uint64_t>{{hbm(0), kMax}}));
  EXPECT_EQ(error_of(builder.instantiate(spec_of(pools, {kMax - 1}))), "Failed to add spec to an empty layer!");
}

TEST(LayerComposerTest, RefusalsOfThePlacement) {
  WorkedExample ex;
  // B needs 20 + 40 = 60 bytes even without its alternate, one more than an empty layer offers.
  EXPECT_EQ(error_of(ex.builder.instantiate(WorkedExample::capacity(59))), "Failed to add spec to an empty layer!");
  EXPECT_EQ(error_of(ex.builder.instantiate(spec_of({hbm(1)}, {1000}))),
            "add_builder_allocations: unknown pool specified");
  LayerComposer c = composed(ex.builder, WorkedExample::capacity(100));
  EXPECT_EQ(thrown_text([&] { (void)c.add_builder_allocations(ex.builder); }),
            "[mox_api][error]: add_builder_allocations called multiple times");
}

TEST(LayerAllocationBuilderTest, IdsAndDataIds) {
  LayerAllocationBuilder builder;
  EXPECT_EQ(++builder.last_group_id, 1u);
  const CoAllocationSpec spec = spec_of({hbm(0)}, {10});
  // Ids advance by two because id + 1 is kept for the alternate of the same request.
  EXPECT_EQ(builder.add_allocation(7, spec, LayerAllocationKind::kData, 1, 0), 2u);
  EXPECT_EQ(builder.add_allocation(7, spec, LayerAllocationKind::kData, 1, 0), 4u);
  const auto& added = builder.groups.at(1).allocations;
  // A data id of 0 is replaced by the request's own id, which keeps unrelated requests in separate
  // blocks.
  EXPECT_EQ(added[0].data_id, 2u);
  EXPECT_EQ(added[1].data_id, 4u);  // data id 0 never shares
  EXPECT_EQ(added[1].checkpoint_id, 7u);
  LayerComposer c = composed(builder, spec_of({hbm(0)}, {100}));
  EXPECT_NE(c.block_of.at(2), c.block_of.at(4));
}

TEST(LayerAllocationBuilderTest, PriorityOrderLiftsSharedDataAndBreaksTiesByFirstRequest) {
  LayerAllocationBuilder builder;
  const CoAllocationSpec spec = spec_of({hbm(0)}, {10});
  builder.add_allocation(1, spec, LayerAllocationKind::kIo, 1, 0);  // id 2
  builder.add_allocation(2, spec, LayerAllocationKind::kIo, 2, 0);  // id 4
  builder.add_allocation(3, spec, LayerAllocationKind::kIo, 3, 0);  // id 6
  builder.groups[4];                                                 // no requests
  builder.groups[1].priority = 5;
  builder.groups[1].data_id = 100;
  builder.groups[2].priority = 9;
  builder.groups[2].data_id = 100;
  builder.groups[3].priority = 7;
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (first request, priority)
  // Sharing data id 100 lifts group 1 from priority 5 to 9, level with group 2, and its earlier
  // request 2 puts it first. The empty group 4 must be left out, since allocations[0] is read from
  // each returned group.
  for (const auto& g : builder.get_groups_in_priority_order()) order.emplace_back(g.allocations[0].id, g.priority);
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 9}, {4, 9}, {6, 7}}));
}

TEST(LayerAllocationBuilderTest, EmptyBuilderNeedsNothingAndPlansNoBlocks) {
  LayerAllocationBuilder builder;
  // Indexing the map creates the group, so this covers a group without requests as well as a
  // builder without allocations.
  builder.groups[1];
  EXPECT_TRUE(builder.max_required().empty());
  auto manager = builder.instantiate(spec_of({hbm(0)}, {100}));
  ASSERT_TRUE(manager.is_ok());
  EXPECT_TRUE(manager->blocks().empty());
  EXPECT_TRUE(manager->usage().empty());
}

TEST(IntervalTrackerTest, ReportsEachOverlapOnceAtTheLaterStart) {
  IntervalTracker t;
  t.id_count = 3;
  // The intervals are half-open and are added out of address order, as a start and an end element
  // each.
  for (auto [start, end, id] : {std::tuple{0, 10, 0}, {10, 20, 1}, {5, 15, 2}}) {
    t.elements.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(id), false});
    t.elements.push_back({static_cast<uint64_t>(end), static_cast<uint64_t>(id), true});
  }
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> calls;
  t.for_overlaps([&](uint64_t id, const std::vector<uint64_t>& open) { calls.emplace_back(id, open); });
  // Id 2 starts at 5 while 0 is open. At address 10 the end of 0 is handled before the start of 1,
  // so 1 sees just 2, and touching intervals do not count as overlapping.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, std::vector<uint64_t>>>{{0, {}}, {2, {0}}, {1, {2}}}));
  // An empty std::function throws as soon as the sweep invokes it.
  EXPECT_THROW(t.for_overlaps({}), std::bad_function_call);
}

}  // namespace
}  // namespace kivo::mox_api::layeralloc::test
