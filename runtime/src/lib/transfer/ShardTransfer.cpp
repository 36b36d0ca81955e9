// Building one shard's transfer record and the host-side work around its
// device copy.
#include "runtime/src/lib/transfer/internal/ShardTransfer"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "kivo/dbn_api/Logging"
#include "kivo/dbn_api/TypeUtils"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/transfer/TestHooks"
#include "runtime/src/lib/utils/TensorUtils"

// The conversion descriptor as the conversion failure messages show it.
static void QvDebugFmt(qv::Formatter<>& f, const tensor_s& t) {
  auto dims = [](const tensor_dims_s& d) {
    return qv::span<const uint64_t>(d.dims, std::min<uint64_t>(d.count, ZUNTA_MAX_TENSOR_RANK));
  };
  qv::Formatter<>::Block block(f, qv::FormatBlockConfig::record("tensor_t"));
  block.field("name", std::string_view(t.name, ::strnlen(t.name, sizeof(t.name))))
      .field("usr_app_dims", dims(t.usr_app_dims))
      .field("usr_dbn_dims", dims(t.usr_dbn_dims))
      .field("usr_buf", static_cast<const void*>(t.usr_buf))
      .field("usr_size", t.usr_size)
      .field("usr_dtype", t.usr_dtype)
      .field("usr_is_transpose", t.usr_is_transpose != 0)
      .field("usr_morder", t.usr_morder)
      .field("dst_dims", dims(t.dst_dims))
      .field("dst_buf", static_cast<const void*>(t.dst_buf))
      .field("dst_size", t.dst_size)
      .field("dst_dtype", t.dst_dtype)
      .field("dst_morder", t.dst_morder)
      .field("dst_padding_type", t.dst_padding_type)
      .field("dst_init_required", t.dst_init_required != 0)
      .field("is_sharded", t.is_sharded != 0);
}

namespace kivo::runtime::transfer {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSliceAlignment = 64;
// The conversion library's dimension lists hold this many extents.
constexpr size_t kMaxConversionRank = ZUNTA_MAX_TENSOR_RANK;

// Set by the transfer tests only (TestHooks).
std::atomic<void (*)(uint64_t)> g_buffer_hook{nullptr};

uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// A pre-faulted heap buffer. Large ones are asked for in huge pages: a fresh
// buffer of many megabytes otherwise costs a page fault per 4 KiB, which
// dominates a converting write of large shards.
std::shared_ptr<std::byte[]> heap_buffer(uint64_t size) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  std::shared_ptr<std::byte[]> block;
  if (size >= kHugePage) {
    const uint64_t rounded = round_up(size, kHugePage);
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    (void)::madvise(memory, rounded, MADV_HUGEPAGE);  // a hint; without it the buffer works the same
    block = std::shared_ptr<std::byte[]>(static_cast<std::byte*>(memory), [](std::byte* bytes) { std::free(bytes); });
  } else {
    block = std::shared_ptr<std::byte[]>(new std::byte[std::max<uint64_t>(size, 1)]);
  }
  for (uint64_t at = 0; at < size; at += kPage) block[at] = std::byte{0};
  return block;
}

// Extents equal once every extent of 1 is left out on both sides.
bool same_shape_ignoring_ones(qv::span<const uint64_t> a, qv::span<const uint64_t> b) {
  size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && a[i] == 1) ++i;
    while (j < b.size() && b[j] == 1) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
}

void fill_dims(tensor_dims_s& dims, qv::span<const uint64_t> shape) {
  dims.count = shape.size();
  const size_t n = std::min(shape.size(), kMaxConversionRank);
  for (size_t d = 0; d < n; ++d) dims.dims[d] = shape[d];
}

// Buffers of one shard transfer. Its staging and conversion buffers are
// obtained in one step, so that transfers running side by side under a tight
// budget cannot each hold one and wait for the other.
class BufferSource {
 public:
  BufferSource(utils::ExtraSetTensorOptions* options, ShardBufferArena* arena)
      : options_(options), arena_(arena), held_(options != nullptr ? options->held_bytes : 0) {}

