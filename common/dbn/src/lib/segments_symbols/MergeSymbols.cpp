// Symbol linking and the merged symbol list.
#include "dbn/MergeSymbols"

#include <capnp/any.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/ListSlot"
#include "common/dbn/src/lib/segments_symbols/internal/ReplicaTables"
#include "common/dbn/src/lib/segments_symbols/internal/ShardedSymbol"
#include "dbn/MergeCore"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnSymbolInfo;
using dbn2_0_0::DbnTopoInfo;
using merge_internal::fail;
using merge_internal::text;
using merge_internal::ShardedSymbol;

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint16_t kRegularSymbol = 0;
constexpr uint16_t kSharedSymbol = 2;

uint64_t source_of(uint32_t input, uint32_t symbol) { return (uint64_t{symbol} << 32) | input; }

// The stripped program keeps a placeholder and the symbols with an init
// function, unchanged.
void strip_symbols(const std::vector<DbnTopoInfo::Reader>& topos, GlobalState& g,
                   merge_internal::TopoListField<DbnSymbolInfo>& symbols, const LocalState& ctx) {
  uint32_t count = 1;
  for (auto topo : topos) {
    for (auto s : topo.getSymbols()) count += s.getInitFuncId() != 0 ? 1 : 0;
  }
  ctx.init_output(count);
  auto placeholder = symbols.list[0];
  placeholder.setName("dummy_symbol");
  placeholder.initHostOffset(1).set(0, 0);
  placeholder.setSize(2);
  auto format = placeholder.initHostFormat();
  format.setDtype(static_cast<dbn2_0_0::DbnSymbolObjType>(12));
  format.setMemoryLayout(static_cast<dbn2_0_0::DbnMemoryLayout>(2));
  format.initDims(1).set(0, 1);
  format.initDimsOrder(1).set(0, 0);
  placeholder.setDeviceFormat(format.asReader());
  g.linked_symbols.push_back({0, kAllOnes, {kAllOnes}});

  uint32_t h = 1;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    auto list = topos[i].getSymbols();
    for (uint32_t j = 0; j < list.size(); ++j) {
      if (list[j].getInitFuncId() == 0) continue;
      g.linked_symbols.push_back({h, kAllOnes, {source_of(i, j)}});
      g.symbol_remap.at(i)[j] = h;
      symbols.list.setWithCaveats(h, list[j]);
      ++h;
    }
  }
}

void remap_dims(capnp::List<uint64_t>::Builder dims, uint32_t input, const GlobalState& g) {
  for (uint32_t k = 0; k < dims.size(); ++k) {
    if (dims[k] != kAllOnes) dims.set(k, g.dimension_name_remap.at(input).at(static_cast<uint32_t>(dims[k])));
  }
}

// The inputs a group's members come from, sorted and each once (one small
// vector per group, not a tree node per member).
std::vector<uint32_t> inputs_of(const merge_internal::ShardGroup& group) {
  std::vector<uint32_t> inputs;
  inputs.reserve(group.members.size());
  for (const auto& m : group.members) inputs.push_back(m.input_index);
  std::sort(inputs.begin(), inputs.end());
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  return inputs;
}

// What the committed symbols add to the tables, counted in one pass over them
// (a large merge's tracked symbols fill tens of megabytes).
struct CommitCounts {
  uint64_t groups = 0;                      // merged symbols
  std::vector<size_t> members_per_input;    // input symbols, by input
  std::vector<size_t> generated_per_input;  // generated symbols committed alone, by input
};

CommitCounts count_commits(const std::vector<ShardedSymbol>& tracked, const GlobalState& g) {
  const size_t inputs = g.symbol_remap.size();
  CommitCounts counts{0, std::vector<size_t>(inputs, 0), std::vector<size_t>(inputs, 0)};
  auto count = [&](const merge_internal::ShardMember& m) {
    if (m.input_index < inputs) ++counts.members_per_input[m.input_index];
  };
  for (const ShardedSymbol& t : tracked) {
    if (t.single) {
      ++counts.groups;
      count(*t.single);
      const bool generated = static_cast<uint16_t>(t.single->symbol.getSourceAnnotation()) == 1;
      if (generated && t.single->input_index < inputs) ++counts.generated_per_input[t.single->input_index];
    }
    for (const auto& [key, shards] : t.shards) {
      counts.groups += shards.groups.size();
      for (const auto& group : shards.groups) {
        for (const auto& m : group.members) count(m);
      }
    }
  }
  return counts;
}

