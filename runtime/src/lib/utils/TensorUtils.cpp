// Shard gathers and scatters between a full host tensor and a shard buffer.
//
// The dimensions behind the split dimension are whole in the shard, so each
// step of the walk over the dimensions in front of it copies one run (the
// chunk) with one memcpy. A transposed full tensor has no such runs; it is
// copied element by element in cache-sized tiles of its last two dimensions.
#include "runtime/src/lib/utils/TensorUtils"

#include <array>
#include <cstring>
#include <algorithm>
#include <memory>

#include "kivo/dbn_api/TypeUtils"
#include "qvbase/strings/FormatAdapters"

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

// Copies a `rows` x `cols` block of E-byte elements between the dense shard
// block (row-major, `cols` per row) and a transposed full tensor, whose
// storage holds logical column j as one run (`column_stride` bytes apart,
// consecutive rows E bytes apart). Each side is walked in contiguous runs: a
// tile of the full tensor's storage goes through a small buffer that stays in
// the first-level cache, where it is turned around.
template <size_t E>
void copy_transposed_block(std::byte* full, uint64_t column_stride, std::byte* shard, uint64_t rows, uint64_t cols,
                           bool full_to_shard) {
  // A tile is kTileJ columns (one cache line of a shard row) by kTileI rows
  // (a few lines of each stored column).
  constexpr uint64_t kTileJ = 64 / E < 8 ? 8 : 64 / E;
  constexpr uint64_t kTileI = 16384 / (kTileJ * E);
  alignas(64) std::byte local[kTileI * kTileJ * E];
  for (uint64_t j0 = 0; j0 < cols; j0 += kTileJ) {
    const uint64_t tj = std::min(kTileJ, cols - j0);
    for (uint64_t i0 = 0; i0 < rows; i0 += kTileI) {
      const uint64_t ti = std::min(kTileI, rows - i0);
      std::byte* f = full + j0 * column_stride + i0 * E;
      std::byte* s = shard + (i0 * cols + j0) * E;
      if (full_to_shard) {
        for (uint64_t jj = 0; jj < tj; ++jj) std::memcpy(local + jj * kTileI * E, f + jj * column_stride, ti * E);
        for (uint64_t ii = 0; ii < ti; ++ii) {
          std::byte* out = s + ii * cols * E;
          for (uint64_t jj = 0; jj < tj; ++jj) std::memcpy(out + jj * E, local + (jj * kTileI + ii) * E, E);
        }
      } else {
        for (uint64_t ii = 0; ii < ti; ++ii) {
          const std::byte* in = s + ii * cols * E;
          for (uint64_t jj = 0; jj < tj; ++jj) std::memcpy(local + (jj * kTileI + ii) * E, in + jj * E, E);
        }
        for (uint64_t jj = 0; jj < tj; ++jj) std::memcpy(f + jj * column_stride, local + jj * kTileI * E, ti * E);
      }
    }
  }
}

void copy_block(uint64_t element, std::byte* full, uint64_t column_stride, std::byte* shard, uint64_t rows,
                uint64_t cols, bool full_to_shard) {
  switch (element) {
    case 1: return copy_transposed_block<1>(full, column_stride, shard, rows, cols, full_to_shard);
    case 2: return copy_transposed_block<2>(full, column_stride, shard, rows, cols, full_to_shard);
    case 4: return copy_transposed_block<4>(full, column_stride, shard, rows, cols, full_to_shard);
    default: return copy_transposed_block<8>(full, column_stride, shard, rows, cols, full_to_shard);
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
      copy_block(element, at, stride[n - 1], out, rows, cols, full_to_shard);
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
    if (full_to_shard) {
      for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) std::memcpy(out, row, chunk);
    } else {
      for (uint64_t i = 0; i < shard[inner]; ++i, row += step, out += chunk) std::memcpy(row, out, chunk);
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
