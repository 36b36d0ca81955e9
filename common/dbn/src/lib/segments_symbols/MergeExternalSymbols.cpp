// External symbols (symbol-init data, and with linking user-facing tensors
// and weights) get places of their own at the front of their merged local
// segment; each input's remaining data follows with those ranges cut out.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "dbn/MergeSegments"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnSymbolInfo;
using dbn2_0_0::DbnTopoInfo;
using merge_internal::fail;

namespace {

constexpr uint64_t kSymbolAlignment = 512;

struct SegSym {
  uint32_t global_id;
  uint64_t offset;
};

// Where a merged symbol was placed; by the symbol's merged index, which is
// dense, so one flat array holds them all.
struct Placement {
  uint32_t vsnode_id = 0;
  uint32_t merged_segment_id = 0;
  bool placed = false;
};

uint64_t key_of(uint32_t v, uint32_t ms) { return (uint64_t{v} << 32) | ms; }

struct Interval {
  uint64_t start;
  uint64_t end;
};

struct Gap {
  uint64_t first;
  uint64_t shift;
};

}  // namespace

bool handle_external_symbols(const MergerInputs& inputs, capnp::DynamicValue::Builder& output, char* err,
                             LocalState context) {
  GlobalState& g = *context.global;
  auto merged = output.as<DbnTopoInfo>().asReader();
  auto merged_symbols = merged.getSymbols();
  std::vector<DbnTopoInfo::Reader> topos;
  for (const auto& input : inputs) topos.push_back(input.as<DbnTopoInfo>());

  std::vector<Placement> placements(merged_symbols.size());
  std::unordered_map<uint64_t, std::unordered_map<uint32_t, std::vector<SegSym>>> segment_symbols;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    auto symbols = topos[i].getSymbols();
    for (uint32_t s = 0; s < symbols.size(); ++s) {
      auto sym = symbols[s];
      const auto& remap = g.symbol_remap.at(i);
      auto found = remap.find(s);
      if (found == remap.end()) {
        return fail(err, "Couldn't find global id for DBN ", i, " symbol \"", sym.getName().cStr(), "\"");
      }
      const uint32_t gid = found->second;
      const uint32_t v = sym.getVsnodeId();
      const uint32_t seg = sym.getSegmentId();
      const auto& map = g.segment_data_get(v).segment_map.at(i);
      auto ms = map.find(seg);
      if (ms == map.end()) {
        return fail(err, "Could not find MergedSegment for symbol ", s, " in DBN ", i + 1, " in vsnode ", v,
                    ", segment ", seg);
      }
      if (gid >= placements.size()) placements.resize(std::size_t{gid} + 1);
      if (const Placement* p = &placements[gid]; p->placed) {
        if (p->vsnode_id != v) return fail(err, "Mismatching vsnode id for linked symbol ", s, " in DBN ", i + 1);
        if (p->merged_segment_id != ms->second) {
          return fail(err, "Mismatching merged segment id for linked symbol ", s, " in DBN ", i + 1);
        }
      }
      placements[gid] = {v, ms->second, true};
      segment_symbols[key_of(v, ms->second)][i].push_back({gid, sym.getSegmentOffset()});
    }
  }

  const bool linking = g.options.link_dbns || g.options.modular_link || g.options.replace_schedules;
  auto user_facing = [&](DbnSymbolInfo::Reader s) { return linking && static_cast<uint16_t>(s.getSourceAnnotation()) == 0; };
  auto sym_init = [&](DbnSymbolInfo::Reader s) { return s.getInitFuncId() != 0; };
  auto weights = [&](DbnSymbolInfo::Reader s) { return linking && static_cast<uint16_t>(s.getWeightAnnotation()) == 1; };

  std::unordered_set<uint32_t> sub_symbols;
  std::unordered_map<uint32_t, std::vector<uint32_t>> group_subs;
  for (auto table : merged.getSymbolGroupingTables()) {
    auto subs = table.getSubSymbolIds();
    std::vector<uint32_t> list;
    for (uint32_t u : subs) list.push_back(u);
    for (uint32_t u : list) sub_symbols.insert(u);
    if (list.empty()) continue;
    std::size_t u_count = 0, i_count = 0, w_count = 0;
    for (uint32_t u : list) {
      auto s = merged_symbols[u];
      u_count += user_facing(s) ? 1 : 0;
      i_count += sym_init(s) ? 1 : 0;
      w_count += weights(s) ? 1 : 0;
    }
    const char* what = nullptr;
    std::size_t count = 0;
    if (u_count > 0) {
      what = " to be user facing.";
      count = u_count;
    } else if (i_count > 0) {
      what = " to be sym init.";
      count = i_count;
    } else if (w_count > 0) {
      what = " to be weights.";
      count = w_count;
    } else {
      continue;
    }
    if (count != list.size()) return fail(err, "Expect all sub symbols in group ", table.getGroupSymbolId(), what);
    group_subs[table.getGroupSymbolId()] = list;
  }

  std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> external;
  for (uint32_t s = 0; s < merged_symbols.size(); ++s) {
    if (sub_symbols.count(s) != 0) continue;
    if (s >= placements.size() || !placements[s].placed) {
      return fail(err, "Couldn't find merged segment for global symbol \"", merged_symbols[s].getName().cStr(), "\"");
    }
    auto sym = merged_symbols[s];
    if (group_subs.count(s) != 0 || user_facing(sym) || sym_init(sym) || weights(sym)) {
      external[placements[s].vsnode_id][placements[s].merged_segment_id].push_back(s);
    }
  }

  for (auto& [v, segments] : external) {
    SegmentData& sd = g.segment_data.at(v);
    for (auto& [ms, list] : segments) {
      MergedSegment& m = sd.local_segments.at(ms);
      auto& by_input = segment_symbols.at(key_of(v, ms));
      std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
        return merged_symbols[a].getSegmentOffset() < merged_symbols[b].getSegmentOffset();
      });
      auto too_large = [&] {
        return fail(err, "handle_external_symbols: the symbols of merged segment ", ms, " of vsnode ", v,
                    " would reach beyond 2^64 bytes");
      };
      uint64_t cursor = 0;
      for (uint32_t s : list) {
        m.symbol_offsets[s] = cursor;
        if (auto gs = group_subs.find(s); gs != group_subs.end()) {
          const uint64_t base = merged_symbols[s].getSegmentOffset();
          for (uint32_t u : gs->second) m.symbol_offsets[u] = merged_symbols[u].getSegmentOffset() - base + cursor;
        }
        uint64_t bytes = 0;
        if (!merge_internal::checked_align(merged_symbols[s].getSize(), kSymbolAlignment, bytes) ||
            !merge_internal::checked_add(cursor, bytes, cursor)) {
          return too_large();
        }
      }
      if (cursor > uint64_t{INT64_MAX}) return too_large();
      int64_t size = static_cast<int64_t>(cursor);
      for (uint32_t j = 0; j < g.num_inputs; ++j) {
        if (!m.source_segment_ids.at(j)) {
          m.source_offsets[j] = 0;
          continue;
        }
        std::vector<Interval> intervals;
        auto input_symbols = topos.at(j).getSymbols();
        for (uint32_t s : list) {
          for (uint64_t source : g.linked_symbols.at(s).sources) {
            if (static_cast<uint32_t>(source & 0xFFFFFFFFu) != j) continue;
            auto sym = input_symbols[static_cast<uint32_t>(source >> 32)];
            const uint64_t start = sym.getSegmentOffset();
            uint64_t bytes = 0;
            uint64_t end = 0;
            if (!merge_internal::checked_align(sym.getSize(), kSymbolAlignment, bytes) ||
                !merge_internal::checked_add(start, bytes, end)) {
              return too_large();
            }
            intervals.push_back({start, end});
          }
        }
        std::stable_sort(intervals.begin(), intervals.end(),
                         [](const Interval& a, const Interval& b) { return a.start < b.start; });
        std::vector<Gap> gaps;
        uint64_t covered = 0;
        uint64_t kept = 0;
        for (const Interval& iv : intervals) {
          if (covered < iv.start) {
            gaps.push_back({covered, cursor + kept - covered});
            kept += iv.start - covered;
          }
          covered = std::max(covered, iv.end);
        }
        if (covered < m.source_sizes.at(j)) {
          gaps.push_back({covered, cursor + kept - covered});
          kept += m.source_sizes[j] - covered;
        }
        if (auto t = by_input.find(j); t != by_input.end()) {
          for (const SegSym& ss : t->second) {
            if (m.symbol_offsets.count(ss.global_id) != 0) continue;
            auto after = std::upper_bound(gaps.begin(), gaps.end(), ss.offset,
                                          [](uint64_t o, const Gap& gap) { return o < gap.first; });
            const uint64_t shift = after == gaps.begin() ? cursor : std::prev(after)->shift;
            m.symbol_offsets[ss.global_id] = ss.offset + shift;
          }
        }
        m.source_offsets[j] = cursor;
        uint64_t end = 0;
        if (!merge_internal::checked_add(cursor, kept, end) || end > uint64_t{INT64_MAX}) return too_large();
        size = std::max(size, static_cast<int64_t>(end));
      }
      if (size <= 0) {
        return fail(err, "Couldn't determine segment size for merged local segment at chip ", v,
                    " merged segment id ", ms);
      }
      m.size = static_cast<uint64_t>(size);
    }
  }
  return true;
}

}  // namespace dbn_merge
