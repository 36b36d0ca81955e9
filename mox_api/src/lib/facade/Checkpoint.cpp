// The checkpoint facade: construction and the building steps of a new
// checkpoint.
#include "kivo/mox_api/Checkpoint"

#include <utility>

#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"

namespace kivo::mox_api {

Checkpoint::Checkpoint(private_key, qv::indirect<CheckpointImpl>&& implementation) : impl(std::move(implementation)) {}

Checkpoint::~Checkpoint() = default;

qv::Result<void> Checkpoint::init(qv::indirect<MLAppImpl>& application, MoxMemoryManager& memory_manager) {
  return init(*application, memory_manager);
}

qv::Result<void> Checkpoint::init(const MLAppImpl& application, MoxMemoryManager& memory_manager) {
  QV_TRY(impl->init_schedules(application), "Failed to create schedules!");
  QV_TRY(impl->init_coallocation_plans(), "Failed to initialize coallocation plans!");
  QV_TRY(impl->init_memcopy_apps(), "Failed to initialize memcopy apps!");
  QV_TRY(impl->allocate_resident(memory_manager), "Failed to allocate resident memory!");
  QV_TRY(activate_dummy_tensor_set_checkpoints(memory_manager));
  QV_TRY(impl->allocate_aux_and_weights(memory_manager), "Failed to allocate memory for AUX and checkpoint!");
  return {};
}

}  // namespace kivo::mox_api
