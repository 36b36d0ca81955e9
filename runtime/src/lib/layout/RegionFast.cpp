// The fast rule: where the slices take whole every dimension stored at or
// inside the vector dimension (and the vector dimension needs no padding),
// the device addresses elements by plain strides, and the selection is a
// product of strided runs that an odometer enumerates.
#include <vector>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/layout/internal/RegionCompute"
#include "runtime/src/lib/layout/internal/RegionGeometry"

namespace kivo::runtime::region_internal {

namespace {

struct Walked {
  uint64_t count;
  uint64_t step_bytes;  // step times stride
};

std::vector<Region> fast_regions(const Geometry& g, const ContiguousTensorLayout& layout, qv::span<const Slice> slices) {
  const size_t r = g.rank;
  std::vector<uint64_t> stride(r);
  uint64_t product = g.element;
  for (size_t p = r; p-- > 0;) {
    stride[g.order[p]] = product;
    product *= layout.shape[g.order[p]];
  }

  // The inner block: whole dimensions from the innermost outwards merge into
  // one run with the first dimension that is not whole.
  size_t remaining = r;
  size_t o = g.order[remaining - 1];
  while (remaining > 1 && is_whole(slices[o])) {
    --remaining;
    o = g.order[remaining - 1];
  }
  const Slice& outer = slices[o];
  const uint64_t c = outer.start < outer.stop ? (outer.stop - outer.start - 1) / outer.step + 1 : 0;
  uint64_t run = 0;
  uint64_t base = 0;
  if (outer.step == 1 || c == 1) {
    run = (outer.step == 1 ? c : 1) * stride[o];
    base = outer.start * stride[o];
    --remaining;
  } else {
    run = stride[o];
  }

  std::vector<Walked> walked;
  walked.reserve(remaining);
  uint64_t total = 1;
  for (size_t p = 0; p < remaining; ++p) {
    const size_t d = g.order[p];
    const Slice& s = slices[d];
    const uint64_t count = s.start < s.stop ? (s.stop - s.start - 1) / s.step + 1 : 0;
    base += s.start * stride[d];
    walked.push_back({count, s.step * stride[d]});
    total *= count;
  }

  std::vector<Region> regions;
  if (total == 0) return regions;
  regions.reserve(total);
  // Odometer over the walked dimensions, the innermost fastest.
  std::vector<uint64_t> index(walked.size(), 0);
  uint64_t offset = base;
  while (true) {
    regions.push_back({offset, run});
    size_t k = walked.size();
    while (k > 0) {
      --k;
      if (++index[k] < walked[k].count) {
        offset += walked[k].step_bytes;
        break;
      }
      offset -= (walked[k].count - 1) * walked[k].step_bytes;
      index[k] = 0;
      if (k == 0) return regions;
    }
    if (walked.empty()) return regions;
  }
}

}  // namespace

qv::Result<std::vector<Region>> faster_region_list(const ContiguousTensorLayout& layout,
                                                   qv::span<const Slice> slices) {
  auto geometry = prepare(layout, slices);
  if (!geometry.is_ok()) return std::move(geometry).take_error();
  // A scalar is its one element.
  if (geometry->rank == 0) return std::vector<Region>{{0, geometry->element}};
  if (!fast_rule_applies(*geometry, layout, slices)) return naive_region_list(layout, slices);

  KIVO_TRACE("faster_region_list: {} {}", layout, slices);
  std::vector<Region> regions = fast_regions(*geometry, layout, slices);
  KIVO_TRACE("Finished faster region list!");
  KIVO_TRACE("{}", regions);
  return regions;
}

}  // namespace kivo::runtime::region_internal
