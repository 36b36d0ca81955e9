// Tensor writes and reads between host buffers and device tensors.
//
// Synchronous writes prepare every shard on the worker pool (gather,
// conversion, conversion cache) and hand all shards to the device in one
// call; freeing their buffers is left to a cleanup task. Asynchronous
// transfers queue the host-side steps as host callbacks around the device
// copy. Reads prepare on the calling thread and skip replica shards.
#include <cmath>
#include <cstring>
#include <optional>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/transfer/internal/TransferState"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/utils/TensorUtils"

namespace kivo::runtime {
namespace {

using transfer::ShardTransfer;

// Shard counts and sizes for the profile of one call.
struct TransferStats {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> total{0};
  std::vector<uint64_t> squares;  // by global shard index (synchronous writes)
  double square_sum = 0;          // other modes

  void add(uint64_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(size, std::memory_order_relaxed);
  }
};

std::vector<KivoRuntime::Transfer> pair_requests(qv::span<const KivoRuntime::TensorPair> tensors) {
  std::vector<KivoRuntime::Transfer> transfers;
  transfers.reserve(tensors.size());
  for (const auto& [tensor, data] : tensors) {
    transfers.push_back(KivoRuntime::Transfer{static_cast<std::byte*>(data), tensor.get(), {}, false, nullptr});
  }
  return transfers;
}

// The pool of the first allocation of the first tensor when it is a device
// memory object, else null.
const memory_management::MemoryAllocation* zunta_mem_allocation(qv::span<const KivoRuntime::TensorPair> tensors) {
  if (tensors.empty()) return nullptr;
  const KivoTensor& first = tensors[0].first.get();
  if (first.allocations.empty() || first.allocations[0] == nullptr) return nullptr;
  const memory_management::MemoryAllocation& allocation = *first.allocations[0];
  return allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr ? &allocation : nullptr;
}

const memory_management::MemoryAllocation& zunta_mem_shard(const KivoTensor& tensor, size_t shard,
                                                           const char* operation) {
  const memory_management::MemoryAllocation& allocation = *tensor.allocations.at(shard);
  KIVO_ASSERT_AS(allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr,
                 "allocation.allocator().get_pool_zunta_mem(allocation.pool()) != nullptr",
                 "{}: allocation at {} is not from a zunta_mem pool", operation, allocation.address());
  return allocation;
}

bool cache_entry_valid(const ConversionCacheEntry& entry, const KivoRuntime::Transfer& transfer, uint64_t shard) {
  return entry.host_data == transfer.host_address() && entry.allocation == transfer.tensor.allocations[shard].get() &&
         entry.host_owner.has_value() && !entry.host_owner->expired();
}

void write_profile_args(utils::EventRAII& event, const TransferStats& stats, double square_sum) {
  nlohmann::json& args = event.args();
  const uint64_t count = stats.count.load(), total = stats.total.load();
  args["num_transfers"] = count;
  args["total_bytes_transferred"] = total;
  if (count != 0) {
    const double mean = static_cast<double>(total) / static_cast<double>(count);
    args["mean_bytes_transferred"] = mean;
    args["stddev_bytes_transferred"] = std::sqrt(std::max(0.0, square_sum / static_cast<double>(count) - mean * mean));
  }
}

}  // namespace

void KivoRuntime::TransferStateDeleter::operator()(transfer::TransferState* state) const { delete state; }

std::unique_ptr<transfer::TransferState, KivoRuntime::TransferStateDeleter> KivoRuntime::make_transfer_state() {
  return std::unique_ptr<transfer::TransferState, TransferStateDeleter>(new transfer::TransferState());
}

bool KivoRuntime::is_resident_vsnode(uint32_t vsnode_id) const {
  return parameters_.resident_vsnodes.empty() || parameters_.resident_vsnodes.count(vsnode_id) != 0;
}

// --- Writes ---------------------------------------------------------------------

qv::Result<void> KivoRuntime::set_tensors(qv::span<const TensorPair> tensors, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  if (const auto* allocation = zunta_mem_allocation(tensors)) {
    if (!is_resident_vsnode(allocation->pool().vsnode_id)) {
      return qv::Error("Zuntamem transfers to non-resident vsnodes not supported!");
    }
    KIVO_DEBUG("[KivoRuntime] set_tensors: detected zunta_mem pool, forwarding to set_tensors_zunta_mem");
    return set_tensors_zunta_mem(tensors);
  }
  const std::vector<Transfer> transfers = pair_requests(tensors);
  return set_tensors(qv::span<const Transfer>(transfers), queue_id, event_handle, options);
}

qv::Result<void> KivoRuntime::set_tensors(qv::span<const Transfer> transfers, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  utils::EventRAII event(profiler_, "set_tensors");
  const bool profiling = profiler_.is_profiling();
  if (profiling) {
    event.args()["num_transfers"] = uint64_t{0};
    event.args()["total_bytes_transferred"] = uint64_t{0};
  }
  TransferStats stats;
  transfer::TransferState& state = *transfer_state_;

  if (event_handle != nullptr) {
    const queue_id_t aux = options != nullptr && options->aux_queue_id.has_value() ? *options->aux_queue_id
                                                                                     : auxiliary_queue_id();
    for (const Transfer& request : transfers) {
      for (uint64_t j = 0; j < request.tensor.layout->shard_count(); ++j) {
        std::optional<qv::Result<ShardTransfer>> made;
        {
          utils::EventRAII step(profiler_, "create_shard_transfer");
          made.emplace(transfer::create_shard_transfer(zunta_rt_.get(), request, j, options,
                                                       parameters_.runtime_dtype_conversion, nullptr));
        }
        if (!made->is_ok()) return std::move(*made).take_error();
        if (profiling) {
          stats.add((**made).raw_data.size);
          stats.square_sum += static_cast<double>((**made).raw_data.size) * static_cast<double>((**made).raw_data.size);
        }
        auto* st = new ShardTransfer(std::move(**made));
        st->profiler = &profiler_;
        enqueue_cpu_func(transfer::async_prepare_for_set_raw_data, queue_id, event_handle, st);
        queue_wait_events(aux, {event_handle});
        if (mock_) {
          delete st;
          continue;
        }
        zunta_raw_data_list_s raw_data_list{1, &st->raw_data};
        KIVO_ASSERT_AS(zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, true, aux,
                                                     device_event(event_handle)) == ZUNTA_SUCCESS,
                       "zunta_rt_->zunta_set_raw_data( runtime_context_.get(), &raw_data_list, true, "
                       "auxiliary_queue_id, reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                       "Unable to set raw data!");
        enqueue_cpu_func(transfer::free_transfer, aux, event_handle, st);
      }
    }
    if (!transfers.empty()) queue_wait_events(queue_id, {event_handle});
  } else {
    const bool limited = options != nullptr && options->allocator != nullptr;
    std::lock_guard sync(state.sync_mutex);
    if (cleanup_task_.valid()) cleanup_task_.wait();

    size_t total_shards = 0;
    uint64_t sum = 0;
    {
      std::lock_guard cache_lock(state.cache_mutex);
      for (const Transfer& request : transfers) {
        const size_t shards = request.tensor.layout->shard_count();
        total_shards += shards;
        for (size_t j = 0; j < shards; ++j) {
          if (!request.name.empty()) {
            auto found = state.cache.find({std::string(request.name), j});
            if (found != state.cache.end() && cache_entry_valid(found->second, request, j)) continue;
          }
          sum += request.tensor.layout->shard_layouts[j].byte_size();
        }
      }
    }
    transfer::prepare_arena(state.arena, sum);

    std::vector<std::optional<ShardTransfer>> slots(limited ? 0 : total_shards);
    stats.squares.assign(total_shards, 0);
    // One task per shard, numbered globally in request order, then shard
    // order. The pool's workers take them in that order from a shared
    // counter, a few jobs instead of one per shard, so that small shards do
    // not pay a job each.
    struct ShardItem {
      const Transfer* request;
      uint64_t shard;
    };
    std::vector<ShardItem> items;
    items.reserve(total_shards);
    for (const Transfer& request : transfers) {
      for (uint64_t j = 0; j < request.tensor.layout->shard_count(); ++j) items.push_back({&request, j});
    }
    auto shard_task = [this, options, limited, profiling, &slots, &stats, &state](
                          const Transfer& request, uint64_t j, size_t g) -> qv::Result<void> {
      std::optional<qv::Result<ShardTransfer>> made;
      {
        utils::EventRAII step(profiler_, "create_shard_transfer");
        made.emplace(transfer::create_shard_transfer(zunta_rt_.get(), request, j, options,
                                                     parameters_.runtime_dtype_conversion, &state.arena));
      }
      if (!made->is_ok()) return std::move(*made).take_error();
      ShardTransfer st = std::move(**made);
      if (profiling) {
        stats.add(st.raw_data.size);
        stats.squares[g] = st.raw_data.size * st.raw_data.size;
      }
      st.profiler = &profiler_;
      const bool named = !request.name.empty();
      if (st.converted != nullptr && named) {
        std::lock_guard cache_lock(state.cache_mutex);
        auto found = state.cache.find({std::string(request.name), j});
        if (found != state.cache.end() && cache_entry_valid(found->second, request, j)) {
          // The cached bytes stay with this shard until its device write
          // is done, even if another request erases the entry meanwhile.
          st.cached = found->second.converted;
          st.raw_data.usr_buf = st.cached.get();
          st.staging.reset();
          st.staging_data = nullptr;
          st.converted.reset();
        }
      }
      {
        utils::EventRAII step(profiler_, "prepare_shard");
        auto prepared = transfer::prepare_for_set_raw_data(st, profiler_);
        if (!prepared.is_ok()) return prepared;
      }
      if (request.data.index() == 1 && st.converted != nullptr && named) {
        const auto& shared = std::get<1>(request.data);
        const memory_management::MemoryAllocation* allocation = request.tensor.allocations[j].get();
        std::lock_guard cache_lock(state.cache_mutex);
        auto key = std::make_pair(std::string(request.name), j);
        auto found = state.cache.find(key);
        if (found == state.cache.end()) {
          std::shared_ptr<std::byte[]> converted = st.converted;
          if (state.arena.active) {
            const uint64_t size = st.shard_layout().byte_size();
            converted = std::shared_ptr<std::byte[]>(new std::byte[size]);
            std::memcpy(converted.get(), st.converted.get(), size);
          }
          state.cache.emplace(std::move(key), ConversionCacheEntry{shared.get(), allocation,
                                                                   std::weak_ptr<std::byte[]>(shared),
                                                                   std::move(converted)});
        } else {
          const ConversionCacheEntry& entry = found->second;
          if (entry.host_data != shared.get() || entry.allocation != allocation ||
              (entry.host_owner.has_value() && entry.host_owner->expired())) {
            state.cache.erase(found);
          }
        }
      }
      if (!limited) {
        slots[g].emplace(std::move(st));
      } else if (!mock_) {
        utils::EventRAII step(profiler_, "zunta_set_raw_data_shard");
        zunta_raw_data_list_s raw_data_list{1, &st.raw_data};
        KIVO_ASSERT_AS(zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) ==
                           ZUNTA_SUCCESS,
                       "zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) "
                       "== ZUNTA_SUCCESS",
                       "Unable to set raw data!");
      }
      return {};
    };
    std::vector<qv::Result<void>> results(total_shards);
    std::atomic<size_t> next{0};
    const size_t jobs = std::min<size_t>(total_shards, std::max<uint32_t>(thread_pool_.size(), 1));
    std::vector<std::future<void>> futures;
    futures.reserve(jobs);
    for (size_t k = 0; k < jobs; ++k) {
      futures.push_back(thread_pool_.submit([&] {
        for (size_t g = next.fetch_add(1); g < items.size(); g = next.fetch_add(1)) {
          results[g] = shard_task(*items[g].request, items[g].shard, g);
        }
      }));
    }

    // Every task is waited for, also after a failure: none may touch the
    // slots, the counters, the arena or the cache once the call returns.
    // The first failing shard's error is the call's.
    {
      utils::EventRAII step(profiler_, "wait_futures");
      for (auto& future : futures) future.get();
    }
    for (qv::Result<void>& result : results) {
      if (!result.is_ok()) return std::move(result);
    }
    if (profiling) {
      for (uint64_t square : stats.squares) stats.square_sum += static_cast<double>(square);
    }

    if (!limited && !mock_) {
      utils::EventRAII step(profiler_, "zunta_set_raw_data");
      std::vector<zunta_raw_data_t> records;
      records.reserve(slots.size());
      for (const auto& slot : slots) records.push_back(slot->raw_data);
      zunta_raw_data_list_s raw_data_list{records.size(), records.data()};
      KIVO_ASSERT_AS(zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) ==
                         ZUNTA_SUCCESS,
                     "zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) == "
                     "ZUNTA_SUCCESS",
                     "Unable to set raw data!");
    }
    if (!slots.empty()) {
      cleanup_task_ = thread_pool_.submit([slots = std::move(slots)]() mutable { slots.clear(); });
    }
  }
  if (profiling) write_profile_args(event, stats, stats.square_sum);
  return {};
}

