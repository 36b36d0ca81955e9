// Checkpoints of the test model set up, planned together and swapped: the
// session started with a chosen number of caller queues, set-up checkpoints
// as the session leaves them (swappable HBM memory released), one planning
// pass over several checkpoints, and the block states of the conflict
// handler. Session state is process-wide: call these only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "mox_api/src/lib/memory/AllocationManager"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "mox_api/tests/memcopy/DeviceChunks.h"

namespace kivo::mox_api::test {

// A session on the test model merged with the memory-copy program, as
// StartCheckpointSession starts it, but with `queues` caller queues.
inline CheckpointSession StartSwapSession(const fx::TempDir& dir, bool mock, uint32_t queues,
                                          const mx::CheckpointProgramOptions& program = {}) {
  CheckpointSession s{mx::MakeCheckpointProgram(program), "", nullptr};
  s.dbn_path = mx::WriteCheckpointProgram(s.program, dir.path());
  MoxApiConfig& config = global_session.config_mutable();
  config.checkpoint_loading_threads = queues;
  config.tensor_loading_threads = 2;
  mx::WriteCheckpointMemCopyProgram(dir.path());
  config.memcopy_bundle_path = dir.path();
  auto manager = mx::StartMoxSession({{s.dbn_path}}, dir.File("merged.dbn"), mock, "qv4", true);
  if (!manager.is_ok()) throw std::runtime_error(qv::format("{}", *manager.error()));
  s.manager = *manager;
  return s;
}

// A checkpoint of `app` as creation leaves it: set up, weights in DDR only.
inline qv::indirect<CheckpointImpl> SetUpCheckpoint(const CheckpointSession& s, const std::shared_ptr<MLAppImpl>& app) {
  qv::indirect<CheckpointImpl> checkpoint = InitializedCheckpoint(s, app);
  checkpoint->free_swappable_aux_and_weights();
  return checkpoint;
}

// Capacities that hold one checkpoint's requests: with room for alternate
// blocks, or without (then every layer's data blocks lie in one place).
inline runtime::CoAllocationSpec OneCheckpointCapacity(CheckpointImpl& checkpoint, bool alternates) {
  layeralloc::LayerAllocationBuilder builder;
  checkpoint.prepare_for_reallocation(builder);
  checkpoint.register_allocation_requirements(builder, 0);
  std::map<runtime::PoolWithId, uint64_t> sizes = builder.max_required();
  if (!alternates && checkpoint.swappable) {
    const CheckpointImpl::CoAllocationPlans& plans = *checkpoint.coallocation_plans;
    for (const runtime::CoAllocationPlan* plan : {&plans.weights, &plans.aux}) {
      for (const auto& chunk : plan->layout()->spec.chunks) sizes[chunk.pool_and_id] -= chunk.size;
    }
  }
  runtime::CoAllocationSpec spec;
  for (const auto& [key, size] : sizes) spec.chunks.push_back({key, size});
  return spec;
}

// The memory of the simulated device that a session StartSwapSession
// started (not in mock mode) runs on; the device runs the swappers' copies.
inline ZuntaSimHooks& SimulatedDeviceMemory() {
  static ZuntaSimHooks device;
  EXPECT_TRUE(device.find());
  return device;
}

// The bytes of the non-empty chunks of `allocation`, in chunk order (a layer
// block also carries empty chunks of the pools it does not use).
inline std::vector<std::vector<uint8_t>> FilledChunks(ZuntaSimHooks& device, const runtime::CoAllocation& allocation) {
  std::vector<std::vector<uint8_t>> chunks = ReadChunks(device, allocation);
  std::erase_if(chunks, [](const std::vector<uint8_t>& chunk) { return chunk.empty(); });
  return chunks;
}

// The selected HBM blocks of `c` hold what its DDR homes hold.
inline void ExpectHbmHoldsDdrHome(ZuntaSimHooks& device, const CheckpointImpl& c) {
  EXPECT_EQ(FilledChunks(device, *c.weights_coallocation),
            FilledChunks(device, *c.weights_swapper->ddr_swap->allocation));
  EXPECT_EQ(FilledChunks(device, *c.aux_coallocation), FilledChunks(device, *c.aux_swapper->ddr_swap->allocation));
}

// One planning pass over `checkpoints` (earlier ones placed first).
inline void PlanTogether(const std::vector<CheckpointImpl*>& checkpoints, const runtime::CoAllocationSpec& capacities,
                         MoxMemoryManager& manager) {
  layeralloc::LayerAllocationBuilder builder;
  for (CheckpointImpl* c : checkpoints) c->prepare_for_reallocation(builder);
  uint64_t priority = checkpoints.size();
  for (CheckpointImpl* c : checkpoints) c->register_allocation_requirements(builder, priority--);
  auto planned = builder.instantiate(capacities);
  ASSERT_TRUE(planned.is_ok()) << qv::format("{}", *planned.error());
  const qv::Result<void> reserved = planned->allocate(manager.impl().allocator);
  ASSERT_TRUE(reserved.is_ok()) << qv::format("{}", *reserved.error());
  for (CheckpointImpl* c : checkpoints) c->update_allocations(*planned);
}

// The state of the block a layer allocation selects.
inline layeralloc::ConflictHandler::BlockState& BlockOf(const layeralloc::LayerAllocation& allocation) {
  return allocation.handler->blocks[allocation.selected_handle().block()];
}

// Acquires all of `owner`'s memory and tells the displaced checkpoints
// among `others`; returns the displaced ids.
inline std::set<uint64_t> TakeOver(CheckpointImpl& owner, const std::vector<CheckpointImpl*>& others,
                                   MoxMemoryManager& manager, bool count_use = false) {
  std::unordered_set<uint64_t> displaced;
  owner.acquire_memory_ownership(manager, displaced, CheckpointImpl::MemoryToAcquire::kAll, count_use);
  for (CheckpointImpl* other : others) {
    if (displaced.count(other->id) != 0) other->memory_ownership_lost();
  }
  return {displaced.begin(), displaced.end()};
}

}  // namespace kivo::mox_api::test