// Sizes the tables that the committed symbols add to, so that none of them
// grows, and rehashes its nodes, step by step.
void reserve_for(const CommitCounts& counts, GlobalState& g) {
  for (size_t i = 0; i < counts.members_per_input.size(); ++i) {
    g.symbol_remap[i].reserve(g.symbol_remap[i].size() + counts.members_per_input[i]);
  }
  g.symbol_names.reserve(g.symbol_names.size() + counts.groups);
  g.linked_symbols.reserve(g.linked_symbols.size() + counts.groups);
}

// Every shard placement of a linked name must hold members of the same inputs.
bool check_linked_inputs(const ShardedSymbol& t, char* err) {
  const std::string& name = t.name.value();
  const merge_internal::ShardKey* first_key = nullptr;
  std::vector<uint32_t> reference;
  for (const auto& [key, shards] : t.shards) {
    const std::vector<uint32_t> key_reference = inputs_of(shards.groups.at(0));
    for (const auto& group : shards.groups) {
      if (inputs_of(group) != key_reference) {
        return fail(err, "Linked shards for symbol \"", name, "\" at ShardKey ", key.to_string(),
                    " have mismatching dbns.");
      }
    }
    if (first_key == nullptr) {
      first_key = &key;
      reference = key_reference;
    } else if (key_reference != reference) {
      return fail(err, "Linked shards for symbol \"", name, "\" at ShardKeys ", first_key->to_string(), " and ",
                  key.to_string(), " have mismatching dbns.");
    }
  }
  return true;
}

// The numbers of the fresh names given to one input's generated symbols, by
// the symbols' own names (views into the input, which outlives the merge).
// One flat, open-addressed table: a large program's generated symbols take
// neither a heap node nor heap strings each.
class FreshNameNumbers {
 public:
  void reserve(size_t n) {
    const size_t wanted = std::bit_ceil(std::max<size_t>(16, n * 2));
    if (wanted > slots_.size()) rehash(wanted);
  }

  // The number given to `name`: `next` when it is new (then `added`).
  uint32_t number_of(std::string_view name, uint32_t next, bool& added) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    const uint32_t hash = hash_of(name);
    Slot& slot = slots_[find(name, hash)];
    added = slot.data == nullptr;
    if (added) {
      slot = Slot{name.data(), static_cast<uint32_t>(name.size()), hash, next};
      ++size_;
    }
    return slot.number;
  }

  void prefetch(std::string_view name) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash_of(name) & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    const char* data = nullptr;  // null: free
    uint32_t length = 0;
    uint32_t hash = 0;
    uint32_t number = 0;
  };

  static uint32_t hash_of(std::string_view name) {
    const size_t h = std::hash<std::string_view>{}(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  size_t find(std::string_view name, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return i;
      if (slot.hash == hash && std::string_view(slot.data, slot.length) == name) return i;
    }
  }

  void rehash(size_t slot_count) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slot_count));
    for (const Slot& slot : old) {
      if (slot.data != nullptr) slots_[find(std::string_view(slot.data, slot.length), slot.hash)] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t size_ = 0;
};

// What the merged symbols committed so far share.
struct SymbolCommit {
  merge_internal::TopoListField<DbnSymbolInfo>& symbols;
  GlobalState& g;
  const LocalState& ctx;
  char* err;
  uint32_t output_index = 0;
  unsigned generated_count = 0;
  std::vector<FreshNameNumbers> fresh_names;  // by input
  std::unordered_map<std::string, uint32_t> replica_names;
  // The name being committed and the one being looked ahead at, reused so
  // that a prefixed name costs no allocation per symbol.
  std::string name;
  std::string name_ahead;
};

std::string_view name_of(DbnSymbolInfo::Reader symbol) {
  const capnp::Text::Reader name = symbol.getName();
  return std::string_view(name.cStr(), name.size());
}

