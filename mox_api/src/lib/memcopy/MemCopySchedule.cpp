/*
 * Moves one memory area between HBM and DDR by running two copy programs, one per direction, over
 * the area's slices. ensure_hbm_allocation or assign_hbm_allocation supplies the HBM side and
 * ensure_ddr_allocation the DDR side and the scratch; both must have succeeded before a transfer.
 * With a single slice those calls also bind the memory to the DDR-to-HBM program, so that transfer
 * is one bare run. In the other cases the transfer binds each slice just before running it.
 */
#include "kivo/mox_api/MemCopyApp"

#include <utility>

#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api {

namespace {

// Every copy run waits for its end: queue 0, no event, the whole schedule.
qv::Result<void> run_copy(const runtime::KivoSchedule& schedule) { return schedule.run({}, {}, 0, nullptr); }

// Binds one slice's part of `allocation` to `plan`. The schedule must not be running, since the
// next run uses whatever is bound here.
qv::Result<void> assign_coallocation_slice(runtime::KivoSchedule& schedule, const CopySlicing& slicing,
                                           const runtime::CoAllocationPlan& plan,
                                           const runtime::CoAllocation& allocation, unsigned slice,
                                           CopySlicing::PlanType side) {
  QV_ASSIGN_OR_RETURN(auto derived, slicing.derive_slice_allocation(allocation, slice, side),
                      "deriving slice allocation");
  QV_TRY(schedule.assign_coallocation(plan, std::move(derived)), "assigning slice coallocation");
  return {};
}

}  // namespace

MemCopySchedule::MemCopySchedule(CopySchedule to_hbm_schedule, CopySchedule to_ddr_schedule,
                                 runtime::CoAllocationSpec hbm, runtime::CoAllocationSpec ddr,
                                 std::shared_ptr<DDRSwapHandle> swap, uint32_t slices, uint64_t size,
                                 std::string program_prefix)
    : to_hbm(std::move(to_hbm_schedule)),
      to_ddr(std::move(to_ddr_schedule)),
      hbm_spec(std::move(hbm)),
      ddr_spec(std::move(ddr)),
      ddr_swap(std::move(swap)),
      num_slices(slices),
      total_size(size),
      prefix(std::move(program_prefix)) {}

// Runs `copy` once per slice, in order, with both sides bound to the same slice index. The first
// failure ends the loop, so the destination may then hold some new slices and some old ones.
qv::Result<void> MemCopySchedule::transfer_all_slices(CopySchedule& copy) {
  // The direction is told by address: `copy` has to be the member to_ddr or to_hbm itself, as a
  // copied object would be reported as DDR => HBM.
  const bool into_ddr = &copy == &to_ddr;
  for (unsigned slice = 0; slice < num_slices; ++slice) {
    QV_TRY(assign_coallocation_slice(*copy.schedule, copy.slicing, copy.hbm_plan, *hbm_allocation, slice,
                                     CopySlicing::kHbm),
           "transfer_all_schedules: assigning HBM slice allocation");
    QV_TRY(assign_coallocation_slice(*copy.schedule, copy.slicing, copy.ddr_plan, *ddr_swap->allocation, slice,
                                     CopySlicing::kDdr),
           "transfer_all_schedules: assigning DDR slice allocation");
    QV_TRY(run_copy(*copy.schedule), into_ddr ? "running HBM => DDR memcopy" : "running DDR => HBM memcopy");
  }
  return {};
}

qv::Result<void> MemCopySchedule::transfer_to_hbm() {
  if (hbm_allocation == nullptr) return qv::Error("no HBM allocation: cannot move memory from DDR to HBM");
  if (ddr_swap->allocation == nullptr) return qv::Error("no DDR allocation: cannot move memory from DDR to HBM");
  // One slice needs no binding here: assign_hbm_allocation and ensure_ddr_allocation have already
  // bound the whole areas to to_hbm.
  if (num_slices == 1) {
    QV_TRY(run_copy(*to_hbm.schedule), "transfering to HBM");
    return {};
  }
  QV_TRY(transfer_all_slices(to_hbm), "transfering slices to HBM");
  return {};
}

qv::Result<void> MemCopySchedule::transfer_to_ddr() {
  if (hbm_allocation == nullptr) return qv::Error("no HBM allocation: cannot move memory from HBM to DDR");
  if (ddr_swap->allocation == nullptr) return qv::Error("no DDR allocation: cannot move memory from HBM to DDR");
  // The result is held back rather than returned at once, so that the HBM plan is released after a
  // failed copy too.
  auto copied = transfer_all_slices(to_ddr);
  // The copy into DDR never keeps a reference to HBM memory.
  to_ddr.schedule->unassign_coallocation(to_ddr.hbm_plan);
  return copied;
}

qv::Result<void> MemCopySchedule::assign_hbm_allocation(std::shared_ptr<const runtime::CoAllocation> allocation) {
  hbm_allocation = std::move(allocation);
  // Only the single-slice case binds now. With more slices the plan takes one slice at a time,
  // which transfer_all_slices derives from hbm_allocation.
  if (num_slices == 1) return to_hbm.schedule->assign_coallocation(to_hbm.hbm_plan, hbm_allocation);
  return {};
}

void MemCopySchedule::unassign_hbm_allocation() {
  hbm_allocation = nullptr;
  // Needed for more than one slice as well: transfer_to_hbm leaves its last slice bound, and that
  // binding would otherwise outlast hbm_allocation.
  to_hbm.schedule->unassign_coallocation(to_hbm.hbm_plan);
}

qv::Result<void> MemCopySchedule::ensure_hbm_allocation(MoxMemoryManager& manager) {
  if (hbm_allocation != nullptr) return {};
  runtime::KivoAllocator& allocator = manager.impl().allocator;
  QV_ASSIGN_OR_RETURN(auto allocation, hbm_spec.allocate(allocator), "failed to allocate HBM plan");
  return assign_hbm_allocation(std::move(allocation));
}

qv::Result<void> MemCopySchedule::ensure_ddr_allocation(MoxMemoryManager& manager) {
  runtime::KivoAllocator& allocator = manager.impl().allocator;
  if (ddr_swap->allocation == nullptr) {
    QV_ASSIGN_OR_RETURN(ddr_swap->allocation, ddr_spec.allocate(allocator), "allocating DDR swap memory");
  }
  // One scratch allocation, sized by to_hbm's plan, serves both directions. This works because
  // each run is waited for, so the two programs do not overlap. ddr_scratch is stored last, so a
  // failed binding is tried again on the next call.
  if (ddr_scratch == nullptr) {
    QV_ASSIGN_OR_RETURN(auto scratch, to_hbm.scratch_plan.layout()->spec.allocate(allocator),
                        "failed to allocate DDR memcopy DBN scratch");
    QV_TRY(to_hbm.schedule->assign_coallocation(to_hbm.scratch_plan, scratch));
    QV_TRY(to_ddr.schedule->assign_coallocation(to_ddr.scratch_plan, scratch));
    ddr_scratch = std::move(scratch);
  }
  // Outside the null check on purpose of sharing: the swap handle can arrive with its allocation
  // already made, and this schedule must still be bound to it.
  if (num_slices == 1) return to_hbm.schedule->assign_coallocation(to_hbm.ddr_plan, ddr_swap->allocation);
  return {};
}

}  // namespace kivo::mox_api
