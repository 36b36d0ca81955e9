// The facade's hold on the device: ownership of a checkpoint's memory taken
// from the checkpoints it overlaps, the IO epoch that tells their outputs,
// the weights that come back after a displacement, and activation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxTypes"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

qv::Result<void> EnsureHbmCopy(const CheckpointLock& lock, MoxMemoryManager& manager) {
  return lock->write()->ensure_hbm_copy(manager, false);
}

TEST(HbmCopyTest, BeforeConfigurationRefusedAfterMovingTheEpoch) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    Checkpoint::begin_configuration();
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    const uint64_t before = Epoch(a);
    EXPECT_EQ(FirstMessage(EnsureHbmCopy(a, *s.manager)), "Call finalize_configuration() before this operation");
    EXPECT_FALSE(a->read()->io_is_valid(before));
    EXPECT_TRUE(a->read()->io_is_valid(before + 1));
  });
}

// Two checkpoints planned into overlapping memory: the second's copy
// displaces the first, whose epoch moves on.
TEST(HbmCopyTest, TakingOverlappingMemoryDisplacesTheOwner) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, true);
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app);
    ASSERT_TRUE(EnsureHbmCopy(a, *s.manager).is_ok());
    ASSERT_TRUE(Owns(a));
    const uint64_t a_epoch = Epoch(a), b_epoch = Epoch(b);
    const qv::Result<void> taken = EnsureHbmCopy(b, *s.manager);
    ASSERT_TRUE(taken.is_ok()) << qv::format("{}", *taken.error());
    EXPECT_TRUE(Owns(b));
    EXPECT_FALSE(Owns(a));
    EXPECT_EQ(Epoch(a), a_epoch + 1);
    EXPECT_EQ(Epoch(b), b_epoch + 1);
  });
}


// The owner's further copies take nothing over: each moves the epoch and
// counts a counted use, and HBM data that went invalid while the memory
// stayed owned is swapped in again.
TEST(HbmCopyTest, TheOwnersFurtherCopiesCountAndSwapIn) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    ASSERT_TRUE(EnsureHbmCopy(a, *s.manager).is_ok());
    uint64_t& uses = s.manager->impl().acquisition_count;
    for (bool count_use : {false, true, true}) {
      const uint64_t epoch = Epoch(a), uses_before = uses;
      ASSERT_TRUE(a->write()->ensure_hbm_copy(*s.manager, count_use).is_ok());
      EXPECT_TRUE(Owns(a));
      EXPECT_EQ(Epoch(a), epoch + 1);
      EXPECT_EQ(uses, uses_before + (count_use ? 1 : 0));
    }
    {
      runtime::WriteGuard<Checkpoint> c = a->write();
      auto& weights = c->impl->swappable_layer_allocations->weights;
      weights.handler->blocks.at(weights.handles[weights.selected].block()).data_valid = false;
    }
    ASSERT_FALSE(a->read()->impl->has_hbm_copy());
    ASSERT_TRUE(Owns(a));
    ASSERT_TRUE(EnsureHbmCopy(a, *s.manager).is_ok());
    EXPECT_TRUE(a->read()->impl->has_hbm_copy());
  });
}

// Copies by the owner skip the take-over entirely: for a checkpoint with and
// without swappable blocks, and with either swappable block gone invalid
// while the memory stayed owned, each copy still moves the epoch, counts a
// counted use, keeps the memory and brings the invalid block back.
TEST(HbmCopyTest, TheOwnersCopiesNeedNoTakeOverForAnyKindOfCheckpoint) {
  struct Case {
    const char* what;
    bool swappable;
    const char* invalidated;  // "weights", "aux" or nothing
  };
  const Case cases[] = {
      {"resident", false, nullptr},
      {"swappable, all valid", true, nullptr},
      {"swappable, weights invalid", true, "weights"},
      {"swappable, aux invalid", true, "aux"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
      const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, k.swappable));
      ASSERT_TRUE(EnsureHbmCopy(a, *s.manager).is_ok());
      uint64_t& uses = s.manager->impl().acquisition_count;
      for (bool count_use : {true, false, true}) {
        if (k.invalidated != nullptr) {
          runtime::WriteGuard<Checkpoint> c = a->write();
          auto& blocks = *c->impl->swappable_layer_allocations;
          auto& block = std::strcmp(k.invalidated, "aux") == 0 ? blocks.aux : blocks.weights;
          block.handler->blocks.at(block.handles[block.selected].block()).data_valid = false;
        }
        const uint64_t epoch = Epoch(a), uses_before = uses;
        ASSERT_TRUE(a->write()->ensure_hbm_copy(*s.manager, count_use).is_ok());
        EXPECT_TRUE(Owns(a));
        EXPECT_TRUE(a->read()->impl->has_hbm_copy());
        EXPECT_EQ(Epoch(a), epoch + 1);
        EXPECT_EQ(uses, uses_before + (count_use ? 1 : 0));
      }
    });
  }
}

