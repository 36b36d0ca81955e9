// The segments merger of the final walk: a vsnode's merged segment list.
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SectionMap"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/CommonConstants"
#include "dbn/MergeSegments"

namespace dbn_merge {

using dbn2_0_0::DbnSegmentInfo;
using detail::fail;

// Returns false with a message in err at the first segment that cannot be written; by then the
// output may be partly filled.
bool create_new_segments(const MergerInputs& inputs, capnp::DynamicValue::Builder& output, char* err,
                         LocalState context) {
  GlobalState& g = *context.global;
  const uint32_t v = g.vsnode_index;
  SegmentData& sd = g.segment_data_get(v);
  const auto lists = detail::as_segment_lists(inputs);
  // One list holds both kinds, so it is sized for their sum before any element is written.
  context.init_output(static_cast<uint32_t>(sd.local_segments.size() + sd.remote_segments.size()));
  auto out = output.as<capnp::List<DbnSegmentInfo>>();
  const uint32_t sections = detail::merged_section_count(g);
  std::vector<uint8_t> all_agcus;
  if (g.options.expose_all_agcus) {
    if (!qv::spec::ArchSpec::is_arch_set()) return fail(err, "At ", context.path, ", ", detail::kNoGeneration);
    const uint8_t a = static_cast<uint8_t>(qv::spec::num_tiles() * qv::spec::num_agcus_per_tile());
    for (uint8_t k = 0; k < a; ++k) all_agcus.push_back(k);
  }
  // Byte totals of this vsnode, keyed by location, type and pool; write adds each segment to them.
  auto& written = g.written_segment_sizes[v];

  uint32_t index = 0;
  auto write = [&](const MergedSegment& m, bool remote) {
    std::optional<uint32_t> source_input;
    // Takes the first input that has this segment as the template. Source IDs of none, 2, 0 select
    // segment 2 of input 1.
    for (uint32_t j = 0; j < m.source_segment_ids.size(); ++j) {
      if (m.source_segment_ids[j]) {
        source_input = j;
        break;
      }
    }
    if (source_input) {
      if (m.explicit_key) {
        return fail(err, "At ", context.path, ", merged segment ", index,
                    " has both a source segment and an explicit location!");
      }
      // Copies the whole source record, so fields not set below keep that input's values. The
      // setters must therefore come after it.
      out.setWithCaveats(index, lists.at(*source_input)[*m.source_segment_ids[*source_input]]);
    }
    if (m.vaddr == kUnassignedAddress) {
      return fail(err, "At ", context.path, ", merged local segment ", index, " does not have a vaddr!");
    }
    if (m.size == kUndeterminedSize) {
      return fail(err, "At ", context.path, ", merged local segment ", index, " does not have a size!");
    }
    auto r = out[index];
    r.setVaddr(m.vaddr);
    r.setSize(m.size);
    // IDs follow the position in the merged list, replacing whatever the source record had.
    r.setId(index);
    // Without a source there is nothing to copy, so the explicit key has to supply location, type
    // and pool.
    if (!source_input) {
      if (!m.explicit_key) {
        return fail(err, "At ", context.path, ", merged segment ", index, " does not have any source segments specified!");
      }
      r.setVsnodeId(v);
      r.setMemLocation(static_cast<dbn2_0_0::DbnMemoryLocation>(m.explicit_key->mem_location));
      r.setMemType(static_cast<dbn2_0_0::DbnMemoryType>(m.explicit_key->mem_type));
      r.setPoolId(m.explicit_key->pool_id);
    }
    if (remote) {
      if (!m.remote_segment_id) {
        return fail(err, "At ", context.path, ", merged remote segment ", index, " does not have a remote id!");
      }
      // A remote segment needs a copied record, since nothing here sets its remote vsnode ID.
      if (!source_input) {
        return fail(err, "At ", context.path, ", merged remote segment ", index,
                    " does not have any source segments specified!");
      }
      r.setRemoteSegmentId(*m.remote_segment_id);
    }
    r.setAgcuMask(g.options.expose_all_agcus ? 0xFFFFFFFFu : m.agcu_mask);
    // Replaces any list copied from the source, which was sized for that input's sections rather
    // than the merged ones.
    auto info = r.initSectionAgcuInfo(sections);
    for (uint32_t o = 0; o < sections; ++o) {
      const std::vector<uint8_t>* agcus = &all_agcus;
      if (!g.options.expose_all_agcus) {
        auto it = m.section_agcus.find(o);
        // A section without an entry keeps an empty AGCU list.
        if (it == m.section_agcus.end()) continue;
        agcus = &it->second.agcus;
      }
      auto list = info[o].initAgcus(static_cast<uint32_t>(agcus->size()));
      for (uint32_t k = 0; k < agcus->size(); ++k) list.set(k, (*agcus)[k]);
    }
    // Read back from the finished record, so copied and explicit segments are keyed alike.
    const MergedSegmentKey key{static_cast<uint16_t>(r.getMemLocation()), static_cast<uint16_t>(r.getMemType()),
                               r.getPoolId()};
    if (!detail::checked_add(written[key], m.size, written[key])) {
      return fail(err, "At ", context.path, ", merged segment ", index, " of vsnode ", v,
                  " brings the segments at its location and pool beyond 2^64 bytes");
    }
    ++index;
    return true;
  };
  // Local segments come first: with 3 local and 2 remote ones, the remote IDs are 3 and 4.
  for (const auto& m : sd.local_segments) {
    if (!write(m, false)) return false;
  }
  for (const auto& m : sd.remote_segments) {
    if (!write(m, true)) return false;
  }
  return true;
}

}  // namespace dbn_merge
