// Seeded random planning passes: whatever the groups, pools and capacities,
// every block lies inside its pool, the data of a layer is disjoint from
// itself and from the layer's non-data area, requests sharing a data id share
// a block in a layer, conflict lists equal a pairwise overlap test, and the
// placement fails exactly when some group alone does not fit an empty layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "mox_api/src/lib/memory/IntervalTracker"
#include "mox_api/tests/memory/PlanningFixture.h"

namespace kivo::mox_api::layeralloc::test {
namespace {

struct RandomPlan {
  std::vector<PoolWithId> pools;
  CoAllocationSpec capacities;
  LayerAllocationBuilder builder;
};

RandomPlan random_plan(std::mt19937_64& rng) {
  RandomPlan plan;
  auto pick = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  const uint64_t pool_count = pick(1, 3);
  for (uint64_t p = 0; p < pool_count; ++p) {
    plan.pools.push_back(pick(0, 3) == 0 ? PoolWithId{{1, dbn_api::MemoryLocation::kDDR, 255}, static_cast<uint8_t>(p)}
                                         : hbm(static_cast<uint8_t>(p)));
    plan.capacities.chunks.push_back({plan.pools.back(), pick(50, 400)});
  }
  const uint64_t shared_data_ids[] = {1000, 1002};
  const uint64_t group_count = pick(1, 8);
  for (uint64_t g = 1; g <= group_count; ++g) {
    const uint64_t requests = pick(1, 6);
    for (uint64_t r = 0; r < requests; ++r) {
      std::vector<uint64_t> sizes(pool_count);
      for (uint64_t& s : sizes) s = pick(0, 2) == 0 ? 0 : pick(1, 90);
      const auto kind = static_cast<LayerAllocationKind>(pick(0, 2));
      const uint64_t data_id = kind == LayerAllocationKind::kData && pick(0, 3) == 0 ? shared_data_ids[pick(0, 1)] : 0;
      plan.builder.add_allocation(g, spec_of(plan.pools, sizes), kind, g, data_id);
    }
    plan.builder.groups[g].priority = pick(0, 4);
  }
  return plan;
}

// The group's need alone in an empty layer, without alternates.
bool fits_alone(const LayerAllocationBuilder::SingleLayerGroup& g, const RandomPlan& plan) {
  for (size_t p = 0; p < plan.pools.size(); ++p) {
    uint64_t scratch = 0, io = 0, data = 0;
    std::set<uint64_t> data_ids;
    for (const auto& a : g.allocations) {
      uint64_t size = 0;
      for (const auto& chunk : a.spec.chunks) {
        if (chunk.pool_and_id == plan.pools[p]) size = chunk.size;
      }
      if (a.kind == LayerAllocationKind::kScratch) scratch = std::max(scratch, size);
      if (a.kind == LayerAllocationKind::kIo) io += size;
      if (a.kind == LayerAllocationKind::kData && data_ids.insert(a.data_id).second) data += size;
    }
    if (scratch + io + data > plan.capacities.chunks[p].size) return false;
  }
  return true;
}

bool overlaps(const AllocationManager::Block& a, const AllocationManager::Block& b, size_t pools) {
  for (size_t p = 0; p < pools; ++p) {
    if (a.sizes[p] == 0 || b.sizes[p] == 0) continue;
    if (a.offsets[p] < b.offsets[p] + b.sizes[p] && b.offsets[p] < a.offsets[p] + a.sizes[p]) return true;
  }
  return false;
}

void check_blocks_inside_pools(const LayerComposer& c) {
  for (const auto& block : c.blocks) {
    for (size_t p = 0; p < c.pools.chunks.size(); ++p) {
      EXPECT_LE(block.offsets[p] + block.sizes[p], c.pools.chunks[p].size);
    }
  }
}

void check_data_areas(const LayerComposer& c) {
  const size_t n = c.pools.chunks.size();
  std::map<std::pair<uint32_t, uint64_t>, uint32_t> block_of_data;  // (layer, data id) -> block
  std::map<uint32_t, std::set<uint32_t>> data_blocks;                // layer -> blocks
  for (const auto& [id, spec] : c.specs) {
    const uint32_t block = c.block_of.at(id);
    const uint32_t layer = c.blocks[block].layer;
    if (spec.kind != LayerAllocationKind::kData) {
      for (size_t p = 0; p < n; ++p) EXPECT_LE(c.blocks[block].offsets[p] + spec.sizes[p], c.layers[layer].usage[p].first);
      continue;
    }
    auto [it, inserted] = block_of_data.try_emplace({layer, spec.data_id}, block);
    EXPECT_EQ(it->second, block) << "data id " << spec.data_id << " in layer " << layer;
    data_blocks[layer].insert(block);
  }
  for (const auto& [layer, blocks] : data_blocks) {
    for (uint32_t b : blocks) {
      for (size_t p = 0; p < n; ++p) {
        if (c.blocks[b].sizes[p] != 0) {
          EXPECT_GE(c.blocks[b].offsets[p], c.layers[layer].usage[p].first);
        }
      }
      for (uint32_t other : blocks) {
        if (other != b) {
          EXPECT_FALSE(overlaps(c.blocks[b], c.blocks[other], n)) << b << " and " << other;
        }
      }
    }
  }
}

void check_conflicts_pairwise(const LayerComposer& c) {
  const size_t n = c.pools.chunks.size();
  for (uint32_t i = 0; i < c.blocks.size(); ++i) {
    std::set<uint32_t> expected;
    for (uint32_t j = 0; j < c.blocks.size(); ++j) {
      if (j != i && overlaps(c.blocks[i], c.blocks[j], n)) expected.insert(j);
    }
    const auto& listed = c.block_conflicts[i];
    EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), expected) << "block " << i;
    EXPECT_EQ(listed.size(), expected.size()) << "repeats in block " << i;
  }
}

