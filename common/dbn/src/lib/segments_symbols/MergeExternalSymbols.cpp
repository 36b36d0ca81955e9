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
  uint64_t size;
};

// Where a merged symbol was placed; by the symbol's merged index, which is
// dense, so one flat array holds them all.
struct Placement {
  uint32_t vsnode_id = 0;
  uint32_t merged_segment_id = 0;
  bool placed = false;
};

uint64_t key_of(uint32_t v, uint32_t ms) { return (uint64_t{v} << 32) | ms; }

// The bytes an external symbol takes in one input, by its merged index.
struct Interval {
  uint64_t start;
  uint64_t end;
  uint32_t symbol;
};

struct Gap {
  uint64_t first;
  uint64_t shift;
};

// Where each merged symbol lives, and which input symbols share each merged
// segment (by vsnode and merged segment id, then by input).
using SegmentSymbols = std::unordered_map<uint64_t, std::unordered_map<uint32_t, std::vector<SegSym>>>;

// The classes of symbols that get places of their own.
struct ExternalKinds {
  bool linking = false;
  bool user_facing(DbnSymbolInfo::Reader s) const {
    return linking && static_cast<uint16_t>(s.getSourceAnnotation()) == 0;
  }
  static bool sym_init(DbnSymbolInfo::Reader s) { return s.getInitFuncId() != 0; }
  bool weights(DbnSymbolInfo::Reader s) const { return linking && static_cast<uint16_t>(s.getWeightAnnotation()) == 1; }
  bool any(DbnSymbolInfo::Reader s) const { return user_facing(s) || sym_init(s) || weights(s); }
};

// Sub-symbols of groups, and the groups whose members are all of one
// external class (by group symbol id).
struct Groups {
  std::unordered_set<uint32_t> sub_symbols;
  std::unordered_map<uint32_t, std::vector<uint32_t>> external_subs;
};

// One merged segment being laid out.
struct SegmentLayoutStep {
  GlobalState &g;
  capnp::List<DbnSymbolInfo>::Reader merged_symbols;
  // Each input's symbols, fetched once for all segments: every fetch of a
  // list counts its elements against the bound on what the merge may read
  // of a file, and a fetch per segment charged vsnodes times symbols.
  const std::vector<capnp::List<DbnSymbolInfo>::Reader> &input_symbols;
  const Groups &groups;
  char *err;
  uint32_t v;
  uint32_t ms;

  bool too_large() const {
    return fail(err, "handle_external_symbols: the symbols of merged segment ", ms, " of vsnode ", v,
                " would reach beyond 2^64 bytes");
  }
};

bool place_symbols(const std::vector<DbnTopoInfo::Reader> &topos, GlobalState &g, char *err,
                   std::vector<Placement> &placements, SegmentSymbols &segment_symbols) {
  for (uint32_t i = 0; i < topos.size(); ++i) {
    auto symbols = topos[i].getSymbols();
    for (uint32_t s = 0; s < symbols.size(); ++s) {
      auto sym = symbols[s];
      const auto &remap = g.symbol_remap.at(i);
      auto found = remap.find(s);
      if (found == remap.end()) {
        return fail(err, "Couldn't find global id for DBN ", i, " symbol \"", sym.getName().cStr(), "\"");
      }
      const uint32_t gid = found->second;
      const uint32_t v = sym.getVsnodeId();
      const uint32_t seg = sym.getSegmentId();
      const auto &map = g.segment_data_get(v).segment_map.at(i);
      auto ms = map.find(seg);
      if (ms == map.end()) {
        return fail(err, "Could not find MergedSegment for symbol ", s, " in DBN ", i + 1, " in vsnode ", v,
                    ", segment ", seg);
      }
      if (gid >= placements.size()) placements.resize(std::size_t{gid} + 1);
      if (const Placement *p = &placements[gid]; p->placed) {
        if (p->vsnode_id != v) return fail(err, "Mismatching vsnode id for linked symbol ", s, " in DBN ", i + 1);
        if (p->merged_segment_id != ms->second) {
          return fail(err, "Mismatching merged segment id for linked symbol ", s, " in DBN ", i + 1);
        }
      }
      placements[gid] = {v, ms->second, true};
      segment_symbols[key_of(v, ms->second)][i].push_back({gid, sym.getSegmentOffset(), sym.getSize()});
    }
  }
  return true;
}

// A group's members must all be of the first external class any of them
// has; such a group is laid out as one.
bool group_symbols(DbnTopoInfo::Reader merged, const ExternalKinds &kinds, char *err, Groups &groups) {
  auto merged_symbols = merged.getSymbols();
  for (auto table : merged.getSymbolGroupingTables()) {
    auto subs = table.getSubSymbolIds();
    std::vector<uint32_t> list;
    for (uint32_t u : subs) list.push_back(u);
    for (uint32_t u : list) groups.sub_symbols.insert(u);
    if (list.empty()) continue;
    std::size_t u_count = 0, i_count = 0, w_count = 0;
    for (uint32_t u : list) {
      auto s = merged_symbols[u];
      u_count += kinds.user_facing(s) ? 1 : 0;
      i_count += ExternalKinds::sym_init(s) ? 1 : 0;
      w_count += kinds.weights(s) ? 1 : 0;
    }
    const char *what = nullptr;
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
    groups.external_subs[table.getGroupSymbolId()] = list;
  }
  return true;
}

