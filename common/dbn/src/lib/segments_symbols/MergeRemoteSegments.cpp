// The remote pass: one merged remote segment per referenced merged local
// segment of the destination vsnode.
#include <map>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SectionMap"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "dbn/MergeSegments"

namespace dbn_merge {

using merge_internal::fail;

// Expects the local segments of each destination vsnode to be merged already, because their ids,
// sizes and offsets are read here. The local count of this vsnode must be final too, since remote
// ids are numbered after it. On failure, the segments appended so far stay in `sd`.
bool compute_new_remote_segments(const MergerInputs& inputs, capnp::DynamicValue::Builder&, char* err,
                                 LocalState context) {
  GlobalState& g = *context.global;
  const uint32_t v = g.vsnode_index;
  SegmentData& sd = g.segment_data_get(v);
  const auto lists = merge_internal::as_segment_lists(inputs);
  struct Entry {
    uint32_t id;
    MergedSegmentKey key;
  };
  // Keyed by the merged local id rather than the input's own id, so remote segments from different
  // inputs meet in one entry once their targets have been merged.
  std::map<uint32_t, std::map<uint32_t, Entry>> made;  // destination vsnode -> merged local id -> entry
  for (uint32_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() == 0) continue;
    const uint32_t section_count = merge_internal::section_count_of(g, i);
    for (uint32_t k = 0; k < lists[i].size(); ++k) {
      auto r = lists[i][k];
      if (static_cast<uint16_t>(r.getMemLocation()) != merge_internal::kRemote) continue;
      const uint32_t w = r.getRemoteVsnodeId();
      auto found = g.segment_data.find(w);
      if (found == g.segment_data.end()) {
        return fail(err, "At ", context.path, "[", k, "].DbnSegmentInfo::remoteVsnodeId, specified remote chip ", w,
                    " does not have SegmentData!");
      }
      const SegmentData& d = found->second;
      // Translates the input's own id on the destination into the merged id there. It must name a
      // local segment, as it indexes `local_segments` directly.
      const uint32_t dest = d.segment_map.at(i).at(r.getRemoteSegmentId());
      const MergedSegment& local = d.local_segments.at(dest);
      const uint64_t mask = r.getAgcuMask();
      const auto agcus = merge_internal::get_section_agcu_info(r);
      const MergedSegmentKey key{merge_internal::kRemote, static_cast<uint16_t>(r.getMemType()), r.getPoolId()};
      auto& entries = made[w];
      auto entry = entries.find(dest);
      if (entry == entries.end()) {
        MergedSegment segment(g.num_inputs);
        segment.source_segment_ids[i] = r.getId();
        segment.remote_segment_id = dest;
        segment.agcu_mask = mask;
        merge_internal::merge_new_section_agcu_info(segment.section_agcus, agcus, g, i, section_count, mask);
        // Size and offsets mirror the destination segment, so a symbol gets the same offset
        // through the remote view as through the local one. They are copies, so a later change to
        // the local segment would not reach them.
        segment.size = local.size;
        segment.source_offsets = local.source_offsets;
        segment.symbol_offsets = local.symbol_offsets;
        // Ids run through the locals first, then the remotes: with 3 locals and 1 remote present,
        // the new segment gets id 4.
        const uint32_t id = static_cast<uint32_t>(sd.local_segments.size() + sd.remote_segments.size());
        sd.segment_map.at(i)[r.getId()] = id;
        // `local` may live in `sd` (a vsnode referring to itself): copy first.
        sd.remote_segments.push_back(std::move(segment));
        entries.emplace(dest, Entry{id, key});
        continue;
      }
      // Later arrivals are compared with the key of the first remote segment that created the
      // entry.
      if (!(entry->second.key == key)) {
        return fail(err, "At ", context.path, ", remote segment ", r.getId(), " on chip ", v, " from DBN ", i + 1,
                    " can't be merged because there is another remote segment with the same destination that does "
                    "not have the same memLocation, memType, and poolId!");
      }
      // Undoes the numbering above: id 4 with 3 locals is `remote_segments[1]`.
      MergedSegment& remote = sd.remote_segments.at(entry->second.id - sd.local_segments.size());
      remote.source_segment_ids[i] = r.getId();
      // The merged segment covers the AGCUs of each contributor: masks 0b01 and 0b10 give 0b11.
      remote.agcu_mask |= mask;
      merge_internal::merge_new_section_agcu_info(remote.section_agcus, agcus, g, i, section_count, mask);
      sd.segment_map.at(i)[r.getId()] = entry->second.id;
    }
  }
  return true;
}

}  // namespace dbn_merge
