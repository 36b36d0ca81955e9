// The layout of a tensor set in one checkpoint: for every tensor of the
// category, every DBN symbol it fills, where each component of the symbol
// lies in the set's two co-allocations and which symbol group it belongs to.
// Made from the checkpoint's schedules and the category's two plans on the
// first request, then kept.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "qvbase/types/Crash"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {

namespace {

using SetTarget = TensorSetLayout::Target;
using SetDbnTarget = TensorSetLayout::DbnTarget;

// The working state of one layout; groups are known by id alone, so a group
// met again keeps its first position and layout.
struct SetLayoutBuilder {
  const CheckpointImpl& ckpt;
  const TensorSetInfo& info;
  const CheckpointImpl::TensorSetEntry& entry;
  std::vector<SetTarget> targets{};
  std::unordered_map<std::string, uint32_t> target_index{};
  std::vector<std::shared_ptr<const runtime::GroupLayout>> groups{};
  std::unordered_map<runtime::group_id_t, uint32_t> group_index{};
  uint32_t components = 0;

  // The schedule that holds the symbol: the one of its first plan row.
  const runtime::KivoSchedule& schedule_of(const std::string& symbol) const {
    const uint32_t row = info.symbol_entries.at(symbol).at(0);
    const uint8_t index = ckpt.dbn_info->allocation_plan->schedule_indices.at(row);
    return *checkpoint_internal::schedule_slot(ckpt, index).schedule;
  }

  qv::optional<TensorSetLayout::GroupPosition> group_position(const runtime::KivoSchedule& schedule,
                                                              runtime::physical_tensor_id_t component) {
    const qv::optional<runtime::group_id_t> group = schedule.tensor_group(component);
    if (!group.has_value()) return qv::nullopt;
    auto [known, added] = group_index.try_emplace(*group, static_cast<uint32_t>(groups.size()));
    if (added) groups.push_back(schedule.group_layout(*group));
    const qv::optional<uint64_t> index = schedule.tensor_index_in_group(component);
    if (!index.has_value()) qv::crash("group member without an index in its group");
    return TensorSetLayout::GroupPosition{known->second, *index};
  }

  // The first plan (DDR) wins for a component both plans map.
  qv::Result<std::pair<runtime::CoAllocationRegion, bool>> region_of(runtime::physical_tensor_id_t component) const {
    for (const auto& [plan, in_ddr] : {std::pair{&entry.plans.first, true}, std::pair{&entry.plans.second, false}}) {
      auto found = plan->tensors().find(component);
      if (found != plan->tensors().end()) return std::pair{plan->layout()->regions.at(found->second), in_ddr};
    }
    return qv::Error("Physical tensor {} is missing from coallocation", component);
  }

  qv::Result<SetDbnTarget> dbn_target(const std::string& dbn_name) {
    QV_ASSIGN_OR_RETURN(std::string symbol,
                        checkpoint_internal::strip_dbn_prefix(dbn_name, ckpt.dbn_info->symbol_prefix));
    const runtime::KivoSchedule& schedule = schedule_of(symbol);
    SetDbnTarget target;
    target.layout = schedule.tensor_layout(dbn_name);
    if (target.layout == nullptr) return qv::Error("Tensor {} doesn't exist in schedule", dbn_name);
    target.first_component = components;
    for (runtime::physical_tensor_id_t component : schedule.component_physical_tensors(dbn_name)) {
      target.group_positions.push_back(group_position(schedule, component));
      QV_ASSIGN_OR_RETURN(auto region, region_of(component));
      target.regions.push_back(region);
    }
    components += static_cast<uint32_t>(target.regions.size());
    return target;
  }

  qv::Result<void> add_tensor(const std::string& name) {
    const std::shared_ptr<const MoxMetadata>& metadata = ckpt.dbn_info->mox_metadata;
    SetTarget target{name, {}, !metadata->safetensor_to_dbn_targets(name).empty()};
    for (const std::string& dbn_name : get_dbn_names(name, metadata, ckpt.dbn_info->symbol_prefix)) {
      QV_ASSIGN_OR_RETURN(SetDbnTarget dbn, dbn_target(dbn_name));
      target.dbn_targets.push_back(std::move(dbn));
    }
    target_index.try_emplace(name, static_cast<uint32_t>(targets.size()));
    targets.push_back(std::move(target));
    return {};
  }
};

}  // namespace

qv::Result<std::shared_ptr<const TensorSetLayout>> CheckpointImpl::get_tensor_set_layout(const std::string& category) {
  auto entry = tensor_sets.find(category);
  if (entry == tensor_sets.end()) return qv::Error("CoAllocationPlans for {} were not created", category);
  if (entry->second.layout != nullptr) return entry->second.layout;
  auto info = dbn_info->tensor_set_infos.find(category);
  if (info == dbn_info->tensor_set_infos.end()) {
    return qv::Error("TensorSetInfo for category {} is missing", category);
  }
  SetLayoutBuilder builder{*this, *info->second, entry->second};
  for (const std::string& name : info->second->names) QV_TRY(builder.add_tensor(name));
  entry->second.layout = std::make_shared<const TensorSetLayout>(
      std::move(builder.targets), std::move(builder.target_index), std::move(builder.groups),
      entry->second.plans.first.layout(), entry->second.plans.second.layout());
  return entry->second.layout;
}

}  // namespace kivo::mox_api
