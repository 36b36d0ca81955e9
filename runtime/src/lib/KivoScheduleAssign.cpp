// Binding device memory to a schedule's physical tensors.
#include <cstdio>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/internal/HexText"

namespace kivo::runtime {
// Binds, unbinds and allocates device memory for a schedule's physical tensors, addressed by
// symbol id, raw index or logical name. Each entry point resolves its key, checks the layout, size
// or group rules, and then goes through update(), which is the one place here that changes a
// tensor's allocation. That function keeps the assignment counts right, registers the pool's
// memory object with the device schedule and marks the finalisation stale. Addresses are not sent
// from here; the next finalisation picks them up. The KivoSchedule members at the end forward to
// these functions.
struct KivoSchedule::Binding {
  static void update(KivoSchedule& s, PhysicalTensor& tensor,
                     std::shared_ptr<memory_management::MemoryAllocation> allocation) {
    // Rebinding the same allocation object is a no-op, so a finalised schedule stays finalised and
    // its groups are not checked again.
    if (tensor.allocation == allocation) return;
    // Must run before the pointer is replaced, since the old value tells whether the tensor had
    // memory. Swapping one allocation for another leaves the counts as they are.
    count(s, tensor, tensor.allocation != nullptr, allocation != nullptr);
    tensor.allocation = std::move(allocation);
    auto state = s.finalization_.lock();
    // The memory object is registered at binding time, ahead of any finalisation that records an
    // address inside it. A null allocation has nothing to register.
    if (tensor.allocation != nullptr) register_memory(*tensor.allocation, *state);
    state->finalized = false;
    // Moving or dropping one member can break the group's common base, so the group is marked and
    // the overall verified flag is cleared; without the latter, verify_groups would return early
    // and miss the mark.
    if (tensor.group.has_value()) {
      state->groups_to_check[tensor.group->group] = true;
      state->groups_verified = false;
    }
  }

  // The assigned-tensor counts, as a tensor gains or loses its memory.
  static void count(KivoSchedule& s, const PhysicalTensor& tensor, bool had, bool has) {
    if (!had && has) {
      ++s.assigned_physical_tensors_;
      // The overlap count feeds the sum in check_bindings_complete, which would otherwise count a
      // co-allocated tensor with its own memory twice.
      if (tensor.coalloc_chunk.has_value()) ++s.assigned_coallocated_physical_tensors_;
      KIVO_ASSERT_AS(s.assigned_physical_tensors_ <= s.physical_tensors_.size(),
                     "assigned_physical_tensors_ <= physical_tensors_.size()",
                     "BUG: assigned_physical_tensors_ count is corrupt!");
    } else if (had && !has) {
      // Checked before the decrement, because the count going below zero would corrupt the
      // completeness check.
      KIVO_ASSERT_AS(s.assigned_physical_tensors_ > 0, "assigned_physical_tensors_ > 0",
                     "BUG: assigned_physical_tensors_ count is corrupt!");
      --s.assigned_physical_tensors_;
      if (tensor.coalloc_chunk.has_value()) --s.assigned_coallocated_physical_tensors_;
    }
  }

  // The device schedule needs the memory object the tensor's argins point into.
  static void register_memory(const memory_management::MemoryAllocation& allocation, FinalizationState& state) {
    // A pool may have no handle; that case is logged and the binding still goes ahead.
    zunta_mem_s* handle = allocation.allocator().get_pool_zunta_mem(allocation.pool());
    if (handle != nullptr) {
      KIVO_DEBUG("[KivoSchedule] update_tensor: ZuntaMem addr=0x{} handle={}",
                 core_internal::hex_text(allocation.address()), static_cast<const void*>(handle));
      state.device_schedule->register_zunta_mem(handle);
    } else {
      KIVO_DEBUG("[KivoSchedule] update_tensor: no pool zunta_mem handle for addr=0x{}",
                 core_internal::hex_text(allocation.address()));
    }
  }