// A run's weights are its own again after another checkpoint held the HBM
// memory: the swap-in copies them back from the DDR home.
TEST(HbmCopyTest, DisplacedWeightsComeBackByteExact) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    auto app = MakeCheckpointApp(s, true);
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app);
    const size_t n = 1024;  // the model's 4 KiB HBM weight
    for (const auto& [lock, base] : {std::pair{a, 7.0f}, std::pair{b, 5000.0f}}) {
      ASSERT_TRUE(EnsureHbmCopy(lock, *s.manager).is_ok());
      HostFloats w(Pattern(base, n));
      const qv::Result<void> written = lock->read()->impl->set_tensors({{"w_hbm", w.user()}});
      ASSERT_TRUE(written.is_ok()) << qv::format("{}", *written.error());
    }
    ASSERT_FALSE(Owns(a));
    ASSERT_TRUE(EnsureHbmCopy(a, *s.manager).is_ok());
    EXPECT_FALSE(Owns(b));
    EXPECT_EQ(Read(*a->read()->impl, "w_hbm", n), Pattern(7.0f, n));
    ASSERT_TRUE(EnsureHbmCopy(b, *s.manager).is_ok());
    EXPECT_EQ(Read(*b->read()->impl, "w_hbm", n), Pattern(5000.0f, n));
  });
}

// Taking the memory fails after it displaced another owner: that owner
// still learns it lost its memory before the exception leaves.
TEST(HbmCopyTest, AFailedAcquisitionStillTellsTheDisplaced) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    auto app = MakeCheckpointApp(s, true);
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app);
    ASSERT_TRUE(EnsureHbmCopy(b, *s.manager).is_ok());
    {
      // Another holder moved a's weights to an alternate that no schedule
      // can take.
      runtime::WriteGuard<Checkpoint> c = a->write();
      auto& weights = c->impl->swappable_layer_allocations->weights;
      weights.co_allocations[1] = std::make_shared<const runtime::CoAllocation>();
      weights.handler->blocks[weights.handles[0].block()].use_alternate = 1;
    }
    const uint64_t b_epoch = Epoch(b);
    const std::string thrown = thrown_text([&] { (void)EnsureHbmCopy(a, *s.manager); });
    EXPECT_EQ(thrown.rfind("[mox_api][error]: failed to assign aux and weights: ", 0), 0u) << thrown;
    EXPECT_FALSE(Owns(b));
    EXPECT_EQ(Epoch(b), b_epoch + 1);
  });
}

TEST(HbmCopyTest, SmallOperations) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, true));
    runtime::WriteGuard<Checkpoint> c = a->write();
    EXPECT_FALSE(c->has_hbm_copy());
    EXPECT_FALSE(c->activated());
    const uint64_t epoch = c->impl->io_epoch;
    EXPECT_TRUE(c->set_io_sharing_group(*s.manager, "g").is_ok());
    c->release_hbm_copy(*s.manager);
    EXPECT_TRUE(c->io_is_valid(epoch));
    EXPECT_FALSE(c->io_is_valid(epoch + 1));
    EXPECT_EQ(c->kivo_tensors(), c->impl->kivo_tensors());
    EXPECT_NE(c->kivo_tensor_layout("x"), nullptr);
    ASSERT_TRUE(c->ensure_hbm_copy(*s.manager, false).is_ok());
    EXPECT_TRUE(c->has_hbm_copy());
  });
}

// Refused before anything is read when the multi-process test holds.
TEST(HbmCopyTest, QueriesRefusedInAMultiProcessRun) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    mpi_dispatcher.write()->enabled = true;
    ::setenv("PMI_SIZE", "2", 1);
    runtime::ReadGuard<Checkpoint> c = a->read();
    EXPECT_EQ(thrown_text([&] { (void)c->has_hbm_copy(); }), "[mox_api][error]: has_hbm_copy: not implemented");
    EXPECT_EQ(thrown_text([&] { (void)c->activated(); }), "[mox_api][error]: activated: not implemented");
    EXPECT_EQ(thrown_text([&] { (void)c->save(dir.path()); }), "[mox_api][error]: save: not implemented");
  });
}