qv::Result<void> KivoRuntime::set_tensors_zunta_mem(qv::span<const TensorPair> tensors) {
  for (const auto& [tensor_ref, host] : tensors) {
    const KivoTensor& tensor = tensor_ref.get();
    const TensorLayout& layout = *tensor.layout;
    auto* data = static_cast<std::byte*>(host);
    for (size_t j = 0; j < layout.shard_count(); ++j) {
      const memory_management::MemoryAllocation& allocation = zunta_mem_shard(tensor, j, "set_tensors_zunta_mem");
      const ContiguousTensorLayout& shard = layout.shard_layouts[j];
      auto trivial = utils::is_trivial_shard(layout.logical_layout, data, shard, layout.shard_offsets[j], false);
      if (!trivial.is_ok()) return std::move(trivial).take_error();
      const uint64_t size = shard.byte_size();
      if (*trivial != nullptr) {
        auto written = allocation.allocator().set_zunta_mem_from_host(allocation.pool(), allocation.address(),
                                                                      *trivial, size);
        if (!written.is_ok()) return written;
        continue;
      }
      std::vector<std::byte> buffer(size);
      auto copied =
          utils::copy_shard(layout.logical_layout, data, shard, buffer.data(), layout.shard_offsets[j], true, false);
      if (!copied.is_ok()) return copied;
      auto written = allocation.allocator().set_zunta_mem_from_host(allocation.pool(), allocation.address(),
                                                                    buffer.data(), size);
      if (!written.is_ok()) return written;
    }
  }
  return {};
}

