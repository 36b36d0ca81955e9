// Memory ownership on the simulated device: checkpoints whose blocks overlap
// take them from each other, the displaced ones learn it, and the owner's
// HBM blocks hold its weights and aux tensors from its DDR home again.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "mox_api/tests/checkpoint/SwapFixture.h"

namespace kivo::mox_api::test {
namespace {

using MemoryToAcquire = CheckpointImpl::MemoryToAcquire;

// Two checkpoints take turns as owner ten times. Each turn checks the acquisition first, then the
// swap-in, because the acquisition hands over only the blocks: the data in HBM is stale until
// ensure_swapped_in copies it back from the DDR home.
TEST(CheckpointOwnershipTest, AlternatingOwnersFindTheirOwnWeightsInHbm) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    // The copies have to be carried out here, since the test compares HBM contents with the DDR
    // homes at the end of each turn. The tests that look only at flags and counters run with mock
    // set.
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    ZuntaSimHooks& device = SimulatedDeviceMemory();
    auto app = MakeCheckpointApp(s, true);
    auto a = SetUpCheckpoint(s, app);
    auto b = SetUpCheckpoint(s, app);
    // The four DDR homes get seeds 1 to 4, so a's weights, a's aux, b's weights and b's aux all
    // differ. With equal patterns, data left behind by the other checkpoint would pass as the
    // owner's own.
    uint8_t seed = 1;
    for (CheckpointImpl* c : {&*a, &*b}) {
      WriteChunks(device, *c->weights_swapper->ddr_swap->allocation, seed++);
      WriteChunks(device, *c->aux_swapper->ddr_swap->allocation, seed++);
    }
    // Without room for alternates both checkpoints' data blocks lie in one
    // place: every switch evicts the other's weights.
    PlanTogether({&*a, &*b}, OneCheckpointCapacity(*a, /*alternates=*/false), *s.manager);

    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      CheckpointImpl& owner = i % 2 == 0 ? *a : *b;
      CheckpointImpl& other = i % 2 == 0 ? *b : *a;
      // Both epochs are read before the takeover, because TakeOver also lets the displaced
      // checkpoint react, which is what may advance its epoch.
      const uint64_t other_epoch = other.io_epoch;
      const uint64_t owner_epoch = owner.io_epoch;
      const std::set<uint64_t> displaced = TakeOver(owner, {&other}, *s.manager);
      // In round 0 nobody owns the memory yet, so nothing is displaced and no epoch moves. From
      // round 1 on the previous owner is the one displaced.
      EXPECT_EQ(displaced, (i == 0 ? std::set<uint64_t>{} : std::set<uint64_t>{other.id}));
      EXPECT_EQ(other.io_epoch, other_epoch + (i == 0 ? 0 : 1));
      EXPECT_EQ(owner.io_epoch, owner_epoch);
      EXPECT_FALSE(other.has_hbm_copy());
      // Owning the blocks does not make their data valid: in round 0 the owner was never swapped
      // in, and later its copy was lost when the other checkpoint took over.
      EXPECT_FALSE(owner.has_hbm_copy());
      EXPECT_TRUE(owner.has_swap_memory_ownership());
      EXPECT_FALSE(other.has_swap_memory_ownership());
      EXPECT_EQ(s.manager->impl().acquisition_count, 0u);  // no alternate: reset at every acquisition

      const qv::Result<void> swapped = owner.ensure_swapped_in(*s.manager);
      ASSERT_TRUE(swapped.is_ok()) << qv::format("{}", *swapped.error());
      EXPECT_TRUE(owner.has_hbm_copy());
      EXPECT_FALSE(owner.layer_allocations->config_update_pending);
      ExpectHbmHoldsDdrHome(device, owner);
    }
  });
}

// Each row marks by hand which blocks were lost, then calls memory_ownership_lost directly, so no
// competing checkpoint is needed. The epoch moves by at most one, however much was lost.
TEST(CheckpointOwnershipTest, IoEpochAdvancesOnlyWhenIoOrTheHbmCopyWasLost) {
  struct Case {
    const char* name;
    bool swappable;
    bool io_active;
    bool weights_valid;
    bool aux_valid;
    // Losing these blocks alone must not advance the epoch, as the fifth row shows: io is still
    // active, both others are gone, and the advance is 0.
    bool others_active;  // checkpoint_io and hbm_scratch
    uint64_t advance;
  };
  const Case cases[] = {
      {"nothing lost", true, true, true, true, true, 0},
      {"io lost", true, false, true, true, true, 1},
      {"weights invalid", true, true, false, true, true, 1},
      {"aux invalid", true, true, true, false, true, 1},
      {"fixed weights, only scratch and other tensors lost", false, true, false, false, false, 0},
      {"fixed weights, io lost", false, false, true, true, true, 1},
  };
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    // A new checkpoint per row keeps flags cleared for one row from leaking into the next.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, c.swappable));
      PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
      (void)TakeOver(*checkpoint, {}, *s.manager);
      // The swap-in makes the weights and aux data valid first, so that a row's false flag is the
      // only thing missing from the HBM copy.
      ASSERT_TRUE(checkpoint->ensure_swapped_in(*s.manager).is_ok());
      ASSERT_TRUE(checkpoint->layer_allocations->memory_owned);
      BlockOf(checkpoint->layer_allocations->io).active = c.io_active;
      BlockOf(checkpoint->layer_allocations->checkpoint_io).active = c.others_active;
      BlockOf(checkpoint->layer_allocations->hbm_scratch).active = c.others_active;
      // Only a swappable checkpoint has these blocks set here. For the fixed-weights rows the two
      // validity columns therefore have no effect, which is why false in both still expects no
      // advance.
      if (c.swappable) {
        BlockOf(checkpoint->swappable_layer_allocations->weights).data_valid = c.weights_valid;
        BlockOf(checkpoint->swappable_layer_allocations->aux).data_valid = c.aux_valid;
      }
      const uint64_t before = checkpoint->io_epoch;
      checkpoint->memory_ownership_lost();
      EXPECT_FALSE(checkpoint->layer_allocations->memory_owned);
      EXPECT_EQ(checkpoint->io_epoch, before + c.advance);
    }
  });
}

