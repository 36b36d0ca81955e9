/*
 * Orders tensor and shard descriptions, computes a tensor's size in bytes with padding, and tells
 * whether a symbol has dynamic dimensions. The size calculation asks the morder_ functions for the
 * alignment and the padded dimension, so an unsupported layout is fatal there, even for a scalar.
 * The comparisons and the dynamic checks each go through a small list helper.
 */
#include "kivo/dbn_api/TensorProperty"

#include <algorithm>
#include <iterator>

#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/Logging"
#include "qvbase/math/Ints"

namespace kivo::dbn_api {
namespace {

// Element size in bytes for tensor_dtype_e values 0 to 13.
constexpr uint64_t dtype_size[14] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 2, 1, 1, 1};

// A list that is a prefix of another sorts first: {2, 3} < {2, 3, 1} < {2, 4}.
template <typename T>
std::strong_ordering compare_lists(std::vector<T> const& a, std::vector<T> const& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// An entry of -1 marks a fixed dimension, so {-1, 0} is dynamic, while {-1, -1} and an empty list
// are not.
bool any_dynamic(std::vector<int64_t> const& dims) {
  return std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d != -1; });
}

}  // namespace

std::strong_ordering TensorProperty::operator<=>(TensorProperty const& other) const {
  if (auto c = compare_lists(shape, other.shape); c != 0) return c;
  return static_cast<uint8_t>(dtype) <=> static_cast<uint8_t>(other.dtype);
}

uint64_t TensorProperty::padded_num_bytes() const {
  auto const rank = static_cast<tensor_rank_t>(shape.size());
  bool const aligned = morder_has_alignment(layout);
  tensor_rank_t const vector_dim = morder_vector_dim(layout, rank);
  auto const dtype_index = static_cast<uint8_t>(dtype);
  if (dtype_index >= std::size(dtype_size)) [[unlikely]] {
    KIVO_FATAL("{} has no element size", dtype);
  }
  uint64_t const element = dtype_size[dtype_index];
  uint64_t bytes = element;
  // A scalar takes one element and is not padded to a vector.
  if (shape.empty()) return bytes;
  uint64_t const per_vector = qv::spec::vector_size_in_bytes() / element;
  for (tensor_rank_t d = 0; d < rank; ++d) {
    uint64_t extent = shape[d];
    // Only the vector dimension is rounded up. With a 64-byte vector, for instance, 4-byte
    // elements give per_vector 16, and an extent of 20 becomes 32.
    if (aligned && d == vector_dim) extent = qv::ceildiv(extent, per_vector) * per_vector;
    bytes *= extent;
  }
  return bytes;
}

std::string TensorProperty::to_string() const { return qv::format_compact(*this); }

std::strong_ordering ShardInfo::operator<=>(ShardInfo const& other) const {
  if (auto c = compare_lists(host_shape, other.host_shape); c != 0) return c;
  return compare_lists(host_offset, other.host_offset);
}

SymbolProperty::SymbolProperty(SymbolProperty const& other) = default;

bool SymbolProperty::is_dynamic() const {
  if (any_dynamic(dynamic_dims)) return true;
  if (!shard_info.has_value()) return false;
  return any_dynamic(shard_info->dynamic_host_offset) || any_dynamic(shard_info->host_dynamic_dims);
}

}  // namespace kivo::dbn_api