// --- Reads ----------------------------------------------------------------------

qv::Result<void> KivoRuntime::get_tensors(qv::span<const TensorPair> tensors, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  if (const auto* allocation = zunta_mem_allocation(tensors)) {
    if (!is_resident_vsnode(allocation->pool().vsnode_id)) {
      return qv::Error("Zuntamem transfers from non-resident vsnodes not supported!");
    }
    KIVO_DEBUG("[KivoRuntime] get_tensors: detected zunta_mem pool, forwarding to get_tensors_zunta_mem");
    return get_tensors_zunta_mem(tensors);
  }
  const std::vector<Transfer> transfers = pair_requests(tensors);
  return get_tensors(qv::span<const Transfer>(transfers), queue_id, event_handle, options);
}

qv::Result<void> KivoRuntime::get_tensors(qv::span<const Transfer> transfers, queue_id_t queue_id,
                                          KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
  utils::EventRAII event(profiler_, "get_tensors");
  const bool profiling = profiler_.is_profiling();
  uint64_t count = 0, total = 0;
  const bool async = event_handle != nullptr;
  const bool limited = !async && options != nullptr && options->allocator != nullptr;
  const queue_id_t aux =
      options != nullptr && options->aux_queue_id.has_value() ? *options->aux_queue_id : auxiliary_queue_id();

  std::vector<ShardTransfer> batch;
  std::vector<zunta_raw_data_t> records;
  if (!async && !limited) {
    size_t shards = 0;
    for (const Transfer& request : transfers) shards += request.tensor.layout->shard_count();
    batch.reserve(shards);
    records.reserve(shards);
  }
  bool any_shard = false;
  auto finish_profile = [&] {
    if (profiling) {
      event.args()["num_transfers"] = count;
      event.args()["total_bytes_transferred"] = total;
    }
  };

  for (const Transfer& request : transfers) {
    const TensorLayout& layout = *request.tensor.layout;
    std::optional<uint64_t> previous;
    for (uint64_t j = 0; j < layout.shard_count(); ++j) {
      // A replica holds the same bytes as the shard before it.
      if (previous.has_value() && transfer::same_shard(layout, j, *previous)) continue;
      previous = j;
      auto made = transfer::create_shard_transfer(zunta_rt_.get(), request, j, options,
                                                  parameters_.runtime_dtype_conversion, nullptr);
      if (!made.is_ok()) {
        finish_profile();
        return std::move(made).take_error();
      }
      ++count;
      total += made->raw_data.size;
      any_shard = true;
      if (async) {
        auto* st = new ShardTransfer(std::move(*made));
        if (mock_) {
          delete st;
          continue;
        }
        zunta_raw_data_list_s raw_data_list{1, &st->raw_data};
        KIVO_ASSERT_AS(zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, true, queue_id,
                                                     device_event(event_handle)) == ZUNTA_SUCCESS,
                       "zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, true, queue_id, "
                       "reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                       "Unable to get raw data!");
        queue_wait_events(aux, {event_handle});
        enqueue_cpu_func(transfer::async_postprocess_get_raw_data, aux, event_handle, st);
      } else if (limited) {
        ShardTransfer st = std::move(*made);
        if (!mock_) {
          zunta_raw_data_list_s raw_data_list{1, &st.raw_data};
          KIVO_ASSERT_AS(zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, false, queue_id,
                                                       nullptr) == ZUNTA_SUCCESS,
                         "zunta_rt_->zunta_get_raw_data( runtime_context_.get(), &raw_data_list, async, queue_id, "
                         "reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                         "Unable to get raw data!");
        }
        auto done = transfer::postprocess_get_raw_data(st);
        if (!done.is_ok()) {
          finish_profile();
          return done;
        }
      } else {
        records.push_back(made->raw_data);
        batch.push_back(std::move(*made));
      }
    }
  }

  if (async && any_shard) queue_wait_events(queue_id, {event_handle});
  if (!async && !limited) {
    if (!mock_) {
      utils::EventRAII step(profiler_, "zunta_get_raw_data");
      zunta_raw_data_list_s raw_data_list{records.size(), records.data()};
      KIVO_ASSERT_AS(zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) ==
                         ZUNTA_SUCCESS,
                     "zunta_rt_->zunta_get_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) == "
                     "ZUNTA_SUCCESS",
                     "Unable to get raw data!");
    }
    for (ShardTransfer& st : batch) {
      auto done = transfer::postprocess_get_raw_data(st);
      if (!done.is_ok()) {
        finish_profile();
        return done;
      }
    }
  }
  finish_profile();
  return {};
}

