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

qv::Result<std::byte*> whole_tensor_copy(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                         const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                                         qv::span<const uint64_t> offsets, bool full_to_shard, bool transposed,
                                         bool dry_run) {
  if (transposed) {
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
  if (dry_run) return full_data;
  const uint64_t size = full_layout.byte_size();
  if (full_to_shard) {
    std::memcpy(shard_data, full_data, size);
  } else {
    std::memcpy(full_data, shard_data, size);
  }
  return static_cast<std::byte*>(nullptr);
}

}  // namespace

qv::Result<std::byte*> copy_shard_impl(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                       const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                                       qv::span<const uint64_t> shard_offsets, bool full_to_shard, bool transposed,
                                       bool dry_run) {
  // An empty shard has no bytes to place; refusing it keeps the walk below
  // from copying a chunk that does not exist.
  for (size_t d = 0; d < shard_layout.shape.size(); ++d) {
    if (shard_layout.shape[d] == 0) {
      return qv::Error("Cannot copy a shard of shape {}: dimension {} has extent 0!", shard_layout.shape, d);
    }
  }
  if (full_layout.layout != TENSOR_MORDER_RM) {
    return whole_tensor_copy(full_layout, full_data, shard_layout, shard_data, shard_offsets, full_to_shard,
                             transposed, dry_run);
  }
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
  const uint64_t element = element_size(full_layout.dtype);
  // A scalar is one element at the start of the tensor.
  if (n == 0) {
    if (dry_run) return full_data;
    if (full_to_shard) {
      std::memcpy(shard_data, full_data, element);
    } else {
      std::memcpy(full_data, shard_data, element);
    }
    return static_cast<std::byte*>(nullptr);
  }

  const bool transpose = transposed && n >= 2;
  Dims full(full_layout.shape), shard(shard_layout.shape), offsets(shard_offsets);
  if (transpose) {
    std::swap(full[n - 1], full[n - 2]);
    std::swap(shard[n - 1], shard[n - 2]);
    std::swap(offsets[n - 1], offsets[n - 2]);
  }
  Dims stride(n);
  uint64_t next = element;
  for (size_t i = n; i-- > 0;) {
    if (offsets[i] + shard[i] > full[i] || offsets[i] + shard[i] < offsets[i]) {
      return qv::Error(
          "Cannot copy a shard of shape {} with starting offsets {} from a full tensor of shape {}. In dimensions {}, "
          "the shard extends from {} to {} exceeding the full tensor's size {}!",
          shard.span(), offsets.span(), full.span(), i, offsets[i], offsets[i] + shard[i], full[i]);
    }
    stride[i] = next;
    next *= full[i];
  }

  size_t split = 0;
  uint64_t chunk = element;
  if (transpose) {
    std::swap(stride[n - 1], stride[n - 2]);
    std::swap(full[n - 1], full[n - 2]);
    std::swap(shard[n - 1], shard[n - 2]);
    std::swap(offsets[n - 1], offsets[n - 2]);
    split = n;
  } else {
    for (size_t d = n - 1; d >= 1; --d) {
      if (shard[d] != full[d]) {
        split = d;
        break;
      }
    }
    chunk = shard[split] * stride[split];
  }

  std::byte* base = full_data;
  if (split < n) base += offsets[split] * stride[split];
  if (dry_run) {
    for (size_t d = 0; d < split; ++d) {
      if (shard[d] != 1) return static_cast<std::byte*>(nullptr);
      base += offsets[d] * stride[d];
    }
    return base;
  }

  if (transpose) {
    // Walk the leading dimensions; the last two form one tiled block each.
    const uint64_t rows = shard[n - 2], cols = shard[n - 1];
    std::byte* block_base = base + offsets[n - 2] * stride[n - 2] + offsets[n - 1] * stride[n - 1];
    Dims counter(n - 2);
    std::byte* out = shard_data;
    const uint64_t block_bytes = rows * cols * element;
    while (true) {
      std::byte* at = block_base;
      for (size_t k = 0; k + 2 < n; ++k) at += (counter[k] + offsets[k]) * stride[k];
      // Consecutive logical rows are consecutive in storage (stride[n - 2]
      // is the element size); logical columns are stride[n - 1] apart.
      transpose_internal::copy_transposed_block(element, at, stride[n - 1], out, rows, cols, full_to_shard);
      out += block_bytes;
      size_t k = n - 2;
      while (k > 0) {
        --k;
        if (++counter[k] < shard[k]) break;
        counter[k] = 0;
        if (k == 0) return static_cast<std::byte*>(nullptr);
      }
      if (n == 2) return static_cast<std::byte*>(nullptr);
    }
  }

  std::byte* out = shard_data;
  if (split == 0) {
    if (full_to_shard) {
      std::memcpy(out, base, chunk);
    } else {
      std::memcpy(base, out, chunk);
    }
    return static_cast<std::byte*>(nullptr);
  }
  // The innermost dimension in front of the split runs in a tight loop; the
  // ones in front of it advance like an odometer.
  const size_t inner = split - 1;
  Dims counter(inner);
  while (true) {
    std::byte* row = base + offsets[inner] * stride[inner];
    for (size_t k = 0; k < inner; ++k) row += (counter[k] + offsets[k]) * stride[k];
    const uint64_t step = stride[inner];
    if (chunk > kPrefetchMaxBytes) {
      if (full_to_shard) {
        for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) std::memcpy(out, row, chunk);
      } else {
        for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) std::memcpy(row, out, chunk);
      }
    } else {
      const uint64_t ahead = shard[inner] > kPrefetchRows ? shard[inner] - kPrefetchRows : 0;
      if (full_to_shard) {
        for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) {
          if (i < ahead) prefetch_run(row + kPrefetchRows * step, chunk, /*for_write=*/false);
          std::memcpy(out, row, chunk);
        }
      } else {
        for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) {
          if (i < ahead) prefetch_run(row + kPrefetchRows * step, chunk, /*for_write=*/true);
          std::memcpy(row, out, chunk);
        }
      }
    }
    size_t k = inner;
    while (true) {
      if (k == 0) return static_cast<std::byte*>(nullptr);
      --k;
      if (++counter[k] < shard[k]) break;
      counter[k] = 0;
    }
  }
}

qv::Result<void> copy_shard(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                            const ContiguousTensorLayout& shard_layout, std::byte* shard_data,
                            qv::span<const uint64_t> shard_offsets, bool full_to_shard, bool transposed) {
  auto copied = copy_shard_impl(full_layout, full_data, shard_layout, shard_data, shard_offsets, full_to_shard,
                                transposed, /*dry_run=*/false);
  if (!copied.is_ok()) return std::move(copied).take_error();
  return {};
}

qv::Result<std::byte*> is_trivial_shard(const ContiguousTensorLayout& full_layout, std::byte* full_data,
                                        const ContiguousTensorLayout& shard_layout,
                                        qv::span<const uint64_t> shard_offsets, bool transposed) {
  return copy_shard_impl(full_layout, full_data, shard_layout, nullptr, shard_offsets, /*full_to_shard=*/false,
                         transposed, /*dry_run=*/true);
}

}  // namespace kivo::runtime::utils
