// The checkpoint's side of a planning pass: what it registers with the
// builder (kinds, group, data ids, priorities), that an update needs a
// registration of the same pass, and the debug size query.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mox_api/tests/checkpoint/SwapFixture.h"

namespace kivo::mox_api::test {
namespace {

using layeralloc::LayerAllocationKind;

// Keeps the order of registration, so comparing two of these lists checks the sequence as well as
// the kinds.
std::vector<LayerAllocationKind> KindsOf(const layeralloc::LayerAllocationBuilder::SingleLayerGroup& group) {
  std::vector<LayerAllocationKind> kinds;
  for (const auto& allocation : group.allocations) kinds.push_back(allocation.kind);
  return kinds;
}

TEST(CheckpointLayerAllocationTest, RegistrationInAFreshBuilder) {
  struct Case {
    bool swappable;
    std::vector<LayerAllocationKind> kinds;
  };
  // The order matters, because the index checks below rely on it. Without swapping it is
  // checkpoint io, scratch, io; a swappable checkpoint puts two data allocations in front, the
  // weights first.
  const Case cases[] = {
      {false, {LayerAllocationKind::kIo, LayerAllocationKind::kScratch, LayerAllocationKind::kIo}},
      {true,
       {LayerAllocationKind::kData, LayerAllocationKind::kData, LayerAllocationKind::kIo, LayerAllocationKind::kScratch,
        LayerAllocationKind::kIo}},
  };
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.swappable);
      auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, c.swappable));
      // A new builder for each case starts the numbering over, which is why both cases expect
      // group id 1 and weights data id 2.
      layeralloc::LayerAllocationBuilder builder;
      // Preparing draws the ids and registering uses them, so this call has to come first.
      checkpoint->prepare_for_reallocation(builder);
      ASSERT_TRUE(checkpoint->execution_group->id.has_value());
      EXPECT_EQ(*checkpoint->execution_group->id, 1u);
      EXPECT_EQ(checkpoint->shared_allocations->weights_data_id, 2u);
      checkpoint->register_allocation_requirements(builder, 5);

      ASSERT_EQ(builder.groups.size(), 1u);
      const auto& group = builder.groups.at(1);
      EXPECT_EQ(KindsOf(group), c.kinds);
      EXPECT_EQ(group.priority, 5u);
      for (const auto& allocation : group.allocations) EXPECT_EQ(allocation.checkpoint_id, checkpoint->id);
      EXPECT_EQ(checkpoint->allocation_ids.has_value(), true);
      EXPECT_EQ(checkpoint->swappable_allocation_ids.has_value(), c.swappable);
      if (c.swappable) {
        EXPECT_EQ(group.allocations[0].data_id, 2u);  // the weights, under the shared handle's id
        EXPECT_EQ(group.data_id, 2u);
        EXPECT_NE(group.allocations[1].data_id, 2u);
        EXPECT_EQ(checkpoint->swappable_allocation_ids->weights, group.allocations[0].id);
      } else {
        // Nothing of kind `kData` was registered, so the group's data id stays 0.
        EXPECT_EQ(group.data_id, 0u);
      }
      const auto& ids = *checkpoint->allocation_ids;
      // Skips the two data allocations of a swappable checkpoint: the three ids are then at 2, 3
      // and 4, otherwise at 0, 1 and 2.
      const size_t first = c.swappable ? 2 : 0;
      EXPECT_EQ(ids.checkpoint_io, group.allocations[first].id);
      EXPECT_EQ(ids.hbm_scratch, group.allocations[first + 1].id);
      EXPECT_EQ(ids.io, group.allocations[first + 2].id);
    }
  });
}

TEST(CheckpointLayerAllocationTest, AGroupTakesTheHighestPriorityOfItsCheckpoints) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, false);
    auto a = SetUpCheckpoint(s, app);
    auto b = SetUpCheckpoint(s, app);
    // From here both checkpoints use one group object, so what either draws or registers is seen
    // by the other.
    b->execution_group = a->execution_group;
    // Both orders are tried because a group that simply kept the last priority would pass with 8
    // then 9, and one that kept the first would pass with 9 then 8.
    for (bool higher_first : {true, false}) {
      SCOPED_TRACE(higher_first);
      layeralloc::LayerAllocationBuilder builder;
      a->prepare_for_reallocation(builder);
      b->prepare_for_reallocation(builder);
      // In the second round the group still had priority 9 from the first, so this shows that
      // preparing resets it. Without the reset an old priority would carry over into the new pass.
      EXPECT_EQ(a->execution_group->priority, 0u);
      a->register_allocation_requirements(builder, higher_first ? 9 : 8);
      b->register_allocation_requirements(builder, higher_first ? 8 : 9);
      const uint64_t group = *a->execution_group->id;
      EXPECT_EQ(group, 2u);  // drawn by the last one prepared
      EXPECT_EQ(a->execution_group->priority, 9u);
      ASSERT_EQ(builder.groups.size(), 1u);
      EXPECT_EQ(builder.groups.at(group).priority, 9u);
      // Three allocations from each of the two checkpoints, as neither is swappable.
      EXPECT_EQ(builder.groups.at(group).allocations.size(), 6u);
    }
  });
}

