// The merged artifact list of one tile record: every entry in DDR, then the
// bitfiles of highest priority into the tile's HBM pools.
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SectionMap"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "common/dbn/src/lib/internal/TileMap"
#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/CommonConstants"
#include "dbn/MergeCore"
#include "dbn/MergePriorityOrder"

namespace dbn_merge {

using dbn2_0_0::DbnArtifactInfo;
using detail::fail;

// Builds the merged list first, by plain concatenation or through the section map, and then
// decides where each entry lives. The placement starts with everything in DDR and moves entries to
// HBM in priority order until one no longer fits, so running out of HBM is not an error.
bool concat_artifact_lists(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                           char* err, LocalState context) {
  GlobalState& g = *context.global;
  if (g.section_remap.empty()) {
    // One entry per section holds without a section map as well: a short
    // list would give the next input's entries to this input's sections.
    for (uint32_t i = 0; i < inputs.size(); ++i) {
      const uint32_t n = inputs[i].as<capnp::DynamicList>().size();
      // With an unknown section total there is nothing to compare the entry count with.
      if (n == 0 || g.cumulative_dbn_section_counts.at(i) == kUnknownTotal) continue;
      const uint32_t sections = detail::section_count_of(g, i);
      if (n != sections) {
        return fail(err, "concat_artifact_lists: At ", context.path, ", DBN ", i + 1, " has ", n, " artifacts but ",
                    sections, " sections; expected one artifact entry per section.");
      }
    }
    if (!concat_lists(inputs, output, err, context)) return false;
  } else {
    // The list gets one slot per merged section whatever the inputs hold, so a slot that no input
    // fills keeps its default values.
    context.init_output(detail::merged_section_count(g));
    auto list = output.as<capnp::List<DbnArtifactInfo>>();
    for (uint32_t i = 0; i < inputs.size(); ++i) {
      auto entries = inputs[i].as<capnp::List<DbnArtifactInfo>>();
      if (entries.size() == 0) continue;
      const auto& map = g.section_remap.at(i);
      if (entries.size() != map.size()) {
        return fail(err, "concat_artifact_lists: At ", context.path, ", DBN ", i + 1, " has ", entries.size(),
                    " artifacts but ", map.size(), " sections; expected one artifact entry per section.");
      }
      // With a map of {0, dropped, 1}, entries 0 and 2 land in slots 0 and 1 and entry 1 is left
      // out.
      for (uint32_t j = 0; j < entries.size(); ++j) {
        if (map[j] != kSectionRemapDropped) list.setWithCaveats(map[j], entries[j]);
      }
    }
  }
  auto list = output.as<capnp::List<DbnArtifactInfo>>();
  const uint32_t m = list.size();
  // Stripping returns before the reset below, so the entries keep the values copied from the
  // inputs.
  if (m == 0 || g.options.strip) return true;
  // Locations and pools copied from the inputs do not carry over to the merged tile; whatever the
  // loop at the end does not reach stays in DDR.
  for (auto entry : list) {
    entry.setLocation(dbn2_0_0::DbnMemoryLocation::DDR);
    entry.setHbmPool(0);
    entry.setReserved24(0);
    entry.setFlags(1);
  }
  if (g.options.hbm_bytes_for_artifacts == 0) return true;
  if (!qv::spec::ArchSpec::is_arch_set()) {
    return fail(err, "concat_artifact_lists: At ", context.path, ", ", detail::kNoGeneration);
  }
  if (qv::spec::hbm_support_present() == 0) return true;

  const uint8_t pools = qv::spec::hbm_submodules_per_tile();
  const uint64_t pool_size = qv::spec::hbm_submodule_size();
  const auto place = detail::place_of_tile(g.vsnode_first_tile, g.vstile_index);
  if (!place) {
    return fail(err, "concat_artifact_lists: At ", context.path, ", tile ", g.vstile_index,
                " lies beyond the tiles of the vsnodes (",
                g.vsnode_first_tile.empty() ? 0 : g.vsnode_first_tile.back(), ")!");
  }
  const auto& written = g.written_segment_sizes[place->vsnode];
  // Bytes still open to artifacts in pool p, after the segments already recorded for this vsnode.
  // With a pool of 1000, 700 used and an option of 500 it gives 300; with 1200 used it gives 0
  // instead of wrapping around.
  auto budget = [&](uint8_t p) {
    uint64_t used = 0;
    for (uint16_t type : {0, 1}) {
      auto it = written.find(MergedSegmentKey{3, type, p});
      if (it != written.end()) used += it->second;
    }
    return pool_size >= used ? std::min(pool_size - used, g.options.hbm_bytes_for_artifacts) : uint64_t{0};
  };
  // Pools are numbered across the vsnode: with 2 pools per tile, tile 3 owns pools 6 and 7.
  const uint8_t p0 = static_cast<uint8_t>(place->tile_in_vsnode * pools);
  uint8_t j = 0;
  uint64_t b = budget(p0);
  for (const auto& entry : g.bitfile_priority_order) {
    if (entry.bitfile_id >= m) {
      return fail(err, "concat_artifact_lists: At ", context.path, ", bitfile priority order specified bitfile id ",
                  entry.bitfile_id, " but we only have bitfiles up to id ", m, "!");
    }
    const uint64_t need = uint64_t{entry.hbm_units} * kArtifactHbmUnitBytes;
    // The search only moves forward. With budgets 300 and 500, needs of 200, 150 and 80 go to the
    // first, second and second pool, although the first still has 100 free. Once the last pool is
    // too small, all later entries stay in DDR, even smaller ones.
    while (need > b) {
      if (j + 1 >= pools) return true;
      ++j;
      b = budget(static_cast<uint8_t>(p0 + j));
    }
    auto out = list[entry.bitfile_id];
    out.setLocation(dbn2_0_0::DbnMemoryLocation::HBM);
    out.setHbmPool(static_cast<uint8_t>(p0 + j));
    b -= need;
  }
  return true;
}

}  // namespace dbn_merge
