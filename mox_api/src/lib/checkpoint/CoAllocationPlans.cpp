// The co-allocation plans of a checkpoint: every allocation-plan row outside
// the tensor sets goes into one of six plans by its source and, for weights
// and auxiliary tensors, by whether the compiler placed it in HBM; each
// tensor set gets two plans of its own, split the same way; every plan is
// attached to every schedule.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/TensorSet"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/types/Crash"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/layout/GroupLayout"
#include "runtime/src/lib/layout/TensorLayout"

namespace kivo::mox_api {

namespace {

using PlanSource = MLAppImpl::AllocationPlan::Source;
using PlanRounding = CheckpointImpl::CoAllocationPlanRounding;

// Rows of one source that belong to no tensor set, in row order.
std::vector<uint32_t> rows_of_source(const MLAppImpl::DbnInfo& info, PlanSource source) {
  const MLAppImpl::AllocationPlan& plan = *info.allocation_plan;
  std::vector<uint32_t> rows;
  for (uint32_t row = 0; row < plan.size(); ++row) {
    if (plan.sources[row] == source && !info.tensor_set_entries.contains(row)) rows.push_back(row);
  }
  return rows;
}

// Rows split by placement, each part in the given order.
struct IndicesPartition {
  std::vector<uint32_t> non_hbm;
  std::vector<uint32_t> hbm;
};

IndicesPartition split_by_placement(const CheckpointImpl& ckpt, const std::vector<uint32_t>& rows) {
  IndicesPartition parts;
  for (uint32_t row : rows) (ckpt.entry_in_hbm(row) ? parts.hbm : parts.non_hbm).push_back(row);
  return parts;
}

const runtime::KivoSchedule& schedule_of_row(const CheckpointImpl& ckpt, uint32_t row) {
  const auto& slot = ckpt.schedule_states.at(ckpt.dbn_info->allocation_plan->schedule_indices[row]);
  if (!slot.has_value()) qv::crash("allocation-plan row held by a schedule slot without a schedule");
  return *slot->schedule;
}

// Places one row's tensor: a grouped tensor at its member region of the
// group, which is added whole the first time one of its members comes up.
qv::Result<runtime::coalloc_region_id_t> place_row(
    const runtime::KivoSchedule& schedule, runtime::physical_tensor_id_t id,
    runtime::CoAllocationLayoutBuilder& builder,
    std::unordered_map<uint32_t, std::vector<uint32_t>>& group_regions) {
  const qv::optional<runtime::group_id_t> group = schedule.tensor_group(id);
  if (!group.has_value()) {
    const auto layout = schedule.tensor_layout(id);
    if (layout == nullptr) qv::crash("allocation-plan tensor without a layout in its schedule");
    return builder.add_tensor(*layout);
  }
  auto [regions, added] = group_regions.try_emplace(group->id);
  if (added) {
    const auto group_layout = schedule.tensor_group_layout(id);
    if (group_layout == nullptr) qv::crash("grouped tensor without a group layout");
    QV_ASSIGN_OR_RETURN(regions->second, builder.add_group(*group_layout));
  }
  const qv::optional<uint64_t> index = schedule.tensor_index_in_group(id);
  if (!index.has_value()) qv::crash("group member without an index in its group");
  return regions->second.at(*index);
}

// Every plan to every schedule, resident plans first, the tensor sets' last.
qv::Result<void> attach_plans(CheckpointImpl& ckpt) {
  const CheckpointImpl::CoAllocationPlans& p = *ckpt.coallocation_plans;
  const runtime::CoAllocationPlan* const main_plans[] = {&p.resident_aux, &p.resident_weights, &p.aux,
                                                         &p.weights,      &p.io,               &p.checkpoint_io};
  for (auto& slot : ckpt.schedule_states) {
    if (!slot.has_value()) qv::crash("schedule slot without a schedule after set-up");
    for (const runtime::CoAllocationPlan* plan : main_plans) QV_TRY(slot->schedule->attach_coallocation(*plan));
    for (const auto& [category, entry] : ckpt.tensor_sets) {
      QV_TRY(slot->schedule->attach_coallocation(entry.plans.first));
      QV_TRY(slot->schedule->attach_coallocation(entry.plans.second));
    }
  }
  return {};
}

// The rows of every symbol the set's tensors fill, tensor by tensor. A DBN
// name the set does not list throws std::out_of_range.
std::vector<uint32_t> rows_of_tensor_set(const MLAppImpl::DbnInfo& info, const TensorSetInfo& set) {
  std::vector<uint32_t> rows;
  for (const std::string& name : set.names) {
    for (const std::string& dbn_name : get_dbn_names(name, info.mox_metadata, "")) {
      const std::vector<uint32_t>& symbol_rows = set.symbol_entries.at(dbn_name);
      rows.insert(rows.end(), symbol_rows.begin(), symbol_rows.end());
    }
  }
  return rows;
}

// Two plans per tensor set: its rows outside HBM, then those in HBM. A
// category planned by an earlier call keeps its plans.
qv::Result<void> plan_tensor_sets(CheckpointImpl& ckpt) {
  for (const auto& [category, set] : ckpt.dbn_info->tensor_set_infos) {
    const IndicesPartition rows = split_by_placement(ckpt, rows_of_tensor_set(*ckpt.dbn_info, *set));
    QV_ASSIGN_OR_RETURN(auto outside_hbm, ckpt.create_coallocation_plan(rows.non_hbm, PlanRounding::kNone));
    QV_ASSIGN_OR_RETURN(auto in_hbm, ckpt.create_coallocation_plan(rows.hbm, PlanRounding::kMemCopy));
    ckpt.tensor_sets.try_emplace(category,
                                 CheckpointImpl::TensorSetEntry{{std::move(outside_hbm), std::move(in_hbm)}, nullptr});
  }
  return {};
}

}  // namespace

bool CheckpointImpl::entry_in_hbm(uint32_t entry) const {
  const runtime::KivoSchedule& schedule = schedule_of_row(*this, entry);
  const auto layout = schedule.tensor_layout(dbn_info->allocation_plan->tensor_ids[entry]);
  if (layout == nullptr || layout->shard_count() != 1) log_internal::throw_error("Expected a single layout");
  return layout->shard_pools[0].location == dbn_api::MemoryLocation::kHBM;
}

qv::Result<runtime::CoAllocationPlan> CheckpointImpl::create_coallocation_plan(
    qv::span<const uint32_t> entries, CoAllocationPlanRounding rounding) const {
  runtime::CoAllocationLayoutBuilder builder;
  std::unordered_map<uint32_t, std::vector<uint32_t>> group_regions;
  std::map<runtime::physical_tensor_id_t, runtime::coalloc_region_id_t> tensors;
  for (uint32_t row : entries) {
    const runtime::physical_tensor_id_t id = dbn_info->allocation_plan->tensor_ids[row];
    QV_ASSIGN_OR_RETURN(tensors[id], place_row(schedule_of_row(*this, row), id, builder, group_regions));
  }
  if (rounding == PlanRounding::kMemCopy && swappable) {
    const MemCopyApp* app = global_session.get_memcopy_app();
    if (app == nullptr) qv::crash("a swappable checkpoint's plans need the session's memory-copy program");
    app->round_up(builder);
  }
  return runtime::CoAllocationPlan(std::move(builder).build(), std::move(tensors));
}

runtime::CoAllocationSpec CheckpointImpl::create_hbm_scratch_allocation_spec() const {
  runtime::CoAllocationSpec spec;
  for (const auto& slot : schedule_states) {
    if (!slot.has_value()) qv::crash("schedule slot without a schedule after set-up");
    spec.enlarge(slot->schedule->get_scratch_allocation_spec(runtime::ScratchAllocationKind::kHBM));
  }
  return spec;
}

qv::Result<void> CheckpointImpl::init_coallocation_plans() {
  const IndicesPartition weights = split_by_placement(*this, rows_of_source(*dbn_info, PlanSource::kWeights));
  const IndicesPartition aux = split_by_placement(*this, rows_of_source(*dbn_info, PlanSource::kAux));
  const std::vector<uint32_t> io = rows_of_source(*dbn_info, PlanSource::kIo);
  const std::vector<uint32_t> other = rows_of_source(*dbn_info, PlanSource::kCompilerGenerated);
  QV_ASSIGN_OR_RETURN(auto resident_weights, create_coallocation_plan(weights.non_hbm, PlanRounding::kNone));
  QV_ASSIGN_OR_RETURN(auto resident_aux, create_coallocation_plan(aux.non_hbm, PlanRounding::kNone));
  QV_ASSIGN_OR_RETURN(auto hbm_weights, create_coallocation_plan(weights.hbm, PlanRounding::kMemCopy));
  QV_ASSIGN_OR_RETURN(auto hbm_aux, create_coallocation_plan(aux.hbm, PlanRounding::kMemCopy));
  QV_ASSIGN_OR_RETURN(auto checkpoint_io, create_coallocation_plan(other, PlanRounding::kNone));
  QV_ASSIGN_OR_RETURN(auto io_plan, create_coallocation_plan(io, PlanRounding::kNone));
  coallocation_plans.emplace(CoAllocationPlans{std::move(resident_weights), std::move(resident_aux),
                                               std::move(hbm_weights), std::move(hbm_aux), std::move(checkpoint_io),
                                               std::move(io_plan), create_hbm_scratch_allocation_spec()});
  checkpoint_internal::index_symbols(*this);
  QV_TRY(plan_tensor_sets(*this));
  return attach_plans(*this);
}

}  // namespace kivo::mox_api
