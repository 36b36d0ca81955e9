// The outputs of one run: read through the checkpoint's read lock, and only
// while its IO epoch is the run's.
#include "kivo/mox_api/ModelOutput"

#include <utility>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api {

ModelOutput::ModelOutput(std::shared_ptr<const runtime::RwLock<Checkpoint>> checkpoint,
                         const std::vector<std::string>& output_names, uint64_t run_io_epoch,
                         qv::optional<uint8_t> run_slot)
    : checkpoint(std::move(checkpoint)), output_names(&output_names), run_io_epoch(run_io_epoch), run_slot(run_slot) {}

qv::Result<runtime::ReadGuard<Checkpoint>> ModelOutput::lock() const {
  runtime::ReadGuard<Checkpoint> guard = checkpoint->read(&global_session.profiler(), "Checkpoint");
  if (!guard->io_is_valid(run_io_epoch)) {
    return qv::Error("ModelOutput was invalidated, please use the output from the latest run call");
  }
  return guard;
}

qv::Result<std::shared_ptr<const runtime::TensorLayout>> ModelOutput::output_layout(size_t index) const {
  if (index >= output_names->size()) return qv::Error("Invalid output index: {}", index);
  const std::string& name = (*output_names)[index];
  if (name.empty()) return std::shared_ptr<const runtime::TensorLayout>();
  return output_layout(name);
}

qv::Result<std::shared_ptr<const runtime::TensorLayout>> ModelOutput::output_layout(const std::string& name) const {
  QV_ASSIGN_OR_RETURN(runtime::ReadGuard<Checkpoint> guard, lock());
  return guard->kivo_tensor_layout(name);
}

qv::Result<void> ModelOutput::get_output(size_t index, const UserTensor& destination) const {
  if (index >= output_names->size() || (*output_names)[index].empty()) {
    return qv::Error("Invalid output index: {}", index);
  }
  if (!run_slot.has_value()) return get_output((*output_names)[index], destination);
  // As get_output by name, with the name resolved when the run was.
  QV_ASSIGN_OR_RETURN(runtime::ReadGuard<Checkpoint> guard, lock());
  if (!scale_out_internal::scale_out_active()) {
    return guard->implementation().get_run_output(*run_slot, *output_names, index, destination);
  }
  return guard->get_tensors({{(*output_names)[index], destination}});
}

qv::Result<void> ModelOutput::get_output(const std::string& name, const UserTensor& destination) const {
  QV_ASSIGN_OR_RETURN(runtime::ReadGuard<Checkpoint> guard, lock());
  // On this process alone the one name needs no map: the facade's
  // get_tensors would hand the implementation the same single read.
  if (!scale_out_internal::scale_out_active()) return guard->implementation().get_tensor(name, destination);
  return guard->get_tensors({{name, destination}});
}

}  // namespace kivo::mox_api
