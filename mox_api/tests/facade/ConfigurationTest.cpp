// Configuration passes over registered checkpoints: the capacities a pass
// reserves, the pass priorities in registry order, phases, execution groups,
// a pass that fails while handing out its memory, and the ownership that
// optimize_hbm_swapping settles between layers, and the refusals in a
// multi-process run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/memory/SwapAreaCapacities"
#include "mox_api/tests/facade/FacadeFixture.h"

namespace kivo::mox_api::test {
namespace {

using runtime::PoolWithId;

constexpr dbn_api::MemoryPool kDdr{0, dbn_api::MemoryLocation::kDDR, 255};
constexpr dbn_api::MemoryPool kHbm{0, dbn_api::MemoryLocation::kHBM, 0};
constexpr dbn_api::MemoryPool kHost{0, dbn_api::MemoryLocation::kHost, 255};

TEST(SwapAreaCapacitiesTest, ClampedToFreeMemoryAndOverridesThenRounded) {
  struct Case {
    std::string name;
    std::map<PoolWithId, uint64_t> required;
    layeralloc::SwapAreaLimits limits;
    uint64_t free;
    std::vector<uint64_t> sizes;  // in the map's order
  };
  const Case cases[] = {
      {"HBM override", {{{kHbm, 0}, 10000}}, {qv::nullopt, 4000, qv::nullopt}, 1 << 20, {3584}},
      {"no override, room", {{{kHbm, 0}, 10000}}, {}, 1 << 20, {9728}},
      {"largest free block", {{{kHbm, 0}, 10000}}, {}, 5000, {4608}},
      {"DDR not cut by the HBM override", {{{kDdr, 0}, 10000}, {{kHbm, 0}, 10000}}, {qv::nullopt, 4000, qv::nullopt},
       1 << 20, {9728, 3584}},
      {"each location its own", {{{kDdr, 0}, 10000}, {{kHost, 0}, 10000}}, {2048, qv::nullopt, 1024}, 1 << 20,
       {2048, 1024}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto spec = layeralloc::swap_area_capacities(t.required, t.limits, [&](dbn_api::MemoryPool) { return t.free; });
    ASSERT_TRUE(spec.is_ok());
    std::vector<uint64_t> sizes;
    auto key = t.required.begin();
    for (const auto& chunk : spec->chunks) {
      EXPECT_EQ(chunk.pool_and_id, (key++)->first);
      sizes.push_back(chunk.size);
    }
    EXPECT_EQ(sizes, t.sizes);
  }
}

TEST(SwapAreaCapacitiesTest, ANonZeroTagFailsThePassEvenLast) {
  const std::map<PoolWithId, uint64_t> required = {{{kDdr, 0}, 600}, {{kHbm, 0}, 600}, {{kHbm, 3}, 600}};
  int asked = 0;
  auto spec = layeralloc::swap_area_capacities(required, {}, [&](dbn_api::MemoryPool) {
    ++asked;
    return uint64_t{1} << 20;
  });
  ASSERT_FALSE(spec.is_ok());
  EXPECT_EQ(spec.error()->messages().front(), "finalize_configuration: indexed coallocations are not supported");
  EXPECT_EQ(asked, 2);  // the entries before it were cut
}

TEST(CheckpointConfigurationTest, PassPrioritiesFollowTheRegistryOrder) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, false);
    const std::vector<CheckpointLock> c = {CreateCheckpoint(s, app), CreateCheckpoint(s, app),
                                           CreateCheckpoint(s, app)};
    // Created outside a phase: the last creation planned all three at once.
    const auto handler = c[0]->read()->impl->layer_allocations->io.handler;
    for (const CheckpointLock& lock : c) EXPECT_EQ(lock->read()->impl->layer_allocations->io.handler, handler);

