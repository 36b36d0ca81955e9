// The checkpoint's cache of validated tensor descriptions, the views made
// from it, and the binding of caller-made views into the schedules.
//
// The cache is a node-based map: references to its entries stay valid while
// other names are inserted, so a view can be made after the lock is gone.
#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/MoxTensor"
#include "kivo/mox_api/ValidatedMoxTensorMetadata"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "platform/zunta_api/tensor_types.h"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

void debug_line(std::string_view message) {
  if (::kivo::logging::verbose_level >= 2) log_internal::write_line("debug", message);
}

// The description to validate `name` from: the metadata file's, else one
// built (once) from the DBN symbol of that name.
qv::Result<const MoxTensorMetadata&> description_of(const CheckpointImpl& checkpoint,
                                                    CheckpointImpl::TensorValidationState& state,
                                                    const std::string& name) {
  const auto& listed = checkpoint.dbn_info->mox_metadata->tensors();
  if (auto it = listed.find(name); it != listed.end()) {
    if (::kivo::logging::verbose_level >= 2) {
      debug_line(qv::format("[get_tensor_validation_info] found in metadata_->tensors(), shape={}", it->second.shape));
    }
    return it->second;
  }
  if (auto it = state.symbol_metadata.find(name); it != state.symbol_metadata.end()) return it->second;
  const std::shared_ptr<const runtime::TensorLayout> layout = checkpoint.kivo_tensor_layout(name);
  if (!layout) {
    return qv::Error("MoxTensor \"{}\" was not found in the tensor metadata or DBN symbol table!",
                     qv::nul_escaped(name));
  }
  const qv::span<const uint64_t> shape = layout->logical_layout.shape;
  return state.symbol_metadata.try_emplace(name, MoxTensorMetadata(name, shape)).first->second;
}

}  // namespace

qv::Result<const ValidatedMoxTensorMetadata&> CheckpointImpl::get_tensor_validation_info(
    const std::string& name) const {
  if (::kivo::logging::verbose_level >= 2) debug_line("[get_tensor_validation_info] name=" + name);
  runtime::LockGuard<TensorValidationState> state = tensor_validation.lock();
  if (auto it = state->validated_tensors.find(name); it != state->validated_tensors.end()) {
    debug_line("[get_tensor_validation_info] found in validated_tensors");
    return it->second;
  }
  QV_ASSIGN_OR_RETURN(const MoxTensorMetadata& description, description_of(*this, *state, name));
  qv::Result<ValidatedMoxTensorMetadata> validated =
      ValidatedMoxTensorMetadata::validate_metadata(*this, name, description);
  if (!validated.is_ok()) {
    return std::move(validated).take_error().and_then("Failed to validate metadata for MoxTensor \"{}\"!", name);
  }
  return state->validated_tensors.try_emplace(name, std::move(*validated)).first->second;
}

void CheckpointImpl::unset_tensor_validation_info(const std::string& name) const {
  tensor_validation.lock()->validated_tensors.erase(name);
}

bool CheckpointImpl::is_tensor_validated(const std::string& name) const {
  return tensor_validation.lock()->validated_tensors.contains(name);
}

namespace {

// Fresh device memory may hold what a dropped view or checkpoint left: a view
// made over it reads zeros, as a dummy checkpoint's weights do. One zero
// buffer, of the largest component, serves every component's write.
qv::Result<void> zero_fresh_view(const MoxTensor& view) {
  std::vector<runtime::KivoRuntime::Transfer> transfers;
  std::vector<std::shared_ptr<const runtime::ContiguousTensorLayout>> layouts;
  uint64_t largest = 0;
  for (const auto& [index, tensor] : view.component_tensors()) {
    layouts.push_back(checkpoint_internal::row_major_layout(tensor));
    largest = std::max(largest, layouts.back()->byte_size());
  }
  const std::shared_ptr<std::byte[]> zeros(new std::byte[largest]());
  size_t next = 0;
  for (const auto& [index, tensor] : view.component_tensors()) {
    transfers.push_back({zeros, tensor, view.name(), false, layouts[next++]});
  }
  return global_session->set_tensors(transfers, 0, nullptr, nullptr);
}

}  // namespace

qv::Result<MoxTensor> CheckpointImpl::mox_tensor(const std::string& name, MoxMemoryManager* memory_manager) {
  if (::kivo::logging::verbose_level >= 2) debug_line("[CheckpointImpl::mox_tensor] key=" + name);
  runtime::utils::EventRAII scope(global_session.profiler(), "mox_tensor");
  scope.args() = {{"name", name}};
  if (memory_manager == nullptr && weights_lost && !names_io_tensor(name)) return weights_refusal();
  if (memory_manager == nullptr) QV_TRY(check_tensor_set_values(&name));
  QV_ASSIGN_OR_RETURN(const ValidatedMoxTensorMetadata& validated, get_tensor_validation_info(name));
  QV_ASSIGN_OR_RETURN(MoxTensor view, validated.mox_tensor(*this, memory_manager));
  if (memory_manager == nullptr) view.set_swap_block(swap_block_of(name));
  if (memory_manager != nullptr) QV_TRY(zero_fresh_view(view), "Failed to zero the new memory of \"{}\"", name);
  return view;
}

namespace {

qv::Result<void> check_view(const CheckpointImpl& checkpoint, const std::string& key, const MoxTensor& view) {
  if (view.name() != key) return qv::Error("Attempting to assign tensor \"{}\" to tensor \"{}\"!", view.name(), key);
  // In place of one copy of a tied weight, the view would make the copies
  // differ: runs would use one value and a save keep another.
  const auto& tied = checkpoint.dbn_info->mox_metadata->tied_weights;
  if (const auto weight = tied.find(key); weight != tied.end()) {
    return qv::Error("Cannot activate a view of \"{}\": it is one copy of the tied weight \"{}\", whose copies must "
                     "hold the same values",
                     key, weight->second);
  }
  if (view.checkpoint() == nullptr || view.checkpoint()->id != checkpoint.id) {
    return qv::Error("Attempting to assign a tensor to \"{}\" from a different checkpoint!", key);
  }
  return {};
}

// Binds the view's allocations to the physical tensors `state`'s schedule
// holds; positions the schedule does not hold are skipped.
qv::Result<void> bind_view(CheckpointImpl::ScheduleState& state, const MoxTensor& view) {
  const std::vector<uint32_t>& entries = view.allocation_plan()->plan_indices;
  const auto& allocations = view.allocations()->allocations;
  for (size_t j = 0; j < entries.size(); ++j) {
    const uint32_t raw = state.tensor_indices.at(entries[j]);
    if (raw == CheckpointImpl::kNotUsed) continue;
    QV_TRY(state.schedule->assign_tensor(runtime::physical_tensor_raw_index_t{raw}, allocations.at(j)));
  }
  return {};
}

}  // namespace

qv::Result<void> CheckpointImpl::activate_tensors(
    const std::map<std::string, std::reference_wrapper<const MoxTensor>>& tensors) {
  runtime::utils::EventRAII scope(global_session.profiler(), "activate_tensors");
  if (tensors.empty()) return {};
  for (const auto& [key, view] : tensors) QV_TRY(check_view(*this, key, view.get()));
  for (const auto& [key, view] : tensors) {
    for (qv::optional<ScheduleState>& state : schedule_states) {
      QV_TRY(bind_view(*state, view.get()));
    }
  }
  return {};
}

}  // namespace kivo::mox_api
