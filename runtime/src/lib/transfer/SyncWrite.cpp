// Synchronous tensor writes: every shard prepared on the worker pool (cache
// lookup, arena slices, gather, conversion, cache update), then all shards
// handed to the device in one call.
#include "runtime/src/lib/transfer/internal/SyncWrite"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/transfer/internal/ShardFanOut"

namespace kivo::runtime::transfer {
namespace {

// One shard of a write, numbered globally in request order, then shard order.
struct WriteShard {
  const TensorTransfer* request;
  // What the shard's record keeps of the tensor's layout: a non-owning
  // handle; the write keeps every request's layout alive until its cleanup
  // task has destroyed the records.
  const std::shared_ptr<const TensorLayout>* layout;
  uint64_t shard;
};

// What the shard tasks of one synchronous write share.
struct SyncWrite {
  const TransferContext& context;
  TransferState& state;
  const LockGuard<SyncWriteState>& sync;
  utils::ExtraSetTensorOptions* options;
  bool limited;
  bool profiling;
  WriteStats& stats;
  std::vector<std::shared_ptr<const TensorLayout>> layouts;   // one owning handle per request
  std::vector<std::shared_ptr<const TensorLayout>> borrowed;  // the same, not owning
  std::vector<WriteShard> shards;
  std::vector<std::optional<ShardTransfer>> slots;  // by global index; empty when limited
  std::vector<uint64_t> squares;                    // squared sizes by global index, for the profile
};

// Shards of no elements get no number: they are only checked.
qv::Result<void> number_shards(SyncWrite& write, qv::span<const TensorTransfer> transfers) {
  size_t total = 0;
  for (const TensorTransfer& request : transfers) {
    total += request.tensor.layout->shard_count();
    write.layouts.push_back(request.tensor.layout);
    write.borrowed.push_back(std::shared_ptr<const TensorLayout>(std::shared_ptr<void>(), request.tensor.layout.get()));
  }
  write.shards.reserve(total);
  for (size_t t = 0; t < transfers.size(); ++t) {
    for (uint64_t j = 0; j < transfers[t].tensor.layout->shard_count(); ++j) {
      if (shard_holds_no_elements(*transfers[t].tensor.layout, j)) {
        QV_TRY(check_shard_of_no_elements(transfers[t], j, write.context.dtype_conversion));
        continue;
      }
      write.shards.push_back({&transfers[t], &write.borrowed[t], j});
    }
  }
  return {};
}

// The layout whose element type and memory order the host data has.
const ContiguousTensorLayout& host_format(const TensorTransfer& transfer) {
  return transfer.host_layout != nullptr ? *transfer.host_layout : transfer.tensor.layout->logical_layout;
}

bool host_stored_transposed(const TensorTransfer& transfer) {
  return transfer.transposed && transfer.host_layout != nullptr;
}

ConvertedShardFormat converted_format(const TensorTransfer& transfer, uint64_t shard) {
  const TensorLayout& layout = *transfer.tensor.layout;
  const ContiguousTensorLayout& shard_layout = layout.shard_layouts[shard];
  const qv::span<const uint64_t> offsets = layout.shard_offsets[shard];
  const ContiguousTensorLayout& host = host_format(transfer);
  return ConvertedShardFormat{{layout.logical_layout.shape.begin(), layout.logical_layout.shape.end()},
                              {shard_layout.shape.begin(), shard_layout.shape.end()},
                              {offsets.begin(), offsets.end()},
                              host.dtype,
                              host.layout,
                              shard_layout.dtype,
                              shard_layout.layout,
                              host_stored_transposed(transfer)};
}

bool same_values(const std::vector<uint64_t>& a, qv::span<const uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_format(const ConvertedShardFormat& format, const TensorTransfer& transfer, uint64_t shard) {
  const TensorLayout& layout = *transfer.tensor.layout;
  const ContiguousTensorLayout& shard_layout = layout.shard_layouts[shard];
  const ContiguousTensorLayout& host = host_format(transfer);
  return format.host_dtype == host.dtype && format.host_order == host.layout &&
         format.shard_dtype == shard_layout.dtype && format.shard_order == shard_layout.layout &&
         format.transposed == host_stored_transposed(transfer) &&
         same_values(format.logical_shape, layout.logical_layout.shape) &&
         same_values(format.shard_shape, shard_layout.shape) &&
         same_values(format.shard_offsets, layout.shard_offsets[shard]);
}

// The entry stands for this shard: the same live host array and allocation,
// seen through the same layouts.
bool cache_entry_valid(const ConversionCacheEntry& entry, const TensorTransfer& transfer, uint64_t shard) {
  return entry.host_data == transfer.host_address() && entry.allocation == transfer.tensor.allocations[shard].get() &&
         !entry.allocation_owner.expired() && entry.host_owner.has_value() && !entry.host_owner->expired() &&
         same_format(entry.format, transfer, shard);
}

// Bytes of shard buffers the write may need: every shard's but those a valid
// cache entry stands for.
uint64_t uncached_bytes(const SyncWrite& write) {
  LockGuard<ConversionCache> cache = lock_cache(write.state, write.sync);
  uint64_t sum = 0;
  for (const WriteShard& s : write.shards) {
    const TensorTransfer& request = *s.request;
    if (!request.name.empty()) {
      auto found = cache->find({std::string(request.name), s.shard});
      if (found != cache->end() && cache_entry_valid(found->second, request, s.shard)) continue;
    }
    sum += request.tensor.layout->shard_layouts[s.shard].byte_size();
  }
  return sum;
}

// Cache lookup: a valid entry's device bytes stand in for the shard's own,
// so that neither a copy nor a conversion happens.
void use_cached_conversion(const SyncWrite& write, const TensorTransfer& request, uint64_t shard, ShardTransfer& st) {
  LockGuard<ConversionCache> cache = lock_cache(write.state, write.sync);
  auto found = cache->find({std::string(request.name), shard});
  if (found == cache->end() || !cache_entry_valid(found->second, request, shard)) return;
  // The cached bytes stay with this shard until its device write is done,
  // even if another request erases the entry meanwhile.
  st.cached = found->second.converted;
  st.raw_data.usr_buf = st.cached.get();
  st.staging.reset();
  st.staging_data = nullptr;
  st.converted.reset();
}

// Cache update after converting a shared host array: a new entry when there
// is none; a stale one (another array or allocation, a released array or
// allocation, or other layouts) is erased.
void remember_conversion(const SyncWrite& write, const TensorTransfer& request, uint64_t shard,
                         const ShardTransfer& st) {
  const auto& shared = std::get<1>(request.data);
  const std::shared_ptr<memory_management::MemoryAllocation>& owner = request.tensor.allocations[shard];
  const memory_management::MemoryAllocation* allocation = owner.get();
  LockGuard<ConversionCache> cache = lock_cache(write.state, write.sync);
  auto key = std::make_pair(std::string(request.name), shard);
  auto found = cache->find(key);
  if (found == cache->end()) {
    std::shared_ptr<std::byte[]> converted = st.converted;
    if (write.sync->arena.active || write.limited) {
      // An arena slice would keep the whole arena busy, and a buffer of the
      // staging budget would keep its bytes taken for as long as the entry
      // lives: the entry gets a copy.
      const uint64_t size = st.shard_layout().byte_size();
      converted = std::shared_ptr<std::byte[]>(new std::byte[size]);
      std::memcpy(converted.get(), st.converted.get(), size);
    }
    cache->emplace(std::move(key), ConversionCacheEntry{shared.get(), allocation, std::weak_ptr<std::byte[]>(shared),
                                                        std::move(converted), owner, converted_format(request, shard)});
    return;
  }
  if (!cache_entry_valid(found->second, request, shard)) cache->erase(found);
}

// Limited mode: each shard goes to the device from its task, so that its
// buffers return to the budget at once.
void write_one_shard(const TransferContext& context, ShardTransfer& st) {
  utils::EventRAII step(context.profiler, "zunta_set_raw_data_shard");
  zunta_raw_data_list_s raw_data_list{1, &st.raw_data};
  KIVO_ASSERT_AS(context.device->zunta_set_raw_data(context.device_context, &raw_data_list, false, 0, nullptr) ==
                     ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) "
                 "== ZUNTA_SUCCESS",
                 "Unable to set raw data!");
}

qv::Result<void> build_shard(const SyncWrite& write, const WriteShard& shard, ShardTransfer& st) {
  const TransferContext& context = write.context;
  utils::EventRAII step(context.profiler, "create_shard_transfer");
  return build_shard_transfer(st, *shard.layout, context.device, *shard.request, shard.shard, write.options,
                              context.dtype_conversion, &write.sync->arena);
}

// The shard task: build, take from or fill the cache, gather and convert,
// then keep the shard for the one device call (or write it, when limited).
qv::Result<void> prepare_shard(SyncWrite& write, size_t g) {
  const TransferContext& context = write.context;
  const TensorTransfer& request = *write.shards[g].request;
  const uint64_t j = write.shards[g].shard;
  // Built where it stays: in its slot, or (limited) in the task, which
  // destroys it, returning its buffers to the budget, when it ends.
  std::optional<ShardTransfer> own;
  ShardTransfer& st = write.limited ? own.emplace() : write.slots[g].emplace();
  QV_TRY(build_shard(write, write.shards[g], st));
  if (write.profiling) {
    write.stats.add(st.raw_data.size);
    write.squares[g] = st.raw_data.size * st.raw_data.size;
  }
  st.profiler = &context.profiler;
  const bool named = !request.name.empty();
  if (st.converted != nullptr && named) use_cached_conversion(write, request, j, st);
  {
    utils::EventRAII step(context.profiler, "prepare_shard");
    QV_TRY(prepare_for_set_raw_data(st, context.profiler));
  }
  if (request.data.index() == 1 && st.converted != nullptr && named) remember_conversion(write, request, j, st);
  if (write.limited && !context.mock) write_one_shard(context, st);
  return {};
}

// A failed allocation in a shard task (a staging buffer, the staging budget)
// fails the call like any other shard error.
qv::Result<void> shard_task(SyncWrite& write, size_t g) {
  try {
    return prepare_shard(write, g);
  } catch (const std::exception& e) {
    return qv::Error("Cannot prepare shard {} of {}: {}", write.shards[g].shard,
                     quoted_name(write.shards[g].request->name), e.what());
  }
}

// Pool jobs worth waking besides the caller: one per further shard that
// needs host work; limited shards are also written from their tasks.
size_t helpers_wanted(const SyncWrite& write, qv::span<const TensorTransfer> transfers) {
  if (write.limited) return write.shards.size();
  uint64_t working = 0;
  for (const TensorTransfer& request : transfers) working += shards_needing_host_work(request);
  return working == 0 ? 0 : working - 1;
}

// All shards in one device call, in slot order.
void write_slots(const TransferContext& context, const std::vector<std::optional<ShardTransfer>>& slots) {
  utils::EventRAII step(context.profiler, "zunta_set_raw_data");
  std::vector<zunta_raw_data_t> records;
  records.reserve(slots.size());
  for (const auto& slot : slots) records.push_back(slot->raw_data);
  zunta_raw_data_list_s raw_data_list{records.size(), records.data()};
  KIVO_ASSERT_AS(context.device->zunta_set_raw_data(context.device_context, &raw_data_list, false, 0, nullptr) ==
                     ZUNTA_SUCCESS,
                 "zunta_rt_->zunta_set_raw_data(runtime_context_.get(), &raw_data_list, false, 0, nullptr) == "
                 "ZUNTA_SUCCESS",
                 "Unable to set raw data!");
}

// True when destroying the records frees nothing but the records: no
// staging, conversion or cached bytes, and no shared host array whose last
// reference a record might hold.
bool slots_own_no_buffers(const std::vector<std::optional<ShardTransfer>>& slots) {
  return std::all_of(slots.begin(), slots.end(), [](const std::optional<ShardTransfer>& slot) {
    return slot.has_value() && slot->staging == nullptr && slot->converted == nullptr && slot->cached == nullptr &&
           slot->host_data.index() == 0;
  });
}

// Buffers are freed on the pool, off the caller's thread; records that own
// none go at once, since waking a pool thread for them costs the caller more
// than destroying them does. The layouts go after the records that borrow
// them.
void release_slots(const TransferContext& context, const LockGuard<SyncWriteState>& sync, SyncWrite& write) {
  if (slots_own_no_buffers(write.slots)) {
    write.slots.clear();
    write.layouts.clear();
    sync->cleanup_task = {};
    return;
  }
  sync->cleanup_task =
      context.workers.submit([slots = std::move(write.slots), layouts = std::move(write.layouts)]() mutable {
        slots.clear();
        layouts.clear();
      });
}

}  // namespace

qv::Result<void> write_synchronously(const TransferContext& context, TransferState& state,
                                     qv::span<const TensorTransfer> transfers, utils::ExtraSetTensorOptions* options,
                                     WriteStats& stats) {
  const bool limited = options != nullptr && options->allocator != nullptr;
  LockGuard<SyncWriteState> sync = state.sync.lock();
  if (sync->cleanup_task.valid()) sync->cleanup_task.wait();
  SyncWrite write{context, state, sync, options, limited, context.profiler.is_profiling(), stats, {}, {}, {}, {}, {}};
  QV_TRY(number_shards(write, transfers));
  prepare_arena(sync->arena, uncached_bytes(write));
  write.slots.resize(limited ? 0 : write.shards.size());
  write.squares.assign(write.shards.size(), 0);
  {
    utils::EventRAII step(context.profiler, "wait_futures");
    auto failed = fan_out_shards(context.workers, write.shards.size(), helpers_wanted(write, transfers),
                                 [&write](size_t g) { return shard_task(write, g); });
    if (!failed.is_ok()) return failed;
  }
  if (write.profiling) {
    for (uint64_t square : write.squares) stats.square_sum += static_cast<double>(square);
  }
  if (!limited && !context.mock) write_slots(context, write.slots);
  if (!write.slots.empty()) release_slots(context, sync, write);
  return {};
}

}  // namespace kivo::runtime::transfer
