// The segment merge pass: walks the vsnode lists once per layout step and
// builds the merged local segments of every vsnode.
#include "dbn/MergeSegments"

#include <unordered_map>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/InputChecks"
#include "common/dbn/src/lib/internal/SectionMap"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "compiler/arch_spec/CommonConstants"
#include "dbn/MergeCore"

namespace dbn_merge {

using dbn2_0_0::DbnSegmentInfo;
using merge_internal::fail;

namespace merge_internal {

// Folds the segments of several input programs into shared merged segments, matching them by
// memory location, memory type and pool. merge_segments drives the work: each walk installs one
// merger for the segment lists, and the mergers pass results on through the GlobalState rather
// than through the output. compute_new_local_segments has to run first, since it creates the
// merged segments and the map from input ids to merged ids. The helpers combine AGCU use per
// section and turn the inputs into typed lists indexed by input. A false return from a step ends
// the pass.
SectionAgcuMap get_section_agcu_info(DbnSegmentInfo::Reader segment) {
  SectionAgcuMap map;
  auto info = segment.getSectionAgcuInfo();
  for (uint32_t k = 0; k < info.size(); ++k) {
    // Creates the entry even when the section lists no AGCUs, so the map is empty only if the
    // segment has no section info at all; merge_new_section_agcu_info relies on that to choose its
    // fallback.
    auto& list = map[k];
    for (uint8_t a : info[k].getAgcus()) list.push_back(a);
  }
  return map;
}

void merge_agcu_info_at(std::map<uint32_t, MergedAgcuInfo>& target, uint32_t section,
                        const std::vector<uint8_t>& agcus) {
  auto& entry = target[section].agcus;
  entry.insert(entry.end(), agcus.begin(), agcus.end());
  // Sorting first is needed because std::unique drops only adjacent duplicates. The list stays a
  // sorted set: {0, 2} merged with {2, 1} gives {0, 1, 2}.
  std::sort(entry.begin(), entry.end());
  entry.erase(std::unique(entry.begin(), entry.end()), entry.end());
}

void merge_new_section_agcu_info(std::map<uint32_t, MergedAgcuInfo>& target, const SectionAgcuMap& source,
                                 const GlobalState& state, uint32_t input, uint32_t section_count,
                                 uint64_t agcu_mask) {
  // A section beyond the input's sections throws from the bounds-checked map.
  if (!source.empty()) {
    // Explicit section info wins and the mask is ignored. Sections without a merged counterpart
    // are skipped.
    for (const auto& [s, list] : source) {
      if (auto o = merged_section(state, input, s)) merge_agcu_info_at(target, *o, list);
    }
    return;
  }
  // Without section info, the mask holds for each section of the input: mask 0b101 gives AGCUs 0
  // and 2 to all sections that are kept.
  std::vector<uint8_t> list;
  for (uint8_t b = 0; b < 64; ++b) {
    if ((agcu_mask >> b) & 1) list.push_back(b);
  }
  for (uint32_t s = 0; s < section_count; ++s) {
    if (auto o = merged_section(state, input, s)) merge_agcu_info_at(target, *o, list);
  }
}

bool merged_segment_key(const MergedSegment& segment, const SegmentLists& lists, char* err, MergedSegmentKey& key) {
  if (segment.explicit_key) {
    key = *segment.explicit_key;
    return true;
  }
  // The first input with a source segment is enough, because compute_new_local_segments only joins
  // segments with equal keys.
  for (std::size_t j = 0; j < segment.source_segment_ids.size(); ++j) {
    if (!segment.source_segment_ids[j]) continue;
    auto r = lists.at(j)[*segment.source_segment_ids[j]];
    key = {static_cast<uint16_t>(r.getMemLocation()), static_cast<uint16_t>(r.getMemType()), r.getPoolId()};
    return true;
  }
  return fail(err, "MergedSegment has neither location nor participating DBNs");
}

void expose_segment_to_all_agcus(MergedSegment& segment, const GlobalState& state) {
  const uint8_t a = static_cast<uint8_t>(qv::spec::num_tiles() * qv::spec::num_agcus_per_tile());
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 12 AGCUs the mask is
  // (1 << 12) - 1 = 0xFFF.
  segment.agcu_mask = a >= 64 ? ~uint64_t{0} : (uint64_t{1} << a) - 1;
  std::vector<uint8_t> all(a);
  for (uint8_t k = 0; k < a; ++k) all[k] = k;
  const uint32_t sections =
      state.cumulative_dbn_section_counts.empty() ? 0 : state.cumulative_dbn_section_counts.back();
  // Replaces each section's list instead of merging into it. The last cumulative count is the
  // total over all inputs.
  for (uint32_t o = 0; o < sections; ++o) segment.section_agcus[o].agcus = all;
}

VsnodeLists vsnode_lists_of(const std::vector<capnp::DynamicValue::Reader>& topos) {
  VsnodeLists lists;
  lists.reserve(topos.size());
  for (const auto& topo : topos) lists.push_back(topo.as<dbn2_0_0::DbnTopoInfo>().getVsnodeInfo());
  return lists;
}

SegmentLists segment_lists_of(const VsnodeLists& vsnode_lists, uint32_t vsnode) {
  SegmentLists lists;
  lists.reserve(vsnode_lists.size());
  for (const auto& vsnodes : vsnode_lists) {
    // An input with fewer vsnodes contributes an empty list instead of being skipped, so that
    // positions in the result still equal input indexes.
    lists.push_back(vsnode < vsnodes.size() ? vsnodes[vsnode].getSegments() : capnp::List<DbnSegmentInfo>::Reader());
  }
  return lists;
}

SegmentLists as_segment_lists(const std::vector<capnp::DynamicValue::Reader>& inputs) {
  SegmentLists lists;
  for (const auto& input : inputs) lists.push_back(input.as<capnp::List<DbnSegmentInfo>>());
  return lists;
}

}  // namespace merge_internal

// Places each non-remote segment first-fit: it joins the earliest merged segment with its key that
// has no source from the same input, or else opens a new one. Two segments of one input therefore
// never share a merged segment. If input 0 has sizes 100 and 50 under one key, they become merged
// segments 0 and 1, and input 1's first segment with that key joins 0.
bool compute_new_local_segments(const MergerInputs& inputs, capnp::DynamicValue::Builder&, char* err,
                                LocalState context) {
  GlobalState& g = *context.global;
  const uint32_t v = g.vsnode_index;
  SegmentData& sd = g.segment_data_get(v);
  // Merged segment ids by key, in order of creation; they index sd.local_segments.
  std::unordered_map<MergedSegmentKey, std::vector<uint32_t>, MergedSegmentKeyHash> by_key;
  const auto lists = merge_internal::as_segment_lists(inputs);
  for (uint32_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() == 0) continue;
    const uint32_t section_count = merge_internal::section_count_of(g, i);
    for (uint32_t k = 0; k < lists[i].size(); ++k) {
      auto r = lists[i][k];
      // The position k is stored below as the source id and used as the key of segment_map, so ids
      // must match positions.
      if (r.getId() != k) {
        return fail(err, "compute_new_local_segments: At ", context.path, "[", k, "] in DBN ", i + 1,
                    ": Sanity check failed! Expected local id ", k, ", but found id: ", r.getId());
      }
      if (r.getVsnodeId() != v) {
        return fail(err, "compute_new_local_segments: At ", context.path, "[", k, "] in DBN ", i + 1,
                    ": Sanity check failed! Expected vsnode id ", v, ", but found vsnode id: ", r.getVsnodeId());
      }
      const uint16_t location = static_cast<uint16_t>(r.getMemLocation());
      // Remote segments take no id here, so local ids stay dense: in a list of one remote and one
      // local segment, the local one can get id 0.
      if (location == merge_internal::kRemote) continue;
      const MergedSegmentKey key{location, static_cast<uint16_t>(r.getMemType()), r.getPoolId()};
      const uint64_t size = r.getSize();
      const uint64_t mask = r.getAgcuMask();
      const auto agcus = merge_internal::get_section_agcu_info(r);
      auto& ids = by_key[key];
      MergedSegment* target = nullptr;
      uint32_t m = 0;
      for (uint32_t id : ids) {
        if (!sd.local_segments.at(id).source_segment_ids.at(i)) {
          target = &sd.local_segments[id];
          m = id;
          break;
        }
      }
      if (target != nullptr) {
        target->source_segment_ids[i] = k;
        target->agcu_mask |= mask;
        merge_internal::merge_new_section_agcu_info(target->section_agcus, agcus, g, i, section_count, mask);
        target->source_sizes[i] = size;
        // Overlapped sources share the same bytes, so the largest decides: 100 and 30 give 100.
        if (g.options.overlap_segments) {
          target->size = std::max(target->size, size);
        } else {
          // Must be read before the addition below changes the size. Appending 30 to a segment of
          // 100 gives offset 100 and size 130.
          target->source_offsets[i] = target->size;
          if (!merge_internal::checked_add(target->size, size, target->size)) {
            return fail(err, "compute_new_local_segments: At ", context.path, "[", k, "] in ",
                        merge_internal::input_name(g, i), ": merged segment ", m, " of vsnode ", v,
                        " would be larger than 2^64 bytes");
          }
        }
      } else {
        MergedSegment segment(g.num_inputs);
        segment.source_segment_ids[i] = k;
        segment.size = size;
        segment.agcu_mask = mask;
        segment.source_sizes[i] = size;
        merge_internal::merge_new_section_agcu_info(segment.section_agcus, agcus, g, i, section_count, mask);
        // The id is the index the segment is about to take, so it is read before push_back.
        m = static_cast<uint32_t>(sd.local_segments.size());
        sd.local_segments.push_back(std::move(segment));
        ids.push_back(m);
      }
      sd.segment_map.at(i)[k] = m;
    }
  }
  return true;
}

