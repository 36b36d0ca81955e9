// Shard gathers and scatters between a full host tensor and a shard buffer.
//
// The dimensions behind the split dimension are whole in the shard, so each
// step of the walk over the dimensions in front of it copies one run (the
// chunk) with one memcpy. A transposed full tensor has no such runs; its last
// two dimensions are turned around in cache-sized tiles (TransposedCopy).
#include "runtime/src/lib/utils/TensorUtils"

#include <array>
#include <cstring>
#include <algorithm>
#include <memory>

#include "kivo/dbn_api/TypeUtils"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/utils/internal/TransposedCopy"

namespace kivo::runtime::utils {
namespace {

// Element sizes of the full layout's element type, indexed by its code.
uint64_t element_size(tensor_dtype_t dtype) { return dtype_size(dtype); }

// Per-dimension numbers of one copy: on the stack for usual ranks, so that
// checking a small shard costs no allocation.
class Dims {
 public:
  explicit Dims(size_t n, uint64_t fill = 0) : n_(n) {
    if (n > kInline) heap_ = std::make_unique<uint64_t[]>(n);
    std::fill(data(), data() + n, fill);
  }
  explicit Dims(qv::span<const uint64_t> values) : Dims(values.size()) {
    std::copy(values.begin(), values.end(), data());
  }
  uint64_t* data() { return heap_ != nullptr ? heap_.get() : inline_; }
  const uint64_t* data() const { return heap_ != nullptr ? heap_.get() : inline_; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  uint64_t operator[](size_t i) const { return data()[i]; }
  qv::span<const uint64_t> span() const { return {data(), n_}; }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  uint64_t inline_[kInline];
  std::unique_ptr<uint64_t[]> heap_;
};

// Rows of the full tensor a short chunk apart each start a new run that the
// hardware prefetchers only pick up after a few lines; asking for the lines
// of a row a little ahead hides that. Long chunks stream well on their own.
constexpr uint64_t kPrefetchMaxBytes = 4096;
constexpr uint64_t kPrefetchRows = 2;
constexpr uint64_t kCacheLine = 64;

void prefetch_run(const std::byte* at, uint64_t bytes, bool for_write) {
  for (uint64_t b = 0; b < bytes; b += kCacheLine) {
    if (for_write) {
      __builtin_prefetch(at + b, 1);
    } else {
      __builtin_prefetch(at + b, 0);
    }
  }
}

void copy_block(std::byte* full, std::byte* shard, uint64_t bytes, bool to_shard) {
  if (to_shard) {
    std::memcpy(shard, full, bytes);
  } else {
    std::memcpy(full, shard, bytes);
  }
}

// A shard with an extent of 0 holds no elements: once it is known to fit,
// there is nothing to copy (and its buffers may be null).
bool holds_no_elements(const ContiguousTensorLayout& shard_layout) {
  return std::find(shard_layout.shape.begin(), shard_layout.shape.end(), uint64_t{0}) != shard_layout.shape.end();
}

qv::Result<std::byte*> whole_tensor_copy(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                         const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                                         qv::span<const uint64_t> offsets, const ShardCopyOptions& options) {
  if (options.transposed) {
    return qv::Error("Transposed shard copies only support full tensor with {}, but was given a full tensor with {}!",
                     TENSOR_MORDER_RM, full_layout.layout);
  }
  bool whole = full_layout.shape.size() == shard_layout.shape.size();
  for (size_t d = 0; whole && d < full_layout.shape.size(); ++d) whole = full_layout.shape[d] == shard_layout.shape[d];
  for (uint64_t offset : offsets) whole = whole && offset == 0;
  if (!whole) {
    return qv::Error(
        "Shard copies with full tensor layout {} require that the shard occupies the entire full tensor. However, "
        "was given full tensor shape {}, shard tensor shape {}, and shard offsets {}!",
        full_layout.layout, full_layout.shape, shard_layout.shape, offsets);
  }
  if (options.dry_run) return full_data;
  if (holds_no_elements(shard_layout)) return static_cast<std::byte*>(nullptr);
  copy_block(full_data, shard_data, full_layout.byte_size(),
             options.direction == ShardCopyDirection::kFullToShard);
  return static_cast<std::byte*>(nullptr);
}

qv::Result<void> check_ranks(const ContiguousTensorLayout& full_layout, const ContiguousTensorLayout& shard_layout,
                             qv::span<const uint64_t> shard_offsets) {
  const size_t n = full_layout.shape.size();
  if (shard_layout.shape.size() != n) {
    return qv::Error(
        "Cannot copy from full tensor of shape {} to shard of shape {}. Full tensor has {} dimensions while shard "
        "has {} dimensions!",
        full_layout.shape, shard_layout.shape, n, shard_layout.shape.size());
  }
  if (shard_offsets.size() != n) {
    return qv::Error(
        "Given shard of shape {} but starting offsets {}. These must be the same size, but we have a shard with {} "
        "dimensions and {} starting offsets!",
        shard_layout.shape, shard_offsets, n, shard_offsets.size());
  }
  return {};
}

// Where the shard's runs lie in a row-major full tensor: the byte strides
// (mapping logical indexes onto storage, also when transposed), the split
// dimension in front of which each step copies one chunk, and the address of
// the shard's first run in front of the odometer's contribution.
struct CopyPlan {
  size_t n;
  uint64_t element;
  bool transpose;
  Dims full, shard, offsets, stride;
  size_t split = 0;
  uint64_t chunk = 0;
  std::byte* base = nullptr;
};

// Strides of the (storage-order) full shape, checking that the shard fits.
qv::Result<void> compute_strides(CopyPlan& plan) {
  uint64_t next = plan.element;
  for (size_t i = plan.n; i-- > 0;) {
    const uint64_t end = plan.offsets[i] + plan.shard[i];
    if (end > plan.full[i] || end < plan.offsets[i]) {
      return qv::Error(
          "Cannot copy a shard of shape {} with starting offsets {} from a full tensor of shape {}. In dimensions {}, "
          "the shard extends from {} to {} exceeding the full tensor's size {}!",
          plan.shard.span(), plan.offsets.span(), plan.full.span(), i, plan.offsets[i], end, plan.full[i]);
    }
    plan.stride[i] = next;
    next *= plan.full[i];
  }
  return {};
}

void swap_last_two(CopyPlan& plan, bool strides) {
  const size_t a = plan.n - 1, b = plan.n - 2;
  std::swap(plan.full[a], plan.full[b]);
  std::swap(plan.shard[a], plan.shard[b]);
  std::swap(plan.offsets[a], plan.offsets[b]);
  if (strides) std::swap(plan.stride[a], plan.stride[b]);
}

// A transposed copy has no runs: its split is past the last dimension and
// each chunk is one element. Otherwise the split is the highest dimension in
// which the shard is not whole.
void choose_split(CopyPlan& plan) {
  plan.chunk = plan.element;
  if (plan.transpose) {
    plan.split = plan.n;
    return;
  }
  plan.split = 0;
  for (size_t d = plan.n - 1; d >= 1; --d) {
    if (plan.shard[d] != plan.full[d]) {
      plan.split = d;
      break;
    }
  }
  plan.chunk = plan.shard[plan.split] * plan.stride[plan.split];
}

qv::Result<CopyPlan> plan_copy(const ContiguousTensorLayout& full_layout,
                               const ContiguousTensorLayout& shard_layout, qv::span<const uint64_t> shard_offsets,
                               bool transposed) {
  const size_t n = full_layout.shape.size();
  CopyPlan plan{n,
                element_size(full_layout.dtype),
                transposed && n >= 2,
                Dims(full_layout.shape),
                Dims(shard_layout.shape),
                Dims(shard_offsets),
                Dims(n)};
  // Strides are those of the storage order; swapping back afterwards makes
  // them map logical indexes onto the transposed storage.
  if (plan.transpose) swap_last_two(plan, /*strides=*/false);
  auto strides = compute_strides(plan);
  if (!strides.is_ok()) return std::move(strides).take_error();
  if (plan.transpose) swap_last_two(plan, /*strides=*/true);
  choose_split(plan);
  return plan;
}

// The address of the shard's first run in front of the odometer's part;
// only for a shard that holds elements, whose full data is a real buffer.
void locate_base(CopyPlan& plan, std::byte* full_data) {
  plan.base = full_data;
  if (plan.split < plan.n) plan.base += plan.offsets[plan.split] * plan.stride[plan.split];
}

// The shard is one run when every dimension in front of the split has
// extent 1.
std::byte* trivial_address(const CopyPlan& plan) {
  std::byte* base = plan.base;
  for (size_t d = 0; d < plan.split; ++d) {
    if (plan.shard[d] != 1) return nullptr;
    base += plan.offsets[d] * plan.stride[d];
  }
  return base;
}

// Walks the leading dimensions; the last two form one tiled block each.
void copy_transposed_blocks(const CopyPlan& plan, std::byte* shard_data, bool to_shard) {
  const size_t n = plan.n;
  const uint64_t rows = plan.shard[n - 2], cols = plan.shard[n - 1];
  std::byte* block_base = plan.base + plan.offsets[n - 2] * plan.stride[n - 2] + plan.offsets[n - 1] * plan.stride[n - 1];
  Dims counter(n - 2);
  std::byte* out = shard_data;
  const uint64_t block_bytes = rows * cols * plan.element;
  while (true) {
    std::byte* at = block_base;
    for (size_t k = 0; k + 2 < n; ++k) at += (counter[k] + plan.offsets[k]) * plan.stride[k];
    // Consecutive logical rows are consecutive in storage (stride[n - 2] is
    // the element size); logical columns are stride[n - 1] apart.
    transpose_internal::copy_transposed_block(plan.element, at, plan.stride[n - 1], out, rows, cols, to_shard);
    out += block_bytes;
    if (n == 2) return;
    size_t k = n - 2;
    while (k > 0) {
      --k;
      if (++counter[k] < plan.shard[k]) break;
      counter[k] = 0;
      if (k == 0) return;
    }
  }
}

// The rows of the innermost dimension in front of the split, each one chunk;
// one instance per direction keeps the direction out of the row loop.
template <bool kToShard>
void copy_rows(std::byte* row, uint64_t step, uint64_t count, uint64_t chunk, std::byte*& out) {
  if (chunk > kPrefetchMaxBytes) {
    for (uint64_t i = 0; i < count; ++i, row += step, out += chunk) copy_block(row, out, chunk, kToShard);
    return;
  }
  const uint64_t ahead = count > kPrefetchRows ? count - kPrefetchRows : 0;
  for (uint64_t i = 0; i < count; ++i, row += step, out += chunk) {
    if (i < ahead) prefetch_run(row + kPrefetchRows * step, chunk, /*for_write=*/!kToShard);
    copy_block(row, out, chunk, kToShard);
  }
}

// The innermost dimension in front of the split runs in a tight loop; the
// ones in front of it advance like an odometer.
void copy_runs(const CopyPlan& plan, std::byte* shard_data, bool to_shard) {
  std::byte* out = shard_data;
  if (plan.split == 0) {
    copy_block(plan.base, out, plan.chunk, to_shard);
    return;
  }
  const size_t inner = plan.split - 1;
  Dims counter(inner);
  while (true) {
    std::byte* row = plan.base + plan.offsets[inner] * plan.stride[inner];
    for (size_t k = 0; k < inner; ++k) row += (counter[k] + plan.offsets[k]) * plan.stride[k];
    if (to_shard) {
      copy_rows<true>(row, plan.stride[inner], plan.shard[inner], plan.chunk, out);
    } else {
      copy_rows<false>(row, plan.stride[inner], plan.shard[inner], plan.chunk, out);
    }
    size_t k = inner;
    while (true) {
      if (k == 0) return;
      --k;
      if (++counter[k] < plan.shard[k]) break;
      counter[k] = 0;
    }
  }
}

}  // namespace

qv::Result<std::byte*> copy_shard_impl(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                       const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                                       qv::span<const uint64_t> shard_offsets, ShardCopyOptions options) {
  if (full_layout.layout != TENSOR_MORDER_RM) {
    return whole_tensor_copy(full_layout, full_data, shard_layout, shard_data, shard_offsets, options);
  }
  QV_TRY(check_ranks(full_layout, shard_layout, shard_offsets));
  const bool to_shard = options.direction == ShardCopyDirection::kFullToShard;
  // A scalar is one element at the start of the tensor.
  if (full_layout.shape.empty()) {
    if (options.dry_run) return full_data;
    copy_block(full_data, shard_data, element_size(full_layout.dtype), to_shard);
    return static_cast<std::byte*>(nullptr);
  }
  auto plan = plan_copy(full_layout, shard_layout, shard_offsets, options.transposed);
  if (!plan.is_ok()) return std::move(plan).take_error();
  // Zero bytes form one run wherever they are; the walks below would step
  // over rows of no elements.
  if (holds_no_elements(shard_layout)) return options.dry_run ? full_data : static_cast<std::byte*>(nullptr);
  locate_base(*plan, full_data);
  if (options.dry_run) return trivial_address(*plan);
  if (plan->transpose) {
    copy_transposed_blocks(*plan, shard_data, to_shard);
  } else {
    copy_runs(*plan, shard_data, to_shard);
  }
  return static_cast<std::byte*>(nullptr);
}

qv::Result<void> copy_shard(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                            const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                            qv::span<const uint64_t> shard_offsets, bool full_to_shard, bool transposed) {
  const ShardCopyOptions options{
      full_to_shard ? ShardCopyDirection::kFullToShard : ShardCopyDirection::kShardToFull, transposed, false};
  QV_TRY(copy_shard_impl(full_layout, full_data, shard_layout, shard_data, shard_offsets, options));
  return {};
}

qv::Result<std::byte*> is_trivial_shard(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                        const ContiguousTensorLayout& shard_layout,
                                        qv::span<const uint64_t> shard_offsets, bool transposed) {
  const ShardCopyOptions options{ShardCopyDirection::kShardToFull, transposed, /*dry_run=*/true};
  return copy_shard_impl(full_layout, full_data, shard_layout, nullptr, shard_offsets, options);
}

}  // namespace kivo::runtime::utils