bool is_generated(DbnSymbolInfo::Reader symbol) { return static_cast<uint16_t>(symbol.getSourceAnnotation()) == 1; }

// The merged name of an unlinked symbol of input `i0` named `name`, into `out`.
void unlinked_name(SymbolCommit& c, uint32_t i0, std::string_view name, bool generated, std::string& out) {
  if (auto prefix = c.g.options.name_prefixes.find(i0); prefix != c.g.options.name_prefixes.end()) {
    out.assign(prefix->second).append(name);
    return;
  }
  if (!generated) {
    out.assign(name);
    return;
  }
  // A name seen before keeps its fresh name.
  if (i0 >= c.fresh_names.size()) c.fresh_names.resize(size_t{i0} + 1);
  bool added = false;
  const uint32_t number = c.fresh_names[i0].number_of(name, c.generated_count, added);
  if (added) ++c.generated_count;
  out.assign("_compiler_generated_symbol_").append(std::to_string(number));
}

// Starts the cache misses of reading a symbol merged alone: its data and
// pointer sections, which follow each other.
void prefetch_symbol(const ShardedSymbol& t) {
  if (!t.single) return;
  const kj::ArrayPtr<const capnp::byte> data = capnp::AnyStruct::Reader(t.single->symbol).getDataSection();
  __builtin_prefetch(data.begin());
  __builtin_prefetch(data.end());
}

// Starts the cache misses of claiming the name of a symbol merged alone, a
// few symbols before it is committed: a large merge's name tables are
// megabytes of randomly probed slots. Only a guess where the name is not
// known yet (a generated symbol's fresh name): its table slot instead.
void prefetch_claim(SymbolCommit& c, const ShardedSymbol& t) {
  if (!t.single) return;
  const merge_internal::ShardMember& m = *t.single;
  std::string_view name = name_of(m.symbol);
  if (!c.g.options.modular_link) {
    const auto& prefixes = c.g.options.name_prefixes;
    if (auto prefix = prefixes.find(m.input_index); prefix != prefixes.end()) {
      c.name_ahead.assign(prefix->second).append(name);
      name = c.name_ahead;
    } else if (is_generated(m.symbol)) {
      if (m.input_index < c.fresh_names.size()) c.fresh_names[m.input_index].prefetch(name);
      return;
    }
  }
  c.g.symbol_names.prefetch(name);
}

// Regular names are unique among all symbols, replica names among the
// replicas of other inputs; shared names may repeat.
bool claim_name(SymbolCommit& c, uint16_t type, const std::string& merged_name, uint32_t i0) {
  if (type == kSharedSymbol) {
    c.g.symbol_names.insert(merged_name);
  } else if (type == kRegularSymbol) {
    if (!c.g.symbol_names.insert(merged_name)) {
      return fail(c.err, "At ", c.ctx.path, "[", c.output_index, "], found a symbol of name \"", merged_name,
                  "\" from DBN ", i0 + 1, ", but we already have a symbol with this name!");
    }
  } else {
    auto [it, inserted] = c.replica_names.try_emplace(merged_name, i0);
    if (!inserted && it->second != i0) {
      return fail(c.err, "At ", c.ctx.path, "[", c.output_index, "], found a replica symbol/sub symbol of name \"",
                  merged_name, "\" from DBN ", i0 + 1,
                  ", but we already have a replica symbol/sub symbol with this name!");
    }
  }
  return true;
}

// The members' section uses, in the merged numbering, less the dropped ones.
void write_section_uses(SymbolCommit& c, DbnSymbolInfo::Builder e, std::span<const merge_internal::ShardMember> members) {
  const GlobalState& g = c.g;
  auto section_of = [&](uint32_t input, uint32_t x) {
    if (g.section_remap.empty()) return input == 0 ? x : x + g.cumulative_dbn_section_counts.at(input - 1);
    return g.section_remap.at(input).at(x);
  };
  uint32_t kept = 0;
  for (const auto& m : members) {
    for (auto use : m.symbol.getSectionUses()) {
      kept += section_of(m.input_index, use.getSection()) != kSectionRemapDropped ? 1 : 0;
    }
  }
  auto uses = e.initSectionUses(kept);
  uint32_t next = 0;
  for (const auto& m : members) {
    for (auto use : m.symbol.getSectionUses()) {
      const uint32_t section = section_of(m.input_index, use.getSection());
      if (section == kSectionRemapDropped) continue;
      uses.setWithCaveats(next, use);
      uses[next++].setSection(section);
    }
  }
}

