// A program's checkpoint implementations: the allocation plan first (and,
// for one that adopts another's weights, the weight-sharing check), then
// the implementation.
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxApiImpl"

namespace kivo::mox_api {

qv::Result<qv::indirect<CheckpointImpl>> MLAppImpl::create_checkpoint(MoxMemoryManager& memory_manager,
                                                                      const std::string& path) {
  QV_TRY(create_allocation_plan(memory_manager));
  return construct_checkpoint(path);
}

qv::Result<qv::indirect<CheckpointImpl>> MLAppImpl::create_checkpoint(MoxMemoryManager& memory_manager,
                                                                      const CheckpointImpl& source) {
  QV_TRY(create_allocation_plan(memory_manager));
  if (qv::Result<void> shared = can_share_weights_with(source.dbn_info); !shared.is_ok()) {
    return std::move(shared).take_error().and_then("Cannot share weights between DBN \"{}\" and DBN \"{}\".",
                                                   dbn_info->path, source.dbn_info->path);
  }
  return construct_checkpoint(source);
}

}  // namespace kivo::mox_api