  void obtain(uint64_t first_size, std::shared_ptr<std::byte[]>& first, uint64_t second_size,
              std::shared_ptr<std::byte[]>& second) {
    const uint64_t first_slice = round_up(first_size, kSliceAlignment);
    const uint64_t total = first_slice + round_up(second_size, kSliceAlignment);
    if (total == 0) return;
    if (auto* hook = g_buffer_hook.load(std::memory_order_relaxed)) hook(first_size + second_size);
    std::shared_ptr<std::byte[]> block;
    if (arena_ != nullptr && arena_->active && arena_->buffer != nullptr) {
      const uint64_t start = arena_->offset.fetch_add(total);
      if (start + total <= arena_->capacity) {
        block = std::shared_ptr<std::byte[]>(arena_->buffer, arena_->buffer.get() + start);
      }
    }
    if (block == nullptr && options_ != nullptr && options_->allocator != nullptr) {
      // The allocator's buffers refer back to it weakly; one that no shared
      // pointer owns is a caller's broken contract, not a failed allocation.
      KIVO_ASSERT(!options_->allocator->weak_from_this().expired(),
                  "The staging allocator of a tensor transfer must be owned by a std::shared_ptr!");
      block = options_->allocator->allocate_buffer(first_size + second_size, /*blocking=*/true, held_);
      // Slices of an exact-size block: the second starts right after the first.
      if (first_size != 0 && second_size != 0) {
        first = block;
        second = std::shared_ptr<std::byte[]>(block, block.get() + first_size);
        count(first_size + second_size);
        return;
      }
    }
    if (block == nullptr) block = heap_buffer(total);
    if (first_size != 0) first = block;
    if (second_size != 0) {
      second = first_size != 0 ? std::shared_ptr<std::byte[]>(block, block.get() + first_slice) : block;
    }
    count(first_size + second_size);
  }

 private:
  void count(uint64_t bytes) {
    held_ += bytes;
    if (options_ != nullptr) options_->staged_bytes.fetch_add(bytes);
  }

  utils::ExtraSetTensorOptions* options_;
  ShardBufferArena* arena_;
  uint64_t held_;
};

utils::Profiler& silent_profiler() {
  static utils::Profiler* profiler = new utils::Profiler();
  return *profiler;
}

}  // namespace

void set_buffer_hook_for_testing(void (*hook)(uint64_t size)) { g_buffer_hook.store(hook); }

std::string quoted_name(std::string_view name) {
  return name.empty() ? std::string("tensor") : "\"" + std::string(name) + "\"";
}

