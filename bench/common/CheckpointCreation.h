// The application's part in creating a checkpoint, played by benchmarks that
// build checkpoints without a program's creation calls: the facade wrapped in
// its lock, with `self_lock` and `scale_out_id` set.
#pragma once

#include <memory>
#include <utility>

#include "kivo/mox_api/Checkpoint"
#include "qvbase/types/Indirect"
#include "runtime/src/lib/utils/RwLock"

namespace kivo::mox_api {

struct CheckpointCreationForTests {
  static std::shared_ptr<runtime::RwLock<Checkpoint>> wrap(qv::indirect<CheckpointImpl>&& implementation) {
    auto lock = std::make_shared<runtime::RwLock<Checkpoint>>(Checkpoint::private_key{}, std::move(implementation));
    runtime::WriteGuard<Checkpoint> c = lock->write();
    c->self_lock = lock;
    c->scale_out_id = c->id();
    return lock;
  }
};

}  // namespace kivo::mox_api
