// Tensor sets bound into a checkpoint's schedules: new tensor-set
// checkpoints laid out as this checkpoint lays a category out, and binding
// a set's two co-allocations through the category's two plans.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "qvbase/strings/Strings"

namespace kivo::mox_api {
namespace {

qv::optional<const MemCopyApp&> tensor_set_memcopy_app() {
  const MemCopyApp* app = global_session.get_memcopy_app();
  if (app == nullptr) return qv::nullopt;
  return *app;
}

// Both plans of the category in every schedule.
void unassign_entry(std::vector<qv::optional<CheckpointImpl::ScheduleState>>& states,
                    const CheckpointImpl::TensorSetEntry& entry) {
  for (qv::optional<CheckpointImpl::ScheduleState>& state : states) {
    state->schedule->unassign_coallocation(entry.plans.first);
    state->schedule->unassign_coallocation(entry.plans.second);
  }
}

qv::Result<void> assign_entry(std::vector<qv::optional<CheckpointImpl::ScheduleState>>& states,
                              const CheckpointImpl::TensorSetEntry& entry, const TensorSet& tensor_set) {
  for (qv::optional<CheckpointImpl::ScheduleState>& state : states) {
    QV_TRY(state->schedule->assign_coallocation(entry.plans.first, tensor_set.ddr_allocation));
    QV_TRY(state->schedule->assign_coallocation(entry.plans.second, tensor_set.hbm_allocation));
  }
  return {};
}

}  // namespace

qv::Result<qv::indirect<TensorSetCheckpointImpl>> CheckpointImpl::allocate_checkpoint(
    MoxMemoryManager& memory_manager, const std::string& category, bool transpose_weights) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const TensorSetLayout> layout, get_tensor_set_layout(category));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const TensorSet> tensor_set, layout->allocate(memory_manager, nullptr));
  qv::indirect<TensorSetCheckpointImpl> made(std::in_place, dbn_info->mox_metadata, transpose_weights,
                                             std::move(tensor_set));
  QV_TRY(made->init(memory_manager, swappable, tensor_set_memcopy_app()));
  return made;
}

qv::Result<void> CheckpointImpl::assign_tensor_set(const std::string& category,
                                                   std::shared_ptr<const TensorSet> tensor_set) {
  if (!dbn_info->tensor_set_infos.contains(category)) {
    return qv::Error("TensorSet {} not found among schedules", category);
  }
  // One look-up per switch: get_tensor_set_layout only for what it reports
  // (plans missing) or builds (the layout, once).
  const auto entry = tensor_sets.find(category);
  if (entry == tensor_sets.end() || entry->second.layout == nullptr) QV_TRY(get_tensor_set_layout(category));
  const TensorSetLayout& layout = *entry->second.layout;
  // A set this checkpoint laid out carries the very same layout.
  if (&layout != tensor_set->layout.get() && !(layout == *tensor_set->layout)) {
    return qv::Error("TensorSetLayout hashes didn't match when assigning {}", category);
  }
  // A bare set carries no account of its values; assign_checkpoint puts
  // its tensor-set checkpoint's back.
  bound_set_values_lost.erase(category);
  auto assigned = assign_entry(schedule_states, entry->second, *tensor_set);
  // Schedules on the new set beside schedules on the old one would run on
  // a silent mix of two weight sets: unbound everywhere, the run fails.
  if (!assigned.is_ok()) unassign_entry(schedule_states, entry->second);
  return assigned;
}

void CheckpointImpl::unassign_tensor_set(const std::string& category) {
  const auto entry = tensor_sets.find(category);
  bound_set_values_lost.erase(category);
  if (entry == tensor_sets.end()) return;
  unassign_entry(schedule_states, entry->second);
}

qv::Result<void> CheckpointImpl::assign_checkpoint(MoxMemoryManager& memory_manager,
                                                   TensorSetCheckpoint& tensor_set_checkpoint,
                                                   const std::string& category) {
  QV_TRY(tensor_set_checkpoint.ensure_hbm_copy(memory_manager));
  // Read after the HBM copy: a swappable set may just have new memory.
  const TensorSetCheckpointImpl& impl = *tensor_set_checkpoint.get_const_impl();
  QV_TRY(assign_tensor_set(category, impl.tensor_set));
  bound_set_values_lost.insert_or_assign(category, impl.values_lost);
  return {};
}

void CheckpointImpl::unassign_checkpoint(MoxMemoryManager& memory_manager, TensorSetCheckpoint& tensor_set_checkpoint,
                                         const std::string& category) {
  tensor_set_checkpoint.release_hbm_copy(memory_manager);
  unassign_tensor_set(category);
}

namespace {

// Whether `name` is one of `tensors` or a symbol one of them fills.
bool names_category_tensor(const MoxMetadata& metadata, const std::vector<std::string>& tensors,
                           const std::string& name) {
  for (const std::string& tensor : tensors) {
    if (tensor == name) return true;
    for (const MoxDbnTarget& target : metadata.safetensor_to_dbn_targets(tensor)) {
      if (target.name == name) return true;
    }
  }
  return false;
}

}  // namespace

qv::Result<void> CheckpointImpl::check_tensor_set_values(const std::string* name) const {
  for (const auto& [category, lost] : bound_set_values_lost) {
    if (!lost->load()) continue;
    if (name != nullptr) {
      // Only a program whose metadata names categories has tensor sets bound;
      // a checkpoint of one without metadata never gets here.
      const MoxMetadata& metadata = *dbn_info->mox_metadata;
      const auto tensors = metadata.category_weights_map.find(category);
      if (tensors == metadata.category_weights_map.end() || !names_category_tensor(metadata, tensors->second, *name)) {
        continue;
      }
    }
    return qv::Error(
        "The tensor set bound for category \"{}\" holds no value: a load of it failed after it had begun to write. "
        "Load it again before reading its tensors or running with it",
        qv::nul_escaped(category));
  }
  return {};
}

}  // namespace kivo::mox_api