namespace {

// Step 1: the host data's layout, over the tensor's own shape.
qv::Result<ContiguousTensorLayout> effective_host_layout(const TensorTransfer& transfer) {
  const ContiguousTensorLayout& logical = transfer.tensor.layout->logical_layout;
  if (transfer.host_layout == nullptr) return ContiguousTensorLayout(logical);
  const ContiguousTensorLayout& given = *transfer.host_layout;
  std::vector<uint64_t> shape(given.shape.begin(), given.shape.end());
  if (transfer.transposed && shape.size() >= 2) std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
  ContiguousTensorLayout effective(logical.shape, given.dtype, given.layout);
  // In an order that pads to whole vectors an extent of 1 changes the byte
  // size, so the tensor's shape would describe more or fewer bytes than the
  // host buffer holds. (A transposed copy refuses such orders anyway.)
  if (!same_shape_ignoring_ones(shape, logical.shape) ||
      (!transfer.transposed && effective.calculate_size_in_bytes() != given.calculate_size_in_bytes())) {
    return qv::Error("Cannot assign {} which has shape {} from a buffer of shape {}!", quoted_name(transfer.name),
                     logical.shape, given.shape);
  }
  return effective;
}

// The flag describes the host layout's storage; without one the host data
// has the tensor's own layout.
bool host_transposed(const TensorTransfer& transfer) { return transfer.transposed && transfer.host_layout != nullptr; }

// A shard in the host data's format goes to the device without conversion.
bool same_format(const ContiguousTensorLayout& host_layout, const ContiguousTensorLayout& shard) {
  return host_layout.dtype == shard.dtype && host_layout.layout == shard.layout;
}

// Steps 9 and the rank limit: may the shard be converted?
qv::Result<void> check_conversion(const TensorTransfer& transfer, uint64_t shard_index,
                                  const ContiguousTensorLayout& host_layout, const ContiguousTensorLayout& shard,
                                  bool dtype_conversion) {
  if (host_layout.dtype != shard.dtype && !dtype_conversion) {
    return qv::Error(
        "Datatype conversions are disabled, so transfer between {} with {} and buffer of dtype {} is not allowed! "
        "Make sure your datatypes match the dbn or enable runtime dtype conversions.",
        quoted_name(transfer.name), shard.dtype, host_layout.dtype);
  }
  if (shard.shape.size() > kMaxConversionRank) {
    return qv::Error("Cannot convert shard {} of {}: it has {} dimensions, but conversions support at most {}!",
                     shard_index, quoted_name(transfer.name), shard.shape.size(), kMaxConversionRank);
  }
  return {};
}

// Step 10: the conversion descriptor, from the host-format source into the
// converted buffer.
void fill_conversion(ShardTransfer& st, std::string_view name, const ContiguousTensorLayout& shard,
                     std::byte* source, uint64_t host_size, uint64_t device_size) {
  tensor_s& c = st.conversion;
  const size_t name_length = std::min<size_t>(name.size(), 254);
  if (name_length != 0) std::memcpy(c.name, name.data(), name_length);
  c.name[name_length] = '\0';
  fill_dims(c.usr_app_dims, shard.shape);
  fill_dims(c.usr_dbn_dims, shard.shape);
  c.usr_buf = source;
  c.usr_size = host_size;
  c.usr_dtype = st.host_layout.dtype;
  c.usr_is_transpose = 0;
  c.usr_morder = st.host_layout.layout;
  fill_dims(c.dst_dims, shard.shape);
  c.dst_buf = st.converted.get();
  c.dst_size = device_size;
  c.dst_dtype = shard.dtype;
  c.dst_morder = shard.layout;
}

}  // namespace

