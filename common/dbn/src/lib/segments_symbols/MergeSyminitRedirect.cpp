// With `migrate_syminit_to_ddr`: the front regions of HBM segments (their
// external symbols) move into one DDR segment of the same vsnode.
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/MergeSegments"

namespace dbn_merge {

using merge_internal::fail;

namespace {

std::optional<uint32_t> first_source(const MergedSegment& m) {
  for (uint32_t j = 0; j < m.source_segment_ids.size(); ++j) {
    if (m.source_segment_ids[j]) return j;
  }
  return std::nullopt;
}

using merge_internal::VsnodeLists;

// The remote segments of every input, by the vsnode that holds them and the
// vsnode they reach: (input, remote segment id). Read once, when a moved
// symbol is first found used on another vsnode.
class RemoteSegments {
 public:
  explicit RemoteSegments(const VsnodeLists& vsnode_lists) : vsnode_lists_(vsnode_lists) {}

  // Whether vsnode `w` reaches merged local segment `t` of vsnode `v`
  // through a remote segment of any input (the remote pass gives each such
  // record a merged remote segment naming `t`).
  bool reaches(const SegmentData& sd, uint32_t v, uint32_t w, uint32_t t) {
    if (!read_) read();
    auto found = by_vsnodes_.find(pair_key(w, v));
    if (found == by_vsnodes_.end()) return false;
    for (const auto& [k, segment] : found->second) {
      const auto& map = sd.segment_map.at(k);
      if (auto merged = map.find(segment); merged != map.end() && merged->second == t) return true;
    }
    return false;
  }

 private:
  static uint64_t pair_key(uint32_t holder, uint32_t reached) { return (uint64_t{holder} << 32) | reached; }

  void read() {
    read_ = true;
    for (uint32_t k = 0; k < vsnode_lists_.size(); ++k) {
      for (uint32_t w = 0; w < vsnode_lists_[k].size(); ++w) {
        for (auto r : vsnode_lists_[k][w].getSegments()) {
          if (static_cast<uint16_t>(r.getMemLocation()) != merge_internal::kRemote) continue;
          by_vsnodes_[pair_key(w, r.getRemoteVsnodeId())].emplace_back(k, r.getRemoteSegmentId());
        }
      }
    }
  }

