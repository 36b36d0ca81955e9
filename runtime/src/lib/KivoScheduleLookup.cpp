// The schedule's device schedule lifecycle and its tensor lookups: names and
// ids, raw indexes, layouts, the memory a tensor lies in and the tensor itself.
#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/MissingPhysicalTensor"

namespace kivo::runtime {

// Creates and destroys the device schedule, and resolves a tensor from a logical name, a physical
// id or a raw index down to a KivoTensor, which joins a layout with its memory. Ids go through
// physical_tensor_index_ to a raw index, a position in physical_tensors_, and logical names go
// through logical_tensors_ to a list of such positions. The public members forward to the static
// functions of Lookup, which in turn call back into raw_index_cpt and tensor_layout_owned.
// Creation and destruction reach the device schedule through the finalization_ lock.
void KivoSchedule::create_schedule(ScheduleOptions options) {
  KIVO_ASSERT_AS(!schedule_allocated_, "!schedule_allocated_", "Can't create KivoSchedule \"{}\": it already exists!",
                 name_);
  // Held to the end of the function, so that a run, which takes the same lock, cannot see the new
  // device schedule before the records below are reset and the preface argins sent.
  auto state = finalization_.lock();
  state->device_schedule->create_schedule(options);
  state->finalized = false;
  schedule_allocated_ = true;
  if (!static_memory_management()) {
    // All-ones replaces every remembered address, so none pushed to the previous device schedule
    // still counts as known to the new one. The vector keeps its length.
    std::fill(state->pushed_addresses.begin(), state->pushed_addresses.end(), ~uint64_t{0});
    // The new device schedule holds the DBN's scratch addresses again.
    state->hbm_scratch_argins_set = false;
    state->non_hbm_scratch_argins_set = false;
  }
  // The argins the preface functions made for the current host attributes
  // are sent only when they change: a recreated device schedule gets them now.
  if (!preface_argin_values_.empty()) {
    // The two vectors run in parallel: values[k] belongs to the argin at ids[k].
    std::vector<long> ids;
    std::vector<unsigned int> values;
    for (const auto& [index, value] : preface_argin_values_) {
      ids.push_back(static_cast<long>(index));
      values.push_back(value);
    }
    state->device_schedule->update_schedule(qv::span<long>(ids), qv::span<unsigned int>(values), 0, nullptr);
  }
}

void KivoSchedule::destroy_schedule() {
  // A call without an allocated device schedule does nothing. Clearing the flag lets the assertion
  // in create_schedule pass again, which update_options relies on.
  if (schedule_allocated_) finalization_.lock()->device_schedule->destroy_schedule();
  schedule_allocated_ = false;
}

// As a nested type it may read the schedule's private members, and it takes the schedule as const.
// Failures differ by function: layouts and allocations come back null, tensor() and raw_index()
// return an error, and table_entry() asserts.
struct KivoSchedule::Lookup {
  using Entry = std::pair<const physical_tensor_id_t, PhysicalTensor>;