qv::Result<void> build_shard_transfer(ShardTransfer& st, const std::shared_ptr<const TensorLayout>& layout_handle,
                                      utils::CompatibleZuntaRuntime* runtime_table, const TensorTransfer& transfer,
                                      uint64_t shard_index, utils::ExtraSetTensorOptions* options,
                                      bool dtype_conversion, ShardBufferArena* arena) {
  const TensorLayout& layout = *transfer.tensor.layout;
  auto host_layout = effective_host_layout(transfer);
  if (!host_layout.is_ok()) return std::move(host_layout).take_error();

  // 2, 3.
  st.runtime_table = runtime_table;
  st.host_layout = *host_layout;
  st.host_data = transfer.data;
  st.tensor_layout = layout_handle;
  st.shard_index = shard_index;
  st.transposed = host_transposed(transfer);
  const ContiguousTensorLayout& shard = layout.shard_layouts[shard_index];
  const qv::span<const uint64_t> offsets = layout.shard_offsets[shard_index];
  KIVO_ASSERT(shard_index < transfer.tensor.allocations.size(), "Shard {} of a tensor with {} allocations!",
              shard_index, transfer.tensor.allocations.size());
  const memory_management::MemoryAllocation& allocation = *transfer.tensor.allocations[shard_index];

  // 4. Does the shard lie as one run in the host buffer?
  auto trivial = utils::is_trivial_shard(st.host_layout, transfer.host_address(), shard, offsets, st.transposed);
  if (!trivial.is_ok()) return std::move(trivial).take_error();

  // 5, 8, 9, 10. The shard in host format; conversion needed?
  const uint64_t host_size = ContiguousTensorLayout(shard.shape, st.host_layout.dtype, st.host_layout.layout).byte_size();
  const bool unconverted = same_format(st.host_layout, shard);
  if (!unconverted) {
    QV_TRY(check_conversion(transfer, shard_index, st.host_layout, shard, dtype_conversion));
  }
  const uint64_t device_size = unconverted ? 0 : shard.byte_size();

  // 6. Staging when the shard is scattered in the host buffer; both buffers
  // in one step.
  BufferSource source(options, arena);
  const uint64_t staging_size = *trivial == nullptr ? host_size : 0;
  source.obtain(staging_size, st.staging, device_size, st.converted);
  if (st.staging != nullptr) {
    st.staging_data = st.staging.get();
    st.staging_size = staging_size;
  }

  // 7, 8, 10, 11.
  std::byte* source_bytes = *trivial != nullptr ? *trivial : st.staging_data;
  if (unconverted) {
    st.raw_data.usr_buf = source_bytes;
    st.raw_data.size = host_size;
  } else {
    fill_conversion(st, transfer.name, shard, source_bytes, host_size, device_size);
    st.raw_data.usr_buf = st.converted.get();
    st.raw_data.size = device_size;
  }
  st.raw_data.vsnode_id = allocation.pool().vsnode_id;
  st.raw_data.sym_vaddr = allocation.address();
  return {};
}

bool shard_holds_no_elements(const TensorLayout& layout, uint64_t shard_index) {
  const qv::span<const uint64_t> shape = layout.shard_layouts[shard_index].shape;
  return std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end();
}

qv::Result<void> check_shard_of_no_elements(const TensorTransfer& transfer, uint64_t shard_index,
                                            bool dtype_conversion) {
  // Built without options or arena, the record takes no buffer.
  ShardTransfer unused;
  return build_shard_transfer(unused, transfer.tensor.layout, nullptr, transfer, shard_index, nullptr,
                              dtype_conversion, nullptr);
}

qv::Result<void> check_write_request(const TensorTransfer& transfer, bool dtype_conversion) {
  const TensorLayout& layout = *transfer.tensor.layout;
  auto host_layout = effective_host_layout(transfer);
  if (!host_layout.is_ok()) return std::move(host_layout).take_error();
  const bool transposed = host_transposed(transfer);
  for (uint64_t j = 0; j < layout.shard_count(); ++j) {
    if (shard_holds_no_elements(layout, j)) {
      QV_TRY(check_shard_of_no_elements(transfer, j, dtype_conversion));
      continue;
    }
    const ContiguousTensorLayout& shard = layout.shard_layouts[j];
    auto trivial = utils::is_trivial_shard(*host_layout, transfer.host_address(), shard, layout.shard_offsets[j],
                                           transposed);
    if (!trivial.is_ok()) return std::move(trivial).take_error();
    if (!same_format(*host_layout, shard)) {
      QV_TRY(check_conversion(transfer, j, *host_layout, shard, dtype_conversion));
    }
  }
  return {};
}

uint64_t shards_needing_host_work(const TensorTransfer& transfer) {
  const TensorLayout& layout = *transfer.tensor.layout;
  const uint64_t count = layout.shard_count();
  auto host_layout = effective_host_layout(transfer);
  if (!host_layout.is_ok()) return count;
  const bool transposed = host_transposed(transfer);
  uint64_t needing = 0;
  for (uint64_t j = 0; j < count; ++j) {
    if (shard_holds_no_elements(layout, j)) continue;
    const ContiguousTensorLayout& shard = layout.shard_layouts[j];
    auto trivial = utils::is_trivial_shard(*host_layout, transfer.host_address(), shard, layout.shard_offsets[j],
                                           transposed);
    if (!same_format(*host_layout, shard) || !trivial.is_ok() || *trivial == nullptr) ++needing;
  }
  return needing;
}