qv::Result<void> KivoRuntime::get_tensors_zunta_mem(qv::span<const TensorPair> tensors) {
  for (const auto& [tensor_ref, host] : tensors) {
    const KivoTensor& tensor = tensor_ref.get();
    const TensorLayout& layout = *tensor.layout;
    auto* data = static_cast<std::byte*>(host);
    std::optional<size_t> previous;
    for (size_t j = 0; j < layout.shard_count(); ++j) {
      if (previous.has_value() && transfer::same_shard(layout, j, *previous)) continue;
      previous = j;
      const memory_management::MemoryAllocation& allocation = zunta_mem_shard(tensor, j, "get_tensors_zunta_mem");
      const ContiguousTensorLayout& shard = layout.shard_layouts[j];
      auto trivial = utils::is_trivial_shard(layout.logical_layout, data, shard, layout.shard_offsets[j], false);
      if (!trivial.is_ok()) return std::move(trivial).take_error();
      const uint64_t size = shard.byte_size();
      if (*trivial != nullptr) {
        auto read = allocation.allocator().get_zunta_mem_to_host(allocation.pool(), allocation.address(), *trivial,
                                                                 size);
        if (!read.is_ok()) return read;
        continue;
      }
      std::vector<std::byte> buffer(size);
      auto read = allocation.allocator().get_zunta_mem_to_host(allocation.pool(), allocation.address(),
                                                               buffer.data(), size);
      if (!read.is_ok()) return read;
      auto copied =
          utils::copy_shard(layout.logical_layout, data, shard, buffer.data(), layout.shard_offsets[j], false, false);
      if (!copied.is_ok()) return copied;
    }
  }
  return {};
}

}  // namespace kivo::runtime
