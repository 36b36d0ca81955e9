// The checkpoint facade's tensor-set checkpoints: making them for a
// category, binding one per category into the schedules and keeping the
// record of which one is bound.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

// None of the tensor-set operations has a multi-process form.
void refuse_tensor_set_call_in_scale_out(std::string_view operation) {
  if (scale_out_internal::scale_out_active()) log_internal::throw_error(qv::format("{}: not implemented", operation));
}

// A category without an activated tensor set is the caller's argument
// that does not fit; the refusal names the categories that have one. A NUL
// in a name is written "\u0000": the text reaches callers as a C string,
// which would end there and lose the rest of the refusal.
std::string unrecorded_category(
    const std::unordered_map<std::string, Checkpoint::TensorSetCheckpointLock>& recorded, const std::string& category) {
  std::set<std::string> sorted;
  for (const auto& entry : recorded) sorted.insert(entry.first);
  std::string categories;
  for (const std::string& name : sorted) {
    categories += (categories.empty() ? "" : ", ") + path_text_internal::shown_path(name);
  }
  return qv::format("No tensor set checkpoint is activated in category {}! Activated categories: {}.",
                    path_text_internal::shown_path(category), categories.empty() ? std::string("none") : categories);
}

runtime::WriteGuard<TensorSetCheckpoint> lock_tensor_set_checkpoint(runtime::RwLock<TensorSetCheckpoint>& lock) {
  return lock.write(&global_session.profiler(), "TensorSetCheckpoint");
}

}  // namespace

qv::Result<Checkpoint::TensorSetCheckpointLock> Checkpoint::create_dummy_tensor_set_checkpoint(
    MoxMemoryManager& memory_manager, const std::string& category) {
  refuse_tensor_set_call_in_scale_out("create_dummy_tensor_set_checkpoint");
  QV_ASSIGN_OR_RETURN(qv::indirect<TensorSetCheckpointImpl> made,
                      impl->allocate_checkpoint(memory_manager, category, impl->dbn_info->transpose_weights));
  // Its memory may hold a dropped set's weights.
  QV_TRY(made->zero(memory_manager));
  return std::make_shared<runtime::RwLock<TensorSetCheckpoint>>(TensorSetCheckpoint::private_key{}, std::move(made));
}

qv::Result<Checkpoint::TensorSetCheckpointLock> Checkpoint::create_tensor_set_checkpoint(
    MoxMemoryManager& memory_manager, const std::string& category, const std::string& directory) {
  refuse_tensor_set_call_in_scale_out("create_tensor_set_checkpoint");
  QV_ASSIGN_OR_RETURN(qv::indirect<TensorSetCheckpointImpl> made,
                      impl->allocate_checkpoint(memory_manager, category, impl->dbn_info->transpose_weights));
  QV_TRY(made->load_new(memory_manager, directory));
  return std::make_shared<runtime::RwLock<TensorSetCheckpoint>>(TensorSetCheckpoint::private_key{}, std::move(made));
}

qv::Result<Checkpoint::TensorSetCheckpointLock> Checkpoint::get_tensor_set_checkpoint(MoxMemoryManager&,
                                                                                      const std::string& category) {
  refuse_tensor_set_call_in_scale_out("get_tensor_set_checkpoint");
  const auto found = tensor_set_checkpoints.find(category);
  if (found == tensor_set_checkpoints.end()) {
    return qv::Error(ArgumentError{"Tensor Set Checkpoint not exist. " +
                                   unrecorded_category(tensor_set_checkpoints, category)});
  }
  return found->second;
}

qv::Result<void> Checkpoint::activate_tensor_set_checkpoint(MoxMemoryManager& memory_manager,
                                                            TensorSetCheckpointLock tensor_set_checkpoint,
                                                            const std::string& category) {
  refuse_tensor_set_call_in_scale_out("activate_tensor_set_checkpoint");
  {
    runtime::WriteGuard<TensorSetCheckpoint> set = lock_tensor_set_checkpoint(*tensor_set_checkpoint);
    QV_TRY(impl->assign_checkpoint(memory_manager, *set, category));
  }
  // The record names what the schedules are bound to: keeping an earlier
  // entry would have the next deactivation release that one and leave this
  // one bound.
  tensor_set_checkpoints.insert_or_assign(category, std::move(tensor_set_checkpoint));
  return {};
}

void Checkpoint::deactivate_tensor_set_checkpoint(MoxMemoryManager& memory_manager, const std::string& category) {
  refuse_tensor_set_call_in_scale_out("deactivate_tensor_set_checkpoint");
  // The record keeps the set alive until the erase, after its guard.
  const auto found = tensor_set_checkpoints.find(category);
  if (found == tensor_set_checkpoints.end()) {
    throw ArgumentRefusal(log_internal::error_text(unrecorded_category(tensor_set_checkpoints, category)));
  }
  const TensorSetCheckpointLock& recorded = found->second;
  {
    runtime::WriteGuard<TensorSetCheckpoint> set = lock_tensor_set_checkpoint(*recorded);
    impl->unassign_checkpoint(memory_manager, *set, category);
  }
  tensor_set_checkpoints.erase(category);
}

std::set<std::string> Checkpoint::unfiled_tensor_set_symbols() const {
  const MoxMetadata& metadata = *impl->dbn_info->mox_metadata;
  std::set<std::string> symbols;
  for (const auto& [category, recorded] : tensor_set_checkpoints) {
    if (!recorded->read(&global_session.profiler(), "TensorSetCheckpoint")->path().empty()) continue;
    const auto tensors = metadata.category_weights_map.find(category);
    if (tensors == metadata.category_weights_map.end()) continue;
    for (const std::string& tensor : tensors->second) {
      for (const MoxDbnTarget& target : metadata.safetensor_to_dbn_targets(tensor)) {
        if (target.type == MoxDbnTarget::Type::kSymbol) symbols.insert(target.name);
      }
    }
  }
  return symbols;
}

qv::Result<void> Checkpoint::zero_unfiled_tensor_sets(MoxMemoryManager& memory_manager) {
  for (const auto& [category, recorded] : tensor_set_checkpoints) {
    runtime::WriteGuard<TensorSetCheckpoint> set = lock_tensor_set_checkpoint(*recorded);
    if (set->path().empty()) QV_TRY(set->zero(memory_manager));
  }
  return {};
}

qv::Result<void> Checkpoint::activate_dummy_tensor_set_checkpoints(MoxMemoryManager& memory_manager) {
  for (const auto& [category, tensors] : impl->dbn_info->mox_metadata->category_weights_map) {
    if (category == "default_category") continue;
    QV_ASSIGN_OR_RETURN(TensorSetCheckpointLock made, create_dummy_tensor_set_checkpoint(memory_manager, category));
    QV_TRY(activate_tensor_set_checkpoint(memory_manager, std::move(made), category));
  }
  return {};
}

}  // namespace kivo::mox_api
