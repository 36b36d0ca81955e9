/*
 * Builds slices that cover a whole shape, one full-extent Slice per dimension, in order.
 */
#include "runtime/src/lib/layout/Slice"

namespace kivo {

std::vector<Slice> full_slices(qv::span<const uint64_t> shape) {
  std::vector<Slice> slices;
  slices.reserve(shape.size());
  for (uint64_t extent : shape) slices.push_back(Slice{0, extent, 1, extent, false});
  return slices;
}

}  // namespace kivo
