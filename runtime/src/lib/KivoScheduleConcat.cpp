// A schedule that runs the instructions of several schedules one after the
// other, built from the sources' current state.
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/internal/LayoutInitializer"

namespace kivo::runtime {
namespace {

using Spec = KivoSchedule::LayoutInitializer::PhysicalTensorSpec;
using LogicalSpec = KivoSchedule::LayoutInitializer::LogicalTensorSpec;

std::vector<ZuntaSchedule*> device_schedules(qv::span<const KivoSchedule* const> sources) {
  std::vector<ZuntaSchedule*> devices;
  for (const KivoSchedule* source : sources) devices.push_back(&*source->finalization_state()->device_schedule);
  return devices;
}

bool orders_before(const Spec& a, const Spec& b) {
  const auto c = a <=> b;
  return c != 0 ? c < 0 : a.id < b.id;
}

}  // namespace

KivoSchedule::KivoSchedule(private_key, qv::span<const KivoSchedule* const> sources, const std::string& name,
                           ScheduleOptions options)
    : runtime_(sources[0]->runtime_),
      name_(name),
      schedule_allocated_(false),
      finalization_(FinalizationState{qv::indirect<ZuntaSchedule>(
          std::in_place, *sources[0]->runtime_, name_,
          qv::span<ZuntaSchedule* const>(device_schedules(sources)))}) {
  LayoutInitializer initializer(*this);
  uint32_t offset = 0;
  for (const KivoSchedule* source : sources) {
    for (RngArgin argin : source->rng_argins_) {
      argin.instruction_id += offset;
      rng_argins_.push_back(argin);
    }

    // Merges shard `k` of a source logical tensor into `logical`'s components,
    // scanning on from `position`; returns the shard's spec and its position.
    auto merge_shard = [&](LogicalSpec& logical, size_t& position, Spec candidate,
                           const PhysicalTensor* source_tensor) -> Spec& {
      auto& components = logical.components;
      while (position < components.size() && orders_before(*components[position], candidate)) ++position;
      if (position < components.size() && components[position]->id == candidate.id) return *components[position];
      if (source_tensor != nullptr && source_tensor->group.has_value()) {
        const auto& [gid, source_group] = source->groups_[source_tensor->group->group];
        auto [it, inserted] = group_index_.try_emplace(gid, static_cast<uint32_t>(groups_.size()));
        if (inserted) groups_.emplace_back(gid, SymbolGroup{source_group.size, {}});
        candidate.group = GroupMembership{it->second, source_tensor->group->offset, source_tensor->group->position};
      }
      Spec& stored = initializer.add(std::move(candidate));
      components.insert(components.begin() + static_cast<std::ptrdiff_t>(position), &stored);
      return stored;
    };

    auto logical_spec = [&](const std::string& name, bool intermediate, uint32_t layout_index) -> LogicalSpec& {
      LogicalSpec* logical = initializer.find_logical(name);
      if (logical == nullptr) {
        const TensorLayout& layout = source->layout_generation_.tensor_layout(layout_index);
        LogicalSpec made;
        made.name = name;
        made.intermediate = intermediate;
        made.logical_shape.assign(layout.logical_layout.shape.begin(), layout.logical_layout.shape.end());
        made.dtype = layout.logical_layout.dtype;
        logical = &initializer.add_logical(std::move(made));
      }
      if (intermediate) {
        KIVO_ASSERT_AS(logical->intermediate, "ltensor_spec.intermediate",
                       "Schedules to concatenate disagree on if logial tensor \"{}\" is user facing!", name);
      } else {
        KIVO_ASSERT_AS(!logical->intermediate, "!ltensor_spec.intermediate",
                       "Schedules to concatenate disagree on if logial tensor \"{}\" is user facing!", name);
      }
      return *logical;
    };

    auto candidate = [&](physical_tensor_id_t id, uint32_t layout_index, uint32_t shard,
                         const std::vector<uint64_t>& logical_dims, const AuxiliaryShardData& aux) {
      Spec spec;
      spec.id = id;
      spec.layout = source->layout_generation_.layout(layout_index);
      spec.shard = shard;
      spec.layout_logical_dynamic_dims = logical_dims;
      spec.layout_aux = aux;
      spec.layout_dim_names = &source->dynamic_dims_;
      return spec;
    };

    for (const auto& [name, tensor] : source->logical_tensors_) {
      LogicalSpec& logical = logical_spec(name, false, tensor.layout_index);
      size_t position = 0;
      for (uint32_t k = 0; k < tensor.component_physical_tensors.size(); ++k) {
        const auto& [id, record] = source->raw_index_cpt(tensor.component_physical_tensors[k]);
        Spec& shard = merge_shard(logical, position,
                                  candidate(id, tensor.layout_index, k, tensor.logical_dynamic_dims, tensor.shards[k]),
                                  &record);
        for (SymbolArgin argin : record.argins) {
          argin.instruction_id += offset;
          shard.argins.push_back(argin);
        }
        ++position;
      }
    }
    for (const auto& [name, tensor] : source->intermediate_tensors_) {
      LogicalSpec& logical = logical_spec(name, true, tensor.layout_index);
      size_t position = 0;
      for (uint32_t k = 0; k < tensor.components.size(); ++k) {
        merge_shard(logical, position,
                    candidate(tensor.components[k], tensor.layout_index, k, tensor.logical_dynamic_dims,
                              tensor.shards[k]),
                    nullptr);
        ++position;
      }
    }
    for (const auto& [pool, table] : source->scratch_allocations_) scratch_table(pool).add_all_argins(table, offset);
    instruction_output_tensors_.insert(instruction_output_tensors_.end(), source->instruction_output_tensors().begin(),
                                       source->instruction_output_tensors().end());
    instruction_output_names_.insert(instruction_output_names_.end(), source->instruction_output_names().begin(),
                                     source->instruction_output_names().end());
    for (const auto& [id, data] : source->preface_data_) {
      auto existing = preface_data_.find(id);
      if (existing != preface_data_.end()) {
        KIVO_ASSERT_AS(existing->second.metadata == data.metadata, "preface_data.metadata == other_data.metadata",
                       "BUG: Expecting metadata to be the same");
        continue;
      }
      add_preface(id, data.function, data.metadata);
    }
    offset += source->finalization_state()->device_schedule->instruction_count();
  }
  initializer.initialize();
  create_schedule(options);
}

}  // namespace kivo::runtime
