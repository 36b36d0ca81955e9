// Memory ownership of a checkpoint: taking its blocks over from the
// checkpoints whose blocks overlap them, learning that they were taken, and
// copying the swappable weights and aux tensors from their DDR home into
// HBM when the selected blocks do not hold them.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/checkpoint/internal/SwapInStep"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

// Counted acquisitions between two chances to move evicted swappable data
// to its other block, and how recent the previous use must be.
constexpr uint64_t kRebalancePeriod = 7;
constexpr uint64_t kRebalanceDistance = 4;

// Steps the swappable blocks over to their other copy where a holder of the
// same primary block switched, or where rebalancing asks for it. True when
// a block was switched.
bool select_swappable_blocks(CheckpointImpl& checkpoint, uint64_t& acquisition_count, bool count_use) {
  CheckpointImpl::SwappableLayerAllocations& blocks = *checkpoint.swappable_layer_allocations;
  if (blocks.weights.handles[0] == blocks.weights.handles[1]) acquisition_count = 0;
  const uint64_t now = acquisition_count;
  const uint64_t distance = now - checkpoint.last_acquisition_stamp;  // wraps after a reset
  checkpoint.last_acquisition_stamp = now;

  bool switch_aux = blocks.aux.should_switch_allocation();
  bool switch_weights = blocks.weights.should_switch_allocation();
  if (count_use && now % kRebalancePeriod == 0 && distance < kRebalanceDistance) {
    switch_aux = switch_aux || !blocks.aux.is_active();
    switch_weights = switch_weights || !blocks.weights.is_active();
  }
  bool switched = false;
  if (switch_weights && blocks.weights.switch_allocation()) {
    checkpoint.weights_coallocation = blocks.weights.selected_memory();
    switched = true;
  }
  if (switch_aux && blocks.aux.switch_allocation()) {
    checkpoint.aux_coallocation = blocks.aux.selected_memory();
    switched = true;
  }
  return switched;
}

}  // namespace

void CheckpointImpl::acquire_memory_ownership(MoxMemoryManager& memory_manager,
                                              std::unordered_set<uint64_t>& displaced_ids, MemoryToAcquire what,
                                              bool count_use) {
  if (!layer_allocations) log_internal::throw_error("Configuration has not been finalized!");
  count_acquisition(memory_manager, count_use);
  uint64_t& acquisition_count = memory_manager.impl().acquisition_count;
  LayerAllocations& owned = *layer_allocations;
  if (owned.memory_owned) return;
  // Every activation reports into the caller's set at once, so that the ids
  // are there even when the re-assignment below throws.
  if (what == MemoryToAcquire::kAll) {
    owned.hbm_scratch.activate(displaced_ids);
    owned.io.activate(displaced_ids);
    owned.checkpoint_io.activate(displaced_ids);
  }
  if (!swappable_layer_allocations) {
    if (what == MemoryToAcquire::kAll) owned.memory_owned = true;
    return;
  }
  if (select_swappable_blocks(*this, acquisition_count, count_use)) owned.config_update_pending = true;
  if (owned.config_update_pending) {
    qv::Result<void> assigned = assign_aux_and_weights_to_schedules();
    if (!assigned.is_ok()) {
      log_internal::throw_error(qv::format("failed to assign aux and weights: {}", *assigned.error()));
    }
  }
  swappable_layer_allocations->aux.activate(displaced_ids);
  swappable_layer_allocations->weights.activate(displaced_ids);
  if (what == MemoryToAcquire::kAll) owned.memory_owned = true;
}

std::unordered_set<uint64_t> CheckpointImpl::displaceable_checkpoints() const {
  std::unordered_set<uint64_t> ids;
  if (!layer_allocations || layer_allocations->memory_owned) return ids;
  layer_allocations->hbm_scratch.add_evictable(ids);
  layer_allocations->io.add_evictable(ids);
  layer_allocations->checkpoint_io.add_evictable(ids);
  if (swappable_layer_allocations) {
    swappable_layer_allocations->aux.add_evictable(ids);
    swappable_layer_allocations->weights.add_evictable(ids);
  }
  return ids;
}

void CheckpointImpl::count_acquisition(MoxMemoryManager& memory_manager, bool count_use) {
  if (count_use) ++memory_manager.impl().acquisition_count;
}