// Counted acquisitions move evicted data to its other block at multiples of 7
// when the checkpoint's previous acquisition was fewer than 4 counts ago.
TEST(CheckpointOwnershipTest, RebalancingMovesEvictedDataToTheOtherBlock) {
  // A move needs a counted acquisition, evicted blocks, a new count divisible by 7 and a distance
  // below 4. For example, count 6 with stamp 5 becomes 7 at distance 2 and moves; stamp 3 gives
  // distance 4 and stays.
  struct Case {
    uint64_t count_before;  // the manager's counter before the acquisition
    uint64_t stamp;         // the checkpoint's previous acquisition
    bool count_use;
    bool blocks_active;  // the weights and aux blocks were not taken over
    bool moves;
  };
  const Case cases[] = {
      {6, 5, true, false, true},     // now 7, distance 2
      {6, 4, true, false, true},     // distance 3
      {6, 3, true, false, false},    // distance 4
      {13, 12, true, false, true},   // now 14
      {7, 7, true, false, false},    // now 8
      {6, 5, true, true, false},     // nothing was taken
      {7, 5, false, false, false},   // not counted
      {6, 100, true, false, false},  // counter reset since: the distance wraps
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1, true, false, true},  // now 0
  };
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    const runtime::CoAllocationSpec capacity = OneCheckpointCapacity(*checkpoint, true);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.count_before << " " << c.stamp << " " << c.count_use << " "
                                        << c.blocks_active);
      // Planning again for each row brings the selection back to the primary block. Otherwise the
      // third row, which expects block 0, would start from the alternate chosen by the second.
      PlanTogether({&*checkpoint}, capacity, *s.manager);
      auto& blocks = *checkpoint->swappable_layer_allocations;
      // The two handles must differ, or there would be no other block to move to and the counter
      // would restart at 0 instead of counting.
      ASSERT_NE(blocks.weights.handles[0], blocks.weights.handles[1]);
      ASSERT_NE(blocks.aux.handles[0], blocks.aux.handles[1]);
      // An inactive block stands for one that another checkpoint took. If it is still active its
      // data is in place, and moving it would gain nothing.
      BlockOf(blocks.weights).active = c.blocks_active;
      BlockOf(blocks.aux).active = c.blocks_active;
      s.manager->impl().acquisition_count = c.count_before;
      checkpoint->last_acquisition_stamp = c.stamp;
      // Cleared so that the check below sees only what this acquisition sets: a move leaves an
      // update pending, while taking the blocks back in place does not.
      checkpoint->layer_allocations->config_update_pending = false;

      (void)TakeOver(*checkpoint, {}, *s.manager, c.count_use);
      // Unsigned arithmetic wraps on purpose: in the last row the maximum plus 1 is 0, a multiple
      // of 7, and its distance from the maximum minus 1 is 2, so the data moves. With stamp 100
      // and count 7 the difference wraps to a huge value and nothing moves.
      const uint64_t now = c.count_before + (c.count_use ? 1 : 0);
      EXPECT_EQ(s.manager->impl().acquisition_count, now);
      EXPECT_EQ(checkpoint->last_acquisition_stamp, now);
      const uint8_t selected = c.moves ? 1 : 0;
      EXPECT_EQ(blocks.weights.selected, selected);
      EXPECT_EQ(blocks.aux.selected, selected);
      // The checkpoint's current co-allocations must follow the selected index, or its schedules
      // would be assigned to the block it just left.
      EXPECT_EQ(checkpoint->weights_coallocation, blocks.weights.co_allocations[selected]);
      EXPECT_EQ(checkpoint->aux_coallocation, blocks.aux.co_allocations[selected]);
      EXPECT_EQ(checkpoint->layer_allocations->config_update_pending, c.moves);
      EXPECT_TRUE(BlockOf(blocks.weights).active);
      // The other holders of the primary block follow the switch.
      EXPECT_EQ(blocks.weights.handler->blocks[blocks.weights.handles[0].block()].use_alternate, selected);
    }
  });
}

