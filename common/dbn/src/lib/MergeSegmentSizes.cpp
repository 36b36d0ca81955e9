// The resize pass: per memory location and pool of a vsnode, the HBM checks,
// one AGCU access for all segments, and the size overrides.
#include <unordered_map>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/CommonConstants"
#include "dbn/MergeSegments"

namespace dbn_merge {

using detail::fail;

namespace {

// Most segments one size override may append to a location and pool: a tiny
// limit would otherwise turn one override into billions of segments.
constexpr uint64_t kMaxOverrideSegments = 65536;

// The merged segments of one location and pool, split into Input and Non-Input. The ids are
// indexes into `local_segments`, and `total_bytes` sums both kinds, so Input bytes count towards
// an override although only Non-Input segments grow.
struct SegmentTypeInfo {
  uint64_t total_bytes = 0;
  std::vector<uint32_t> input_segments;
  std::vector<uint32_t> non_input_segments;
};

using Groups = std::unordered_map<MergedSegmentKey, SegmentTypeInfo, MergedSegmentKeyHash>;

// Grows the group's Non-Input segments (and new ones) to `target` bytes.
bool apply_override(SegmentData& sd, SegmentTypeInfo& group, MergedSegmentKey key, uint64_t target, uint64_t limit,
                    uint64_t mask, const std::map<uint32_t, MergedAgcuInfo>& agcus, uint64_t num_inputs,
                    const std::string& path, char* err) {
  // An override only ever enlarges: a target at or below the current total changes nothing and
  // still succeeds. This also keeps `target - total_bytes` below from wrapping.
  if (group.total_bytes >= target) return true;
  if (limit != 0) {
    // What the existing segments take up to the limit, then what is left
    // for new ones of `limit` bytes each.
    uint64_t room = 0;
    // A segment already at or above the limit offers no room, and a sum past 64 bits is capped at
    // the maximum, which then means no new segments are needed.
    for (uint32_t id : group.non_input_segments) {
      const uint64_t size = sd.local_segments.at(id).size;
      if (!detail::checked_add(room, size < limit ? limit - size : 0, room)) room = ~uint64_t{0};
    }
    const uint64_t missing = target - group.total_bytes;
    const uint64_t rest = missing > room ? missing - room : 0;
    // Rounds up without adding to `rest`, which could overflow. Example: limit 100, Non-Input
    // sizes 60 and 100, Input 40, target 450. 250 bytes are missing, 40 fit into the first
    // segment, and the other 210 need 3 new segments. The loop below then adds 40, 0, 100, 100 and
    // 10.
    const uint64_t needed = rest / limit + (rest % limit != 0 ? 1 : 0);
    if (needed > kMaxOverrideSegments) {
      return fail(err, "resize_segments: At ", path, ", the size override of ", target, " bytes for ", key.to_string(),
                  " needs ", needed, " new segments of at most ", limit, " bytes, more than ", kMaxOverrideSegments,
                  "!");
    }
  }
  // Fills the existing Non-Input segments in order, then appends new ones. A new id also goes into
  // `non_input_segments`, so the next `i` is again just past the end and adds another segment.
  // With limit 0 the first segment takes all that is missing.
  for (std::size_t i = 0; group.total_bytes < target; ++i) {
    uint32_t id = 0;
    if (i < group.non_input_segments.size()) {
      id = group.non_input_segments[i];
    } else {
      MergedSegment segment(num_inputs);
      segment.size = 0;
      // A new segment has no source segment to derive its place from, so it carries its key
      // itself, as Non-Input (type 1).
      segment.explicit_key = MergedSegmentKey{key.mem_location, 1, key.pool_id};
      // The caller has already combined the access of the whole group, so an appended segment must
      // be given the same mask and sections here.
      segment.agcu_mask = mask;
      segment.section_agcus = agcus;
      id = static_cast<uint32_t>(sd.local_segments.size());
      sd.local_segments.push_back(std::move(segment));
      group.non_input_segments.push_back(id);
    }
    // Looked up only after the possible `push_back`, so it also covers a segment just added.
    MergedSegment& s = sd.local_segments[id];
    uint64_t grow = target - group.total_bytes;
    // A segment at or over the limit grows by 0; without this test `limit - s.size` would wrap to
    // a huge value.
    if (limit != 0) grow = s.size >= limit ? 0 : std::min(grow, limit - s.size);
    s.size += grow;
    group.total_bytes += grow;
  }
  return true;
}

}  // namespace

// Works in place on the vsnode's `SegmentData` and leaves the output builder alone. It first
// groups and checks all segments, then handles each location and pool, so a bad key or a missing
// pool is reported before any size or mask changes.
bool resize_segments(const MergerInputs& inputs, capnp::DynamicValue::Builder&, char* err, LocalState context) {
  GlobalState& g = *context.global;
  const uint32_t v = g.vsnode_index;
  SegmentData& sd = g.segment_data_get(v);
  const auto lists = detail::as_segment_lists(inputs);

  Groups groups;
  bool any_hbm = false;
  for (uint32_t i = 0; i < sd.local_segments.size(); ++i) {
    MergedSegmentKey key;
    if (!detail::merged_segment_key(sd.local_segments[i], lists, nullptr, key)) {
      return fail(err, "resize_segments: At ", context.path, ", couldn't determine location for merged segment ", i,
                  "!");
    }
    // The type is set to 1 in the group key whatever the segment's own type, so that Input and
    // Non-Input segments of one pool share a group and a total.
    SegmentTypeInfo& group = groups[{key.mem_location, 1, key.pool_id}];
    if (key.mem_type == 0) {
      group.input_segments.push_back(i);
    } else if (key.mem_type == 1) {
      group.non_input_segments.push_back(i);
    } else {
      return fail(err, "resize_segments: At ", context.path, ", found unknown segment memory type!");
    }
    // The override arithmetic and the HBM size check rely on this total, so it must not wrap.
    if (!detail::checked_add(group.total_bytes, sd.local_segments[i].size, group.total_bytes)) {
      return fail(err, "resize_segments: At ", context.path, ", the merged segments of vsnode ", v, " at ",
                  key.to_string(), " up to merged segment ", i, " are larger than 2^64 bytes together");
    }
    any_hbm = any_hbm || key.mem_location == detail::kHbm;
  }

  if (!qv::spec::ArchSpec::is_arch_set()) return fail(err, "resize_segments: At ", context.path, ", ", detail::kNoGeneration);
  const bool hbm_present = qv::spec::hbm_support_present() != 0;
  if (!hbm_present && any_hbm) {
    return fail(err, "resize_segments: At ", context.path, ", arch (", qv::spec::arch_version().to_product_name_string(),
                ") has no HBM support but a merged segment is located in HBM!");
  }
  // Pools are numbered across all tiles: 2 tiles with 4 submodules each would give pools 0 to 7.
  // Without HBM the count is 0 and the loop below skips that location.
  const uint8_t hbm_pools =
      hbm_present ? static_cast<uint8_t>(qv::spec::num_tiles() * qv::spec::hbm_submodules_per_tile())
                  : 0;
  // A pool the chip does not have would never be checked or sized.
  for (const auto& [key, group] : groups) {
    if (key.mem_location == detail::kHbm && key.pool_id >= hbm_pools) {
      return fail(err, "resize_segments: At ", context.path, ", HBM pool ", key.pool_id,
                  " does not exist: the chip has HBM pools 0 to ", hbm_pools - 1, "!");
    }
  }

  struct Location {
    uint16_t location;
    const std::unordered_map<uint32_t, uint64_t>* overrides;
    uint64_t limit;
    uint8_t pools;
  };
  const auto& o = g.options;
  // Host and DDR have one pool here, so their overrides apply to pool 0.
  const Location locations[] = {{detail::kHost, &o.host_segment_size_overrides, o.host_segment_size_limit, 1},
                                {detail::kDdr, &o.ddr_segment_size_overrides, o.ddr_segment_size_limit, 1},
                                {detail::kHbm, &o.hbm_segment_size_overrides, o.hbm_segment_size_limit, hbm_pools}};
  for (const Location& l : locations) {
    for (uint8_t p = 0; p < l.pools; ++p) {
      const MergedSegmentKey key{l.location, 1, p};
      // Creates an empty group where the vsnode has no segment yet, so an override can also add
      // the first segments of a location. Those get an empty mask and no sections.
      SegmentTypeInfo& group = groups[key];
      uint64_t mask = 0;
      std::map<uint32_t, MergedAgcuInfo> agcus;
      for (const auto* ids : {&group.input_segments, &group.non_input_segments}) {
        for (uint32_t id : *ids) mask |= sd.local_segments[id].agcu_mask;
      }
      // The union is finished over both kinds before anything is written back. Masks 0b01 and
      // 0b10, for example, leave both segments with 0b11.
      for (const auto* ids : {&group.input_segments, &group.non_input_segments}) {
        for (uint32_t id : *ids) {
          for (const auto& [section, info] : sd.local_segments[id].section_agcus) {
            detail::merge_agcu_info_at(agcus, section, info.agcus);
          }
        }
      }
      for (const auto* ids : {&group.input_segments, &group.non_input_segments}) {
        for (uint32_t id : *ids) {
          sd.local_segments[id].agcu_mask = mask;
          sd.local_segments[id].section_agcus = agcus;
        }
      }
      // Overrides are looked up by vsnode alone, so an HBM override is the target of every single
      // pool, not a sum shared among them: 1000 bytes with 8 pools asks for 1000 in each.
      if (auto it = l.overrides->find(v); it != l.overrides->end()) {
        if (!apply_override(sd, group, key, it->second, l.limit, mask, agcus, g.num_inputs, context.path, err)) {
          return false;
        }
      }
      // Checked on the sizes after the override: an override can overfill a
      // pool as well as the programs can.
      if (l.location == detail::kHbm && group.total_bytes > qv::spec::hbm_submodule_size()) {
        return fail(err, "Sum of all local HBM segments at pool ", p, " exceed max HBM pool size");
      }
    }
  }
  return true;
}

}  // namespace dbn_merge