    const int priorities[] = {5, 7, 5};
    for (size_t i = 0; i < c.size(); ++i) c[i]->write()->set_layeralloc_priority(*s.manager, priorities[i]);
    ASSERT_TRUE(Checkpoint::finalize_configuration(*s.manager).is_ok());
    const uint64_t expected[] = {4294967294u, 4294967295u, 4294967293u};
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i]->read()->impl->execution_group->priority, expected[i]) << i;
  });
}

TEST(CheckpointConfigurationTest, APhaseDefersPlanningUntilItIsFinalized) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, true);
    const CheckpointLock first = CreateCheckpoint(s, app);
    EXPECT_TRUE(Configured(first));
    Checkpoint::begin_configuration();
    const CheckpointLock second = CreateCheckpoint(s, app);
    EXPECT_FALSE(Configured(first));
    EXPECT_FALSE(Configured(second));
    EXPECT_TRUE(global_session.configuration_open);
    ASSERT_TRUE(Checkpoint::finalize_configuration(*s.manager).is_ok());
    EXPECT_TRUE(Configured(first));
    EXPECT_TRUE(Configured(second));
    EXPECT_FALSE(global_session.configuration_open);
  });
}

// The DDR and HBM capacities (the largest chunk of each) that hold the
// given requirement, measured in a child and printed: without a limit a
// pass gives every data block a place of its own, so a test that needs
// shared data blocks cuts the capacities with the swap-area overrides.
struct Capacity {
  unsigned long long ddr = 0;
  unsigned long long hbm = 0;
};

Capacity MeasureCapacity(const fx::TempDir& dir,
                         const std::function<runtime::CoAllocationSpec(CheckpointSession&)>& need) {
  const qv::testing::ChildResult measured = ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    Capacity c;
    for (const auto& chunk : need(s).chunks) {
      const dbn_api::MemoryLocation location = chunk.pool_and_id.first.location;
      if (location == dbn_api::MemoryLocation::kDDR) c.ddr = std::max<unsigned long long>(c.ddr, chunk.size);
      if (location == dbn_api::MemoryLocation::kHBM) c.hbm = std::max<unsigned long long>(c.hbm, chunk.size);
    }
    std::printf("capacity=%llu,%llu\n", c.ddr, c.hbm);
  });
  Capacity c;
  const size_t at = measured.out.find("capacity=");
  EXPECT_NE(at, std::string::npos) << measured.out;
  if (at != std::string::npos) {
    EXPECT_EQ(std::sscanf(measured.out.c_str() + at, "capacity=%llu,%llu", &c.ddr, &c.hbm), 2);
  }
  return c;
}

void LimitSwapAreas(const Capacity& c) {
  MoxApiConfig& config = global_session.config_mutable();
  config.override_ddr_swap_area_size = c.ddr;
  config.override_hbm_swap_area_size = c.hbm;
}

// Whether `holder`'s inputs and outputs keep their memory when `taker`
// takes all of its own after `holder` did.
bool IoKeptAfterTakeOver(const CheckpointLock& holder, const CheckpointLock& taker, MoxMemoryManager& manager) {
  std::unordered_set<uint64_t> displaced;
  holder->write()->impl->acquire_memory_ownership(manager, displaced, CheckpointImpl::MemoryToAcquire::kAll, false);
  taker->write()->impl->acquire_memory_ownership(manager, displaced, CheckpointImpl::MemoryToAcquire::kAll, false);
  return holder->read()->impl->layer_allocations->io.is_active();
}

