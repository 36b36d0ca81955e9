// The application's part in creating a checkpoint, played by tests and
// benchmarks: the checkpoint wrapped in its lock with `self_lock` (unless
// told not to) and `scale_out_id` set.
//
//   auto lock = kivo::mox_api::CheckpointCreationForTests::wrap(app.construct_checkpoint(""));
#pragma once

#include <memory>
#include <utility>

#include "kivo/mox_api/Checkpoint"

namespace kivo::mox_api {

struct CheckpointCreationForTests {
  static std::shared_ptr<runtime::RwLock<Checkpoint>> wrap(qv::indirect<CheckpointImpl>&& implementation,
                                                          bool set_self_lock = true) {
    auto lock = std::make_shared<runtime::RwLock<Checkpoint>>(Checkpoint::private_key{}, std::move(implementation));
    runtime::WriteGuard<Checkpoint> c = lock->write();
    if (set_self_lock) c->self_lock = lock;
    c->scale_out_id = c->id();
    return lock;
  }
};

}  // namespace kivo::mox_api
