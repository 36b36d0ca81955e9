// The two host callbacks of a checkpoint, which the device runtime calls on
// its own thread in queue order.
//
// A callback must never let an exception reach the device runtime's thread
// (nothing there could catch it) and must never report failure (the runtime
// would end the process): whatever goes wrong lands in the task record,
// which the enqueuing thread reads after it has waited for the queue.
#include <exception>
#include <string_view>

#include "kivo/mox_api/CheckpointImpl"
#include "mox_api/src/lib/checkpoint/internal/SwapInStep"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {
namespace {

// The outcome of `work`, with any exception it throws turned into an error
// that carries the exception's text.
template <typename Work>
qv::Result<void> without_exceptions(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    return qv::Error(std::string_view(e.what()));
  } catch (...) {
    return qv::Error("host callback failed with an exception that is not a std::exception");
  }
}

qv::Result<void> run_swap_in(CheckpointImpl& checkpoint, const CheckpointImpl::SwapInTask& task) {
  CheckpointImpl::SwappableLayerAllocations& blocks = *checkpoint.swappable_layer_allocations;
  if (task.swap_weights) QV_TRY(checkpoint_internal::swap_in_block(*checkpoint.weights_swapper, blocks.weights));
  if (task.swap_aux) QV_TRY(checkpoint_internal::swap_in_block(*checkpoint.aux_swapper, blocks.aux));
  return {};
}

}  // namespace

namespace checkpoint_internal {

qv::Result<void> swap_in_block(MemCopySchedule& swapper, layeralloc::LayerAllocation& block) {
  QV_TRY(swapper.transfer_to_hbm());
  block.mark_data_valid();
  return {};
}

}  // namespace checkpoint_internal

bool CheckpointImpl::swap_in_callback(void* argument) {
  auto& checkpoint = *static_cast<CheckpointImpl*>(argument);
  SwapInTask& task = *checkpoint.swap_in_task;
  task.result = qv::Result<void>();
  task.result = without_exceptions([&] { return run_swap_in(checkpoint, task); });
  return true;
}

bool CheckpointImpl::finalize_schedule_callback(void* argument) {
  auto& task = *static_cast<FinalizeTasks*>(argument);
  task.result = without_exceptions([&] { return task.schedule->finalize_config(0, nullptr); });
  return true;
}

}  // namespace kivo::mox_api
