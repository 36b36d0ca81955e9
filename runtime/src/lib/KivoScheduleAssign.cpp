// Binding device memory to a schedule's physical tensors.
#include <cstdio>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/internal/HexText"

namespace kivo::runtime {
namespace {

using internal::hex_text;

}  // namespace

void KivoSchedule::update_tensor(PhysicalTensor& tensor,
                                 std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  if (tensor.allocation == allocation) return;
  const bool had = tensor.allocation != nullptr;
  const bool has = allocation != nullptr;
  if (!had && has) {
    ++assigned_physical_tensors_;
    if (tensor.coalloc_chunk.has_value()) ++assigned_coallocated_physical_tensors_;
    KIVO_ASSERT_AS(assigned_physical_tensors_ <= physical_tensors_.size(),
                   "assigned_physical_tensors_ <= physical_tensors_.size()",
                   "BUG: assigned_physical_tensors_ count is corrupt!");
  } else if (had && !has) {
    KIVO_ASSERT_AS(assigned_physical_tensors_ > 0, "assigned_physical_tensors_ > 0",
                   "BUG: assigned_physical_tensors_ count is corrupt!");
    --assigned_physical_tensors_;
    if (tensor.coalloc_chunk.has_value()) --assigned_coallocated_physical_tensors_;
  }
  tensor.allocation = std::move(allocation);
  auto state = finalization_.lock();
  if (tensor.allocation != nullptr) {
    zunta_mem_s* handle = tensor.allocation->allocator().get_pool_zunta_mem(tensor.allocation->pool());
    if (handle != nullptr) {
      KIVO_DEBUG("[KivoSchedule] update_tensor: ZuntaMem addr=0x{} handle={}", hex_text(tensor.allocation->address()),
                 static_cast<const void*>(handle));
      state->device_schedule->register_zunta_mem(handle);
    } else {
      KIVO_DEBUG("[KivoSchedule] update_tensor: no pool zunta_mem handle for addr=0x{}",
                 hex_text(tensor.allocation->address()));
    }
  }
  state->finalized = false;
  if (tensor.group.has_value()) {
    state->groups_to_check[tensor.group->group] = true;
    state->groups_verified = false;
  }
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_id_t id, const KivoTensor& tensor) {
  QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, tensor_raw_index(id));
  return assign_tensor(index, tensor);
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_raw_index_t index, const KivoTensor& tensor) {
  QV_TRY(check_raw_index(index));
  auto own = tensor_layout(index);
  if (tensor.layout == nullptr || tensor.allocations.empty() || !(*tensor.layout == *own)) {
    return qv::Error(
        "Attempted to assign a KivoTensor to physical tensor {} of schedule \"{}\" with a differing layout.\n"
        "KivoTensor layout: {}\nPhysical tensor layout: {}",
        physical_tensors_[index.index].first, name_, tensor.layout == nullptr ? *own : *tensor.layout, *own);
  }
  update_tensor(physical_tensors_[index.index].second, tensor.allocations[0]);
  return {};
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_id_t id,
                                             std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, tensor_raw_index(id));
  return assign_tensor(index, std::move(allocation));
}

qv::Result<void> KivoSchedule::assign_tensor(physical_tensor_raw_index_t index,
                                             std::shared_ptr<memory_management::MemoryAllocation> allocation) {
  QV_TRY(check_raw_index(index));
  const uint64_t size = tensor_layout(index)->shard_layouts[0].byte_size();
  const uint64_t given = allocation == nullptr ? 0 : allocation->size();
  if (allocation == nullptr || given < size) {
    return qv::Error(
        "Attempted to assign a MemoryAllocation of size {} to physical tensor {} of schedule \"{}\" which has size "
        "{}!",
        given, physical_tensors_[index.index].first, name_, size);
  }
  update_tensor(physical_tensors_[index.index].second, std::move(allocation));
  return {};
}

qv::Result<void> KivoSchedule::assign_tensor(const std::string& name, const KivoTensor& tensor) {
  auto found = logical_tensors_.find(name);
  if (found == logical_tensors_.end()) {
    return qv::Error("Schedule \"{}\" does not have a logical tensor \"{}\"", name_, name);
  }
  auto own = tensor_layout_owned(found->second.layout_index);
  const auto& components = found->second.component_physical_tensors;
  if (tensor.layout == nullptr || !(*tensor.layout == *own) || tensor.allocations.size() != components.size()) {
    return qv::Error(
        "Attempted to assign a KivoTensor to logical tensor \"{}\" of schedule \"{}\" with a differing layout.\n"
        "KivoTensor layout: {}\nLogical tensor layout: {}",
        name, name_, tensor.layout == nullptr ? *own : *tensor.layout, *own);
  }
  for (size_t i = 0; i < components.size(); ++i) update_tensor(raw_index_cpt(components[i]).second, tensor.allocations[i]);
  return {};
}

void KivoSchedule::unassign_tensor(physical_tensor_id_t id) {
  auto index = tensor_raw_index(id);
  if (index.is_ok()) unassign_tensor(*index);
}

void KivoSchedule::unassign_tensor(physical_tensor_raw_index_t index) {
  if (!check_raw_index(index).is_ok()) return;
  update_tensor(physical_tensors_[index.index].second, nullptr);
}

void KivoSchedule::unassign_tensor(const std::string& name) {
  auto found = logical_tensors_.find(name);
  if (found == logical_tensors_.end()) return;
  for (physical_tensor_raw_index_t index : found->second.component_physical_tensors) {
    update_tensor(raw_index_cpt(index).second, nullptr);
  }
}

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, physical_tensor_id_t id) {
  QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, tensor_raw_index(id));
  return allocate_tensor(allocator, index);
}

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, physical_tensor_raw_index_t index) {
  QV_TRY(check_raw_index(index));
  auto& [id, record] = physical_tensors_[index.index];
  if (record.group.has_value()) {
    return qv::Error("allocate_tensor() does not support tensors in a group! (called on tensor {} of schedule \"{}\")",
                     id, name_);
  }
  auto made = allocator.allocate_tensor(tensor_layout(index));
  if (!made.is_ok()) return made;
  update_tensor(record, made->allocations[0]);
  return made;
}

qv::Result<KivoTensor> KivoSchedule::allocate_tensor(KivoAllocator& allocator, const std::string& name) {
  auto found = logical_tensors_.find(name);
  if (found == logical_tensors_.end()) {
    return qv::Error("Schedule \"{}\" does not have a logical tensor \"{}\"", name_, name);
  }
  const auto& components = found->second.component_physical_tensors;
  for (physical_tensor_raw_index_t index : components) {
    const auto& [id, record] = raw_index_cpt(index);
    if (record.group.has_value()) {
      return qv::Error(
          "allocate_tensor() does not support tensors in a group! (called on logical tensor \"{}\" of schedule "
          "\"{}\", whose component physical tensor {} is in a group)",
          name, name_, id);
    }
  }
  auto made = allocator.allocate_tensor(tensor_layout_owned(found->second.layout_index));
  if (!made.is_ok()) return made;
  for (size_t i = 0; i < components.size(); ++i) update_tensor(raw_index_cpt(components[i]).second, made->allocations[i]);
  return made;
}

}  // namespace kivo::runtime