// The external symbols by vsnode and merged segment, in symbol order.
bool collect_external(capnp::List<DbnSymbolInfo>::Reader merged_symbols, const std::vector<Placement> &placements,
                      const Groups &groups, const ExternalKinds &kinds, char *err,
                      std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> &external) {
  for (uint32_t s = 0; s < merged_symbols.size(); ++s) {
    if (groups.sub_symbols.count(s) != 0) continue;
    if (s >= placements.size() || !placements[s].placed) {
      return fail(err, "Couldn't find merged segment for global symbol \"", merged_symbols[s].getName().cStr(), "\"");
    }
    auto sym = merged_symbols[s];
    if (groups.external_subs.count(s) != 0 || kinds.any(sym)) {
      external[placements[s].vsnode_id][placements[s].merged_segment_id].push_back(s);
    }
  }
  return true;
}

// The external symbols side by side from offset 0 in offset order, each
// group's members at their offsets within it; `cursor` ends past them.
bool place_external_front(const SegmentLayoutStep &step, MergedSegment &m, std::vector<uint32_t> &list,
                          uint64_t &cursor) {
  std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
    return step.merged_symbols[a].getSegmentOffset() < step.merged_symbols[b].getSegmentOffset();
  });
  cursor = 0;
  for (uint32_t s : list) {
    m.symbol_offsets[s] = cursor;
    if (auto gs = step.groups.external_subs.find(s); gs != step.groups.external_subs.end()) {
      const uint64_t base = step.merged_symbols[s].getSegmentOffset();
      for (uint32_t u : gs->second) {
        const uint64_t at = step.merged_symbols[u].getSegmentOffset();
        if (at < base) {
          return fail(step.err, "handle_external_symbols: sub symbol \"", step.merged_symbols[u].getName().cStr(),
                      "\" at byte ", at, " lies before its group symbol \"", step.merged_symbols[s].getName().cStr(),
                      "\" at byte ", base, " in merged segment ", step.ms, " of vsnode ", step.v);
        }
        uint64_t placed = 0;
        if (!merge_internal::checked_add(at - base, cursor, placed)) return step.too_large();
        m.symbol_offsets[u] = placed;
      }
    }
    uint64_t bytes = 0;
    if (!merge_internal::checked_align(step.merged_symbols[s].getSize(), kSymbolAlignment, bytes) ||
        !merge_internal::checked_add(cursor, bytes, cursor)) {
      return step.too_large();
    }
  }
  return cursor <= uint64_t{INT64_MAX} || step.too_large();
}

// The ranges input `j`'s copies of the external symbols took, by start.
bool external_ranges(const SegmentLayoutStep &step, const std::vector<uint32_t> &list, uint32_t j,
                     std::vector<Interval> &intervals) {
  auto input_symbols = step.input_symbols.at(j);
  for (uint32_t s : list) {
    for (uint64_t source : step.g.linked_symbols.at(s).sources) {
      if (static_cast<uint32_t>(source & 0xFFFFFFFFu) != j) continue;
      auto sym = input_symbols[static_cast<uint32_t>(source >> 32)];
      const uint64_t start = sym.getSegmentOffset();
      uint64_t bytes = 0;
      uint64_t end = 0;
      if (!merge_internal::checked_align(sym.getSize(), kSymbolAlignment, bytes) ||
          !merge_internal::checked_add(start, bytes, end)) {
        return step.too_large();
      }
      intervals.push_back({start, end, s});
    }
  }
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval &a, const Interval &b) { return a.start < b.start; });
  return true;
}

// The external range (of `intervals`, sorted by start, with `reach`[k] the
// furthest end among the first k + 1) that holds byte `offset`; the one that
// starts last when ranges overlap. Null when the byte lies in a gap.
const Interval *containing_range(const std::vector<Interval> &intervals, const std::vector<uint64_t> &reach,
                                 uint64_t offset) {
  auto after = std::upper_bound(intervals.begin(), intervals.end(), offset,
                                [](uint64_t o, const Interval &iv) { return o < iv.start; });
  for (auto k = static_cast<std::size_t>(after - intervals.begin()); k > 0 && reach[k - 1] > offset; --k) {
    if (offset < intervals[k - 1].end) return &intervals[k - 1];
  }
  return nullptr;
}

// A symbol whose bytes lie in an external range (an alias of the external
// symbol, or one in its rounding slack) moves to the front with that range.
bool place_with_range(const SegmentLayoutStep &step, MergedSegment &m, const Interval &range, const SegSym &ss,
                      uint32_t j) {
  if (ss.size > range.end - ss.offset) {
    return fail(step.err, "handle_external_symbols: symbol \"", step.merged_symbols[ss.global_id].getName().cStr(),
                "\" of DBN ", j + 1, " (", ss.size, " bytes at byte ", ss.offset, ") reaches past the end of the ",
                range.end - range.start, " bytes that external symbol \"",
                step.merged_symbols[range.symbol].getName().cStr(), "\" takes from byte ", range.start,
                " in merged segment ", step.ms, " of vsnode ", step.v);
  }
  const uint64_t front = m.symbol_offsets.at(range.symbol);
  m.symbol_offsets[ss.global_id] = front + (ss.offset - range.start);
  return true;
}