  static std::vector<std::string> logical_names(const KivoSchedule& s) {
    std::vector<std::string> names;
    names.reserve(s.logical_tensors_.size());
    for (const auto& [name, tensor] : s.logical_tensors_) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<physical_tensor_id_t> physical_ids(const KivoSchedule& s) {
    std::vector<physical_tensor_id_t> ids;
    ids.reserve(s.physical_tensors_.size());
    for (const auto& [id, tensor] : s.physical_tensors_) ids.push_back(id);
    // Sorting makes the order independent of the table's, so a position in the result is not a raw
    // index. If physical_tensors_ holds ids 7 and 3, the result is 3, 7, while raw index 0 still
    // means id 7.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Logical tensors are tried first, so they win if an intermediate tensor has the same name. They
  // store raw indexes, which need translating, while intermediate tensors store the ids
  // themselves. An unknown name gives an empty vector, not an error.
  static std::vector<physical_tensor_id_t> components(const KivoSchedule& s, const std::string& name) {
    std::vector<physical_tensor_id_t> ids;
    if (auto logical = s.logical_tensors_.find(name); logical != s.logical_tensors_.end()) {
      for (physical_tensor_raw_index_t index : logical->second.component_physical_tensors) {
        ids.push_back(s.raw_index_cpt(index).first);
      }
    } else if (auto intermediate = s.intermediate_tensors_.find(name); intermediate != s.intermediate_tensors_.end()) {
      ids = intermediate->second.components;
    }
    return ids;
  }

  static qv::Result<physical_tensor_raw_index_t> raw_index(const KivoSchedule& s, physical_tensor_id_t id) {
    auto found = s.physical_tensor_index_.find(id);
    if (found == s.physical_tensor_index_.end()) {
      return qv::Error(MissingPhysicalTensor{s.name_, id});
    }
    return physical_tensor_raw_index_t{found->second};
  }

  static qv::Result<void> check(const KivoSchedule& s, physical_tensor_raw_index_t index) {
    // Raw indexes start at 0: with 3 physical tensors, 2 passes and 3 is refused.
    if (index.index >= s.physical_tensors_.size()) {
      return qv::Error(
          "{} is not valid for schedule \"{}\"! Valid physical_tensor_raw_index_t values for this schedule range "
          "between 0 and {} (inclusive).",
          index, s.name_, static_cast<uint64_t>(s.physical_tensors_.size()) - 1);
    }
    return {};
  }

  // An index the schedule's own tables hold: a bad one is a corrupt table.
  static const Entry& table_entry(const KivoSchedule& s, physical_tensor_raw_index_t index, const char* table) {
    auto ret = check(s, index);
    KIVO_ASSERT_AS(ret.is_ok(), "ret.is_ok()", "KivoSchedule \"{}\" has corrupt index {} in {}!", s.name_, index,
                   table);
    // The reference points into physical_tensors_ itself, so it lasts no longer than the table's
    // storage.
    return s.physical_tensors_[index.index];
  }

  static std::shared_ptr<const TensorLayout> layout(const KivoSchedule& s, const std::string& name) {
    auto found = s.logical_tensors_.find(name);
    if (found == s.logical_tensors_.end()) return nullptr;
    return s.tensor_layout_owned(found->second.layout_index);
  }

  static std::shared_ptr<const TensorLayout> layout(const KivoSchedule& s, physical_tensor_raw_index_t index) {
    // This index comes from a caller, so a bad one yields null here instead of the assertion that
    // table_entry would raise.
    if (!check(s, index).is_ok()) return nullptr;
    return s.tensor_layout_owned(s.physical_tensors_[index.index].second.layout_index);
  }

  static std::shared_ptr<const TensorLayout> layout(const KivoSchedule& s, physical_tensor_id_t id) {
    auto index = raw_index(s, id);
    if (!index.is_ok()) return nullptr;
    return layout(s, *index);
  }

  static std::shared_ptr<memory_management::MemoryAllocation> allocation(const KivoSchedule& s,
                                                                          physical_tensor_raw_index_t index) {
    // raw_index_cpt asserts on an index out of range, so tensor() checks the index before it comes
    // here; get_tensor_allocation does not.
    const PhysicalTensor& tensor = s.raw_index_cpt(index).second;
    if (tensor.allocation != nullptr || !tensor.coalloc_chunk.has_value()) return tensor.allocation;
    // A placed tensor without memory of its own lies in its chunk, once the
    // plan has a CoAllocation.
    const CoAllocationChunkRef& ref = s.coallocation_chunks_[tensor.coalloc_chunk->chunk_index];
    // Two different indexes are both called chunk_index. The tensor's one selects an entry of
    // coallocation_chunks_; that entry's info_index selects the plan, and its own chunk_index
    // selects the allocation inside the plan's CoAllocation.
    const CoAllocationInfo& info = s.coallocation_infos_[ref.info_index];
    if (info.coallocation == nullptr) return nullptr;
    const uint64_t size = s.tensor_layout_owned(tensor.layout_index)->shard_layouts[0].byte_size();
    // The suballocation is made anew on each call and is not stored in tensor.allocation. If it
    // cannot be made, the reason is dropped and the caller sees null, the same as for a tensor
    // without memory.
    auto sub =
        info.coallocation->allocations.at(ref.chunk_index)->create_suballocation(tensor.coalloc_chunk->offset, size);
    return sub.is_ok() ? std::move(*sub) : nullptr;
  }

  static qv::Result<KivoTensor> tensor(const KivoSchedule& s, physical_tensor_raw_index_t index) {
    // Must come before allocation(), so that a bad index is returned as an error and does not trip
    // an assertion.
    QV_TRY(check(s, index));
    auto memory = allocation(s, index);
    if (memory == nullptr) {
      return qv::Error("Physical tensor {} does not currently have a MemoryAllocation assigned to it!",
                       s.physical_tensors_[index.index].first);
    }
    return KivoTensor::make_tensor(layout(s, index), {std::move(memory)});
  }

  static qv::Result<KivoTensor> tensor(const KivoSchedule& s, physical_tensor_id_t id) {
    QV_ASSIGN_OR_RETURN(physical_tensor_raw_index_t index, raw_index(s, id));
    return tensor(s, index);
  }

  static qv::Result<KivoTensor> tensor(const KivoSchedule& s, const std::string& name) {
    auto found = s.logical_tensors_.find(name);
    if (found == s.logical_tensors_.end()) {
      return qv::Error("Schedule \"{}\" does not have a logical tensor with name \"{}\"", s.name_, name);
    }
    std::vector<std::shared_ptr<memory_management::MemoryAllocation>> allocations;
    const auto& components = found->second.component_physical_tensors;
    // Allocations are collected in component order, so entry k is the memory of shard k. One shard
    // without memory fails the whole lookup, and no partial tensor is returned.
    for (size_t k = 0; k < components.size(); ++k) {
      auto memory = allocation(s, components[k]);
      if (memory == nullptr) {
        return qv::Error(
            "Shard {} of logical tensor \"{}\" (symbol id {}) does not currently have a MemoryAllocation assigned "
            "to it!",
            k, name, s.raw_index_cpt(components[k]).first.id);
      }
      allocations.push_back(std::move(memory));
    }
    // This is the logical tensor's own layout, which spans the shards, not the layout of one
    // component.
    return KivoTensor::make_tensor(s.tensor_layout_owned(found->second.layout_index), std::move(allocations));
  }
};

// --- The members, forwarded ----------------------------------------------------

std::vector<std::string> KivoSchedule::logical_tensors() const { return Lookup::logical_names(*this); }

std::vector<physical_tensor_id_t> KivoSchedule::physical_tensors() const { return Lookup::physical_ids(*this); }

std::vector<physical_tensor_id_t> KivoSchedule::component_physical_tensors(const std::string& name) const {
  return Lookup::components(*this, name);
}

qv::Result<physical_tensor_raw_index_t> KivoSchedule::tensor_raw_index(physical_tensor_id_t id) const {
  return Lookup::raw_index(*this, id);
}

qv::Result<void> KivoSchedule::check_raw_index(physical_tensor_raw_index_t index) const {
  return Lookup::check(*this, index);
}

const std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_cpt(
    physical_tensor_raw_index_t index) const {
  // The table name only feeds the assertion's message; raw_index_group does the same lookup under
  // another name.
  return Lookup::table_entry(*this, index, "LogicalTensor::component_physical_tensors");
}

std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_cpt(
    physical_tensor_raw_index_t index) {
  // The cast to a const pointer picks the const overload; without it this function would call
  // itself forever. Casting const away afterwards is valid because the schedule is not const here.
  return const_cast<std::pair<const physical_tensor_id_t, PhysicalTensor>&>(
      static_cast<const KivoSchedule*>(this)->raw_index_cpt(index));
}

const std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_group(
    physical_tensor_raw_index_t index) const {
  return Lookup::table_entry(*this, index, "SymbolGroup::sub_tensors");
}

std::pair<const physical_tensor_id_t, KivoSchedule::PhysicalTensor>& KivoSchedule::raw_index_group(
    physical_tensor_raw_index_t index) {
  return const_cast<std::pair<const physical_tensor_id_t, PhysicalTensor>&>(
      static_cast<const KivoSchedule*>(this)->raw_index_group(index));
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(const std::string& name) const {
  return Lookup::layout(*this, name);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(physical_tensor_id_t id) const {
  return Lookup::layout(*this, id);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout(physical_tensor_raw_index_t index) const {
  return Lookup::layout(*this, index);
}

std::shared_ptr<const TensorLayout> KivoSchedule::tensor_layout_owned(uint32_t layout_index) const {
  return layout_generation_.layout(layout_index);
}

std::shared_ptr<memory_management::MemoryAllocation> KivoSchedule::get_tensor_allocation(
    physical_tensor_raw_index_t index) const {
  return Lookup::allocation(*this, index);
}

qv::Result<KivoTensor> KivoSchedule::tensor(physical_tensor_raw_index_t index) const {
  return Lookup::tensor(*this, index);
}

qv::Result<KivoTensor> KivoSchedule::tensor(physical_tensor_id_t id) const { return Lookup::tensor(*this, id); }

qv::Result<KivoTensor> KivoSchedule::tensor(const std::string& name) const { return Lookup::tensor(*this, name); }

}  // namespace kivo::runtime