  const VsnodeLists& vsnode_lists_;
  bool read_ = false;
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> by_vsnodes_;
};

using SymbolList = capnp::List<dbn2_0_0::DbnSymbolInfo>::Reader;

// Each input's symbols, fetched once: every fetch of a list counts against
// the bound on what the merge may read of a file.
std::vector<SymbolList> symbol_lists_of(const MergerInputs& inputs) {
  std::vector<SymbolList> lists;
  lists.reserve(inputs.size());
  for (const auto& input : inputs) lists.push_back(input.as<dbn2_0_0::DbnTopoInfo>().getSymbols());
  return lists;
}

// A moved symbol whose address another vsnode's bitfiles hold is reached
// there through a remote segment, which must reach its new segment too:
// patching the merged program could not place it otherwise.
bool check_remote_uses(RemoteSegments& remotes, const std::vector<SymbolList>& symbol_lists, const GlobalState& g,
                       const SegmentData& sd, uint32_t v, uint32_t h, uint32_t t, const std::vector<uint32_t>& moved,
                       char* err) {
  // Whether each vsnode reaches `t`, asked once per vsnode.
  std::map<uint32_t, bool> reached;
  for (uint32_t s : moved) {
    for (uint64_t source : g.linked_symbols.at(s).sources) {
      const uint32_t i = static_cast<uint32_t>(source & 0xFFFFFFFFu);
      auto symbol = symbol_lists.at(i)[static_cast<uint32_t>(source >> 32)];
      for (auto op : symbol.getSectionUses()) {
        const uint32_t w = op.getVsnode();
        if (w == v) continue;
        auto known = reached.find(w);
        if (known == reached.end()) known = reached.emplace(w, remotes.reaches(sd, v, w, t)).first;
        if (known->second) continue;
        return fail(err, "post_redirect_syminit_to_ddr: symbol \"", symbol.getName().cStr(), "\" of DBN ", i + 1,
                    " moves from merged segment ", h, " to merged segment ", t, " of vsnode ", v, ", but vsnode ", w,
                    " uses it and has no remote segment that reaches merged segment ", t);
      }
    }
  }
  return true;
}

}  // namespace

bool post_redirect_syminit_to_ddr(const MergerInputs& inputs, char* err, LocalState context) {
  GlobalState& g = *context.global;
  if (!g.options.migrate_syminit_to_ddr) return true;
  if (g.options.link_dbns || g.options.modular_link) {
    return fail(err, "migrate_syminit_to_ddr requires !link_dbns && !modular_link");
  }
  const std::vector<SymbolList> symbol_lists = symbol_lists_of(inputs);
  const VsnodeLists vsnode_lists = merge_internal::vsnode_lists_of(inputs);
  RemoteSegments remotes(vsnode_lists);
  for (auto& [v, sd] : g.segment_data) {
    const auto lists = merge_internal::segment_lists_of(vsnode_lists, v);
    struct Front {
      uint32_t h;
      uint64_t bytes;
    };
    std::vector<Front> fronts;
    for (uint32_t h = 0; h < sd.local_segments.size(); ++h) {
      MergedSegmentKey key;
      if (!merge_internal::merged_segment_key(sd.local_segments[h], lists, err, key)) return false;
      if (key.mem_location != merge_internal::kHbm) continue;
      const auto j = first_source(sd.local_segments[h]);
      if (j && sd.local_segments[h].source_offsets[*j] != 0) fronts.push_back({h, sd.local_segments[h].source_offsets[*j]});
    }
    if (fronts.empty()) continue;

    std::optional<uint32_t> target;
    for (uint32_t t = 0; t < sd.local_segments.size() && !target; ++t) {
      MergedSegmentKey key;
      if (!merge_internal::merged_segment_key(sd.local_segments[t], lists, err, key)) return false;
      if (key == MergedSegmentKey{merge_internal::kDdr, 1, 0}) target = t;
    }
    if (!target) {
      MergedSegment segment(g.num_inputs);
      segment.size = 0;
      segment.explicit_key = MergedSegmentKey{merge_internal::kDdr, 1, 0};
      target = static_cast<uint32_t>(sd.local_segments.size());
      sd.local_segments.push_back(std::move(segment));
    }
    MergedSegment& t = sd.local_segments[*target];
    if (!qv::spec::ArchSpec::is_arch_set()) return fail(err, "post_redirect_syminit_to_ddr: ", merge_internal::kNoGeneration);
    merge_internal::expose_segment_to_all_agcus(t, g);
    const auto tj = first_source(t);
    uint64_t d0 = tj ? t.source_offsets[*tj] : 0;

    for (const Front& f : fronts) {
      MergedSegment& h = sd.local_segments[f.h];
      // Offsets in the target lie within its size: checking the size covers them.
      uint64_t grown = 0;
      if (!merge_internal::checked_add(t.size, f.bytes, grown)) {
        return fail(err, "post_redirect_syminit_to_ddr: merged segment ", *target, " of vsnode ", v,
                    " would be larger than 2^64 bytes");
      }
      std::vector<uint32_t> moved;
      for (const auto& [s, offset] : h.symbol_offsets) {
        if (offset < f.bytes) moved.push_back(s);
      }
      if (!check_remote_uses(remotes, symbol_lists, g, sd, v, f.h, *target, moved, err)) return false;
      for (auto& [s, offset] : t.symbol_offsets) {
        if (offset >= d0) offset += f.bytes;
      }
      for (uint32_t s : moved) t.symbol_offsets[s] = h.symbol_offsets.at(s) + d0;
      for (uint32_t j = 0; j < t.source_segment_ids.size(); ++j) {
        if (t.source_segment_ids[j]) t.source_offsets[j] += f.bytes;
      }
      t.size = grown;
      for (uint32_t s : moved) h.symbol_offsets.erase(s);
      for (auto& [s, offset] : h.symbol_offsets) offset -= f.bytes;
      for (uint32_t j = 0; j < h.source_segment_ids.size(); ++j) {
        if (h.source_segment_ids[j]) h.source_offsets[j] -= f.bytes;
      }
      h.size -= f.bytes;
      for (uint32_t s : moved) g.redirected_symbol_segments[s] = *target;
      d0 += f.bytes;
    }
  }
  return true;
}

}  // namespace dbn_merge