// Input `j`'s remaining data after `cursor` with the external ranges cut
// out: its other symbols move by the shift of the gap they lie in, or with
// the range they lie in. Returns through `end` where its data stops.
bool place_input_rest(const SegmentLayoutStep &step, MergedSegment &m, const std::vector<uint32_t> &list,
                      const std::unordered_map<uint32_t, std::vector<SegSym>> &by_input, uint32_t j, uint64_t cursor,
                      uint64_t &end) {
  std::vector<Interval> intervals;
  if (!external_ranges(step, list, j, intervals)) return false;
  std::vector<Gap> gaps;
  std::vector<uint64_t> reach;
  reach.reserve(intervals.size());
  uint64_t covered = 0;
  uint64_t kept = 0;
  for (const Interval &iv : intervals) {
    if (covered < iv.start) {
      gaps.push_back({covered, cursor + kept - covered});
      kept += iv.start - covered;
    }
    covered = std::max(covered, iv.end);
    reach.push_back(covered);
  }
  if (covered < m.source_sizes.at(j)) {
    gaps.push_back({covered, cursor + kept - covered});
    kept += m.source_sizes[j] - covered;
  }
  if (auto t = by_input.find(j); t != by_input.end()) {
    for (const SegSym &ss : t->second) {
      if (m.symbol_offsets.count(ss.global_id) != 0) continue;
      if (const Interval *range = containing_range(intervals, reach, ss.offset)) {
        if (!place_with_range(step, m, *range, ss, j)) return false;
        continue;
      }
      auto after = std::upper_bound(gaps.begin(), gaps.end(), ss.offset,
                                    [](uint64_t o, const Gap &gap) { return o < gap.first; });
      const uint64_t shift = after == gaps.begin() ? cursor : std::prev(after)->shift;
      m.symbol_offsets[ss.global_id] = ss.offset + shift;
    }
  }
  m.source_offsets[j] = cursor;
  if (!merge_internal::checked_add(cursor, kept, end) || end > uint64_t{INT64_MAX}) return step.too_large();
  return true;
}

bool lay_out_segment(const SegmentLayoutStep &step, std::vector<uint32_t> &list,
                     const std::unordered_map<uint32_t, std::vector<SegSym>> &by_input) {
  MergedSegment &m = step.g.segment_data.at(step.v).local_segments.at(step.ms);
  uint64_t cursor = 0;
  if (!place_external_front(step, m, list, cursor)) return false;
  int64_t size = static_cast<int64_t>(cursor);
  for (uint32_t j = 0; j < step.g.num_inputs; ++j) {
    if (!m.source_segment_ids.at(j)) {
      m.source_offsets[j] = 0;
      continue;
    }
    uint64_t end = 0;
    if (!place_input_rest(step, m, list, by_input, j, cursor, end)) return false;
    size = std::max(size, static_cast<int64_t>(end));
  }
  if (size <= 0) {
    return fail(step.err, "Couldn't determine segment size for merged local segment at chip ", step.v,
                " merged segment id ", step.ms);
  }
  m.size = static_cast<uint64_t>(size);
  return true;
}

}  // namespace

bool handle_external_symbols(const MergerInputs &inputs, capnp::DynamicValue::Builder &output, char *err,
                             LocalState context) {
  GlobalState &g = *context.global;
  auto merged = output.as<DbnTopoInfo>().asReader();
  auto merged_symbols = merged.getSymbols();
  std::vector<DbnTopoInfo::Reader> topos;
  for (const auto &input : inputs) topos.push_back(input.as<DbnTopoInfo>());

  std::vector<Placement> placements(merged_symbols.size());
  SegmentSymbols segment_symbols;
  if (!place_symbols(topos, g, err, placements, segment_symbols)) return false;

  const ExternalKinds kinds{g.options.link_dbns || g.options.modular_link || g.options.replace_schedules};
  Groups groups;
  if (!group_symbols(merged, kinds, err, groups)) return false;

  std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> external;
  if (!collect_external(merged_symbols, placements, groups, kinds, err, external)) return false;

  std::vector<capnp::List<DbnSymbolInfo>::Reader> input_symbols;
  input_symbols.reserve(topos.size());
  for (const auto &topo : topos) input_symbols.push_back(topo.getSymbols());
  for (auto &[v, segments] : external) {
    for (auto &[ms, list] : segments) {
      const SegmentLayoutStep step{g, merged_symbols, input_symbols, groups, err, v, ms};
      if (!lay_out_segment(step, list, segment_symbols.at(key_of(v, ms)))) return false;
    }
  }
  return true;
}

}  // namespace dbn_merge
