// The tensor-set checkpoint facade: straight through to the implementation;
// whoever holds the facade's lock serialises the calls.
#include "kivo/mox_api/TensorSetCheckpoint"

#include <utility>

namespace kivo::mox_api {

// Forwards each operation on a tensor-set checkpoint to the implementation, which the constructor
// takes over by move. Nothing here checks arguments or takes a lock, and errors come back just as
// the implementation reports them.
TensorSetCheckpoint::TensorSetCheckpoint(private_key, qv::indirect<TensorSetCheckpointImpl>&& implementation)
    : impl_(std::move(implementation)) {}

TensorSetCheckpoint::~TensorSetCheckpoint() = default;

qv::Result<void> TensorSetCheckpoint::ensure_hbm_copy(MoxMemoryManager& memory_manager) {
  return impl_->ensure_hbm_copy(memory_manager);
}

void TensorSetCheckpoint::release_hbm_copy(MoxMemoryManager& memory_manager) {
  impl_->release_hbm_copy(memory_manager);
}

// Despite its name, `unused` is passed on, so the caller's value does reach the implementation.
qv::Result<void> TensorSetCheckpoint::load(MoxMemoryManager& memory_manager, const std::string& directory,
                                           bool unused) {
  return impl_->load(memory_manager, directory, unused);
}

qv::Result<void> TensorSetCheckpoint::save(const std::string& directory) const { return impl_->save(directory); }

qv::Result<void> TensorSetCheckpoint::zero(MoxMemoryManager& memory_manager) { return impl_->zero(memory_manager); }

// The implementation's third argument is fixed to an empty value here; callers of the facade
// cannot choose it.
qv::Result<void> TensorSetCheckpoint::init(MoxMemoryManager& memory_manager, bool swappable) {
  return impl_->init(memory_manager, swappable, {});
}

qv::Result<void> TensorSetCheckpoint::init(MoxMemoryManager& memory_manager, const TensorSetCheckpointImpl& other) {
  return impl_->init(memory_manager, other);
}

}  // namespace kivo::mox_api
