// Tensor reads: every shard prepared on the calling thread, replica shards
// read once; asynchronous reads scatter on the auxiliary queue, limited
// reads one shard at a time, batched reads with one device call.
#include <optional>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/transfer/internal/TransferEngine"

namespace kivo::runtime::transfer {
namespace {

enum class ReadMode { kAsync, kLimited, kBatched };

// One read call in progress.
struct TensorRead {
  const TransferContext& context;
  queue_id_t queue_id;
  queue_id_t aux;
  KivoEventHandle* event_handle;
  utils::ExtraSetTensorOptions* options;
  ReadMode mode;
  uint64_t count = 0;  // shards made, for the profile
  uint64_t total = 0;  // their bytes
  bool any_shard = false;
  std::vector<ShardTransfer> batch{};
  std::vector<zunta_raw_data_t> records{};
};

ReadMode read_mode(KivoEventHandle* event_handle, const utils::ExtraSetTensorOptions* options) {
  if (event_handle != nullptr) return ReadMode::kAsync;
  return options != nullptr && options->allocator != nullptr ? ReadMode::kLimited : ReadMode::kBatched;
}

// The device fills the shard on the caller's queue; conversion and scatter
// follow on the auxiliary queue, which frees the shard.
void queue_shard_read(TensorRead& read, std::unique_ptr<ShardTransfer> st) {
  const TransferContext& context = read.context;
  if (context.mock) return;
  ShardTransfer* queued = queue_shard(false, std::move(st), [&](ShardTransfer& shard) {
    zunta_raw_data_list_s raw_data_list{1, &shard.raw_data};
    KIVO_ASSERT_AS(context.device->zunta_get_raw_data(context.device_context, &raw_data_list, true, read.queue_id,
                                                      device_event(read.event_handle)) == ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, true, queue_id, "
                   "reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                   "Unable to get raw data!");
  });
  context.queues.queue_wait_event(read.aux, read.event_handle);
  context.queues.enqueue_cpu_func(async_postprocess_get_raw_data, read.aux, read.event_handle, queued);
}

// Read and scatter one shard before the next is made, so that its buffers
// go back to the limited allocator at once.
qv::Result<void> read_one_shard(TensorRead& read, ShardTransfer& st) {
  const TransferContext& context = read.context;
  // Without a device nothing arrives: scattering the staging buffer would
  // hand the caller whatever the heap held before.
  if (context.mock) return {};
  zunta_raw_data_list_s raw_data_list{1, &st.raw_data};
  KIVO_ASSERT_AS(context.device->zunta_get_raw_data(context.device_context, &raw_data_list, false, read.queue_id,
                                                    nullptr) == ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_get_raw_data( runtime_context_.get(), &raw_data_list, async, queue_id, "
                 "reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                 "Unable to get raw data!");
  return postprocess_get_raw_data(st);
}

qv::Result<void> read_shard(TensorRead& read, const TensorTransfer& request, uint64_t shard) {
  const TransferContext& context = read.context;
  auto made = create_shard_transfer(context.device, request, shard, read.options, context.dtype_conversion, nullptr);
  if (!made.is_ok()) return std::move(made).take_error();
  ++read.count;
  read.total += made->raw_data.size;
  read.any_shard = true;
  switch (read.mode) {
    case ReadMode::kAsync: queue_shard_read(read, std::make_unique<ShardTransfer>(std::move(*made))); return {};
    case ReadMode::kLimited: return read_one_shard(read, *made);
    case ReadMode::kBatched:
      read.records.push_back(made->raw_data);
      read.batch.push_back(std::move(*made));
      return {};
  }
  return {};
}

qv::Result<void> read_requests(TensorRead& read, qv::span<const TensorTransfer> transfers) {
  for (const TensorTransfer& request : transfers) {
    const TensorLayout& layout = *request.tensor.layout;
    std::optional<uint64_t> previous;
    for (uint64_t j = 0; j < layout.shard_count(); ++j) {
      if (shard_holds_no_elements(layout, j)) {
        QV_TRY(check_shard_of_no_elements(request, j, read.context.dtype_conversion));
        continue;
      }
      // A replica holds the same bytes as the shard before it.
      if (previous.has_value() && same_shard(layout, j, *previous)) continue;
      previous = j;
      QV_TRY(read_shard(read, request, j));
    }
  }
  return {};
}

// All shards in one device call, then scattered in order.
qv::Result<void> read_batch(TensorRead& read) {
  const TransferContext& context = read.context;
  if (context.mock) return {};  // nothing arrived, nothing to scatter (see read_one_shard)
  {
    utils::EventRAII step(context.profiler, "zunta_get_raw_data");
    zunta_raw_data_list_s raw_data_list{read.records.size(), read.records.data()};
    KIVO_ASSERT_AS(context.device->zunta_get_raw_data(context.device_context, &raw_data_list, false, 0, nullptr) ==
                       ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) == "
                   "ZUNTA_SUCCESS",
                   "Unable to get raw data!");
  }
  for (ShardTransfer& st : read.batch) {
    QV_TRY(postprocess_get_raw_data(st));
  }
  return {};
}

qv::Result<void> run_read(TensorRead& read, qv::span<const TensorTransfer> transfers) {
  if (read.mode == ReadMode::kBatched) {
    size_t shards = 0;
    for (const TensorTransfer& request : transfers) shards += request.tensor.layout->shard_count();
    read.batch.reserve(shards);
    read.records.reserve(shards);
  }
  QV_TRY(read_requests(read, transfers));
  if (read.mode == ReadMode::kAsync && read.any_shard) {
    read.context.queues.queue_wait_event(read.queue_id, read.event_handle);
  }
  if (read.mode == ReadMode::kBatched) return read_batch(read);
  return {};
}

}  // namespace

qv::Result<void> read_tensors(const TransferContext& context, qv::span<const TensorTransfer> transfers,
                              queue_id_t queue_id, KivoEventHandle* event_handle,
                              utils::ExtraSetTensorOptions* options) {
  utils::EventRAII event(context.profiler, "get_tensors");
  const queue_id_t aux =
      options != nullptr && options->aux_queue_id.has_value() ? *options->aux_queue_id : context.auxiliary_queue;
  TensorRead read{context, queue_id, aux, event_handle, options, read_mode(event_handle, options)};
  qv::Result<void> result;
  try {
    result = run_read(read, transfers);
  } catch (const std::exception& e) {
    result = qv::Error("Cannot read {} tensors: {}", transfers.size(), e.what());
  }
  if (context.profiler.is_profiling()) {
    event.args()["num_transfers"] = read.count;
    event.args()["total_bytes_transferred"] = read.total;
  }
  return result;
}

}  // namespace kivo::runtime::transfer
