// The checkpoint's own co-allocations: resident weights and auxiliary
// tensors, their HBM copies, and the assignment of the current
// co-allocations to every private schedule and to the swappers.
#include <memory>
#include <utility>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/types/Crash"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {

namespace {

// An empty slot at this point breaks an invariant and is not a failure a caller could handle, so
// it ends in a crash, not in an error result.
runtime::KivoSchedule& schedule_of_slot(qv::optional<CheckpointImpl::ScheduleState>& slot) {
  if (!slot.has_value()) qv::crash("schedule slot without a schedule after set-up");
  return *slot->schedule;
}

MemCopySchedule& present_swapper(qv::optional<MemCopySchedule>& swapper) {
  if (!swapper.has_value()) qv::crash("a swappable checkpoint without its swappers");
  return *swapper;
}

}  // namespace

// Can be called again: allocations that are already present are kept and just assigned to the
// schedules once more. In a weight-sharing copy the resident weights may already be set, as its
// constructor takes the source's pointer, while the auxiliary allocation is made separately for
// the copy.
qv::Result<void> CheckpointImpl::allocate_resident(MoxMemoryManager& memory_manager) {
  const CoAllocationPlans& plans = *coallocation_plans;
  runtime::KivoAllocator& allocator = memory_manager.impl().allocator;
  if (resident_allocations == nullptr) {
    // The member is set after the allocation has succeeded. If it were set first, a failed attempt
    // would leave a non-null object without an allocation, and the next call would skip this step.
    auto shared = std::make_shared<SharedAllocations>();
    QV_ASSIGN_OR_RETURN(shared->allocation, plans.resident_weights.layout()->spec.allocate(allocator));
    resident_allocations = std::move(shared);
  }
  if (resident_aux_allocation == nullptr) {
    QV_ASSIGN_OR_RETURN(resident_aux_allocation, plans.resident_aux.layout()->spec.allocate(allocator));
  }
  for (auto& slot : schedule_states) {
    runtime::KivoSchedule& schedule = schedule_of_slot(slot);
    QV_TRY(schedule.assign_coallocation(plans.resident_weights, resident_allocations->allocation));
    QV_TRY(schedule.assign_coallocation(plans.resident_aux, resident_aux_allocation));
  }
  // The swappers are required for a swappable checkpoint alone; going on without this test would
  // crash in `present_swapper`.
  if (!swappable) return {};
  QV_TRY(present_swapper(aux_swapper).ensure_ddr_allocation(memory_manager), "ensure DDR allocation for AUX tensors");
  QV_TRY(present_swapper(weights_swapper).ensure_ddr_allocation(memory_manager),
         "ensure DDR allocation for weights tensors");
  return {};
}

qv::Result<void> CheckpointImpl::allocate_aux_and_weights(MoxMemoryManager& memory_manager) {
  const CoAllocationPlans& plans = *coallocation_plans;
  runtime::KivoAllocator& allocator = memory_manager.impl().allocator;
  // A weight-sharing checkpoint that holds the weights in HBM lends them.
  std::shared_ptr<SharedAllocations> weights = shared_allocations->allocations.lock();
  // Two cases lead to a fresh allocation: no checkpoint keeps the shared object alive any more, or
  // the object exists but holds no allocation.
  if (weights == nullptr || weights->allocation == nullptr) {
    weights = std::make_shared<SharedAllocations>();
    QV_ASSIGN_OR_RETURN(weights->allocation, plans.weights.layout()->spec.allocate(allocator));
  }
  // Both allocations are obtained before a member changes, so running out of memory here leaves
  // the checkpoint's current allocations in place. A failure in the later assignment does not undo
  // the members.
  QV_ASSIGN_OR_RETURN(auto aux, plans.aux.layout()->spec.allocate(allocator));
  // The handle is common to weight-sharing copies and does not own the weights;
  // `swappable_allocations` below does. Both reads of `weights` have to come before it is moved
  // from.
  shared_allocations->allocations = weights;
  weights_coallocation = weights->allocation;
  swappable_allocations = std::move(weights);
  aux_coallocation = std::move(aux);
  return assign_aux_and_weights_to_schedules();
}

// Reads the co-allocation members, so they must be up to date before the call. An error part way
// leaves the earlier schedules with the new assignment.
qv::Result<void> CheckpointImpl::assign_aux_and_weights_to_schedules() {
  const CoAllocationPlans& plans = *coallocation_plans;
  for (auto& slot : schedule_states) {
    runtime::KivoSchedule& schedule = schedule_of_slot(slot);
    QV_TRY(schedule.assign_coallocation(plans.weights, weights_coallocation));
    QV_TRY(schedule.assign_coallocation(plans.aux, aux_coallocation));
  }
  if (!swappable) return {};
  QV_TRY(present_swapper(weights_swapper).assign_hbm_allocation(weights_coallocation));
  return present_swapper(aux_swapper).assign_hbm_allocation(aux_coallocation);
}

// Gives all schedules the same I/O and scratch memory, taken from the members as they stand.
// Without schedules it returns before the plans are dereferenced.
qv::Result<void> CheckpointImpl::assign_io_and_scratch_to_schedules() {
  if (schedule_states.empty()) return {};
  const CoAllocationPlans& plans = *coallocation_plans;
  for (auto& slot : schedule_states) {
    runtime::KivoSchedule& schedule = schedule_of_slot(slot);
    QV_TRY(schedule.assign_coallocation(plans.checkpoint_io, checkpoint_io_coallocation));
    QV_TRY(schedule.assign_coallocation(plans.io, io_coallocation));
    QV_TRY(schedule.set_scratch_allocation(runtime::ScratchAllocationKind::kHBM, hbm_scratch_coallocation));
  }
  return {};
}

}  // namespace kivo::mox_api
