// Tensor writes: the asynchronous mode, the mode choice and the statistics
// of a write. The synchronous mode is SyncWrite.cpp.
#include <cmath>
#include <optional>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/transfer/internal/SyncWrite"
#include "runtime/src/lib/transfer/internal/TransferEngine"

namespace kivo::runtime::transfer {
namespace {

queue_id_t auxiliary_queue_of(const TransferContext& context, const utils::ExtraSetTensorOptions* options) {
  return options != nullptr && options->aux_queue_id.has_value() ? *options->aux_queue_id : context.auxiliary_queue;
}

void write_profile_args(utils::EventRAII& event, const WriteStats& stats) {
  nlohmann::json& args = event.args();
  const uint64_t count = stats.count.load(), total = stats.total.load();
  args["num_transfers"] = count;
  args["total_bytes_transferred"] = total;
  if (count != 0) {
    const double mean = static_cast<double>(total) / static_cast<double>(count);
    args["mean_bytes_transferred"] = mean;
    args["stddev_bytes_transferred"] =
        std::sqrt(std::max(0.0, stats.square_sum / static_cast<double>(count) - mean * mean));
  }
}

// One shard: gathered and converted on the caller's queue, written on the
// auxiliary queue after it, freed there after the write. The shard that
// `closes` the call has the caller's queue wait for the writes before its
// free is queued: the caller's queue goes on as soon as the bytes are on the
// device, while the free (a host callback) runs, rather than after it.
qv::Result<void> queue_shard_write(const TransferContext& context, const TensorTransfer& request, uint64_t shard,
                                   bool closes, queue_id_t queue_id, queue_id_t aux, KivoEventHandle* event_handle,
                                   utils::ExtraSetTensorOptions* options, WriteStats& stats) {
  std::optional<qv::Result<ShardTransfer>> made;
  {
    utils::EventRAII step(context.profiler, "create_shard_transfer");
    made.emplace(create_shard_transfer(context.device, request, shard, options, context.dtype_conversion, nullptr));
  }
  if (!made->is_ok()) return std::move(*made).take_error();
  if (context.profiler.is_profiling()) {
    const auto size = static_cast<double>((**made).raw_data.size);
    stats.add((**made).raw_data.size);
    stats.square_sum += size * size;
  }
  ShardTransfer* queued =
      queue_shard(context.mock, std::make_unique<ShardTransfer>(std::move(**made)), [&](ShardTransfer& st) {
        st.profiler = &context.profiler;
        st.releaser = &context.workers;
        context.queues.enqueue_cpu_func(async_prepare_for_set_raw_data, queue_id, event_handle, &st);
      });
  context.queues.queue_wait_event(aux, event_handle);
  if (queued == nullptr) {  // mock mode: the gather has run, the record is gone
    if (closes) context.queues.queue_wait_event(queue_id, event_handle);
    return {};
  }
  zunta_raw_data_list_s raw_data_list{1, &queued->raw_data};
  KIVO_ASSERT_AS(context.device->zunta_set_raw_data(context.device_context, &raw_data_list, true, aux,
                                                    device_event(event_handle)) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_set_raw_data( runtime_context_.get(), &raw_data_list, true, "
                 "auxiliary_queue_id, reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                 "Unable to set raw data!");
  if (closes) context.queues.queue_wait_event(queue_id, event_handle);
  context.queues.enqueue_cpu_func(free_transfer, aux, event_handle, queued);
  return {};
}

qv::Result<void> write_asynchronously(const TransferContext& context, qv::span<const TensorTransfer> transfers,
                                      queue_id_t queue_id, KivoEventHandle* event_handle,
                                      utils::ExtraSetTensorOptions* options, WriteStats& stats) {
  const queue_id_t aux = auxiliary_queue_of(context, options);
  const bool ordered = options == nullptr || !options->caller_waits_on_host;
  uint64_t left = 0;
  for (const TensorTransfer& request : transfers) {
    for (uint64_t j = 0; j < request.tensor.layout->shard_count(); ++j) {
      if (!shard_holds_no_elements(*request.tensor.layout, j)) ++left;
    }
  }
  // Requests without shards that move bytes still order the caller's queue
  // after the call.
  if (ordered && left == 0 && !transfers.empty()) context.queues.queue_wait_event(queue_id, event_handle);
  for (const TensorTransfer& request : transfers) {
    for (uint64_t j = 0; j < request.tensor.layout->shard_count(); ++j) {
      if (shard_holds_no_elements(*request.tensor.layout, j)) {
        QV_TRY(check_shard_of_no_elements(request, j, context.dtype_conversion));
        continue;
      }
      const bool closes = --left == 0 && ordered;
      QV_TRY(queue_shard_write(context, request, j, closes, queue_id, aux, event_handle, options, stats));
    }
  }
  return {};
}

}  // namespace

void WriteStats::add(uint64_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  total.fetch_add(size, std::memory_order_relaxed);
}

qv::Result<void> write_tensors(const TransferContext& context, TransferState& state,
                               qv::span<const TensorTransfer> transfers, queue_id_t queue_id,
                               KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  utils::EventRAII event(context.profiler, "set_tensors");
  const bool profiling = context.profiler.is_profiling();
  if (profiling) {
    event.args()["num_transfers"] = uint64_t{0};
    event.args()["total_bytes_transferred"] = uint64_t{0};
  }
  WriteStats stats;
  qv::Result<void> written;
  try {
    written = event_handle != nullptr
                  ? write_asynchronously(context, transfers, queue_id, event_handle, options, stats)
                  : write_synchronously(context, state, transfers, options, stats);
  } catch (const std::exception& e) {
    // A failed allocation on the calling thread (the arena, a staging buffer
    // of an asynchronous write): the call fails, the runtime goes on.
    return qv::Error("Cannot write {} tensors: {}", transfers.size(), e.what());
  }
  if (!written.is_ok()) return written;
  if (profiling) write_profile_args(event, stats);
  return {};
}

}  // namespace kivo::runtime::transfer
