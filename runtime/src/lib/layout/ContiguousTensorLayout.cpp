/*
 * Describes a tensor stored as one contiguous block by its extents, element type and memory order,
 * and derives from these the bytes it occupies. The size is computed on the first byte_size call
 * and cached in the record, so the three inputs must not change afterwards. A record made by owned
 * carries its extents in its own allocation; deserialize checks the bytes that serialize wrote and
 * then builds its result through owned. Comparisons use the three inputs and ignore the cached
 * size.
 */
#include "runtime/src/lib/layout/ContiguousTensorLayout"

#include <algorithm>
#include <new>

#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "qvbase/math/Ints"
#include "runtime/src/lib/support/ByteIO"

namespace kivo::runtime {

// A size of 0 marks a type without a fixed element size and is fatal here, which also keeps the
// division by the element size in calculate_size_in_bytes from dividing by zero.
uint64_t dtype_size(tensor_dtype_t dtype) {
  const uint64_t size = tensor_dtype_size(dtype);
  if (size == 0) [[unlikely]] {
    KIVO_FATAL("Unsupported dtype: {}", dtype);
  }
  return size;
}

uint64_t ContiguousTensorLayout::calculate_size_in_bytes() const {
  const uint64_t element = dtype_size(dtype);
  const auto rank = static_cast<tensor_rank_t>(shape.size());
  const bool aligned = dbn_api::morder_has_alignment(layout);
  const tensor_rank_t vector_dim = dbn_api::morder_vector_dim(layout, rank);
  const tensor_rank_t interleave_dim = dbn_api::morder_interleave_dim(layout, rank);
  const uint64_t window = dbn_api::morder_interleave_window(layout);

  // A size past 64 bits must not wrap into a small one, which a small
  // allocation or host buffer would then pass for: it saturates at all ones
  // (which no allocation reaches), unless an extent of 0 makes the tensor empty.
  uint64_t n = element;
  // The builtin stores the truncated product and reports the overflow, so the flag has to remember
  // it while the loop goes on. An empty tensor still wins: extents 2^40, 2^40 and 0 overflow on
  // the way but give 0.
  bool wrapped = false;
  bool empty = false;
  for (size_t d = 0; d < shape.size(); ++d) {
    uint64_t e = shape[d];
    if (e == 0) empty = true;
    const auto dim = static_cast<tensor_rank_t>(d);
    // Padding example: extents 5 and 6, 4-byte elements, window 2, interleave dimension 0 and
    // vector dimension 1. The 5 becomes 3 groups and the 6 becomes 12, so the size is 4 * 3 * 12 =
    // 144 bytes, not 120. If one dimension had both roles, dividing before multiplying would round
    // 5 up to 6.
    if (dim == interleave_dim) e = qv::ceildiv(e, window);
    if (dim == vector_dim) {
      wrapped |= __builtin_mul_overflow(e, window, &e);
      if (aligned) {
        // Rounds the extent up to whole vectors. If a vector held 64 bytes, 4-byte elements would
        // give 16 per vector, and an extent of 12 would become 16.
        const uint64_t per_vector = qv::spec::vector_size_in_bytes() / element;
        wrapped |= __builtin_mul_overflow(qv::ceildiv(e, per_vector), per_vector, &e);
      }
    }
    wrapped |= __builtin_mul_overflow(n, e, &n);
  }
  if (empty) return 0;
  return wrapped ? ~uint64_t{0} : n;
}

uint64_t ContiguousTensorLayout::byte_size() const {
  uint64_t cached = size_in_bytes.load(std::memory_order_relaxed);
  // Threads may race here and compute the size twice, but they store the same value. No other data
  // is published through it, so relaxed ordering is enough.
  if (cached == kSizeNotComputed) {
    cached = calculate_size_in_bytes();
    size_in_bytes.store(cached, std::memory_order_relaxed);
  }
  return cached;
}

std::shared_ptr<const ContiguousTensorLayout> ContiguousTensorLayout::owned(qv::span<const uint64_t> shape,
                                                                           tensor_dtype_t dtype,
                                                                           tensor_morder_t layout) {
  // The record, then its extents, in one block.
  void* raw = ::operator new(sizeof(ContiguousTensorLayout) + shape.size() * sizeof(uint64_t));
  // The extents start right behind the record, and the record's span points at them, so both live
  // and die together and the caller's shape may be temporary.
  auto* extents = reinterpret_cast<uint64_t*>(static_cast<std::byte*>(raw) + sizeof(ContiguousTensorLayout));
  std::copy(shape.begin(), shape.end(), extents);
  auto* record = new (raw) ContiguousTensorLayout(qv::span<const uint64_t>(extents, shape.size()), dtype, layout);
  // The block came from a raw operator new larger than the record, so the deleter runs the
  // destructor and frees the block as two separate steps.
  return std::shared_ptr<const ContiguousTensorLayout>(record, [](const ContiguousTensorLayout* p) {
    p->~ContiguousTensorLayout();
    ::operator delete(const_cast<ContiguousTensorLayout*>(p));
  });
}

// Writes a 4-byte rank, 8 bytes per extent and one byte each for type and order, so rank 3 takes
// 30 bytes. deserialize must read the same sequence.
void ContiguousTensorLayout::serialize(std::vector<std::byte>& out) const {
  byte_io::put_u32(out, static_cast<uint32_t>(shape.size()));
  for (uint64_t extent : shape) byte_io::put_u64(out, extent);
  byte_io::put_u8(out, static_cast<uint8_t>(dtype));
  byte_io::put_u8(out, static_cast<uint8_t>(layout));
}

qv::Result<std::shared_ptr<const ContiguousTensorLayout>> ContiguousTensorLayout::deserialize(
    qv::span<const std::byte> data, size_t& offset) {
  // Reads advance this copy, so the caller's offset moves only when the whole record is accepted.
  size_t cursor = offset;
  if (auto ok = byte_io::need(data, cursor, 4, "ContiguousTensorLayout"); !ok.is_ok()) {
    return std::move(ok).take_error();
  }
  const uint32_t rank = byte_io::get_u32(data, cursor);
  // The rank is widened before multiplying: 536870912 * 8 would wrap to 0 in 32 bits and pass the
  // check. This and the rank limit both come before the vector is allocated.
  if (auto ok = byte_io::need(data, cursor, uint64_t{rank} * 8 + 2, "ContiguousTensorLayout"); !ok.is_ok()) {
    return std::move(ok).take_error();
  }
  if (rank > kMaxTensorRank) {
    return qv::Error("Serialized ContiguousTensorLayout has {} dimensions, more than the {} a layout can have", rank,
                     kMaxTensorRank);
  }
  std::vector<uint64_t> shape(rank);
  for (uint64_t& extent : shape) extent = byte_io::get_u64(data, cursor);
  const auto dtype = static_cast<tensor_dtype_t>(byte_io::get_u8(data, cursor));
  const auto morder = static_cast<tensor_morder_t>(byte_io::get_u8(data, cursor));
  if (static_cast<uint8_t>(dtype) >= TENSOR_DTYPE_MAX_NUM) {
    return qv::Error("Serialized ContiguousTensorLayout has an element type without a size: {}", dtype);
  }
  // Every size computation ends the process on an order it has no geometry
  // for, so such a record is refused here, while the caller can still say no.
  if (static_cast<uint8_t>(morder) >= TENSOR_MORDER_MAX_NUM || morder == TENSOR_MORDER_CVRM_ROW_INTERLEAVE64) {
    return qv::Error("Serialized ContiguousTensorLayout has an unsupported memory order: {}", morder);
  }
  offset = cursor;
  return owned(shape, dtype, morder);
}

bool ContiguousTensorLayout::operator==(const ContiguousTensorLayout& other) const {
  return std::equal(shape.begin(), shape.end(), other.shape.begin(), other.shape.end()) && dtype == other.dtype &&
         layout == other.layout;
}

std::strong_ordering ContiguousTensorLayout::operator<=>(const ContiguousTensorLayout& other) const {
  // A shape that is a prefix of another sorts first, so {2, 3} comes before {2, 3, 1}, which comes
  // before {2, 4}. Type and order break ties by numeric value.
  if (auto c = std::lexicographical_compare_three_way(shape.begin(), shape.end(), other.shape.begin(),
                                                      other.shape.end());
      c != 0) {
    return c;
  }
  if (auto c = static_cast<uint8_t>(dtype) <=> static_cast<uint8_t>(other.dtype); c != 0) return c;
  return static_cast<uint8_t>(layout) <=> static_cast<uint8_t>(other.layout);
}

}  // namespace kivo::runtime