// One merged symbol from `members`, the first of which it copies.
bool commit_group(SymbolCommit& c, std::span<const merge_internal::ShardMember> members) {
  GlobalState& g = c.g;
  const merge_internal::ShardMember& m0 = members.front();
  const uint32_t i0 = m0.input_index;
  const size_t n = members.size();
  c.symbols.list.setWithCaveats(c.output_index, m0.symbol);
  DbnSymbolInfo::Builder e = c.symbols.list[c.output_index];

  std::string& merged_name = c.name;
  if (!g.options.modular_link && n == 1) {
    unlinked_name(c, i0, name_of(m0.symbol), is_generated(m0.symbol), merged_name);
    e.setName(merge_internal::as_text(merged_name));
  } else {
    merged_name.assign(name_of(m0.symbol));
  }
  if (!claim_name(c, static_cast<uint16_t>(e.getSymbolType()), merged_name, i0)) return false;

  remap_dims(e.getDeviceFormat().getDynamicDims(), i0, g);
  remap_dims(e.getHostFormat().getDynamicDims(), i0, g);
  remap_dims(e.getDynamicHostOffset(), i0, g);

  if (e.getInitFuncId() != 0) {
    if (n >= 2) {
      return fail(c.err, "Linked symbol \"", merged_name,
                  "\" has init function id. Don't currently support init function ids in linked symbols");
    }
    if (i0 > 0) e.setInitFuncId(e.getInitFuncId() + g.cumulative_dbn_symbol_function_count.at(i0 - 1));
  }

  write_section_uses(c, e, members);
  LinkedSymbolData linked{c.output_index, kAllOnes, {}};
  linked.sources.reserve(n);
  for (const auto& m : members) {
    linked.sources.push_back(source_of(m.input_index, m.symbol_index));
    g.symbol_remap.at(m.input_index)[m.symbol_index] = c.output_index;
  }
  g.linked_symbols.push_back(std::move(linked));
  ++c.output_index;
  return true;
}

// Sizes each input's table of generated names for the generated symbols it
// may rename (those of inputs without a name prefix, when not linking).
void reserve_generated_names(const CommitCounts& counts, SymbolCommit& c) {
  c.fresh_names.resize(counts.generated_per_input.size());
  if (c.g.options.modular_link) return;
  for (uint32_t i = 0; i < counts.generated_per_input.size(); ++i) {
    if (counts.generated_per_input[i] == 0 || c.g.options.name_prefixes.contains(i)) continue;
    c.fresh_names[i].reserve(counts.generated_per_input[i]);
  }
}

bool commit_symbols(merge_internal::TopoListField<DbnSymbolInfo>& symbols, const std::vector<ShardedSymbol>& tracked,
                    char* err, const LocalState& ctx) {
  GlobalState& g = *ctx.global;
  const CommitCounts counts = count_commits(tracked, g);
  ctx.init_output(static_cast<uint32_t>(counts.groups));
  reserve_for(counts, g);

  SymbolCommit c{symbols, g, ctx, err, 0, 0, {}, {}, {}, {}};
  reserve_generated_names(counts, c);
  // The input symbol first, then (once it is near) its name's slot.
  constexpr size_t kSymbolAhead = 16;
  constexpr size_t kNameAhead = 8;
  for (size_t k = 0; k < tracked.size(); ++k) {
    if (k + kSymbolAhead < tracked.size()) prefetch_symbol(tracked[k + kSymbolAhead]);
    if (k + kNameAhead < tracked.size()) prefetch_claim(c, tracked[k + kNameAhead]);
    const ShardedSymbol& t = tracked[k];
    if (t.single) {
      if (!commit_group(c, std::span(&*t.single, 1))) return false;
      continue;
    }
    if (!check_linked_inputs(t, err)) return false;
    for (const auto& [key, shards] : t.shards) {
      for (const auto& group : shards.groups) {
        if (!commit_group(c, group.members)) return false;
      }
    }
  }
  return true;
}

