// Checkpoint creation through the program facade: the implementation from
// the program (after its allocation plan), then the common tail that builds,
// announces, loads, registers and places the checkpoint.
#include <future>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "mox_api/src/lib/internal/ScaleOut"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

// Sends a load or dummy announcement and waits for every follower's answer
// (without the dispatcher's lock).
qv::Result<void> announce_checkpoint(FuncId kind, const char* event, uint64_t app_id, uint64_t checkpoint_id,
                                     const std::string& path) {
  if (!scale_out_internal::scale_out_active()) return {};
  QV_ASSIGN_OR_RETURN(LoadCheckpointParams params, LoadCheckpointParams::make(app_id, checkpoint_id, path));
  runtime::utils::EventRAII profile(global_session.profiler(), event);
  std::future<qv::Result<void>> answers = [&] {
    auto dispatcher = mpi_dispatcher.write();
    return dispatcher->dispatch_mpi_broadcast(kind, params, {});
  }();
  return answers.get();
}

// Step 4 of the common tail: what each way of creation loads.
qv::Result<void> fill_checkpoint(MLApp& app, MoxMemoryManager& memory_manager, MLApp::CreateCheckpointType type,
                                 Checkpoint& checkpoint) {
  CheckpointImpl& impl = checkpoint.implementation();
  // Recorded before the announcement: a follower may hold its copy even when
  // another refuses, or when the leader's own creation fails afterwards.
  if (type != MLApp::CreateCheckpointType::kAdopt && scale_out_internal::scale_out_active()) {
    checkpoint.follower_app_id = app.application_id();
  }
  switch (type) {
    case MLApp::CreateCheckpointType::kDummy:
      QV_TRY(app.scale_out_create_dummy_checkpoints(checkpoint.id()));
      // Fresh memory may hold a dropped checkpoint's weights.
      return impl.zero_unloaded();
    case MLApp::CreateCheckpointType::kAdopt:
      if (qv::Result<void> loaded = impl.load_aux_tensors(); !loaded.is_ok()) {
        return std::move(loaded).take_error().and_then("Failed to load auxiliary tensors!");
      }
      return {};
    case MLApp::CreateCheckpointType::kLoad:
      QV_TRY(app.scale_out_load_checkpoints(checkpoint.id(), impl.path));
      return impl.load(memory_manager, "");
  }
  return {};
}

// Steps up to registration: the new checkpoint built under its write lock,
// given what its way of creation loads, its swappable memory released, and
// registered (pinned unless the program is swappable).
qv::Result<void> build_checkpoint(MLApp& app, MoxMemoryManager& memory_manager, MLApp::CreateCheckpointType type,
                                  const MLApp::CheckpointLock& lock) {
  runtime::WriteGuard<Checkpoint> checkpoint = lock->write(&global_session.profiler(), "Checkpoint");
  checkpoint->scale_out_id = checkpoint->id();
  checkpoint->self_lock = lock;
  QV_TRY(checkpoint->init(app.implementation(), memory_manager));
  QV_TRY(fill_checkpoint(app, memory_manager, type, *checkpoint));
  checkpoint->implementation().free_swappable_aux_and_weights();
  memory_manager.impl().registry.add_checkpoint(*checkpoint, !app.implementation().swappable, 0);
  return {};
}

// Outside a configuration phase, places the registered checkpoints again
// after a creation that failed.
void place_remaining(MoxMemoryManager& memory_manager) {
  if (global_session.configuration_open) return;
  if (qv::Result<void> placed = Checkpoint::finalize_configuration(memory_manager); !placed.is_ok()) {
    log_internal::warn(qv::format("The checkpoints could not be placed again after a failed creation: {}",
                                  placed.error()->messages().front()));
  }
}

}  // namespace

