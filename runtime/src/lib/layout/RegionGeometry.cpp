#include "runtime/src/lib/layout/internal/RegionGeometry"

#include <algorithm>

#include "compiler/arch_spec/CommonConstants"
#include "qvbase/types/Crash"
#include "runtime/src/lib/layout/internal/RegionCompute"

namespace kivo::runtime::region_internal {

namespace {

// The smallest rank each supported memory order is defined for (by value).
constexpr uint8_t kSmallestRank[] = {1, 2, 2, 2, 1, 2, 3, 4, 5, 0, 2};

}  // namespace

qv::Result<Geometry> prepare(const ContiguousTensorLayout& layout, qv::span<const Slice> slices) {
  // Ends the process for unsupported orders.
  if (dbn_api::morder_interleave_window(layout.layout) != 1) {
    return qv::Error("Interleaved layouts is currently not supported.");
  }
  Geometry g;
  g.rank = layout.rank();
  if (slices.size() != g.rank) return qv::Error("There should be a slice corresponding to each dimension of the tensor.");
  for (const Slice& slice : slices) {
    if (slice.step == 0) return qv::Error("Can't create a region list for a slice with step 0: {}", slice);
  }
  g.element = dtype_size(layout.dtype);
  if (g.rank == 0) return g;

  const uint8_t smallest = kSmallestRank[static_cast<uint8_t>(layout.layout)];
  if (g.rank < smallest) {
    // The order's dimension arithmetic would name dimensions the layout does
    // not have.
    return qv::Error("Can't create a region list for a layout of rank {} in {}, which needs rank {} or more: {}",
                     g.rank, layout.layout, smallest, qv::CompactFormat::Adapter(layout));
  }
  const auto rank = static_cast<tensor_rank_t>(g.rank);
  g.aligned = dbn_api::morder_has_alignment(layout.layout);
  g.vector_dim = dbn_api::morder_vector_dim(layout.layout, rank);
  auto order = dbn_api::morder_dim_order(layout.layout, rank);
  if (!order.is_ok()) return std::move(order).take_error();
  g.order = std::move(*order);
  g.vector_position = static_cast<size_t>(std::find(g.order.begin(), g.order.end(), g.vector_dim) - g.order.begin());
  g.vector = qv::spec::vector_size_in_bytes();
  if (g.vector < g.element) qv::crash("division by zero");
  g.per_vector = g.vector / g.element;
  return g;
}

bool fast_rule_applies(const Geometry& g, const ContiguousTensorLayout& layout, qv::span<const Slice> slices) {
  if (g.aligned && layout.shape[g.vector_dim] % g.per_vector != 0) return false;
  // The dimensions stored at or inside the vector dimension must be taken
  // whole: there the plain strides and the device's vector strides part ways.
  for (size_t p = g.vector_position; p < g.rank; ++p) {
    if (!is_whole(slices[g.order[p]])) return false;
  }
  if (layout.layout == TENSOR_MORDER_DVDM && !is_whole(slices[g.rank - 2])) return false;
  return true;
}

bool fast_rule_applies(const ContiguousTensorLayout& layout, qv::span<const Slice> slices) {
  auto g = prepare(layout, slices);
  return g.is_ok() && g->rank > 0 && fast_rule_applies(*g, layout, slices);
}

}  // namespace kivo::runtime::region_internal
