// The configuration phase: one planning pass over every registered
// checkpoint, the settling of memory ownership after it, and the settings
// that steer the next pass.
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "mox_api/src/lib/memory/AllocationManager"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/src/lib/memory/QueueBalancer"
#include "mox_api/src/lib/memory/SwapAreaCapacities"

namespace kivo::mox_api {
namespace {

using StrongCheckpointLock = std::shared_ptr<runtime::RwLock<Checkpoint>>;

// The first pass priority; each later checkpoint of the pass gets one less.
constexpr uint32_t kFirstConfigurationPassPriority = 0xFFFFFFFF;

layeralloc::SwapAreaLimits configured_swap_area_limits() {
  const MoxApiConfig& config = global_session.config();
  return {config.override_ddr_swap_area_size, config.override_hbm_swap_area_size,
          config.override_host_swap_area_size};
}

// Gives a checkpoint's memory back for a new pass. Outputs of its earlier
// runs lie in the IO memory given back, which the pass may hand to another
// checkpoint: they must not be read any more.
void release_for_new_pass(Checkpoint& checkpoint, layeralloc::LayerAllocationBuilder& builder) {
  checkpoint.impl->prepare_for_reallocation(builder);
  ++checkpoint.impl->io_epoch;
}

// Drops every checkpoint's layer allocations and the memory they hold.
void drop_every_layer_allocation(MoxMemoryManager& memory_manager) {
  layeralloc::LayerAllocationBuilder discarded;
  memory_manager.impl().registry.for_all(memory_manager, [&](Checkpoint& c) { release_for_new_pass(c, discarded); });
}

// Every checkpoint takes its new layer allocations. When one update throws,
// every checkpoint is left unconfigured again, so that none runs on memory
// of a pass that did not finish.
void hand_out_layer_allocations(MoxMemoryManager& memory_manager, layeralloc::AllocationManager& planned) {
  try {
    memory_manager.impl().registry.for_all(memory_manager,
                                           [&](Checkpoint& c) { c.impl->update_allocations(planned); });
  } catch (...) {
    drop_every_layer_allocation(memory_manager);
    throw;
  }
}

// Tells every displaced checkpoint that its memory is gone, one at a time.
void tell_displaced_checkpoints(MoxMemoryManager& memory_manager, const std::unordered_set<uint64_t>& displaced) {
  for (const uint64_t id : displaced) {
    qv::optional<LockedCheckpoint> other = memory_manager.impl().registry.write_lock(memory_manager, id);
    if (other) (*other)->impl->memory_ownership_lost();
  }
}

// The owners of the swappable memory of one layer take it over. A failed
// acquisition still tells the checkpoints displaced until then, which would
// otherwise run on memory that is no longer theirs.
void settle_layer_ownership(MoxMemoryManager& memory_manager, uint32_t layer) {
  std::unordered_set<uint64_t> displaced;
  try {
    memory_manager.impl().registry.for_all(memory_manager, [&](Checkpoint& c) {
      CheckpointImpl& impl = *c.impl;
      if (!impl.layer_allocations || impl.layer_allocations->io.layer != layer) return;
      impl.acquire_memory_ownership(memory_manager, displaced, CheckpointImpl::MemoryToAcquire::kSwappableOnly,
                                    false);
    });
  } catch (...) {
    tell_displaced_checkpoints(memory_manager, displaced);
    throw;
  }
  tell_displaced_checkpoints(memory_manager, displaced);
}

// Queues every checkpoint's swap-in (owners only) and schedule
// finalisation. The callbacks use the checkpoints without their locks, so
// `queued` keeps every checkpoint with queued work alive until the caller
// has waited; on an exception the balancer, made after `queued`, waits as
// it goes.
void enqueue_swap_in_and_finalize(MoxMemoryManager& memory_manager, QueueBalancer& balancer,
                                  std::vector<StrongCheckpointLock>& queued) {
  const uint64_t swap_in_queue = balancer.least_used_queue();
  memory_manager.impl().registry.for_all(memory_manager, [&](Checkpoint& c) {
    queued.push_back(c.self_lock.lock());
    CheckpointImpl& impl = *c.impl;
    if (impl.has_swap_memory_ownership()) impl.enqueue_swap_in(balancer, swap_in_queue);
    impl.enqueue_finalize_schedules(balancer);
  });
}

// Every checkpoint's results; the first failure in visiting order, a
// checkpoint's swap-in before its finalisation.
qv::Result<void> reap_swap_in_and_finalize(MoxMemoryManager& memory_manager) {
  qv::Result<void> first;
  auto keep_first = [&](qv::Result<void> result) {
    if (first.is_ok() && !result.is_ok()) first = std::move(result);
  };
  memory_manager.impl().registry.for_all(memory_manager, [&](Checkpoint& c) {
    keep_first(c.impl->reap_swap_in_result());
    keep_first(c.impl->reap_finalize_schedules_result());
  });
  return first;
}

}  // namespace

void Checkpoint::begin_configuration() {
  scale_out_internal::refuse_in_scale_out("begin_configuration");
  global_session.configuration_open = true;
}

void Checkpoint::prepare_for_reallocation(MoxMemoryManager& memory_manager) {
  drop_every_layer_allocation(memory_manager);
}

qv::Result<void> Checkpoint::finalize_configuration(MoxMemoryManager& memory_manager) {
  CheckpointRegistry& registry = memory_manager.impl().registry;
  registry.sort_in_priority_order();
  layeralloc::LayerAllocationBuilder builder;
  registry.for_all(memory_manager, [&](Checkpoint& c) { release_for_new_pass(c, builder); });
  uint32_t pass_priority = kFirstConfigurationPassPriority;
  registry.for_all(memory_manager, [&](Checkpoint& c) {
    c.impl->register_allocation_requirements(builder, uint64_t{pass_priority});
    --pass_priority;
  });
  runtime::KivoAllocator& allocator = memory_manager.impl().allocator;
  auto largest_free = [&](dbn_api::MemoryPool pool) { return allocator.largest_available_block(pool); };
  QV_ASSIGN_OR_RETURN(
      runtime::CoAllocationSpec capacities,
      layeralloc::swap_area_capacities(builder.max_required(), configured_swap_area_limits(), largest_free));
  QV_ASSIGN_OR_RETURN(layeralloc::AllocationManager planned, builder.instantiate(capacities));
  QV_TRY(planned.allocate(allocator));
  hand_out_layer_allocations(memory_manager, planned);
  global_session.configuration_open = false;
  return {};
}

qv::Result<void> Checkpoint::optimize_hbm_swapping(MoxMemoryManager& memory_manager) {
  scale_out_internal::refuse_in_scale_out("optimize_hbm_swapping");
  // Layer 0 last: where layers 0 and 1 overlap, layer 0's checkpoints own.
  settle_layer_ownership(memory_manager, 1);
  settle_layer_ownership(memory_manager, 0);
  std::vector<StrongCheckpointLock> queued;  // outlives the wait below
  QueueBalancer balancer;
  enqueue_swap_in_and_finalize(memory_manager, balancer, queued);
  balancer.wait();
  queued.clear();
  return reap_swap_in_and_finalize(memory_manager);
}

void Checkpoint::add_to_execution_group(const runtime::RwLock<Checkpoint>& other) {
  scale_out_internal::refuse_in_scale_out("add_to_execution_group");
  if (self_lock.lock().get() == &other) return;
  runtime::ReadGuard<Checkpoint> guard = other.read();
  impl->execution_group = guard->impl->execution_group;
}

void Checkpoint::reset_execution_group() {
  scale_out_internal::refuse_in_scale_out("reset_execution_group");
  impl->execution_group = std::make_shared<CheckpointImpl::ExecutionGroup>();
}

void Checkpoint::set_layeralloc_priority(MoxMemoryManager& memory_manager, int priority) {
  scale_out_internal::refuse_in_scale_out("set_layeralloc_priority");
  memory_manager.impl().registry.set_priority(id(), priority);
}

}  // namespace kivo::mox_api
