// With `migrate_syminit_to_ddr`: the front regions of HBM segments (their
// external symbols) move into one DDR segment of the same vsnode.
#include <optional>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/MergeSegments"

namespace dbn_merge {

using detail::fail;

namespace {

// Index of the first input that contributes to the merged segment, which is also the index into
// `source_offsets`. Empty for a segment that was only created during the merge.
std::optional<uint32_t> first_source(const MergedSegment& m) {
  for (uint32_t j = 0; j < m.source_segment_ids.size(); ++j) {
    if (m.source_segment_ids[j]) return j;
  }
  return std::nullopt;
}

}  // namespace

bool post_redirect_syminit_to_ddr(const MergerInputs& inputs, char* err, LocalState context) {
  GlobalState& g = *context.global;
  if (!g.options.migrate_syminit_to_ddr) return true;
  if (g.options.link_dbns || g.options.modular_link) {
    return fail(err, "migrate_syminit_to_ddr requires !link_dbns && !modular_link");
  }
  for (auto& [v, sd] : g.segment_data) {
    const auto lists = detail::segment_lists_of(inputs, v);
    struct Front {
      uint32_t h;
      uint64_t bytes;
    };
    std::vector<Front> fronts;
    // Only collects here. The fronts are kept as indexes because a DDR segment may still be
    // appended to `local_segments` before they are used.
    for (uint32_t h = 0; h < sd.local_segments.size(); ++h) {
      MergedSegmentKey key;
      if (!detail::merged_segment_key(sd.local_segments[h], lists, err, key)) return false;
      if (key.mem_location != detail::kHbm) continue;
      const auto j = first_source(sd.local_segments[h]);
      // The front region is what lies before the first source, so that source's offset is its
      // size; offset 0 means there is nothing to move.
      if (j && sd.local_segments[h].source_offsets[*j] != 0) fronts.push_back({h, sd.local_segments[h].source_offsets[*j]});
    }
    if (fronts.empty()) continue;

    std::optional<uint32_t> target;
    for (uint32_t t = 0; t < sd.local_segments.size() && !target; ++t) {
      MergedSegmentKey key;
      if (!detail::merged_segment_key(sd.local_segments[t], lists, err, key)) return false;
      if (key == MergedSegmentKey{detail::kDdr, 1, 0}) target = t;
    }
    // Reached only if some front has to move, so other vsnodes do not gain an empty DDR segment.
    if (!target) {
      MergedSegment segment(g.num_inputs);
      segment.size = 0;
      segment.explicit_key = MergedSegmentKey{detail::kDdr, 1, 0};
      target = static_cast<uint32_t>(sd.local_segments.size());
      sd.local_segments.push_back(std::move(segment));
    }
    MergedSegment& t = sd.local_segments[*target];
    if (!qv::spec::ArchSpec::is_arch_set()) return fail(err, "post_redirect_syminit_to_ddr: ", detail::kNoGeneration);
    detail::expose_segment_to_all_agcus(t, g);
    const auto tj = first_source(t);
    // End of the target's own front region, where the moved regions are inserted. It is 0 if the
    // target has no source.
    uint64_t d0 = tj ? t.source_offsets[*tj] : 0;

    // Example: a front of 64 bytes goes into a target of 200 bytes whose sources start at 32. A
    // symbol at 8 in HBM lands at 40, target symbols from 32 on and the sources move up by 64, and
    // the size becomes 264. The HBM segment loses 64 bytes.
    for (const Front& f : fronts) {
      MergedSegment& h = sd.local_segments[f.h];
      // Offsets in the target lie within its size: checking the size covers them.
      uint64_t grown = 0;
      if (!detail::checked_add(t.size, f.bytes, grown)) {
        return fail(err, "post_redirect_syminit_to_ddr: merged segment ", *target, " of vsnode ", v,
                    " would be larger than 2^64 bytes");
      }
      std::vector<uint32_t> moved;
      for (const auto& [s, offset] : h.symbol_offsets) {
        if (offset < f.bytes) moved.push_back(s);
      }
      // Must run before the moved symbols are added: their new offsets are at least `d0` too, so
      // they would be shifted twice.
      for (auto& [s, offset] : t.symbol_offsets) {
        if (offset >= d0) offset += f.bytes;
      }
      for (uint32_t s : moved) t.symbol_offsets[s] = h.symbol_offsets.at(s) + d0;
      for (uint32_t j = 0; j < t.source_segment_ids.size(); ++j) {
        if (t.source_segment_ids[j]) t.source_offsets[j] += f.bytes;
      }
      t.size = grown;
      for (uint32_t s : moved) h.symbol_offsets.erase(s);
      // What is left lies at or behind the removed region, so the subtraction cannot wrap; the
      // moved symbols had to be erased first.
      for (auto& [s, offset] : h.symbol_offsets) offset -= f.bytes;
      for (uint32_t j = 0; j < h.source_segment_ids.size(); ++j) {
        if (h.source_segment_ids[j]) h.source_offsets[j] -= f.bytes;
      }
      h.size -= f.bytes;
      for (uint32_t s : moved) g.redirected_symbol_segments[s] = *target;
      // The next front goes behind this one and still ahead of the target's sources.
      d0 += f.bytes;
    }
  }
  return true;
}

}  // namespace dbn_merge
