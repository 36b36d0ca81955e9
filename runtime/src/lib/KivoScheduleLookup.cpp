// The schedule's device schedule lifecycle and its tensor lookups.
#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {

void KivoSchedule::create_schedule(ScheduleOptions options) {
  KIVO_ASSERT_AS(!schedule_allocated_, "!schedule_allocated_", "Can't create KivoSchedule \"{}\": it already exists!",
                 name_);
  auto state = finalization_.lock();
  state->device_schedule->create_schedule(options);
  state->finalized = false;
  schedule_allocated_ = true;
  if (!static_memory_management()) {
    std::fill(state->pushed_addresses.begin(), state->pushed_addresses.end(), ~uint64_t{0});
  }
}

void KivoSchedule::destroy_schedule() {
  if (schedule_allocated_) finalization_.lock()->device_schedule->destroy_schedule();
  schedule_allocated_ = false;
}

std::vector<std::string> KivoSchedule::logical_tensors() const {
  std::vector<std::string> names;
  names.reserve(logical_tensors_.size());
  for (const auto& [name, tensor] : logical_tensors_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<physical_tensor_id_t> KivoSchedule::physical_tensors() const {
  std::vector<physical_tensor_id_t> ids;
  ids.reserve(physical_tensors_.size());
  for (const auto& [id, tensor] : physical_tensors_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<physical_tensor_id_t> KivoSchedule::component_physical_tensors(const std::string& name) const {
  std::vector<physical_tensor_id_t> ids;
  if (auto logical = logical_tensors_.find(name); logical != logical_tensors_.end()) {
    for (physical_tensor_raw_index_t index : logical->second.component_physical_tensors) {
      ids.push_back(raw_index_cpt(index).first);
    }
  } else if (auto intermediate = intermediate_tensors_.find(name); intermediate != intermediate_tensors_.end()) {
    ids = intermediate->second.components;
  }
  return ids;
}

qv::Result<physical_tensor_raw_index_t> KivoSchedule::tensor_raw_index(physical_tensor_id_t id) const {
  auto found = physical_tensor_index_.find(id);
  if (found == physical_tensor_index_.end()) {
    return qv::Error("Schedule \"{}\" does not have a physical tensor with id {}", name_, id);
  }
  return physical_tensor_raw_index_t{found->second};
}

qv::Result<void> KivoSchedule::check_raw_index(physical_tensor_raw_index_t index) const {
  if (index.index >= physical_tensors_.size()) {
    return qv::Error(
        "{} is not valid for schedule \"{}\"! Valid physical_tensor_raw_index_t values for this schedule range "
        "between 0 and {} (inclusive).",
        index, name_, static_cast<uint64_t>(physical_tensors_.size()) - 1);
  }
  return {};
}

const std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_cpt(
    physical_tensor_raw_index_t index) const {
  auto ret = check_raw_index(index);
  KIVO_ASSERT_AS(ret.is_ok(), "ret.is_ok()",
                 "KivoSchedule \"{}\" has corrupt index {} in LogicalTensor::component_physical_tensors!", name_,
                 index);
  return physical_tensors_[index.index];
}

std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_cpt(
    physical_tensor_raw_index_t index) {
  return const_cast<std::pair<const physical_tensor_id_t, PhysicalTensor>&>(
      static_cast<const KivoSchedule*>(this)->raw_index_cpt(index));
}

const std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_group(
    physical_tensor_raw_index_t index) const {
  auto ret = check_raw_index(index);
  KIVO_ASSERT_AS(ret.is_ok(), "ret.is_ok()", "KivoSchedule \"{}\" has corrupt index {} in SymbolGroup::sub_tensors!",
                 name_, index);
  return physical_tensors_[index.index];
}

std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_group(
    physical_tensor_raw_index_t index) {
  return const_cast<std::pair<const physical_tensor_id_t, PhysicalTensor>&>(
      static_cast<const KivoSchedule*>(this)->raw_index_group(index));
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(const std::string& name) const {
  auto found = logical_tensors_.find(name);
  if (found == logical_tensors_.end()) return nullptr;
  return tensor_layout_owned(found->second.layout_index);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(physical_tensor_id_t id) const {
  auto index = tensor_raw_index(id);
  if (!index.is_ok()) return nullptr;
  return tensor_layout(*index);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(physical_tensor_raw_index_t index) const {
  if (!check_raw_index(index).is_ok()) return nullptr;
  return tensor_layout_owned(physical_tensors_[index.index].second.layout_index);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout_owned(uint32_t layout_index) const {
  return layout_generation_.layout(layout_index);
}

std::shared_ptr<memory_management::MemoryAllocation> KivoSchedule::get_tensor_allocation(
    physical_tensor_raw_index_t index) const {
  const PhysicalTensor& tensor = raw_index_cpt(index).second;
  if (tensor.allocation != nullptr || !tensor.coalloc_chunk.has_value()) return tensor.allocation;
  // A placed tensor without memory of its own lies in its chunk, once the
  // plan has a CoAllocation.
  const CoAllocationChunkRef& ref = coallocation_chunks_[tensor.coalloc_chunk->chunk_index];
  const CoAllocationInfo& info = coallocation_infos_[ref.info_index];
  if (info.coallocation == nullptr) return nullptr;
  const uint64_t size = tensor_layout_owned(tensor.layout_index)->shard_layouts[0].byte_size();
  auto sub = info.coallocation->allocations.at(ref.chunk_index)->create_suballocation(tensor.coalloc_chunk->offset, size);
  return sub.is_ok() ? std::move(*sub) : nullptr;
}

qv::Result<KivoTensor> KivoSchedule::tensor(physical_tensor_raw_index_t index) const {
  QV_TRY(check_raw_index(index));
  auto allocation = get_tensor_allocation(index);
  if (allocation == nullptr) {
    return qv::Error("Physical tensor {} does not currently have a MemoryAllocation assigned to it!",
                     physical_tensors_[index.index].first);
  }
  return KivoTensor::make_tensor(tensor_layout(index), {std::move(allocation)});
}

qv::Result<KivoTensor> KivoSchedule::tensor(physical_tensor_id_t id) const {
  QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, tensor_raw_index(id));
  return tensor(index);
}

qv::Result<KivoTensor> KivoSchedule::tensor(const std::string& name) const {
  auto found = logical_tensors_.find(name);
  if (found == logical_tensors_.end()) {
    return qv::Error("Schedule \"{}\" does not have a logical tensor with name \"{}\"", name_, name);
  }
  std::vector<std::shared_ptr<memory_management::MemoryAllocation>> allocations;
  const auto& components = found->second.component_physical_tensors;
  for (size_t k = 0; k < components.size(); ++k) {
    auto allocation = get_tensor_allocation(components[k]);
    if (allocation == nullptr) {
      return qv::Error(
          "Shard {} of logical tensor \"{}\" (symbol id {}) does not currently have a MemoryAllocation assigned to "
          "it!",
          k, name, raw_index_cpt(components[k]).first.id);
    }
    allocations.push_back(std::move(allocation));
  }
  return KivoTensor::make_tensor(tensor_layout_owned(found->second.layout_index), std::move(allocations));
}

}  // namespace kivo::runtime
