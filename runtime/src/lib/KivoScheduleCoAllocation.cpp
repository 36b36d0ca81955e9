// Co-allocation: placing a plan's tensors into the chunks of its layout, and
// accepting, swapping and dropping the CoAllocation that backs the plan.
#include <map>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {

// Ties co-allocation plans to a schedule in two stages. Attaching verifies a plan and gives each
// of its tensors a place in a chunk, with no memory behind it yet; assigning a CoAllocation then
// fills in the chunk addresses. Tensors refer to chunk records by index, so memory can be swapped
// without touching the tensors, and finalisation adds the tensor's offset to the chunk address.
// Both stages mark the finalisation stale, and a schedule with an attached but unassigned plan
// cannot be finalised. A plan must be attached before it is assigned, as lookup goes by plan id.
struct KivoSchedule::CoAllocations {
  // A group met while checking a plan: its chunk, base and members seen.
  struct GroupSeen {
    uint32_t chunk = 0;
    uint64_t base = 0;
    size_t count = 0;
  };

  // The pointer leads into the coallocation_infos_ vector, so it must not be kept across an
  // attach, which may grow the vector and move its elements.
  static qv::Result<const CoAllocationInfo*> find(const KivoSchedule& s, const CoAllocationPlan& plan) {
    auto found = s.coallocation_index_.find(plan.id());
    if (found == s.coallocation_index_.end()) return qv::Error("Unknown coallocation");
    return &s.coallocation_infos_[found->second];
  }

  // Changes nothing in the schedule, so it can serve as a dry run as well as the guard in
  // attach(). The region range is tested even for tensors of other schedules, which are then
  // skipped.
  static qv::Result<void> verify(const KivoSchedule& s, const CoAllocationPlan& plan) {
    const CoAllocationLayout& layout = *plan.layout();
    std::map<uint32_t, GroupSeen> groups;  // by position in groups_
    for (const auto& [id, region_id] : plan.tensors()) {
      // A region id outside the layout is refused rather than read past the list.
      if (region_id >= layout.regions.size()) {
        return qv::Error("CoAllocation plan for tensor {} names region {}, but its layout has {} regions",
                         qv::CompactFormat::Adapter(id), region_id, layout.regions.size());
      }
      const CoAllocationRegion& region = layout.regions[region_id];
      auto index = s.tensor_raw_index(id);
      if (!index.is_ok()) continue;  // a tensor of another schedule
      const PhysicalTensor& tensor = s.physical_tensors_[index->index].second;
      QV_TRY(check_placement(s, id, tensor, region, groups));
    }
    // Whether a group is complete is known only after all tensors were seen. With 3 members in the
    // group and 2 in the plan, the third would lie outside the chunk and the group could not share
    // a base.
    for (const auto& [position, seen] : groups) {
      if (seen.count != s.groups_[position].second.sub_tensors.size()) {
        return qv::Error("group {} in coallocation is not completely contained",
                         qv::CompactFormat::Adapter(s.groups_[position].first));
      }
    }
    return {};
  }

  // One tensor of the plan: not placed yet, its group kept in one piece, its
  // region large enough.
  static qv::Result<void> check_placement(const KivoSchedule& s, physical_tensor_id_t id, const PhysicalTensor& tensor,
                                          const CoAllocationRegion& region, std::map<uint32_t, GroupSeen>& groups) {
    // A tensor can belong to one plan only, so a placement left by an earlier attach is refused.
    if (tensor.coalloc_chunk.has_value()) return qv::Error("overlapping co-allocation detected");
    if (tensor.group.has_value()) {
      // The base is the place in the chunk where the group would start. Regions at 4096 and 5120
      // for members with group offsets 0 and 1024 both give 4096 and agree; a second region at
      // 6144 would give 5120 and be refused.
      const uint64_t base = region.offs - tensor.group->offset;
      auto [seen, first] = groups.try_emplace(tensor.group->group, GroupSeen{region.chunk_id, base, 1});
      if (!first) {
        ++seen->second.count;
        if (seen->second.base != base) {
          return qv::Error("CoAllocation plan for tensor {} is invalid (inconsistent group offsets)",
                           qv::CompactFormat::Adapter(id));
        }
        // Equal bases are not enough, since offsets count from the start of each chunk: the same
        // base in two chunks means two different addresses.
        if (seen->second.chunk != region.chunk_id) {
          return qv::Error("CoAllocation plan for tensor {} is invalid (group spans multiple chunks)",
                           qv::CompactFormat::Adapter(id));
        }
      }
    }
    const uint64_t required = s.tensor_layout_owned(tensor.layout_index)->shard_layouts[0].byte_size();
    if (region.size < required) {
      return qv::Error("CoAllocation plan for tensor {} provides {} bytes but {} is required",
                       qv::CompactFormat::Adapter(id), region.size, required);
    }
    return {};
  }