TEST(CheckpointConfigurationTest, AnExecutionGroupSharesOneLayerSideBySide) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    MoxMemoryManager& manager = *s.manager;
    auto app = MakeCheckpointApp(s, false);
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app);
    // Apart, the two take turns in the same memory.
    EXPECT_FALSE(IoKeptAfterTakeOver(a, b, manager));

    const auto own_group = a->read()->impl->execution_group;
    a->write()->add_to_execution_group(*a);  // its own lock: nothing, and no deadlock
    EXPECT_EQ(a->read()->impl->execution_group, own_group);
    a->write()->add_to_execution_group(*b);
    EXPECT_EQ(a->read()->impl->execution_group, b->read()->impl->execution_group);
    ASSERT_TRUE(Checkpoint::finalize_configuration(manager).is_ok());
    EXPECT_EQ(a->read()->impl->layer_allocations->io.layer, b->read()->impl->layer_allocations->io.layer);
    // Together, their inputs and outputs lie side by side.
    EXPECT_TRUE(IoKeptAfterTakeOver(a, b, manager));
    EXPECT_TRUE(IoKeptAfterTakeOver(b, a, manager));

    b->write()->reset_execution_group();  // a keeps the shared group, alone now
    EXPECT_NE(a->read()->impl->execution_group, b->read()->impl->execution_group);
    ASSERT_TRUE(Checkpoint::finalize_configuration(manager).is_ok());
    EXPECT_FALSE(IoKeptAfterTakeOver(a, b, manager));
  });
}

// A checkpoint listed a second time under another id is updated twice in
// one pass, and its second update throws, after the first checkpoint got its
// memory and before the later ones did.
TEST(CheckpointConfigurationTest, AThrowingUpdateLeavesEveryCheckpointUnconfigured) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    MoxMemoryManager& manager = *s.manager;
    auto app = MakeCheckpointApp(s, false);
    const std::vector<CheckpointLock> c = {CreateCheckpoint(s, app), CreateCheckpoint(s, app),
                                           CreateCheckpoint(s, app)};
    CheckpointRegistry& registry = manager.impl().registry;
    for (size_t i = 1; i < c.size(); ++i) registry.set_priority(IdOf(c[i]), 0);
    const uint64_t twin = IdOf(c.back()) + 1000;
    auto [entry, added] = registry.entries.emplace(twin, CheckpointRegistry::Entry{twin, 2147483647, c[0]});
    registry.order.push_back(&entry->second);

    Checkpoint::begin_configuration();
    Checkpoint::prepare_for_reallocation(manager);
    const uint64_t hbm_unplanned = manager.total_hbm_bytes_allocated();
    const uint64_t ddr_unplanned = manager.total_ddr_bytes_allocated();
    EXPECT_THROW((void)Checkpoint::finalize_configuration(manager), std::runtime_error);
    for (const CheckpointLock& lock : c) EXPECT_FALSE(Configured(lock));
    EXPECT_EQ(manager.total_hbm_bytes_allocated(), hbm_unplanned);
    EXPECT_EQ(manager.total_ddr_bytes_allocated(), ddr_unplanned);
    EXPECT_TRUE(global_session.configuration_open);

    registry.remove_checkpoint(twin);
    ASSERT_TRUE(Checkpoint::finalize_configuration(manager).is_ok());
    for (const CheckpointLock& lock : c) EXPECT_TRUE(Configured(lock));
  });
}

TEST(CheckpointConfigurationTest, OptimizeHbmSwappingGivesLayerZeroTheSharedMemory) {
  fx::TempDir dir;
  // Room for one swappable checkpoint's weights without alternates.
  const Capacity one_checkpoint = MeasureCapacity(dir, [](CheckpointSession& s) {
    auto a = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    return OneCheckpointCapacity(*a, /*alternates=*/false);
  });
  ASSERT_GT(one_checkpoint.hbm, 0u);
  ExpectPassesInChild([&] {
    // Room for one checkpoint's weights only: the weights blocks of both
    // layers lie in one place.
    LimitSwapAreas(one_checkpoint);
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, true);
    Checkpoint::begin_configuration();
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app);
    const qv::Result<void> planned = Checkpoint::finalize_configuration(*s.manager);
    ASSERT_TRUE(planned.is_ok()) << qv::format("{}", *planned.error());
    const CheckpointLock by_layer[2] = {a->read()->impl->layer_allocations->io.layer == 0 ? a : b,
                                        a->read()->impl->layer_allocations->io.layer == 0 ? b : a};
    ASSERT_EQ(by_layer[1]->read()->impl->layer_allocations->io.layer, 1u);

    const uint64_t epochs[2] = {by_layer[0]->read()->impl->io_epoch, by_layer[1]->read()->impl->io_epoch};
    const qv::Result<void> settled = Checkpoint::optimize_hbm_swapping(*s.manager);
    ASSERT_TRUE(settled.is_ok()) << qv::format("{}", *settled.error());
    EXPECT_TRUE(by_layer[0]->read()->impl->has_swap_memory_ownership());
    EXPECT_FALSE(by_layer[1]->read()->impl->has_swap_memory_ownership());
    EXPECT_TRUE(by_layer[0]->read()->impl->has_hbm_copy());
    EXPECT_FALSE(by_layer[1]->read()->impl->has_hbm_copy());
    // Only the displaced one learnt that its HBM copy is gone.
    EXPECT_EQ(by_layer[0]->read()->impl->io_epoch, epochs[0]);
    EXPECT_EQ(by_layer[1]->read()->impl->io_epoch, epochs[1] + 1);
  });
}