  static qv::Result<void> assign(KivoSchedule& s, physical_tensor_raw_index_t index, const KivoTensor& tensor) {
    QV_TRY(s.check_raw_index(index));
    auto own = s.tensor_layout(index);
    // An empty allocation list is refused together with a missing or differing layout, which makes
    // the access to allocations[0] below valid.
    if (tensor.layout == nullptr || tensor.allocations.empty() || !(*tensor.layout == *own)) {
      return qv::Error(
          "Attempted to assign a KivoTensor to physical tensor {} of schedule \"{}\" with a differing layout.\n"
          "KivoTensor layout: {}\nPhysical tensor layout: {}",
          s.physical_tensors_[index.index].first, s.name_, tensor.layout == nullptr ? *own : *tensor.layout, *own);
    }
    update(s, s.physical_tensors_[index.index].second, tensor.allocations[0]);
    return {};
  }

  // Raw memory carries no layout, so only its size is checked, against the first shard. Larger
  // memory is accepted: a 4096-byte allocation can back a 3000-byte tensor, but a 2048-byte one is
  // refused. Null is refused too and reported as size 0; removing memory is the job of unassign().
  static qv::Result<void> assign(KivoSchedule& s, physical_tensor_raw_index_t index,
                                 std::shared_ptr<memory_management::MemoryAllocation> allocation) {
    QV_TRY(s.check_raw_index(index));
    const uint64_t size = s.tensor_layout(index)->shard_layouts[0].byte_size();
    const uint64_t given = allocation == nullptr ? 0 : allocation->size();
    if (allocation == nullptr || given < size) {
      return qv::Error(
          "Attempted to assign a MemoryAllocation of size {} to physical tensor {} of schedule \"{}\" which has size "
          "{}!",
          given, s.physical_tensors_[index.index].first, s.name_, size);
    }
    update(s, s.physical_tensors_[index.index].second, std::move(allocation));
    return {};
  }

  // A key by symbol id goes through its raw index.
  template <typename Memory>
  static qv::Result<void> assign(KivoSchedule& s, physical_tensor_id_t id, Memory&& memory) {
    // An unknown id returns its error here, before anything changes. The forwarded argument then
    // picks the KivoTensor or the MemoryAllocation overload, so both share this lookup.
    QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, s.tensor_raw_index(id));
    return assign(s, index, std::forward<Memory>(memory));
  }

  static qv::Result<void> assign(KivoSchedule& s, const std::string& name, const KivoTensor& tensor) {
    auto found = s.logical_tensors_.find(name);
    if (found == s.logical_tensors_.end()) {
      return qv::Error("Schedule \"{}\" does not have a logical tensor \"{}\"", s.name_, name);
    }
    auto own = s.tensor_layout_owned(found->second.layout_index);
    const auto& components = found->second.component_physical_tensors;
    // Allocations are matched to component tensors by position, so the counts must be equal. This
    // is all checked before the loop, so a refused tensor leaves every component's binding
    // untouched.
    if (tensor.layout == nullptr || !(*tensor.layout == *own) || tensor.allocations.size() != components.size()) {
      return qv::Error(
          "Attempted to assign a KivoTensor to logical tensor \"{}\" of schedule \"{}\" with a differing layout.\n"
          "KivoTensor layout: {}\nLogical tensor layout: {}",
          name, s.name_, tensor.layout == nullptr ? *own : *tensor.layout, *own);
    }
    for (size_t i = 0; i < components.size(); ++i) {
      // Each component passes through update() on its own, so it is counted, registered and marked
      // for its group check separately.
      update(s, s.raw_index_cpt(components[i]).second, tensor.allocations[i]);
    }
    return {};
  }

  // An index out of range is ignored, as are unknown ids and names in the overloads below, so
  // callers get no error for a tensor that is not there. Unassigning a tensor that has no memory
  // changes nothing, since update() sees equal null pointers.
  static void unassign(KivoSchedule& s, physical_tensor_raw_index_t index) {
    if (!s.check_raw_index(index).is_ok()) return;
    update(s, s.physical_tensors_[index.index].second, nullptr);
  }

  static void unassign(KivoSchedule& s, physical_tensor_id_t id) {
    auto index = s.tensor_raw_index(id);
    if (index.is_ok()) unassign(s, *index);
  }