TEST(CheckpointOwnershipTest, WithoutAlternateTheCounterRestartsAtEveryAcquisition) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, false), *s.manager);
    const auto& weights = checkpoint->swappable_layer_allocations->weights;
    // Equal handles are how a plan without an alternate shows itself.
    ASSERT_EQ(weights.handles[0], weights.handles[1]);
    for (bool count_use : {false, true}) {
      // A nonzero start makes the restart visible: without it the counter would read 5, or 6 when
      // counted.
      s.manager->impl().acquisition_count = 5;
      // Ownership is cleared by hand so that the second round takes the blocks again; an
      // acquisition by the current owner would leave the counter running.
      checkpoint->layer_allocations->memory_owned = false;
      (void)TakeOver(*checkpoint, {}, *s.manager, count_use);
      EXPECT_EQ(s.manager->impl().acquisition_count, 0u);
      EXPECT_EQ(checkpoint->last_acquisition_stamp, 0u);
      EXPECT_EQ(weights.selected, 0);
    }
    // Owned: a further acquisition only counts.
    (void)TakeOver(*checkpoint, {}, *s.manager, true);
    // The loop left the counter at 0, so 1 shows that this call counted and did not restart it.
    EXPECT_EQ(s.manager->impl().acquisition_count, 1u);
  });
}

// The acquisition displaces b before the reassignment throws. The caller's set must still name b,
// since b has lost its memory whether or not a could use it.
TEST(CheckpointOwnershipTest, AFailedReassignmentStillReportsTheDisplaced) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, true);
    auto a = SetUpCheckpoint(s, app);
    auto b = SetUpCheckpoint(s, app);
    PlanTogether({&*a, &*b}, OneCheckpointCapacity(*a, true), *s.manager);
    (void)TakeOver(*b, {}, *s.manager);

    // Another holder moved a's weights to an alternate that no schedule
    // can take.
    auto& weights = a->swappable_layer_allocations->weights;
    // The empty co-allocation makes the assignment fail, and the use_alternate mark below makes
    // a's acquisition choose it.
    weights.co_allocations[1] = std::make_shared<const runtime::CoAllocation>();
    weights.handler->blocks[weights.handles[0].block()].use_alternate = 1;
    std::unordered_set<uint64_t> displaced;
    const std::string thrown = thrown_text(
        [&] { a->acquire_memory_ownership(*s.manager, displaced, MemoryToAcquire::kAll, false); });
    // Only the prefix is compared, as the text after it comes from the failed assignment.
    EXPECT_EQ(thrown.rfind("[mox_api][error]: failed to assign aux and weights: ", 0), 0u) << thrown;
    EXPECT_EQ(displaced, std::unordered_set<uint64_t>{b->id});
    EXPECT_TRUE(a->layer_allocations->config_update_pending);
    // Not recording ownership, and leaving the update pending, keeps the half-done acquisition
    // from passing as complete.
    EXPECT_FALSE(a->layer_allocations->memory_owned);
    EXPECT_EQ(weights.selected, 1);
  });
}

TEST(CheckpointOwnershipTest, OwnershipPreconditions) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    std::unordered_set<uint64_t> displaced;
    EXPECT_EQ(thrown_text([&] {
                checkpoint->acquire_memory_ownership(*s.manager, displaced, MemoryToAcquire::kAll, true);
              }),
              "[mox_api][error]: Configuration has not been finalized!");
    // The call asked to be counted, yet the counter is still 0: the check for a finished plan
    // comes before any change of state.
    EXPECT_EQ(s.manager->impl().acquisition_count, 0u);
    // Before planning there is nothing to give up, so this neither throws nor reports anyone.
    checkpoint->deactivate_all_allocations(displaced);
    EXPECT_TRUE(displaced.empty());

    PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
    EXPECT_EQ(thrown_text([&] { (void)checkpoint->ensure_swapped_in(*s.manager); }),
              "[mox_api][error]: ensure_swapped_in called without memory ownership");
    // The swappable blocks alone: never recorded as owned.
    checkpoint->acquire_memory_ownership(*s.manager, displaced, MemoryToAcquire::kSwappableOnly, false);
    EXPECT_TRUE(checkpoint->has_swap_memory_ownership());
    EXPECT_FALSE(BlockOf(checkpoint->layer_allocations->io).active);
    EXPECT_FALSE(checkpoint->layer_allocations->memory_owned);
    (void)TakeOver(*checkpoint, {}, *s.manager);
    // No checkpoint is exempt here: the set receives the caller's own id too, as the holder whose
    // blocks were deactivated.
    checkpoint->deactivate_all_allocations(displaced);
    EXPECT_EQ(displaced, std::unordered_set<uint64_t>{checkpoint->id});
    EXPECT_FALSE(checkpoint->has_swap_memory_ownership());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