TEST(LayerPlanningPropertyTest, RandomPlansKeepThePlacementRules) {
  int placed = 0, refused = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    RandomPlan plan = random_plan(rng);
    bool all_fit = true;
    for (const auto& [id, g] : plan.builder.groups) all_fit = all_fit && fits_alone(g, plan);
    LayerComposer c(plan.capacities);
    auto added = c.add_builder_allocations(plan.builder);
    EXPECT_EQ(added.is_ok(), all_fit) << error_of(added);
    EXPECT_EQ(plan.builder.instantiate(plan.capacities).is_ok(), all_fit);
    if (!added.is_ok()) {
      EXPECT_EQ(error_of(added), "Failed to add spec to an empty layer!");
      ++refused;
      continue;
    }
    ++placed;
    check_blocks_inside_pools(c);
    check_data_areas(c);
    check_conflicts_pairwise(c);
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes are exercised.
  EXPECT_GT(placed, 50);
  EXPECT_GT(refused, 20);
}

// Blocks set by hand on a coarse grid, so that many start or end at one
// address, touch, or have no bytes in a pool (in the first pool too, where
// every pair must come from the later pools), in one to three pools: the
// lists equal the pairwise test exactly, with no pair twice.
TEST(LayerPlanningPropertyTest, ConflictListsEqualAPairwiseTestOnMixedBlocks) {
  struct Case {
    size_t pools;
    int empty_in_first;  // in 8: blocks without bytes in the first pool
  };
  for (const Case& mix : {Case{1, 1}, Case{2, 1}, Case{2, 8}, Case{3, 2}, Case{3, 8}}) {
    SCOPED_TRACE(::testing::Message() << mix.pools << " pools, " << mix.empty_in_first << "/8 empty in the first");
    std::mt19937_64 rng(mix.pools * 8 + static_cast<uint64_t>(mix.empty_in_first));
    auto pick = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    std::vector<PoolWithId> pools;
    for (size_t p = 0; p < mix.pools; ++p) pools.push_back(hbm(static_cast<uint8_t>(p)));
    LayerComposer c(spec_of(pools, std::vector<uint64_t>(mix.pools, 1000)));
    for (uint32_t b = 0; b < 600; ++b) {
      AllocationManager::Block block{std::vector<uint64_t>(mix.pools), std::vector<uint64_t>(mix.pools), b % 5};
      for (size_t p = 0; p < mix.pools; ++p) {
        block.offsets[p] = pick(0, 40) * 10;
        const bool empty = p == 0 ? pick(0, 7) < static_cast<uint64_t>(mix.empty_in_first) : pick(0, 5) == 0;
        block.sizes[p] = empty ? 0 : pick(1, 8) * 10;
      }
      c.blocks.push_back(std::move(block));
    }
    c.calculate_block_conflicts();
    for (uint32_t i = 0; i < c.blocks.size(); ++i) {
      std::vector<uint32_t> expected;
      for (uint32_t j = 0; j < c.blocks.size(); ++j) {
        if (j != i && overlaps(c.blocks[i], c.blocks[j], mix.pools)) expected.push_back(j);
      }
      std::vector<uint32_t> listed = c.block_conflicts[i];
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, expected) << "block " << i;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// The debug query hands the lists out unsorted, so their order is what the
// pair-by-pair sweep over each pool gives: checked against that sweep on
// blocks that share no address (only ties may be ordered either way).
TEST(LayerPlanningPropertyTest, ConflictListsKeepTheOrderOfThePairByPairSweep) {
  for (size_t npools : {1, 2, 3}) {
    std::mt19937_64 rng(77 + npools);
    auto pick = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    std::vector<PoolWithId> pools;
    for (size_t p = 0; p < npools; ++p) pools.push_back(hbm(static_cast<uint8_t>(p)));
    LayerComposer c(spec_of(pools, std::vector<uint64_t>(npools, 1u << 30)));
    for (uint32_t b = 0; b < 700; ++b) {
      AllocationManager::Block block{std::vector<uint64_t>(npools), std::vector<uint64_t>(npools), b % 5};
      for (size_t p = 0; p < npools; ++p) {
        block.offsets[p] = pick(0, 1000000000);
        block.sizes[p] = pick(0, 9) == 0 ? 0 : pick(1, 60000000);
      }
      c.blocks.push_back(std::move(block));
    }
    c.calculate_block_conflicts();
    const size_t nb = c.blocks.size();
    std::vector<std::vector<uint32_t>> ref(nb);
    std::vector<bool> bits(nb * nb);
    for (size_t p = 0; p < npools; ++p) {
      IntervalTracker t;
      t.id_count = nb;
      for (uint32_t i = 0; i < nb; ++i) {
        if (c.blocks[i].sizes[p] == 0) continue;
        t.elements.push_back({c.blocks[i].offsets[p], i, false});
        t.elements.push_back({c.blocks[i].offsets[p] + c.blocks[i].sizes[p], i, true});
      }
      t.for_overlaps([&](unsigned long j, const std::vector<unsigned long>& open) {
        for (unsigned long i : open) {
          const size_t lo = std::min<size_t>(i, j), hi = std::max<size_t>(i, j);
          if (bits[lo * nb + hi]) continue;
          bits[lo * nb + hi] = true;
          ref[lo].push_back(static_cast<uint32_t>(hi));
          ref[hi].push_back(static_cast<uint32_t>(lo));
        }
      });
    }
    for (size_t i = 0; i < nb; ++i) ASSERT_EQ(c.block_conflicts[i], ref[i]) << npools << " pools, block " << i;
  }
}

}  // namespace
}  // namespace kivo::mox_api::layeralloc::test
