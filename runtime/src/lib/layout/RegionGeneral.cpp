// The general region computation, for slices the fast rule does not cover.
//
// The device stores a layout as nested digits, outermost first: the dimensions
// in dimension order, the vector dimension contributing its vector index
// there, and innermost of all the element's place inside its vector. Every
// digit's stride covers exactly the span of the digits inside it, so walking
// the selected index combinations in digit order visits the selected bytes in
// address order.
//
// Rather than visiting elements, the computation builds the selected byte runs
// of one cell of a digit (relative to the cell's start) and replicates them
// once per selected value of the next digit outwards, joining runs that touch.
// Its cost follows the number of runs, not the number of elements, and it
// keeps no per-byte state.
#include <map>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "qvbase/math/Ints"
#include "runtime/src/lib/layout/internal/RegionCompute"
#include "runtime/src/lib/layout/internal/RegionGeometry"

namespace kivo::runtime::region_internal {

namespace {

using Runs = std::vector<Region>;

// Appends a run, joining it to the last one when they touch. Runs arrive in
// ascending order and never overlap.
inline void append_run(Runs& out, uint64_t offset, uint64_t size) {
  if (!out.empty() && out.back().offset + out.back().size == offset) {
    out.back().size += size;
  } else {
    out.push_back({offset, size});
  }
}

// The runs of `count` elements of `bytes` each, `step` apart, from `first`.
Runs element_runs(uint64_t first, uint64_t step, uint64_t count, uint64_t bytes) {
  if (step == 1) return Runs{{first * bytes, count * bytes}};
  Runs runs;
  runs.reserve(count);
  for (uint64_t j = 0; j < count; ++j) runs.push_back({(first + j * step) * bytes, bytes});
  return runs;
}

// The runs of a digit's cell: `inner` (the runs of one cell of the digit
// inside, `stride` bytes long) once per selected index.
Runs replicate(const Runs& inner, uint64_t stride, uint64_t first, uint64_t step, uint64_t count) {
  if (step == 1 && inner.size() == 1 && inner[0].offset == 0 && inner[0].size == stride) {
    return Runs{{first * stride, count * stride}};  // whole cells side by side
  }
  Runs out;
  out.reserve(count * inner.size());
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t base = (first + j * step) * stride;
    for (const Region& run : inner) append_run(out, base + run.offset, run.size);
  }
  return out;
}

struct Selection {
  uint64_t first;
  uint64_t step;
  uint64_t count;
};

std::vector<Region> general_regions(const Geometry& g, const ContiguousTensorLayout& layout,
                                    qv::span<const Slice> slices) {
  const size_t r = g.rank;
  const size_t vd = g.vector_dim;
  std::vector<Selection> selection(r);
  for (size_t d = 0; d < r; ++d) {
    const uint64_t count = selected_count(slices[d], layout.shape[d]);
    if (count == 0) return {};
    selection[d] = {slices[d].start, slices[d].step, count};
  }

  // Device strides, from the innermost position outwards.
  std::vector<uint64_t> stride(r);
  uint64_t product = g.vector;
  for (size_t p = r; p-- > 0;) {
    const size_t d = g.order[p];
    stride[d] = product;
    if (d == vd) {
      product = g.aligned ? product * qv::ceildiv(layout.shape[d], g.per_vector)
                          : layout.shape[d] * g.element;
    } else {
      product *= layout.shape[d];
    }
  }

  Runs runs;
  const Selection& v = selection[vd];
  if (!g.aligned) {
    // Without padding the vector dimension is stored innermost, element by
    // element.
    runs = element_runs(v.first, v.step, v.count, g.element);
  } else {
    // One cell of the vector dimension's vector index: the dimensions stored
    // inside it around the elements of one vector. Which elements of a vector
    // are selected varies from vector to vector, but in few patterns.
    std::map<std::pair<uint64_t, uint64_t>, Runs> cells;
    auto cell = [&](uint64_t first_in_vector, uint64_t count) -> const Runs& {
      auto [it, inserted] = cells.try_emplace({first_in_vector, count});
      if (inserted) {
        Runs inner = element_runs(first_in_vector, v.step, count, g.element);
        for (size_t p = r; p-- > g.vector_position + 1;) {
          const size_t d = g.order[p];
          inner = replicate(inner, stride[d], selection[d].first, selection[d].step, selection[d].count);
        }
        it->second = std::move(inner);
      }
      return it->second;
    };
    const uint64_t V = g.per_vector;
    const uint64_t last = v.first + (v.count - 1) * v.step;
    auto add_vector = [&](uint64_t q, uint64_t first_in_vector, uint64_t count) {
      const uint64_t base = q * stride[vd];
      for (const Region& run : cell(first_in_vector, count)) append_run(runs, base + run.offset, run.size);
    };
    if (v.step >= V) {
      for (uint64_t j = 0; j < v.count; ++j) {
        const uint64_t i = v.first + j * v.step;
        add_vector(i / V, i % V, 1);
      }
    } else {
      for (uint64_t q = v.first / V; q <= last / V; ++q) {
        const uint64_t low = q * V > v.first ? q * V : v.first;
        const uint64_t first = v.first + (low - v.first + v.step - 1) / v.step * v.step;
        const uint64_t high = q * V + V - 1 < last ? q * V + V - 1 : last;
        if (first > high) continue;
        add_vector(q, first - q * V, (high - first) / v.step + 1);
      }
    }
  }

  // The dimensions stored outside the vector dimension, innermost first.
  // (Without padding the vector dimension is the innermost one.)
  for (size_t p = g.vector_position; p-- > 0;) {
    const size_t d = g.order[p];
    runs = replicate(runs, stride[d], selection[d].first, selection[d].step, selection[d].count);
  }
  return runs;
}

}  // namespace

qv::Result<std::vector<Region>> naive_region_list(const ContiguousTensorLayout& layout, qv::span<const Slice> slices) {
  auto geometry = prepare(layout, slices);
  if (!geometry.is_ok()) return std::move(geometry).take_error();
  if (geometry->rank == 0) return std::vector<Region>{{0, geometry->element}};

  KIVO_INFO("Falling back to naive region computation. This may be very slow.");
  KIVO_TRACE("naive_region_list: {} {}", layout, slices);
  layout.byte_size();  // fills the layout's size cache, as callers expect of this path
  std::vector<Region> regions = general_regions(*geometry, layout, slices);
  if (logging::verbose_level >= 3) {
    uint64_t total = 0;
    for (const Region& region : regions) {
      KIVO_TRACE("offset: {}, size: {}", region.offset, region.size);
      total += region.size;
    }
    KIVO_TRACE("region_list_size: {}", total);
  }
  return regions;
}

}  // namespace kivo::runtime::region_internal
