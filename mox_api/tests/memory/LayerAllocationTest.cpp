// The run-time side of a plan: reserving and cutting the blocks, handing out
// layer allocations, and the block state machine (activation, eviction,
// validity, switching copies) over the worked example's blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "mox_api/tests/memory/PlanningFixture.h"

namespace kivo::mox_api::layeralloc::test {
namespace {

using Evicted = std::unordered_set<uint64_t>;
constexpr uint64_t kA = WorkedExample::kCheckpointA;
constexpr uint64_t kB = WorkedExample::kCheckpointB;

// The worked example at capacity 100, reserved on a host allocator.
struct Planned {
  WorkedExample ex;
  // Declared first: the allocator outlives every allocation it hands out.
  std::unique_ptr<runtime::KivoAllocator> allocator = host_allocator(WorkedExample::capacity(100));
  AllocationManager manager = *ex.builder.instantiate(WorkedExample::capacity(100));

  Planned() { EXPECT_TRUE(manager.allocate(*allocator).is_ok()); }
  LayerAllocation get(allocation_id_t id) { return *manager.get_allocation(id); }
};

TEST(AllocationManagerTest, AllocateReservesOnceAndCutsEveryBlock) {
  Planned plan;
  EXPECT_EQ(plan.allocator->total_hbm_bytes_allocated(), 512u);  // 100 bytes, rounded
  const auto first = plan.get(plan.ex.a_data).co_allocations[0];
  ASSERT_TRUE(plan.manager.allocate(*plan.allocator).is_ok());
  EXPECT_EQ(plan.allocator->total_hbm_bytes_allocated(), 512u);
  EXPECT_EQ(plan.get(plan.ex.a_data).co_allocations[0], first);
  // A's alternate is [40, 70) of the reservation.
  LayerAllocation a = plan.get(plan.ex.a_data);
  const auto& primary = *a.co_allocations[0]->allocations[0];
  const auto& alternate = *a.co_allocations[1]->allocations[0];
  EXPECT_EQ(primary.size(), 30u);
  EXPECT_EQ(alternate.address() + 30, primary.address());
}

TEST(AllocationManagerTest, GetAllocationRefusals) {
  WorkedExample ex;
  auto allocator = host_allocator(WorkedExample::capacity(100));
  AllocationManager manager = *ex.builder.instantiate(WorkedExample::capacity(100));
  EXPECT_EQ(error_of(manager.get_allocation(ex.a_data)), "allocations have not been assigned yet!");
  ASSERT_TRUE(manager.allocate(*allocator).is_ok());
  EXPECT_EQ(error_of(manager.get_allocation(99)), "unknown allocation id 99");
  // A request without alternate: one block for both copies.
  LayerAllocation io = *manager.get_allocation(ex.a_io);
  EXPECT_EQ(io.handles[0], io.handles[1]);
  EXPECT_FALSE(io.should_switch_allocation());
  EXPECT_FALSE(io.switch_allocation());
  EXPECT_EQ(io.selected, 0);
}

TEST(AllocationManagerTest, FailedReservationLeavesTheManagerUnallocated) {
  WorkedExample ex;
  auto elsewhere = host_allocator(spec_of({hbm(1)}, {100}));  // without the planned pool
  AllocationManager manager = *ex.builder.instantiate(WorkedExample::capacity(100));
  auto r = manager.allocate(*elsewhere);
  EXPECT_EQ(error_of(r), "failed to allocate memory for AllocationManager");
  EXPECT_FALSE(manager.is_allocated());
}

// A block past its chunk cannot be cut: the throw leaves no reservation and
// no half-filled blocks behind, so neither a second allocate nor
// get_allocation takes the manager as allocated.
TEST(AllocationManagerTest, BlockPastItsChunkLeavesTheManagerUnallocated) {
  const CoAllocationSpec capacities = spec_of({hbm(0)}, {1024});
  std::vector<AllocationManager::Block> blocks{{{0}, {512}, 0}, {{768}, {512}, 1}};
  auto allocator = host_allocator(capacities);
  AllocationManager manager(capacities, std::make_shared<ConflictHandler>(std::vector<std::vector<uint32_t>>(2), 2),
                            blocks, {{2, {1, 0}}, {4, {1, 1}}});
  const std::string broken = "[mox_api][error]: failed to create suballocation - invariants broken";
  EXPECT_EQ(thrown_text([&] { (void)manager.allocate(*allocator); }), broken);
  EXPECT_FALSE(manager.is_allocated());
  EXPECT_EQ(allocator->total_hbm_bytes_allocated(), 0u);
  EXPECT_EQ(error_of(manager.get_allocation(2)), "allocations have not been assigned yet!");
  EXPECT_EQ(thrown_text([&] { (void)manager.allocate(*allocator); }), broken);
}

TEST(AllocationManagerTest, BlockIndicesOutsideThePlanThrow) {
  const CoAllocationSpec capacities = spec_of({hbm(0)}, {1024});
  std::vector<AllocationManager::Block> blocks{{{0}, {512}, 0}};
  auto allocator = host_allocator(capacities);
  AllocationManager manager(capacities, std::make_shared<ConflictHandler>(std::vector<std::vector<uint32_t>>(1), 1),
                            blocks, {{2, {1, 5}}, {4, {1, 0}}, {5, {1, 9}}, {6, {1, 0}}, {7, {2, 0}}});
  ASSERT_TRUE(manager.allocate(*allocator).is_ok());
  EXPECT_EQ(thrown_text([&] { (void)manager.get_allocation(2); }), "[mox_api][error]: Broken invariant, bad block index");
  EXPECT_EQ(thrown_text([&] { (void)manager.get_allocation(4); }),
            "[mox_api][error]: Broken invariant, bad alternate block index");
  EXPECT_EQ(thrown_text([&] { (void)manager.get_allocation(6); }),
            "[mox_api][error]: Alt and primary allocation belongs to different checkpoints!");
}

TEST(LayerAllocationTest, NeedsASharedHandler) {
  ConflictHandler handler({{}}, 1);
  EXPECT_THROW(LayerAllocation(handler, {}, {}, 0, nullptr, nullptr), std::bad_weak_ptr);
}

// One step of the state machine: what a holder does, what it answers and
// which checkpoints it evicts.
enum class Op { kActivate, kDeactivate, kMarkValid, kIsActive, kDataValid, kSwitch, kShouldSwitch };
struct Step {
  const char* holder;
  Op op;
  bool answer;  // for kMarkValid: whether it succeeds
  Evicted evicted;
};

TEST(LayerAllocationTest, StateMachineOverTheWorkedExample) {
  Planned plan;
  std::map<std::string, LayerAllocation> holders;
  holders.emplace("A", plan.get(plan.ex.a_data));
  holders.emplace("A2", plan.get(plan.ex.a_data));  // a second holder of A's blocks
  holders.emplace("B", plan.get(plan.ex.b_data));
  holders.emplace("Bscratch", plan.get(plan.ex.b_scratch));
  holders.emplace("Ascratch", plan.get(plan.ex.a_scratch));
  const Step steps[] = {
      {"A", Op::kActivate, true, {}},
      {"A", Op::kActivate, false, {}},  // twice through one holder
      {"A", Op::kMarkValid, true, {}},
      {"A", Op::kDataValid, true, {}},
      {"B", Op::kSwitch, true, {}},     // B's alternate overlaps A's primary
      {"B", Op::kActivate, true, {kA}},
      {"A", Op::kIsActive, false, {}},
      {"A", Op::kMarkValid, false, {}},  // freed by the conflict
      {"A", Op::kActivate, true, {kB}},
      {"A", Op::kDataValid, false, {}},
      {"A", Op::kMarkValid, true, {}},
      {"A2", Op::kActivate, false, {}},  // the block is already taken
      {"A2", Op::kDataValid, true, {}},  // and loaded: no reload
      {"B", Op::kActivate, true, {kA}},  // two active users, one id
      {"A2", Op::kIsActive, false, {}},
      {"A", Op::kDeactivate, false, {}},  // already free: nothing
      {"Ascratch", Op::kActivate, true, {}},
      {"Bscratch", Op::kActivate, true, {kA}},
      {"Bscratch", Op::kDeactivate, false, {kB}},
      {"Bscratch", Op::kIsActive, false, {}},
      {"Ascratch", Op::kSwitch, false, {}},  // no alternate
      {"Ascratch", Op::kShouldSwitch, false, {}},
      {"A", Op::kSwitch, true, {}},
      {"A2", Op::kShouldSwitch, true, {}},  // A switched the copies of their primary
      {"A2", Op::kSwitch, true, {}},
      {"A2", Op::kShouldSwitch, false, {}},
      {"A", Op::kShouldSwitch, false, {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " (" << s.holder << ")");
    LayerAllocation& h = holders.at(s.holder);
    Evicted evicted;
    bool answer = false;
    switch (s.op) {
      case Op::kActivate: answer = h.activate(evicted); break;
      case Op::kDeactivate: h.deactivate(evicted); break;
      case Op::kMarkValid: {
        const std::string text = thrown_text([&] { h.mark_data_valid(); });
        answer = text.empty();
        if (!answer) {
          EXPECT_EQ(text, "[mox_api][error]: Only an active block can enter valid state!");
        }
        break;
      }
      case Op::kIsActive: answer = h.is_active(); break;
      case Op::kDataValid: answer = h.data_is_valid(); break;
      case Op::kSwitch: answer = h.switch_allocation(); break;
      case Op::kShouldSwitch: answer = h.should_switch_allocation(); break;
    }
    EXPECT_EQ(answer, s.answer);
    EXPECT_EQ(evicted, s.evicted);
  }
  const std::vector<uint32_t> conflicting = holders.at("B").dbg_get_conflicting_ids();  // in no set order
  EXPECT_EQ(std::set<uint32_t>(conflicting.begin(), conflicting.end()), (std::set<uint32_t>{3, 4}));
}

}  // namespace
}  // namespace kivo::mox_api::layeralloc::test