// Holds a device queue until the test lets it go.
std::atomic<bool> queues_released{false};
bool HoldQueue(void*) {
  while (!queues_released.load()) std::this_thread::yield();
  return true;
}

// The host callbacks reach the checkpoints without their locks: a checkpoint
// whose last outside reference goes while its work waits in a queue stays
// alive until optimize_hbm_swapping has waited for that work.
TEST(CheckpointConfigurationTest, OptimizeHbmSwappingKeepsQueuedCheckpointsAlive) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    auto app = MakeCheckpointApp(s, true);
    const CheckpointLock a = CreateCheckpoint(s, app);
    CheckpointLock b = CreateCheckpoint(s, app);
    const std::weak_ptr<runtime::RwLock<Checkpoint>> watched = b;
    for (uint64_t queue : {0, 1}) global_session->enqueue_cpu_func(&HoldQueue, queue, nullptr, nullptr);
    qv::Result<void> settled;
    std::thread planner([&] { settled = Checkpoint::optimize_hbm_swapping(*s.manager); });
    // b is visited last; its tasks are written under its lock.
    while (b->read()->impl->finalize_tasks.empty()) std::this_thread::yield();
    b.reset();
    EXPECT_FALSE(watched.expired());
    queues_released = true;
    planner.join();
    EXPECT_TRUE(settled.is_ok()) << qv::format("{}", *settled.error());
    EXPECT_TRUE(watched.expired());
  });
}

TEST(CheckpointConfigurationTest, RefusedInAMultiProcessRunOnly) {
  ExpectPassesInChild([&] {
    runtime::KivoAllocator allocator(std::unordered_map<dbn_api::MemoryPool, unsigned long>{});
    MoxMemoryManager manager(allocator);  // never reached
    const CheckpointLock c = BareCheckpoint();
    const std::pair<std::string, std::function<void()>> operations[] = {
        {"begin_configuration", [] { Checkpoint::begin_configuration(); }},
        {"optimize_hbm_swapping", [&] { (void)Checkpoint::optimize_hbm_swapping(manager); }},
        {"add_to_execution_group", [&] { c->write()->add_to_execution_group(*BareCheckpoint()); }},
        {"reset_execution_group", [&] { c->write()->reset_execution_group(); }},
        {"set_layeralloc_priority", [&] { c->write()->set_layeralloc_priority(manager, 1); }},
    };
    mpi_dispatcher.write()->enabled = true;
    ::setenv("PMI_SIZE", "2", 1);
    for (const auto& [name, call] : operations) {
      try {
        call();
        ADD_FAILURE() << name << ": no throw";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[mox_api][error]: " + name + ": not implemented");
      }
    }
    EXPECT_FALSE(global_session.configuration_open);
    ::setenv("PMI_SIZE", "1", 1);
    Checkpoint::begin_configuration();
    EXPECT_TRUE(global_session.configuration_open);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