  static qv::Result<void> attach(KivoSchedule& s, const CoAllocationPlan& plan) {
    // A second attach would add records that no id points at; the schedule
    // could then never count every plan assigned and would refuse to finalise.
    if (s.coallocation_index_.count(plan.id()) != 0) {
      return qv::Error("Coallocation plan {} is already attached to schedule \"{}\"", plan.id(), s.name_);
    }
    // Everything that can be refused is refused before the first change, so a failed attach leaves
    // the schedule as it was.
    QV_TRY(verify(s, plan));
    // Chunk records of all plans share one list, and this plan's begin at its current end. The
    // value is taken before the loop because the tensors need final indexes before the records are
    // appended.
    const auto base = static_cast<uint32_t>(s.coallocation_chunks_.size());
    const auto k = static_cast<uint32_t>(s.coallocation_infos_.size());
    const CoAllocationLayout& layout = *plan.layout();
    for (const auto& [id, region_id] : plan.tensors()) {
      auto index = s.tensor_raw_index(id);
      if (!index.is_ok()) continue;
      PhysicalTensor& tensor = s.physical_tensors_[index->index].second;
      KIVO_ASSERT_AS(!tensor.coalloc_chunk.has_value(), "!ptensor.coalloc_chunk.has_value()",
                     "unexpected overlapping allocation");
      const CoAllocationRegion& region = layout.regions[region_id];
      // The layout numbers its chunks from 0, so the base shifts them into the shared list: if
      // earlier plans hold 2 records, chunk 1 of this plan becomes record 3.
      tensor.coalloc_chunk = CoAllocationChunk{base + region.chunk_id, region.offs, region.size};
      ++s.coallocated_physical_tensors_;
      // The tensor may have got its own memory before the plan was attached. Binding::count covers
      // the opposite order, so the overlap is counted either way.
      if (tensor.allocation != nullptr) ++s.assigned_coallocated_physical_tensors_;
    }
    // One record per chunk, in layout order, which bind_chunks relies on when it adds the chunk
    // number to first_chunk. The address stays 0 until memory is assigned.
    for (size_t c = 0; c < layout.spec.chunks.size(); ++c) s.coallocation_chunks_.push_back({k, 0, 0});
    s.coallocation_index_.emplace(plan.id(), k);
    s.coallocation_infos_.push_back({base, nullptr});
    s.finalization_.lock()->finalized = false;
    return {};
  }

  static qv::Result<void> assign(KivoSchedule& s, const CoAllocationPlan& plan,
                                 std::shared_ptr<const CoAllocation> coallocation) {
    QV_ASSIGN_OR_RETURN(const CoAllocationInfo* found, find(s, plan));
    // find() returns a const pointer, so its distance from the start of the vector is used to
    // reach the same element for writing.
    CoAllocationInfo& info = s.coallocation_infos_[found - s.coallocation_infos_.data()];
    if (coallocation == nullptr) return qv::Error("assign_coallocation called with a null allocation");
    // Assigning the CoAllocation already in place returns early and keeps the finalisation valid.
    if (coallocation == info.coallocation) return {};
    // The old backing is dropped before the new one is examined. If binding then fails, the plan
    // stays unassigned, its count stays lowered, and finalisation refuses the schedule rather than
    // using half-updated chunk addresses.
    if (info.coallocation != nullptr) {
      --s.assigned_coallocations_;
      info.coallocation.reset();
    }
    auto state = s.finalization_.lock();
    state->finalized = false;
    QV_TRY(bind_chunks(s, plan, info, *coallocation));
    // The device schedule needs every memory object its argins point into.
    for (const auto& allocation : coallocation->allocations) {
      if (zunta_mem_s* handle = allocation->allocator().get_pool_zunta_mem(allocation->pool())) {
        state->device_schedule->register_zunta_mem(handle);
      }
    }
    // Stored and counted last, once all chunks are bound. Holding the shared pointer keeps the
    // memory alive while chunk records carry its plain addresses.
    info.coallocation = std::move(coallocation);
    ++s.assigned_coallocations_;
    return {};
  }