// Runs one full pass, then starts a second and leaves out the registration, to show that the first
// pass's registration does not count for it.
TEST(CheckpointLayerAllocationTest, UpdateNeedsARegistrationOfThisPass) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    const runtime::CoAllocationSpec capacity = OneCheckpointCapacity(*checkpoint, true);
    PlanTogether({&*checkpoint}, capacity, *s.manager);
    ASSERT_TRUE(checkpoint->layer_allocations.has_value());
    // After planning the checkpoint has its places but does not own the memory, and its schedule
    // configuration is still to be updated.
    EXPECT_TRUE(checkpoint->layer_allocations->config_update_pending);
    EXPECT_FALSE(checkpoint->layer_allocations->memory_owned);
    EXPECT_FALSE(checkpoint->allocation_ids.has_value());  // consumed
    EXPECT_EQ(checkpoint->weights_coallocation, checkpoint->swappable_layer_allocations->weights.co_allocations[0]);
    EXPECT_EQ(checkpoint->io_coallocation, checkpoint->layer_allocations->io.co_allocations[0]);

    layeralloc::LayerAllocationBuilder builder;
    checkpoint->prepare_for_reallocation(builder);
    // Preparing drops the results of the previous pass, including the co-allocation pointers, so
    // no stale placement can be used while a new plan is made.
    EXPECT_FALSE(checkpoint->layer_allocations.has_value());
    EXPECT_EQ(checkpoint->io_coallocation, nullptr);
    EXPECT_EQ(checkpoint->weights_coallocation, nullptr);
    // A builder without any registration still instantiates, so the error below comes from the
    // update and not from the planning.
    auto manager = builder.instantiate(capacity);
    ASSERT_TRUE(manager.is_ok());
    EXPECT_EQ(thrown_text([&] { checkpoint->update_allocations(*manager); }),
              "[mox_api][error]: register_allocation_requirements not called");
  });
}

TEST(CheckpointLayerAllocationTest, DebugSizeOfOneChunk) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    const auto& weights = checkpoint->coallocation_plans->weights.layout()->spec.chunks;
    // Guards the access to the first chunk, whose pool and size supply the expected values.
    ASSERT_FALSE(weights.empty());
    const dbn_api::MemoryPool hbm = weights[0].pool_and_id.first;
    const std::string kind_error =
        "Invalid allocation kind. Specify one of: 'hbm_scratch', 'io', 'weights', 'aux', 'resident_weights', "
        "'resident_aux'";
    const std::string location_error = "Invalid memory location. Specify one of 'hbm', 'ddr' and 'host'";
    struct Case {
      std::string kind;
      std::string location;
      uint8_t pool;
      std::string expected;  // a size or a message
    };
    // A valid kind and location without a matching chunk give 0, not an error. The "bogus"/"bogus"
    // row shows that the kind is checked before the location, and "checkpoint_io" is refused
    // although the checkpoint has such an allocation. The cast is needed because adding 1 promotes
    // the id to int, which braces would not narrow back.
    const Case cases[] = {
        {"weights", "hbm", hbm.hbm_pool_id, std::to_string(weights[0].size)},
        {"weights", "ddr", hbm.hbm_pool_id, "0"},
        {"weights", "hbm", static_cast<uint8_t>(hbm.hbm_pool_id + 1), "0"},
        {"checkpoint_io", "hbm", 0, kind_error},
        {"bogus", "bogus", 0, kind_error},
        {"io", "bogus", 0, location_error},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kind + "/" + c.location);
      auto size = checkpoint->dbg_get_allocation_size(c.kind, hbm.vsnode_id, c.location, c.pool);
      // Turns a size or an error into text, so that one `expected` column serves both outcomes.
      EXPECT_EQ(size.is_ok() ? std::to_string(*size) : size.error()->messages().front(), c.expected);
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