  static void unassign(KivoSchedule& s, const std::string& name) {
    auto found = s.logical_tensors_.find(name);
    if (found == s.logical_tensors_.end()) return;
    for (physical_tensor_raw_index_t index : found->second.component_physical_tensors) {
      // Once a component loses its memory, finalisation refuses the schedule until it is bound
      // again, unless a co-allocation chunk still backs it.
      update(s, s.raw_index_cpt(index).second, nullptr);
    }
  }

  static qv::Result<KivoTensor> allocate(KivoSchedule& s, KivoAllocator& allocator,
                                         physical_tensor_raw_index_t index) {
    QV_TRY(s.check_raw_index(index));
    auto& [id, record] = s.physical_tensors_[index.index];
    // Members of a group must share one base address, which memory allocated for a single tensor
    // would not respect, so grouped tensors are turned away before the allocator is called.
    if (record.group.has_value()) {
      return qv::Error(
          "allocate_tensor() does not support tensors in a group! (called on tensor {} of schedule \"{}\")", id,
          s.name_);
    }
    auto made = allocator.allocate_tensor(s.tensor_layout(index));
    if (!made.is_ok()) return made;
    // The schedule keeps a shared reference to the allocation as well as the returned tensor, so
    // the binding does not depend on the caller holding on to the result.
    update(s, record, made->allocations[0]);
    return made;
  }

  static qv::Result<KivoTensor> allocate(KivoSchedule& s, KivoAllocator& allocator, physical_tensor_id_t id) {
    QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, s.tensor_raw_index(id));
    return allocate(s, allocator, index);
  }

  static qv::Result<KivoTensor> allocate(KivoSchedule& s, KivoAllocator& allocator, const std::string& name) {
    auto found = s.logical_tensors_.find(name);
    if (found == s.logical_tensors_.end()) {
      return qv::Error("Schedule \"{}\" does not have a logical tensor \"{}\"", s.name_, name);
    }
    const auto& components = found->second.component_physical_tensors;
    // All components are examined before allocating. One grouped component refuses the whole
    // logical tensor, and no component is left bound to new memory while others are not.
    for (physical_tensor_raw_index_t index : components) {
      const auto& [id, record] = s.raw_index_cpt(index);
      if (record.group.has_value()) {
        return qv::Error(
            "allocate_tensor() does not support tensors in a group! (called on logical tensor \"{}\" of schedule "
            "\"{}\", whose component physical tensor {} is in a group)",
            name, s.name_, id);
      }
    }
    auto made = allocator.allocate_tensor(s.tensor_layout_owned(found->second.layout_index));
    // An allocator failure is passed on as it is, with the previous bindings still in place.
    if (!made.is_ok()) return made;
    for (size_t i = 0; i < components.size(); ++i) {
      update(s, s.raw_index_cpt(components[i]).second, made->allocations[i]);
    }
    return made;
  }
};

// --- The members, forwarded ----------------------------------------------------

void KivoSchedule::update_tensor(PhysicalTensor& tensor,
                                 std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  Binding::update(*this, tensor, std::move(allocation));
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_id_t id, const KivoTensor& tensor) {
  return Binding::assign(*this, id, tensor);
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_raw_index_t index, const KivoTensor& tensor) {
  return Binding::assign(*this, index, tensor);
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_id_t id,
                                             std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  return Binding::assign(*this, id, std::move(allocation));
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_raw_index_t index,
                                             std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  return Binding::assign(*this, index, std::move(allocation));
}

qv::Result<void> KivoSchedule::assign_tensor(const std::string& name, const KivoTensor& tensor) {
  return Binding::assign(*this, name, tensor);
}

void KivoSchedule::unassign_tensor(physical_tensor_id_t id) { Binding::unassign(*this, id); }

void KivoSchedule::unassign_tensor(physical_tensor_raw_index_t index) { Binding::unassign(*this, index); }

void KivoSchedule::unassign_tensor(const std::string& name) { Binding::unassign(*this, name); }

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, physical_tensor_id_t id) {
  return Binding::allocate(*this, allocator, id);
}

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, physical_tensor_raw_index_t index) {
  return Binding::allocate(*this, allocator, index);
}

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, const std::string& name) {
  return Binding::allocate(*this, allocator, name);
}

}  // namespace kivo::runtime