// Which symbols are linked by name across inputs; the rest are merged alone.
struct LinkableSymbols {
  const dbn_merging_options& options;
  bool linking;

  explicit LinkableSymbols(const dbn_merging_options& o)
      : options(o), linking(o.link_dbns || o.modular_link || o.replace_schedules) {}

  bool operator()(DbnSymbolInfo::Reader s) const {
    if (!linking || static_cast<uint16_t>(s.getSourceAnnotation()) != 0) return false;
    return options.modular_link || options.replace_schedules ||
           options.linked_symbol_names.count(text(s.getName())) != 0;
  }
};

bool has_any_symbols(const std::vector<DbnTopoInfo::Reader>& topos) {
  bool any_symbols = false;
  for (auto topo : topos) any_symbols = any_symbols || topo.hasSymbols();
  return any_symbols;
}

// Segment ids are local to their vsnode: look a symbol's segment up by both,
// or a later vsnode's segment of the same id would stand in.
using SegmentsByVsnode = std::unordered_map<uint64_t, dbn2_0_0::DbnSegmentInfo::Reader>;

uint64_t vsnode_segment_key(uint32_t vsnode, uint32_t segment) { return (uint64_t{vsnode} << 32) | segment; }

bool index_input_segments(DbnTopoInfo::Reader topo, uint32_t i, char* err, SegmentsByVsnode& segment_by_index) {
  auto vsnodes = topo.getVsnodeInfo();
  for (uint32_t v = 0; v < vsnodes.size(); ++v) {
    auto segments = vsnodes[v].getSegments();
    for (uint32_t l = 0; l < segments.size(); ++l) {
      if (segments[l].getId() != l) {
        return fail(err, "Expected local segment id to match segment index in DBN ", i + 1,
                    " DbnVsnodeInfo vsnode_id ", v);
      }
      segment_by_index.insert_or_assign(vsnode_segment_key(v, l), segments[l]);
    }
  }
  return true;
}

// The symbols of one input that its grouping tables name, as group or as sub.
struct GroupedSymbolIds {
  std::unordered_set<uint32_t> group_symbol_ids;
  std::unordered_set<uint32_t> sub_symbol_ids;
};

GroupedSymbolIds grouped_symbol_ids(DbnTopoInfo::Reader topo) {
  GroupedSymbolIds ids;
  for (auto table : topo.getSymbolGroupingTables()) {
    ids.group_symbol_ids.insert(table.getGroupSymbolId());
    for (uint32_t sub : table.getSubSymbolIds()) ids.sub_symbol_ids.insert(sub);
  }
  return ids;
}

// The symbols of all inputs, linked ones gathered under their name.
struct SymbolTracking {
  GlobalState& g;
  char* err;
  std::vector<ShardedSymbol> tracked;
  std::unordered_map<std::string, size_t> tracked_by_name;
};

bool track_linked_symbol(SymbolTracking& t, const GroupedSymbolIds& grouped, uint32_t i, uint32_t j,
                         DbnSymbolInfo::Reader s, dbn2_0_0::DbnSegmentInfo::Reader segment) {
  const std::string name = text(s.getName());
  if (grouped.group_symbol_ids.count(j) != 0) {
    return fail(t.err, "Attempted to link symbol \"", name, "\". Don't support linking group symbols.");
  }
  if (grouped.sub_symbol_ids.count(j) != 0) {
    return fail(t.err, "Attempted to link symbol \"", name, "\". Don't support linking sub symbols.");
  }
  auto found = t.tracked_by_name.find(name);
  if (found != t.tracked_by_name.end()) {
    return t.tracked[found->second].add(i, j, s, segment, t.g.dimension_name_remap, t.err);
  }
  t.tracked.emplace_back();
  if (!t.tracked.back().add(i, j, s, segment, t.g.dimension_name_remap, t.err)) return false;
  t.tracked_by_name[name] = t.tracked.size() - 1;
  return true;
}