  // Points each chunk of the plan at its allocation in `coallocation`.
  static qv::Result<void> bind_chunks(KivoSchedule& s, const CoAllocationPlan& plan, const CoAllocationInfo& info,
                                      const CoAllocation& coallocation) {
    const CoAllocationLayout& layout = *plan.layout();
    for (size_t c = 0; c < layout.spec.chunks.size(); ++c) {
      const CoAllocationSpec::ChunkInfo& chunk = layout.spec.chunks[c];
      // Chunks are matched by pool and id, not by position, so the CoAllocation may hold them in
      // another order or hold more than this plan needs.
      auto index = coallocation.chunk_index.find(chunk.pool_and_id);
      if (index == coallocation.chunk_index.end()) {
        return qv::Error("Incompatible chunk allocation; chunk is missing");
      }
      const memory_management::MemoryAllocation& allocation = *coallocation.allocations.at(index->second);
      CoAllocationChunkRef& ref = s.coallocation_chunks_[info.first_chunk + c];
      ref.chunk_index = static_cast<uint32_t>(index->second);
      ref.address = allocation.address();
      // Larger memory than the layout asks for is accepted. The error leaves the records changed
      // so far in place, which does no harm to finalisation because the plan is not counted as
      // assigned.
      if (chunk.size > allocation.size()) return qv::Error("Incompatible chunk allocation; chunk too small");
    }
    return {};
  }

  // Takes away the memory but keeps the placement: the tensors hold on to their chunk indexes, so
  // another CoAllocation can be assigned without attaching again. An unknown plan is ignored.
  static void unassign(KivoSchedule& s, const CoAllocationPlan& plan) {
    auto found = find(s, plan);
    if (!found.is_ok()) return;
    CoAllocationInfo& info = s.coallocation_infos_[*found - s.coallocation_infos_.data()];
    // The count drops only if memory was there, so a repeated unassign cannot lower it twice.
    if (info.coallocation != nullptr) {
      --s.assigned_coallocations_;
      info.coallocation.reset();
    }
    s.finalization_.lock()->finalized = false;
  }

  // An attached plan without memory gives a successful result holding a null pointer; an error
  // means the plan was not attached to this schedule.
  static qv::Result<std::shared_ptr<const CoAllocation>> of(const KivoSchedule& s, const CoAllocationPlan& plan) {
    QV_ASSIGN_OR_RETURN(const CoAllocationInfo* found, find(s, plan));
    return found->coallocation;
  }
};

// --- The members, forwarded ----------------------------------------------------

qv::Result<void> KivoSchedule::verify_coallocation(const CoAllocationPlan& plan) const {
  return CoAllocations::verify(*this, plan);
}

qv::Result<void> KivoSchedule::attach_coallocation(const CoAllocationPlan& plan) {
  return CoAllocations::attach(*this, plan);
}

qv::Result<const KivoSchedule::CoAllocationInfo*> KivoSchedule::lookup_coallocation_info(
    const CoAllocationPlan& plan) const {
  return CoAllocations::find(*this, plan);
}

qv::Result<void> KivoSchedule::assign_coallocation(const CoAllocationPlan& plan,
                                                   std::shared_ptr<const CoAllocation> coallocation) {
  return CoAllocations::assign(*this, plan, std::move(coallocation));
}

void KivoSchedule::unassign_coallocation(const CoAllocationPlan& plan) { CoAllocations::unassign(*this, plan); }

qv::Result<std::shared_ptr<const CoAllocation>> KivoSchedule::coallocation(const CoAllocationPlan& plan) const {
  return CoAllocations::of(*this, plan);
}

}  // namespace kivo::runtime
