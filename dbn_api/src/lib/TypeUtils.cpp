/*
 * Answers questions about memory orders from one constant table and turns order and dtype values
 * into names. The layout queries go through info(), which makes an unsupported order fatal, and
 * they turn the table's negative offsets into dimension numbers by adding the rank. The name
 * lookups skip that check and return an empty view for values they don't know.
 */
#include "kivo/dbn_api/TypeUtils"

#include <array>

#include "kivo/dbn_api/Logging"

namespace kivo::dbn_api {
namespace {

// Per memory order: alignment, and the vector and inner dimensions as offsets
// from the rank. Orders 9 (CVRM_ROW_INTERLEAVE64) and 11+ have no entry.
struct OrderInfo {
  bool supported;
  bool alignment;
  int8_t vector_offset;
  int8_t inner_offset;  // 0: no inner dimension
  uint8_t window;
};

// Indexed by the numeric value of the order, so rows must stay in enum order. Order 9 keeps a
// placeholder row so that order 10 lands on its own.
constexpr std::array<OrderInfo, 11> kOrders = {{
    {true, false, -1, -1, 1},  // RM
    {true, false, -2, -2, 1},  // CM
    {true, true, -2, -1, 1},   // CVRM
    {true, true, -1, -2, 1},   // RVCM
    {true, true, -1, -1, 1},   // RMVA
    {true, true, -2, -2, 1},   // CMVA
    {true, true, -3, -3, 1},   // DVDM
    {true, true, -3, -4, 1},   // CINVCOMVA_CONV2D
    {true, true, -4, -5, 1},   // CINVCOMVA_CONV3D
    {false, false, 0, 0, 0},   // CVRM_ROW_INTERLEAVE64
    {true, true, -2, 0, 2},    // COL_PWCVRM
}};

// Also indexed by value, but with names for order 9 and the closing MAX_NUM, which info() refuses.
constexpr std::array<std::string_view, 12> kOrderNames = {
    "TENSOR_MORDER_RM",
    "TENSOR_MORDER_CM",
    "TENSOR_MORDER_CVRM",
    "TENSOR_MORDER_RVCM",
    "TENSOR_MORDER_RMVA",
    "TENSOR_MORDER_CMVA",
    "TENSOR_MORDER_DVDM",
    "TENSOR_MORDER_CINVCOMVA_CONV2D",
    "TENSOR_MORDER_CINVCOMVA_CONV3D",
    "TENSOR_MORDER_CVRM_ROW_INTERLEAVE64",
    "TENSOR_MORDER_COL_PWCVRM",
    "TENSOR_MORDER_MAX_NUM",
};

constexpr std::array<std::string_view, 15> kDtypeNames = {
    "TENSOR_DTYPE_UINT8",   "TENSOR_DTYPE_UINT16",     "TENSOR_DTYPE_UINT32",
    "TENSOR_DTYPE_UINT64",  "TENSOR_DTYPE_INT8",       "TENSOR_DTYPE_INT16",
    "TENSOR_DTYPE_INT32",   "TENSOR_DTYPE_INT64",      "TENSOR_DTYPE_FP32",
    "TENSOR_DTYPE_FP64",    "TENSOR_DTYPE_BF16",       "TENSOR_DTYPE_BOOL",
    "TENSOR_DTYPE_FP8_E4M3FN", "TENSOR_DTYPE_FP8_E5M2", "TENSOR_DTYPE_MAX_NUM",
};

OrderInfo const& info(tensor_morder_t order) {
  auto const index = static_cast<uint8_t>(order);
  // The range test must come first, as it keeps the second test from reading past the table.
  if (index >= kOrders.size() || !kOrders[index].supported) [[unlikely]] {
    KIVO_FATAL("Unsupported layout: {}", order);
  }
  return kOrders[index];
}

// The sum is signed: rank 4 with offset -3 gives dimension 1. The rank must be at least as large
// as the offset's magnitude.
tensor_rank_t offset_dim(tensor_rank_t rank, int8_t offset) {
  return static_cast<tensor_rank_t>(rank + offset);
}

// The dimension stored innermost.
tensor_rank_t to_inner_dim(tensor_morder_t order, tensor_rank_t rank) {
  OrderInfo const& i = info(order);
  // COL_PWCVRM is the one supported order that has no inner dimension. morder_dim_order turns it
  // away earlier with an error, so this is a backstop.
  if (i.inner_offset == 0) [[unlikely]] {
    KIVO_FATAL("Unsupported layout: {}", order);
  }
  return offset_dim(rank, i.inner_offset);
}

}  // namespace

bool morder_has_alignment(tensor_morder_t order) { return info(order).alignment; }

tensor_rank_t morder_vector_dim(tensor_morder_t order, tensor_rank_t rank) {
  return offset_dim(rank, info(order).vector_offset);
}

tensor_rank_t morder_interleave_dim(tensor_morder_t order, tensor_rank_t rank) {
  info(order);  // refuses unsupported orders
  return static_cast<tensor_rank_t>(rank - 1);
}

uint8_t morder_interleave_window(tensor_morder_t order) { return info(order).window; }

// Lists the dimensions from outermost to innermost: all but the inner one in ascending order, then
// the inner one. At rank 4, CVRM gives {0, 1, 2, 3}, CM gives {0, 1, 3, 2} and CINVCOMVA_CONV2D
// gives {1, 2, 3, 0}.
qv::Result<std::vector<tensor_rank_t>> morder_dim_order(tensor_morder_t order, tensor_rank_t rank) {
  // Tested before to_inner_dim, which would treat this order as fatal instead of returning an
  // error to the caller.
  if (order == TENSOR_MORDER_COL_PWCVRM) {
    return qv::Error("morder_dim_order (slicing/regionlists) is not supported for PWCVRM!");
  }
  tensor_rank_t const inner = to_inner_dim(order, rank);
  std::vector<tensor_rank_t> dims;
  dims.reserve(rank);
  for (tensor_rank_t d = 0; d < inner; ++d) dims.push_back(d);
  if (static_cast<tensor_rank_t>(inner + 1) < rank) {
    for (tensor_rank_t d = static_cast<tensor_rank_t>(inner + 1); d < rank; ++d) dims.push_back(d);
  }
  dims.push_back(inner);
  return dims;
}

std::string_view morder_name(tensor_morder_t order) {
  auto const index = static_cast<uint8_t>(order);
  return index < kOrderNames.size() ? kOrderNames[index] : std::string_view();
}

// The last name, at index 14, belongs to a value with no element size in TensorProperty.cpp.
std::string_view dtype_name(tensor_dtype_t dtype) {
  auto const index = static_cast<uint8_t>(dtype);
  return index < kDtypeNames.size() ? kDtypeNames[index] : std::string_view();
}

}  // namespace kivo::dbn_api
