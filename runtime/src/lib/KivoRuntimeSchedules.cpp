// Scratch memory shared by all schedules, and schedules made on request.
#include <cstdio>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {

// Gives schedules their scratch memory and builds new schedules out of existing ones. One
// allocation per scratch kind is sized from the needs of all registered schedules and then shared
// by them, and it can be made only once. Concatenated schedules receive whatever the two scratch
// slots hold at that moment, and duplicating a schedule is concatenating it alone.
qv::Result<void> KivoRuntime::allocate_scratch(KivoAllocator& allocator, ScratchAllocationKind kind) {
  std::shared_ptr<const CoAllocation>& slot =
      kind == ScratchAllocationKind::kHBM ? hbm_scratch_ : non_hbm_scratch_;
  if (slot != nullptr) return qv::Error("KivoRuntime: Scratch is already allocated!");
  CoAllocationSpec spec;
  for (const KivoSchedule* schedule : all_schedules_) spec.enlarge(schedule->get_scratch_allocation_spec(kind));
  KIVO_DEBUG("[allocate_scratch] kind={} n_chunks={}", scratch_kind_name(kind), spec.chunks.size());
  for (const auto& chunk : spec.chunks) {
    KIVO_DEBUG("[allocate_scratch]   chunk pool={} size={}", chunk.pool_and_id.first, chunk.size);
  }
  // The slot is filled only on success; a failed allocation returns before any schedule is given
  // scratch.
  QV_ASSIGN_OR_RETURN(slot, spec.allocate(allocator), "Failed to allocate scratch");
  for (const auto& allocation : slot->allocations) {
    // Sixteen hex digits for a 64-bit address plus the terminating zero.
    char address[17];
    std::snprintf(address, sizeof(address), "%llx", static_cast<unsigned long long>(allocation->address()));
    KIVO_DEBUG("[allocate_scratch]   allocated chunk addr=0x{} size={}", std::string_view(address),
               allocation->size());
  }
  for (KivoSchedule* schedule : all_schedules_) {
    KIVO_ASSERT(schedule->set_scratch_allocation(kind, slot).is_ok(), "set_scratch_allocation unexpectedly failed!");
  }
  return {};
}

qv::indirect<KivoSchedule> KivoRuntime::concatenate_schedules(qv::span<const KivoSchedule* const> schedules) {
  // The counter keeps generated names apart, even for repeated copies of one source: with the
  // counter at 3, a single schedule "a" gives "concatenated_schedule_3_a", and several give
  // "concatenated_schedule_3".
  const std::string name = schedules.size() == 1
                               ? qv::format("concatenated_schedule_{}_{}", concatenation_counter_, schedules[0]->name())
                               : qv::format("concatenated_schedule_{}", concatenation_counter_);
  ++concatenation_counter_;
  qv::indirect<KivoSchedule> schedule(std::in_place, KivoSchedule::private_key(), schedules, name,
                                      parameters_.schedule_options);
  KIVO_ASSERT(schedule->set_scratch_allocation(ScratchAllocationKind::kNonHBM, non_hbm_scratch_).is_ok(),
              "Failed to set non-HBM scratch allocation!");
  if (parameters_.hbm_scratch) {
    KIVO_ASSERT(schedule->set_scratch_allocation(ScratchAllocationKind::kHBM, hbm_scratch_).is_ok(),
                "Failed to set HBM scratch allocation!");
  }
  return schedule;
}

qv::Result<qv::indirect<KivoSchedule>> KivoRuntime::duplicate_schedule(const std::string& name) {
  auto found = schedules_.find(name);
  if (found == schedules_.end()) return qv::Error("Unknown schedule \"{}\"!", name);
  // A pointer to this local serves as a span of length one, read during the call below.
  const KivoSchedule* source = &*found->second;
  return concatenate_schedules(qv::span<const KivoSchedule* const>(&source, 1));
}

}  // namespace kivo::runtime
