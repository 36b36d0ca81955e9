// The checkpoint facade: construction, the building steps of a new
// checkpoint, and its end, which the followers' copies follow.
#include "kivo/mox_api/Checkpoint"

#include <cstring>
#include <string>
#include <utility>

#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {

namespace {

// Asks every follower to drop its copy of the checkpoint, without waiting:
// the followers take requests in order, so nothing sent later can reach the
// copy. A follower's refusal is only warned about (it may never have made
// the copy); when no follower can be reached any more (stopped, or MPI ended)
// there is no copy left to drop.
void release_on_followers(uint64_t app_id, uint64_t checkpoint_id) noexcept {
  try {
    if (!scale_out_internal::scale_out_active()) return;
    qv::Result<LoadCheckpointParams> params = LoadCheckpointParams::make(app_id, checkpoint_id, "");
    if (!params.is_ok()) return;
    FollowerCommand command;
    command.func_id = FuncId::kReleaseCheckpoint;
    std::memcpy(command.params, &*params, sizeof(LoadCheckpointParams));
    // Runs under the dispatcher's lock of pending requests: it only writes a line.
    auto on_response = [checkpoint_id](uint32_t rank, uint64_t, ResponseBody response) {
      if (response.is_ok()) return;
      log_internal::warn(qv::format("Rank {} could not release checkpoint {}: {}", rank, checkpoint_id,
                                    response.error()->messages().front()));
    };
    auto dispatcher = mpi_dispatcher.write();
    dispatcher->dispatch_mpi_broadcast_internal(std::move(on_response), [] {}, command, {});
  } catch (...) {
  }
}

}  // namespace

Checkpoint::Checkpoint(private_key, qv::indirect<CheckpointImpl>&& implementation) : impl(std::move(implementation)) {}

Checkpoint::~Checkpoint() {
  if (follower_app_id) release_on_followers(*follower_app_id, scale_out_id);
}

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