void CheckpointImpl::deactivate_all_allocations(std::unordered_set<uint64_t>& displaced_ids) {
  if (!layer_allocations) return;
  layer_allocations->hbm_scratch.deactivate(displaced_ids);
  layer_allocations->io.deactivate(displaced_ids);
  layer_allocations->checkpoint_io.deactivate(displaced_ids);
  if (!swappable_layer_allocations) return;
  swappable_layer_allocations->aux.deactivate(displaced_ids);
  swappable_layer_allocations->weights.deactivate(displaced_ids);
}

void CheckpointImpl::memory_ownership_lost() {
  LayerAllocations& owned = *layer_allocations;
  owned.memory_owned = false;
  if (!owned.io.is_active() || !has_hbm_copy()) ++io_epoch;
  // The other checkpoint writes its own inputs there: a run of this one that
  // trusted the old marks would read them.
  if (!owned.io.is_active() || !owned.checkpoint_io.is_active()) forget_inputs();
}

qv::Result<void> CheckpointImpl::ensure_swapped_in(MoxMemoryManager& memory_manager) {
  const LayerAllocations& owned = *layer_allocations;
  if (!owned.memory_owned) log_internal::throw_error("ensure_swapped_in called without memory ownership");
  if (owned.config_update_pending) return perform_swapin_with_config_update(memory_manager);
  if (!swappable) return {};
  SwappableLayerAllocations& blocks = *swappable_layer_allocations;
  const bool weights_valid = blocks.weights.data_is_valid();
  const bool aux_valid = blocks.aux.data_is_valid();
  if (weights_valid && aux_valid) return {};

  runtime::utils::EventRAII scope(global_session.profiler(), "swap_in");
  if (!weights_valid) QV_TRY(checkpoint_internal::swap_in_block(*weights_swapper, blocks.weights));
  if (!aux_valid) QV_TRY(checkpoint_internal::swap_in_block(*aux_swapper, blocks.aux));
  return {};
}

bool CheckpointImpl::has_hbm_copy() const {
  if (!swappable) return true;
  if (!swappable_layer_allocations) return false;
  return swappable_layer_allocations->weights.data_is_valid() && swappable_layer_allocations->aux.data_is_valid();
}

bool CheckpointImpl::has_swap_memory_ownership() const {
  if (!swappable_layer_allocations) return false;
  return swappable_layer_allocations->aux.is_active() && swappable_layer_allocations->weights.is_active();
}

bool CheckpointImpl::holds_io_memory() const {
  if (io_taken_on_followers.load()) return false;
  if (!layer_allocations) return true;  // no layer allocations: IO memory of its own
  const LayerAllocations& owned = *layer_allocations;
  return owned.memory_owned || (owned.io.is_active() && owned.checkpoint_io.is_active());
}

void CheckpointImpl::note_follower_takeovers(uint64_t reported) const {
  if (follower_takeovers_seen.exchange(reported) == reported) return;
  // One that lost its memory here forgot its inputs then, and takes the
  // memory back on every rank before it uses it again.
  if (!holds_io_memory()) return;
  io_taken_on_followers.store(true);
  forget_inputs();
}

void CheckpointImpl::free_swappable_aux_and_weights() {
  if (!swappable) return;
  swappable_allocations = nullptr;
  aux_coallocation = nullptr;
  weights_coallocation = nullptr;
  aux_swapper->unassign_hbm_allocation();
  weights_swapper->unassign_hbm_allocation();
  const CoAllocationPlans& plans = *coallocation_plans;
  for (qv::optional<ScheduleState>& state : schedule_states) {
    state->schedule->unassign_coallocation(plans.aux);
    state->schedule->unassign_coallocation(plans.weights);
  }
}

void CheckpointImpl::free_io_and_scratch() {
  checkpoint_io_coallocation = nullptr;
  io_coallocation = nullptr;
  hbm_scratch_coallocation = nullptr;
  const CoAllocationPlans& plans = *coallocation_plans;
  for (qv::optional<ScheduleState>& state : schedule_states) {
    state->schedule->unassign_coallocation(plans.checkpoint_io);
    state->schedule->unassign_coallocation(plans.io);
    (void)state->schedule->set_scratch_allocation(runtime::ScratchAllocationKind::kHBM, nullptr);
  }
}

}  // namespace kivo::mox_api