bool merge_segments(const MergerInputs& inputs, capnp::DynamicValue::Builder& output, char* err,
                    LocalState context) {
  GlobalState& g = *context.global;
  auto record = output.as<capnp::DynamicStruct>();
  struct Slot {
    capnp::DynamicStruct::Builder record;
    capnp::DynamicValue::Builder value;
  };
  Slot slot{record, record.get("vsnodeInfo")};
  LocalState walk = context;
  walk.path += ".DbnTopoInfo::vsnodeInfo";
  // Fetches the builder again after the set, so that later walks work on the list now in the
  // record. The lambdas point at the local slot, so walk must not outlive this call.
  walk.set_output = [s = &slot](capnp::DynamicValue::Reader v) {
    s->record.set("vsnodeInfo", v);
    s->value = s->record.get("vsnodeInfo");
  };
  walk.init_output = [s = &slot](uint32_t n) { s->value = s->record.init("vsnodeInfo", n); };

  std::vector<capnp::DynamicValue::Reader> lists;
  for (const auto& input : inputs) lists.push_back(input.as<capnp::DynamicStruct>().get("vsnodeInfo"));

  auto run_walk = [&](Merger merger) {
    // Replaces the merger of the previous walk; the one installed last remains in g.overrides
    // afterwards.
    g.overrides[merge_internal::kSegmentsPath] = std::move(merger);
    return merge_value(lists, slot.value, err, walk);
  };
  if (!run_walk(compute_new_local_segments)) return false;
  // Runs between the two walks because it needs the merged local segments to exist, and comes
  // before resize_segments.
  if (g.options.overlap_segments && !g.options.strip) {
    if (!handle_external_symbols(inputs, output, err, walk)) return false;
    if (!post_redirect_syminit_to_ddr(inputs, err, walk)) return false;
  }
  if (!run_walk(resize_segments)) return false;
  if (!run_walk(compute_new_remote_segments)) return false;
  if (!assign_vaddrs(err, context)) return false;
  // A stripped program's symbols move into the merged segment numbering as
  // well (its one input's segments keep their offsets, but a local segment
  // listed after a remote one gets a lower id).
  return assign_symbol_addresses(record, err, walk);
}

}  // namespace dbn_merge