ZuntaSimHooks& Sim() {
  static ZuntaSimHooks hooks;
  if (!hooks.find()) throw std::runtime_error("no simulated device");
  return hooks;
}

bool Activated(const CheckpointLock& lock) { return lock->read()->impl->activated; }

// The least recently activated checkpoint makes room; the cache follows the
// order of activation.
TEST(HbmCopyTest, ActivationEvictsTheLeastRecentlyActivated) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    MoxMemoryManager& manager = *s.manager;
    manager.impl().lru_cache.set_enabled(true);
    auto app = MakeCheckpointApp(s, false);
    const CheckpointLock a = CreateCheckpoint(s, app), b = CreateCheckpoint(s, app), c = CreateCheckpoint(s, app);
    Sim().zunta_sim_set_activation_capacity(global_session->device_context(), 4);  // two checkpoints
    for (const CheckpointLock& lock : {a, b, a}) lock->write()->ensure_activated(manager);
    EXPECT_EQ(manager.impl().lru_cache.least_recently_used(), a);  // the second call changed nothing
    c->write()->ensure_activated(manager);
    EXPECT_FALSE(Activated(a));
    EXPECT_TRUE(Activated(b));
    EXPECT_TRUE(Activated(c));
    EXPECT_EQ(manager.impl().lru_cache.size(), 2u);
    EXPECT_EQ(manager.impl().lru_cache.least_recently_used(), b);
    a->write()->deactivate(manager);  // inactive: nothing
    EXPECT_EQ(manager.impl().lru_cache.size(), 2u);
  });
}

// A schedule that did not fit is reported, and tried again by the next
// call, which leaves the others alone.
TEST(HbmCopyTest, AScheduleThatDidNotFitIsRetried) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    MoxMemoryManager& manager = *s.manager;
    manager.impl().lru_cache.set_enabled(true);
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    Sim().zunta_sim_refuse_activations(global_session->device_context(), nullptr, 1);
    a->write()->ensure_activated(manager);
    EXPECT_TRUE(Activated(a));
    EXPECT_EQ(a->read()->active_schedules, (std::vector<bool>{false, true}));
    a->write()->ensure_activated(manager);
    EXPECT_EQ(a->read()->active_schedules, (std::vector<bool>{true, true}));
    EXPECT_EQ(manager.impl().lru_cache.size(), 1u);
    a->write()->deactivate(manager);
    EXPECT_FALSE(Activated(a));
    EXPECT_EQ(a->read()->active_schedules, (std::vector<bool>{false, false}));
    EXPECT_EQ(manager.impl().lru_cache.size(), 0u);
  });
}

// The operations that need the device memory take the HBM copy first: its
// refusal comes before their own checks.
TEST(HbmCopyTest, OperationsOnTheMemoryTakeTheHbmCopyFirst) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 2);
    MoxMemoryManager& manager = *s.manager;
    Checkpoint::begin_configuration();
    const CheckpointLock a = CreateCheckpoint(s, MakeCheckpointApp(s, false));
    const std::pair<std::string, std::function<qv::Result<void>(Checkpoint&)>> operations[] = {
        {"load", [&](Checkpoint& c) { return c.load(manager, dir.path()); }},
        {"fill_area", [&](Checkpoint& c) { return c.fill_area("weights", manager, 1); }},
        {"checksum_area",
         [&](Checkpoint& c) -> qv::Result<void> {
           QV_TRY(c.checksum_area("weights", manager));
           return {};
         }},
    };
    const char* const kNoDebug = "Memory debug has not been enabled (call mox_api.enable_memory_debug(True))";
    for (const bool configured : {false, true}) {
      if (configured) {
        ASSERT_TRUE(Checkpoint::finalize_configuration(manager).is_ok());
      }
      for (const auto& [name, call] : operations) {
        SCOPED_TRACE(name);
        if (configured && name == "load") continue;  // loading itself is tested with the implementation
        const uint64_t epoch = Epoch(a);
        const qv::Result<void> done = call(*a->write());
        if (!configured) {
          EXPECT_EQ(FirstMessage(done), "Call finalize_configuration() before this operation");
        } else {
          EXPECT_EQ(FirstMessage(done), kNoDebug);
        }
        EXPECT_EQ(Epoch(a), epoch + 1);
      }
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
