// Co-allocation: placing a plan's tensors into the chunks of its layout, and
// accepting, swapping and dropping the CoAllocation that backs the plan.
#include <map>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

struct GroupSeen {
  uint32_t chunk = 0;
  uint64_t base = 0;
  size_t count = 0;
};

}  // namespace

qv::Result<const KivoSchedule::CoAllocationInfo*> KivoSchedule::find_coallocation(const CoAllocationPlan& plan) const {
  auto found = coallocation_index_.find(plan.id());
  if (found == coallocation_index_.end()) return qv::Error("Unknown coallocation");
  return &coallocation_infos_[found->second];
}

qv::Result<void> KivoSchedule::verify_coallocation(const CoAllocationPlan& plan) const {
  const CoAllocationLayout& layout = *plan.layout();
  std::map<uint32_t, GroupSeen> groups;  // by position in groups_
  for (const auto& [id, region_id] : plan.tensors()) {
    // A region id outside the layout is refused rather than read past the list.
    if (region_id >= layout.regions.size()) {
      return qv::Error("CoAllocation plan for tensor {} names region {}, but its layout has {} regions", qv::CompactFormat::Adapter(id), region_id,
                       layout.regions.size());
    }
    const CoAllocationRegion& region = layout.regions[region_id];
    auto index = tensor_raw_index(id);
    if (!index.is_ok()) continue;  // a tensor of another schedule
    const PhysicalTensor& tensor = physical_tensors_[index->index].second;
    if (tensor.coalloc_chunk.has_value()) return qv::Error("overlapping co-allocation detected");
    if (tensor.group.has_value()) {
      const uint64_t base = region.offs - tensor.group->offset;
      auto [seen, first] = groups.try_emplace(tensor.group->group, GroupSeen{region.chunk_id, base, 1});
      if (!first) {
        ++seen->second.count;
        if (seen->second.base != base) {
          return qv::Error("CoAllocation plan for tensor {} is invalid (inconsistent group offsets)", qv::CompactFormat::Adapter(id));
        }
        if (seen->second.chunk != region.chunk_id) {
          return qv::Error("CoAllocation plan for tensor {} is invalid (group spans multiple chunks)", qv::CompactFormat::Adapter(id));
        }
      }
    }
    const uint64_t required = tensor_layout_owned(tensor.layout_index)->shard_layouts[0].byte_size();
    if (region.size < required) {
      return qv::Error("CoAllocation plan for tensor {} provides {} bytes but {} is required", qv::CompactFormat::Adapter(id), region.size,
                       required);
    }
  }
  for (const auto& [position, seen] : groups) {
    if (seen.count != groups_[position].second.sub_tensors.size()) {
      return qv::Error("group {} in coallocation is not completely contained",
                       qv::CompactFormat::Adapter(groups_[position].first));
    }
  }
  return {};
}

qv::Result<void> KivoSchedule::attach_coallocation(const CoAllocationPlan& plan) {
  // A second attach would add records that no id points at; the schedule
  // could then never count every plan assigned and would refuse to finalise.
  if (coallocation_index_.count(plan.id()) != 0) {
    return qv::Error("Coallocation plan {} is already attached to schedule \"{}\"", plan.id(), name_);
  }
  QV_TRY(verify_coallocation(plan));
  const auto base = static_cast<uint32_t>(coallocation_chunks_.size());
  const auto k = static_cast<uint32_t>(coallocation_infos_.size());
  const CoAllocationLayout& layout = *plan.layout();
  for (const auto& [id, region_id] : plan.tensors()) {
    auto index = tensor_raw_index(id);
    if (!index.is_ok()) continue;
    PhysicalTensor& tensor = physical_tensors_[index->index].second;
    KIVO_ASSERT_AS(!tensor.coalloc_chunk.has_value(), "!ptensor.coalloc_chunk.has_value()",
                   "unexpected overlapping allocation");
    const CoAllocationRegion& region = layout.regions[region_id];
    tensor.coalloc_chunk = CoAllocationChunk{base + region.chunk_id, region.offs, region.size};
    ++coallocated_physical_tensors_;
    if (tensor.allocation != nullptr) ++assigned_coallocated_physical_tensors_;
  }
  for (size_t c = 0; c < layout.spec.chunks.size(); ++c) coallocation_chunks_.push_back({k, 0, 0});
  coallocation_index_.emplace(plan.id(), k);
  coallocation_infos_.push_back({base, nullptr});
  finalization_.lock()->finalized = false;
  return {};
}

qv::Result<const KivoSchedule::CoAllocationInfo*> KivoSchedule::lookup_coallocation_info(
    const CoAllocationPlan& plan) const {
  return find_coallocation(plan);
}

qv::Result<void> KivoSchedule::assign_coallocation(const CoAllocationPlan& plan,
                                                   std::shared_ptr<const CoAllocation> coallocation) {
  QV_ASSIGN_OR_RETURN(const CoAllocationInfo* found, find_coallocation(plan));
  CoAllocationInfo& info = coallocation_infos_[found - coallocation_infos_.data()];
  if (coallocation == nullptr) return qv::Error("assign_coallocation called with a null allocation");
  if (coallocation == info.coallocation) return {};
  if (info.coallocation != nullptr) {
    --assigned_coallocations_;
    info.coallocation.reset();
  }
  auto state = finalization_.lock();
  state->finalized = false;
  const CoAllocationLayout& layout = *plan.layout();
  for (size_t c = 0; c < layout.spec.chunks.size(); ++c) {
    const CoAllocationSpec::ChunkInfo& chunk = layout.spec.chunks[c];
    auto index = coallocation->chunk_index.find(chunk.pool_and_id);
    if (index == coallocation->chunk_index.end()) return qv::Error("Incompatible chunk allocation; chunk is missing");
    const memory_management::MemoryAllocation& allocation = *coallocation->allocations.at(index->second);
    CoAllocationChunkRef& ref = coallocation_chunks_[info.first_chunk + c];
    ref.chunk_index = static_cast<uint32_t>(index->second);
    ref.address = allocation.address();
    if (chunk.size > allocation.size()) return qv::Error("Incompatible chunk allocation; chunk too small");
  }
  // The device schedule needs every memory object its argins point into.
  for (const auto& allocation : coallocation->allocations) {
    if (zunta_mem_s* handle = allocation->allocator().get_pool_zunta_mem(allocation->pool())) {
      state->device_schedule->register_zunta_mem(handle);
    }
  }
  info.coallocation = std::move(coallocation);
  ++assigned_coallocations_;
  return {};
}

void KivoSchedule::unassign_coallocation(const CoAllocationPlan& plan) {
  auto found = find_coallocation(plan);
  if (!found.is_ok()) return;
  CoAllocationInfo& info = coallocation_infos_[*found - coallocation_infos_.data()];
  if (info.coallocation != nullptr) {
    --assigned_coallocations_;
    info.coallocation.reset();
  }
  finalization_.lock()->finalized = false;
}

qv::Result<std::shared_ptr<const CoAllocation>> KivoSchedule::coallocation(const CoAllocationPlan& plan) const {
  QV_ASSIGN_OR_RETURN(const CoAllocationInfo* found, find_coallocation(plan));
  return found->coallocation;
}

}  // namespace kivo::runtime