qv::Result<ShardTransfer> create_shard_transfer(utils::CompatibleZuntaRuntime* runtime_table,
                                                const TensorTransfer& transfer, uint64_t shard_index,
                                                utils::ExtraSetTensorOptions* options, bool dtype_conversion,
                                                ShardBufferArena* arena) {
  ShardTransfer st;
  auto built = build_shard_transfer(st, transfer.tensor.layout, runtime_table, transfer, shard_index, options,
                                    dtype_conversion, arena);
  if (!built.is_ok()) return std::move(built).take_error();
  return st;
}

qv::Result<void> prepare_for_set_raw_data(ShardTransfer& st, utils::Profiler& profiler) {
  if (st.staging != nullptr) {
    utils::EventRAII step(profiler, "shard_copy");
    auto copied = utils::copy_shard(st.host_layout, st.host_address(), st.shard_layout(), st.staging_data,
                                    st.shard_offsets(), /*full_to_shard=*/true, st.transposed);
    if (!copied.is_ok()) return copied;
  }
  if (st.converted != nullptr && st.runtime_table != nullptr) {
    utils::EventRAII step(profiler, "input_conv");
    if (st.runtime_table->input_conv_function(&st.conversion, 1) != 0) {
      return qv::Error("Failed input conversion: {}", st.conversion);
    }
  }
  return {};
}

qv::Result<void> postprocess_get_raw_data(ShardTransfer& st) {
  if (st.converted != nullptr && st.runtime_table != nullptr) {
    if (st.runtime_table->output_conv_function(&st.conversion, 1) != 0) {
      return qv::Error("Failed output conversion: {}", st.conversion);
    }
  }
  if (st.staging != nullptr) {
    return utils::copy_shard(st.host_layout, st.host_address(), st.shard_layout(), st.staging_data,
                             st.shard_offsets(), /*full_to_shard=*/false, st.transposed);
  }
  return {};
}

bool async_prepare_for_set_raw_data(void* arg) {
  auto* st = static_cast<ShardTransfer*>(arg);
  auto prepared = prepare_for_set_raw_data(*st, st->profiler != nullptr ? *st->profiler : silent_profiler());
  if (!prepared.is_ok()) {
    KIVO_ERROR("Failed to prepare for set_raw_data: {}", *prepared.error());
    return false;
  }
  return true;
}

bool free_transfer(void* arg) {
  std::unique_ptr<ShardTransfer> st(static_cast<ShardTransfer*>(arg));
  // Letting go of the last reference to the caller's array may be costly (a
  // checkpoint's file mapping is unmapped then), and this runs on the
  // device's one callback thread, which every queued transfer waits for.
  if (st != nullptr && st->releaser != nullptr && st->host_data.index() == 1 &&
      std::get<1>(st->host_data).use_count() == 1) {
    try {
      st->releaser->submit([data = std::move(std::get<1>(st->host_data))]() mutable { data.reset(); });
    } catch (const std::bad_alloc&) {
      // The job was not queued: the array has been let go of here.
    }
  }
  return true;
}

bool async_postprocess_get_raw_data(void* arg) {
  std::unique_ptr<ShardTransfer> st(static_cast<ShardTransfer*>(arg));
  auto done = postprocess_get_raw_data(*st);
  if (!done.is_ok()) {
    KIVO_ERROR("Failed to postprocess get_raw_data: {}", *done.error());
    return false;
  }
  return true;
}

bool same_shard(const TensorLayout& layout, uint64_t shard, uint64_t previous) {
  const qv::span<const uint64_t> a = layout.shard_offsets[shard], b = layout.shard_offsets[previous];
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()) &&
         layout.shard_layouts[shard] == layout.shard_layouts[previous];
}

}  // namespace kivo::runtime::transfer
