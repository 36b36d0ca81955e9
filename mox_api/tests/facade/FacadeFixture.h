// Checkpoint facades made as the application makes them: wrapped in their
// lock with `self_lock` and `scale_out_id` set, and, on a started session,
// built, registered and planned. Session state is process-wide: call the
// session helpers only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointLruCache"
#include "kivo/mox_api/CheckpointRegistry"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/checkpoint/SwapFixture.h"
#include "testing/mox_session/CheckpointCreation.h"

namespace kivo::mox_api {

using CheckpointLock = std::shared_ptr<runtime::RwLock<Checkpoint>>;

namespace test {

// A checkpoint of a program without a session: enough for the registry and
// the cache, which read only its id and `self_lock`.
inline CheckpointLock BareCheckpoint(bool set_self_lock = true) {
  static const MLAppImpl app;
  return CheckpointCreationForTests::wrap(app.construct_checkpoint(""), set_self_lock);
}

inline uint64_t IdOf(const CheckpointLock& lock) { return lock->read()->id(); }

// Creation as the application does it: all memory released, the checkpoint
// built, registered (pinned unless swappable) and, outside a phase, planned.
inline CheckpointLock CreateCheckpoint(const CheckpointSession& s, const MLAppImpl& app) {
  MoxMemoryManager& manager = *s.manager;
  Checkpoint::prepare_for_reallocation(manager);
  CheckpointLock lock = CheckpointCreationForTests::wrap(app.construct_checkpoint(""));
  {
    runtime::WriteGuard<Checkpoint> c = lock->write();
    const qv::Result<void> built = c->init(app, manager);
    if (!built.is_ok()) throw std::runtime_error(qv::format("{}", *built.error()));
    c->impl->free_swappable_aux_and_weights();
    manager.impl().registry.add_checkpoint(*c, !app.swappable, 0);
  }
  if (!global_session.configuration_open) {
    const qv::Result<void> planned = Checkpoint::finalize_configuration(manager);
    if (!planned.is_ok()) throw std::runtime_error(qv::format("{}", *planned.error()));
  }
  return lock;
}

inline CheckpointLock CreateCheckpoint(const CheckpointSession& s, const std::shared_ptr<MLAppImpl>& app) {
  return CreateCheckpoint(s, *app);
}

// Scale-out mode as the multi-process test sees it, without MPI: nothing a
// test does after it may reach the dispatcher's broadcast. Process-wide:
// only inside a child.
inline void EnterScaleOut(const char* pmi_size, bool flag) {
  if (pmi_size == nullptr) {
    ::unsetenv("PMI_SIZE");
  } else {
    ::setenv("PMI_SIZE", pmi_size, 1);
  }
  mpi_dispatcher.write()->enabled = flag;
}

// The single-process forms' settings: PMI_SIZE unset, 1, without leading
// digits, or 4 without the scale-out flag.
inline const std::vector<std::pair<const char*, bool>>& SingleProcessModes() {
  static const std::vector<std::pair<const char*, bool>> modes = {
      {nullptr, true}, {"1", true}, {"x", true}, {"4", false}};
  return modes;
}

inline bool Owns(const CheckpointLock& lock) { return lock->read()->impl->layer_allocations->memory_owned; }
inline uint64_t Epoch(const CheckpointLock& lock) { return lock->read()->impl->io_epoch; }

// The access fixture's checkpoint as the application holds it.
inline CheckpointLock Wrap(AccessCase& c) { return CheckpointCreationForTests::wrap(std::move(c.ckpt)); }

inline bool Configured(const CheckpointLock& lock) { return lock->read()->impl->layer_allocations.has_value(); }

}  // namespace test
}  // namespace kivo::mox_api