bool track_input_symbols(SymbolTracking& t, const LinkableSymbols& is_linkable, DbnTopoInfo::Reader topo,
                         uint32_t i) {
  SegmentsByVsnode segment_by_index;
  if (!index_input_segments(topo, i, t.err, segment_by_index)) return false;
  const GroupedSymbolIds grouped = grouped_symbol_ids(topo);
  auto list = topo.getSymbols();
  for (uint32_t j = 0; j < list.size(); ++j) {
    DbnSymbolInfo::Reader s = list[j];
    auto segment = segment_by_index.at(vsnode_segment_key(s.getVsnodeId(), s.getSegmentId()));
    if (is_linkable(s)) {
      if (!track_linked_symbol(t, grouped, i, j, s, segment)) return false;
    } else {
      t.tracked.push_back(ShardedSymbol::alone(i, j, s, t.g.dimension_name_remap));
    }
  }
  return true;
}

bool track_symbols(const std::vector<DbnTopoInfo::Reader>& topos, SymbolTracking& t) {
  const LinkableSymbols is_linkable(t.g.options);
  size_t symbol_count = 0;
  for (auto topo : topos) symbol_count += topo.getSymbols().size();
  t.tracked.reserve(symbol_count);  // moving 100k tracked symbols at each growth step is most of their cost
  for (uint32_t i = 0; i < topos.size(); ++i) {
    if (!track_input_symbols(t, is_linkable, topos[i], i)) return false;
  }
  return true;
}

// The inputs' grouping tables, concatenated, with their symbol ids merged.
bool merge_grouping_tables(const std::vector<DbnTopoInfo::Reader>& topos, const GlobalState& g,
                           merge_internal::TopoListField<dbn2_0_0::DbnSymbolGroupingTable>& groups, char* err,
                           const LocalState& groups_ctx) {
  std::vector<capnp::DynamicValue::Reader> grouping_lists;
  for (auto topo : topos) grouping_lists.push_back(topo.getSymbolGroupingTables());
  if (!concat_lists(grouping_lists, groups.slot, err, groups_ctx)) return false;
  uint32_t position = 0;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    const uint32_t count = topos[i].getSymbolGroupingTables().size();
    for (uint32_t k = 0; k < count; ++k, ++position) {
      auto table = groups.list[position];
      table.setGroupSymbolId(g.symbol_remap.at(i).at(table.getGroupSymbolId()));
      auto subs = table.getSubSymbolIds();
      for (uint32_t x = 0; x < subs.size(); ++x) subs.set(x, g.symbol_remap.at(i).at(subs[x]));
    }
  }
  return true;
}

}  // namespace

bool link_symbols(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                  char* err, LocalState context) {
  GlobalState& g = *context.global;
  auto record = output.as<capnp::DynamicStruct>();
  merge_internal::TopoListField<DbnSymbolInfo> symbols{record, "symbols"};
  merge_internal::TopoListField<dbn2_0_0::DbnSymbolGroupingTable> groups{record, "symbolGroupingTables"};
  merge_internal::TopoListField<dbn2_0_0::DbnReplicaTable> replicas{record, "replicaTables"};
  const LocalState symbols_ctx = symbols.context_for(context, ".DbnTopoInfo::symbols");
  const LocalState groups_ctx = groups.context_for(context, ".DbnTopoInfo::symbolGroupingTables");
  const LocalState replicas_ctx = replicas.context_for(context, ".DbnTopoInfo::replicaTables");

  std::vector<DbnTopoInfo::Reader> topos;
  for (const auto& input : inputs) topos.push_back(input.as<DbnTopoInfo>());

  if (g.options.strip) {
    strip_symbols(topos, g, symbols, symbols_ctx);
    return true;
  }
  if (!has_any_symbols(topos)) return true;

  SymbolTracking tracking{g, err, {}, {}};
  if (!track_symbols(topos, tracking)) return false;
  if (!commit_symbols(symbols, tracking.tracked, err, symbols_ctx)) return false;
  if (!merge_grouping_tables(topos, g, groups, err, groups_ctx)) return false;

  std::vector<capnp::DynamicValue::Reader> replica_lists;
  for (auto topo : topos) replica_lists.push_back(topo.getReplicaTables());
  return merge_internal::merge_replica_tables(replica_lists, replicas.slot, err, replicas_ctx);
}

}  // namespace dbn_merge
