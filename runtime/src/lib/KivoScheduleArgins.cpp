// Argins: user argins by name, and the finalisation that brings the address
// and scratch argins of a schedule in line with its memory bindings.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/internal/HexText"

namespace kivo::runtime {
namespace {

// Brings a schedule's address argins in line with the memory bound to it, then sends them to the
// device schedule. Finalisation first checks that every binding is present, then that tensor
// groups still sit at one base, then records changed tensor addresses and, under dynamic memory,
// the scratch addresses. Recording goes through this helper, which splits a 64-bit address into
// two 32-bit argins. The steps share one FinalizationState behind a lock, and its flags and
// last-sent addresses let a repeated finalisation skip work that is still current. The order
// matters, as the address steps dereference bindings that the first check has shown to exist.
void record_address(ZuntaSchedule& device, const KivoSchedule::SymbolArgin& argin, uint64_t base) {
  const uint64_t value = base + argin.offset;
  // The cast keeps the low 32 bits and the shift yields the high ones: base 0x120000000 with
  // offset 0x40 gives 0x120000040, so the low argin gets 0x20000040 and the high one 0x1.
  device.update_argin(argin.instruction_id, argin.argin_lo, static_cast<uint32_t>(value));
  device.update_argin(argin.instruction_id, argin.argin_hi, static_cast<uint32_t>(value >> 32));
}

using internal::hex_text;

}  // namespace

void KivoSchedule::set_argins(const std::unordered_map<std::string, KivoArgin>& argins, uint64_t queue,
                              KivoEventHandle* event) {
  // No lock: the device schedule keeps no state for user argins beyond the
  // pending updates it sends with them, and callers serialise this against
  // finalisation and runs.
  finalization_.lock()->device_schedule->update_schedule(argins, queue, event);
}

qv::Result<void> KivoSchedule::finalize_config(uint64_t queue, KivoEventHandle* event) const {
  // The lock is held from here through the send, so no rebinding can change the finalisation state
  // between recording the argins and sending them.
  auto state = finalization_.lock();
  QV_TRY(finalize_config_argins(state));
  // The user argin map is empty because this call is about the address updates recorded above. It
  // is made even when the schedule was already finalised and nothing new was recorded.
  state->device_schedule->update_schedule(std::unordered_map<std::string, KivoArgin>{}, queue, event);
  return {};
}

// Takes the locked state from its caller, so it must not lock finalization_ itself. An error from
// either check returns before any argin is recorded and leaves finalized false, so the next call
// starts over.
qv::Result<void> KivoSchedule::finalize_config_argins(LockGuard<FinalizationState>& state) const {
  if (state->finalized) return {};
  utils::EventRAII scope(runtime_->profiler(), "finalize_config_argins");
  QV_TRY(check_bindings_complete());
  QV_TRY(verify_groups(state));
  push_tensor_addresses(state);
  if (!static_memory_management()) {
    // One flag per kind keeps a later finalisation, say after a single tensor was rebound, from
    // recording unchanged scratch argins again.
    if (!state->hbm_scratch_argins_set) {
      update_scratch_argins(state, ScratchAllocationKind::kHBM);
      state->hbm_scratch_argins_set = true;
    }
    if (!state->non_hbm_scratch_argins_set) {
      update_scratch_argins(state, ScratchAllocationKind::kNonHBM);
      state->non_hbm_scratch_argins_set = true;
    }
  }
  state->finalized = true;
  return {};
}

// Every co-allocation, both scratch allocations (dynamic memory) and every
// physical tensor have memory.
qv::Result<void> KivoSchedule::check_bindings_complete() const {
  // Must come before the tensor count: a tensor placed by a plan counts as assigned below even
  // when the plan has no memory behind it yet.
  if (assigned_coallocations_ != coallocation_infos_.size()) {
    return qv::Error("Cannot finalize argins for \"{}\" due to unassigned coallocation", name_);
  }
  if (installed_scratch_allocations_ != 2 && !static_memory_management()) {
    return qv::Error("Cannot finalize argins due to unassigned scratch allocations");
  }
  // A tensor with both a chunk and its own allocation is in both counts, so the overlap is taken
  // off once. With 10 tensors, 6 co-allocated, 5 assigned and 1 in both, 6 + 5 - 1 = 10 and
  // nothing is missing.
  const uint64_t n_assigned =
      uint64_t{coallocated_physical_tensors_} + assigned_physical_tensors_ - assigned_coallocated_physical_tensors_;
  if (n_assigned > physical_tensors_.size()) {
    KIVO_ASSERT_AS(false, "n_assigned < physical_tensors_.size()", "assigned tensor counting invariant is broken");
  }
  if (n_assigned == physical_tensors_.size()) return {};
  // Reached only on failure, so the counts keep the usual path free of a walk over all tensors.
  // The map is ordered by logical name, which gives the message a stable order.
  std::map<std::string, std::vector<physical_tensor_id_t>> missing;
  for (const auto& [id, tensor] : physical_tensors_) {
    if (tensor.allocation == nullptr && !tensor.coalloc_chunk.has_value()) missing[tensor.logical_name].push_back(id);
  }
  std::string text = qv::format(
      "Cannot finalize the argins for schedule \"{}\" because the following tensors do not currently have an "
      "assigned MemoryAllocation:",
      name_);
  for (const auto& [name, ids] : missing) {
    text += qv::format("\n - \"{}\": \tphysical tensor ids {}", name, qv::CompactFormat::Adapter(ids));
  }
  return qv::Error("{}", text);
}

// The groups whose members' memory changed must still have all members at
// one base; once they all have, later finalisations skip the check.
qv::Result<void> KivoSchedule::verify_groups(LockGuard<FinalizationState>& state) const {
  if (state->groups_verified) return {};
  // Starts optimistic; any group that fails below clears it again. Groups that pass drop their own
  // mark, so a retry looks only at those that failed or whose members were rebound since.
  state->groups_verified = true;
  std::string report;
  for (size_t g = 0; g < groups_.size(); ++g) {
    if (!state->groups_to_check[g]) continue;
    const auto& [group_id, group] = groups_[g];
    if (group.is_valid_or_unassigned(*this)) {
      state->groups_to_check[g] = false;
      continue;
    }
    state->groups_verified = false;
    if (group.is_partially_assigned(*this)) {
      report += qv::format("\n  Group {}: Mixed assigned and coallocated tensors", qv::CompactFormat::Adapter(group_id));
      continue;
    }
    // The first member defines the base that the others are measured against. At address 0x5000
    // with group offset 0x1000 the base is 0x4000, so a member with offset 0x2000 is expected at
    // 0x6000. The allocations are dereferenced here, which relies on the partly assigned groups
    // having been skipped above.
    const PhysicalTensor& first = raw_index_group(group.sub_tensors.front()).second;
    const uint64_t base = first.allocation->address() - first.group->offset;
    report += qv::format("\n  Group {}: Base Address: {}", qv::CompactFormat::Adapter(group_id), base);
    for (physical_tensor_raw_index_t index : group.sub_tensors) {
      const auto& [member_id, member] = raw_index_group(index);
      const uint64_t offset = member.group->offset;
      const uint64_t actual = member.allocation->address();
      // The last value is where the member really lies relative to the base; the signed cast shows
      // a member below the base as a negative offset.
      report += qv::format("\n  - Symbol {}: \tExpected address: {} \t(group offset: {}) \tActual address: {} "
                           "\t(group offset: {})",
                           qv::CompactFormat::Adapter(member_id), base + offset, offset, actual, static_cast<int64_t>(actual - base));
      if (actual - offset == base) report += " \t[OK]";
    }
  }
  if (state->groups_verified) return {};
  return qv::Error(
      "Cannot finalize the argins for schedule \"{}\" because the following symbol groups are not satisfied:{}", name_,
      report);
}

// The address argins of every physical tensor whose address changed since
// it was last sent.
void KivoSchedule::push_tensor_addresses(LockGuard<FinalizationState>& state) const {
  ZuntaSchedule& device = *state->device_schedule;
  for (size_t i = 0; i < physical_tensors_.size(); ++i) {
    const PhysicalTensor& tensor = physical_tensors_[i].second;
    uint64_t address;
    // A tensor's own allocation wins over its place in a co-allocation chunk. Without one,
    // coalloc_chunk must be set, which check_bindings_complete has ensured.
    if (tensor.allocation != nullptr) {
      address = tensor.allocation->address();
    } else {
      const CoAllocationChunk& chunk = *tensor.coalloc_chunk;
      address = coallocation_chunks_[chunk.chunk_index].address + chunk.offset;
    }
    uint64_t& pushed = state->pushed_addresses[i];
    // Comparing with the last recorded address means that rebinding one tensor updates that
    // tensor's argins and not those of the whole schedule.
    if (address == pushed) continue;
    for (const SymbolArgin& argin : tensor.argins) record_address(device, argin, address);
    pushed = address;
  }
}

void KivoSchedule::update_scratch_argins(LockGuard<FinalizationState>& state, ScratchAllocationKind kind) const {
  const std::shared_ptr<const CoAllocation>& coallocation = scratch_slot(kind);
  KIVO_ASSERT_AS(coallocation != nullptr, "coallocation", "unexpected NULL scratch coallocation");
  KIVO_DEBUG("[update_scratch_argins] schedule=\"{}\" kind={} n_compiler_pools={}", name_,
             std::string_view(kind == ScratchAllocationKind::kHBM ? "HBM" : "NonHBM"), scratch_allocations_.size());
  ZuntaSchedule& device = *state->device_schedule;
  for (const auto& [pool, table] : scratch_allocations_) {
    if (scratch_kind_of(pool) != kind) continue;
    // The scratch chunk of a pool is looked up under id 0. A missing pool or a chunk smaller than
    // the table fails an assertion rather than letting argins point at unsuitable memory.
    auto iter = coallocation->chunk_index.find({pool, 0});
    KIVO_ASSERT_AS(iter != coallocation->chunk_index.end(), "iter != coalloc.pool_map.end()",
                   "Pool missing in scratch allocation");
    const memory_management::MemoryAllocation& chunk = *coallocation->allocations.at(iter->second);
    KIVO_ASSERT_AS(chunk.size() >= table.size(), "chunk.size() >= scratch_alloc.size()",
                   "Scratch allocation size too small");
    KIVO_DEBUG("[update_scratch_argins]   pool={} chunk_addr=0x{} scratch_size={} n_argins={}", pool,
               hex_text(chunk.address()), table.size(), table.argins().size());
    for (const SymbolArgin& argin : table.argins()) record_address(device, argin, chunk.address());
  }
}

}  // namespace kivo::runtime