qv::Result<MLApp::CheckpointLock> MLApp::load_checkpoint(MoxMemoryManager& memory_manager, const std::string& path) {
  if (path.empty()) log_internal::throw_error("Empty checkpoint path given to load_checkpoint()!");
  if (path_text_internal::holds_nul(path)) {
    return qv::Error(ArgumentError{path_text_internal::nul_refusal("Checkpoint directory", path)});
  }
  QV_ASSIGN_OR_RETURN(qv::indirect<CheckpointImpl> implementation, impl->create_checkpoint(memory_manager, path));
  return create_checkpoint_common(memory_manager, CreateCheckpointType::kLoad, std::move(implementation));
}

qv::Result<MLApp::CheckpointLock> MLApp::create_dummy_checkpoint(MoxMemoryManager& memory_manager) {
  QV_ASSIGN_OR_RETURN(qv::indirect<CheckpointImpl> implementation, impl->create_checkpoint(memory_manager, ""));
  return create_checkpoint_common(memory_manager, CreateCheckpointType::kDummy, std::move(implementation));
}

qv::Result<MLApp::CheckpointLock> MLApp::adopt_checkpoint(MoxMemoryManager& memory_manager,
                                                          const runtime::RwLock<Checkpoint>& source) {
  if (scale_out_internal::scale_out_active()) log_internal::throw_error("adopt_checkpoint: not implemented");
  qv::Result<qv::indirect<CheckpointImpl>> implementation = [&] {
    runtime::ReadGuard<Checkpoint> guard = source.read(&global_session.profiler(), "");
    // The adopter would compute with weights part one load's, part another's.
    if (guard->implementation().weights_lost) {
      return qv::Result<qv::indirect<CheckpointImpl>>(guard->implementation().weights_refusal());
    }
    return impl->create_checkpoint(memory_manager, guard->implementation());
  }();
  if (!implementation.is_ok()) return std::move(implementation).take_error();
  return create_checkpoint_common(memory_manager, CreateCheckpointType::kAdopt, std::move(*implementation));
}

qv::Result<MLApp::CheckpointLock> MLApp::create_checkpoint_common(MoxMemoryManager& memory_manager,
                                                                  CreateCheckpointType type,
                                                                  qv::indirect<CheckpointImpl> implementation) {
  // Placing the new checkpoint places every registered one again, each
  // under its write lock: refused before any of them lost its place.
  if (const qv::optional<uint64_t> held = memory_manager.impl().registry.held_by_this_thread()) {
    return qv::Error(
        "Cannot create a checkpoint while this thread holds the lock of checkpoint {}: creating one takes the write "
        "lock of every checkpoint of the memory manager, so the caller may hold no checkpoint's lock",
        *held);
  }
  Checkpoint::prepare_for_reallocation(memory_manager);
  auto lock = std::make_shared<runtime::RwLock<Checkpoint>>(Checkpoint::private_key{}, std::move(implementation));
  const uint64_t id = lock->read()->id();
  // The caller never sees a checkpoint that failed, so nothing may keep it;
  // the others lost their places in the first step and get them back.
  auto abandon = [&] {
    memory_manager.impl().registry.remove_checkpoint(id);
    lock.reset();
    place_remaining(memory_manager);
  };
  qv::Result<void> created;
  try {
    created = build_checkpoint(*this, memory_manager, type, lock);
    if (created.is_ok() && !global_session.configuration_open) {
      created = Checkpoint::finalize_configuration(memory_manager);
    }
  } catch (...) {
    abandon();
    throw;
  }
  if (created.is_ok()) return lock;
  abandon();
  return std::move(created).take_error();
}

qv::Result<void> MLApp::scale_out_load_checkpoints(uint64_t checkpoint_id, const std::string& path) {
  return announce_checkpoint(FuncId::kLoadCheckpoint, "scalue_out_load_checkpoint", app_id, checkpoint_id, path);
}

qv::Result<void> MLApp::scale_out_create_dummy_checkpoints(uint64_t checkpoint_id) {
  return announce_checkpoint(FuncId::kCreateDummyCheckpoint, "scalue_out_create_dummy_checkpoints", app_id,
                             checkpoint_id, "");
}

}  // namespace kivo::mox_api
