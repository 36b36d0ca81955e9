/*
 * Turns a description of symbols, groups and graphs into a DBN program and the metadata that goes
 * with it. The writer works in a fixed order: symbols are created, then given offsets, and only
 * then used in section calls, because a call argument holds an absolute address and the symbol's
 * index. Maps filled by the early steps (names to ids, ids to offsets, argin names to indexes) are
 * what the later steps look things up in. The metadata is derived from the same description on its
 * own, and the two meet only when the files are written.
 */
#include "testing/mox_fixtures/PlanProgram.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>

namespace kivo::mox_fixtures {

namespace fx = qv::testing::dbn;

namespace {

constexpr uint64_t kPlanDdrBase = 0x1000000;
constexpr uint64_t kPlanHbmBase = 0x100000000;
constexpr uint64_t kPlanBlock = 512;
constexpr uint64_t kVector = 64;
// Also the distance between the bases of neighbouring HBM pools, so an offset at or beyond it
// would give an address in the next pool's range.
constexpr uint64_t kPlanSegmentSize = 1 << 24;
constexpr uint32_t kDdrSegment = 0;
constexpr uint32_t kHbmSegment = 1;  // pool k is segment kHbmSegment + k

// Valid for HBM segments only: id 0 would wrap around, so callers rule out the DDR segment first.
uint32_t hbm_pool_of(uint32_t segment_id) { return segment_id - kHbmSegment; }

std::string group_name(size_t i) { return "group" + std::to_string(i); }

// Good for one build(), which moves the program out; `ids` stays behind and can still be read. The
// spec is held by reference and must outlive the writer.
struct PlanWriter {
  const PlanProgramSpec& spec;
  fx::Program p;
  std::map<std::string, std::vector<uint32_t>> ids;
  // Being in this map also marks a symbol as placed. Group symbols are not entered, since their
  // offset is set directly.
  std::map<uint32_t, uint64_t> offsets;  // symbol id -> segment offset
  // The key has no node in it, so shards on different nodes advance the same cursor: two 16-byte
  // DDR shards on nodes 0 and 1 get offsets 0 and 512.
  std::map<uint32_t, uint64_t> cursor;   // segment id -> its next free offset
  std::map<std::string, uint32_t> graph_argins;  // name -> argin index

  // How many HBM pools each node has segments in: none without HBM symbols.
  uint32_t hbm_pools() const {
    // The widest symbol decides: one spread over 4 pools beside a plain `hbm` one gives 4, and
    // each node then gets 4 HBM segments.
    uint32_t pools = 0;
    for (const PlanSymbol& s : spec.symbols) {
      if (s.hbm_pools) pools = std::max(pools, s.shards);
      if (s.hbm) pools = std::max(pools, 1u);
    }
    return pools;
  }

  static uint32_t segment_of(const PlanSymbol& symbol, uint32_t shard) {
    // Tested before `hbm`, so the pool spread wins when both are set: shard 2 goes to segment 3.
    if (symbol.hbm_pools) return kHbmSegment + shard;
    return symbol.hbm ? kHbmSegment : kDdrSegment;
  }

  static uint64_t segment_base(uint32_t segment_id) {
    if (segment_id == kDdrSegment) return kPlanDdrBase;
    return kPlanHbmBase + uint64_t{hbm_pool_of(segment_id)} * kPlanSegmentSize;
  }

  // The next free place of the symbol's segment.
  void place(uint32_t id) {
    const fx::Symbol& s = p.symbols[id];
    offsets[id] = cursor[s.segment_id];
    // Rounds up to whole 512-byte blocks, so 16 bytes take 512 and 513 take 1024. The symbol's
    // size must be final by now.
    cursor[s.segment_id] += (s.size + kPlanBlock - 1) / kPlanBlock * kPlanBlock;
  }

  explicit PlanWriter(const PlanProgramSpec& s) : spec(s) {}

  void add_symbols() {
    for (const PlanSymbol& symbol : spec.symbols) {
      for (uint32_t k = 0; k < symbol.shards; ++k) {
        fx::Symbol s;
        s.name = symbol.name;
        s.size = uint64_t{symbol.elements} * 4;
        s.source_annotation =
            symbol.user ? fx::DbnSourceAnnotation::USER_FACING : fx::DbnSourceAnnotation::COMPILER_GENERATED;
        fx::SymbolFormat format;
        format.dims = {symbol.elements};
        if (symbol.format) {
          format.dtype = symbol.format->dtype;
          format.dims = symbol.format->dims;
          // Starts from one element, so an empty list of dimensions leaves the size of a single
          // element.
          s.size = symbol_element_bytes(format.dtype);
          for (uint64_t extent : format.dims) s.size *= extent;
        }
        if (symbol.column_major) format.memory_layout = fx::DbnMemoryLayout::CM;
        if (symbol.vector_aligned) {
          // Must come before back(), which is undefined on an empty list.
          if (format.dims.empty()) throw std::invalid_argument("a 0-d symbol has no rows to pad");
          format.memory_layout = fx::DbnMemoryLayout::RMVA;
          const uint64_t element = symbol_element_bytes(format.dtype);
          const uint64_t row = format.dims.back() * element;
          // Swaps each packed row for a padded one: FP32 of shape {3, 5} has 20-byte rows padded
          // to 64, so 60 bytes become 60 / 20 * 64 = 192. The last extent must not be 0, as the
          // row size is a divisor.
          s.size = s.size / row * ((row + kVector - 1) / kVector * kVector);
        }
        s.device_format = format;
        // The device format describes one shard and the host format the whole tensor: 2 shards of
        // 4 elements give {4} and {8}, with shard 1 at host offset 4. The memory layout chosen
        // above carries over to both.
        if (!symbol.format) format.dims = {uint64_t{symbol.elements} * symbol.shards};
        s.host_format = format;
        if (symbol.shards > 1) s.host_offset = {uint64_t{k} * symbol.elements};
        // Pool shards stay together on one node, while other shards take one node each, counting
        // up from `vsnode`.
        s.vsnode_id = symbol.hbm_pools ? symbol.vsnode : symbol.vsnode + k;
        s.segment_id = segment_of(symbol, k);
        // Shards share their name, which the merge allows only to shared symbols.
        if (symbol.shards > 1) s.symbol_type = fx::DbnSymbolType::SHARED;
        ids[symbol.name].push_back(static_cast<uint32_t>(p.symbols.size()));
        p.symbols.push_back(std::move(s));
      }
    }
  }

  // Members of each group lie one after the other inside the group's symbol.
  void place_groups() {
    for (size_t i = 0; i < spec.groups.size(); ++i) {
      // The first member fixes the segment. An empty group or an unknown member name throws here
      // through at().
      const uint32_t segment = p.symbols.at(ids.at(spec.groups[i].members.at(0)).front()).segment_id;
      const uint64_t start = cursor[segment];
      fx::Group group;
      for (const std::string& member : spec.groups[i].members) {
        const uint32_t id = ids.at(member).front();
        // The group symbol is one contiguous range, which cannot span two segments.
        if (p.symbols[id].segment_id != segment) throw std::invalid_argument("a group's members lie in two segments");
        place(id);
        group.sub_symbols.push_back(id);
      }
      fx::Symbol g;
      g.name = group_name(i);
      // Includes each member's padding: two 16-byte members give 1024 bytes, hence 256 elements of
      // 4 bytes below. This works because nothing else moves the cursor between `start` and here.
      g.size = cursor[segment] - start;
      g.segment_id = segment;
      g.segment_offset = start;
      g.source_annotation = fx::DbnSourceAnnotation::COMPILER_GENERATED;
      fx::SymbolFormat format;
      format.dims = {g.size / 4};
      g.device_format = format;
      g.host_format = format;
      group.group_symbol = static_cast<uint32_t>(p.symbols.size());
      ids[g.name].push_back(group.group_symbol);
      p.symbols.push_back(std::move(g));
      p.groups.push_back(std::move(group));
    }
  }

  void place_rest() {
    std::set<uint32_t> group_symbols;
    for (const fx::Group& g : p.groups) group_symbols.insert(g.group_symbol);
    for (uint32_t id = 0; id < p.symbols.size(); ++id) {
      // Placing a group's member again would move it out of the group's range, and the group
      // symbol itself covers space already taken.
      if (offsets.contains(id) || group_symbols.contains(id)) continue;
      place(id);
    }
    // Offsets reach the symbols only here, so arg() must not compute addresses any earlier.
    for (auto& [id, offset] : offsets) p.symbols[id].segment_offset = offset;
  }

  // The simulated device finds the operands of "add_f32" in a stripped
  // program by their argins' names: the symbol's node and float32 elements,
  // and the access.
  std::string argin_name(const fx::SectionCallArg& a, const char* half) const {
    if (spec.section != "add_f32") return "a" + std::to_string(a.argin_id_lo) + half;
    const fx::Symbol& symbol = p.symbols[a.symbol];
    // A 16-byte symbol "x" on node 0, read through argin 6, gives "x_addf32_0_4_read_6_lo". Both
    // halves carry the low argin's number, and since each argument has its own pair the names stay
    // distinct.
    return symbol.name + "_addf32_" + std::to_string(symbol.vsnode_id) + "_" + std::to_string(symbol.size / 4) +
           (a.kind == fx::DbnArgAccess::READ ? "_read_" : "_write_") + std::to_string(a.argin_id_lo) + "_" + half;
  }

  fx::SectionCallArg arg(uint32_t id, fx::DbnArgAccess kind = fx::DbnArgAccess::READ) {
    fx::SectionCallArg a;
    a.symbol = id;
    a.kind = kind;
    a.address = segment_base(p.symbols[id].segment_id) + p.symbols[id].segment_offset;
    // The pair takes the next two indexes, so the loop below must append exactly "lo" and then
    // "hi". The fields of `a` are set first because argin_name() reads them.
    a.argin_id_lo = static_cast<uint32_t>(p.argins.size());
    a.argin_id_hi = a.argin_id_lo + 1;
    for (const char* half : {"lo", "hi"}) {
      fx::Argin argin;
      argin.name = argin_name(a, half);
      argin.destinations = {{0, p.symbols[id].vsnode_id, 0}};
      p.argins.push_back(std::move(argin));
    }
    return a;
  }

  void add_args(std::vector<fx::SectionCallArg>& args, const std::vector<std::string>& uses,
                fx::DbnArgAccess kind) {
    for (const std::string& use : uses) {
      // Without '#' the substr() below keeps the whole name and each shard is added; "w#1" adds
      // only the second. An unknown name or shard number throws.
      const size_t hash = use.find('#');
      const std::vector<uint32_t>& shards = ids.at(use.substr(0, hash));
      if (hash == std::string::npos) {
        for (uint32_t id : shards) args.push_back(arg(id, kind));
      } else {
        args.push_back(arg(shards.at(std::stoul(use.substr(hash + 1))), kind));
      }
    }
  }
  std::vector<fx::SectionCall> calls_of(const PlanGraph& graph) {
    // At least one call exists even when both lists are empty, since `uses` always goes to
    // calls[0]. With 3 writes and 2 reads there are 3 calls, the last one without reads of its
    // own.
    std::vector<fx::SectionCall> calls(std::max<size_t>({graph.writes.size(), graph.reads.size(), 1}));
    add_args(calls[0].args, graph.uses, fx::DbnArgAccess::READ);
    for (size_t k = 0; k < graph.reads.size(); ++k) add_args(calls[k].args, graph.reads[k], fx::DbnArgAccess::READ);
    for (size_t k = 0; k < graph.writes.size(); ++k) add_args(calls[k].args, graph.writes[k], fx::DbnArgAccess::WRITE);
    return calls;
  }

  void add_graph_argins() {
    for (const PlanGraph& g : spec.graphs) {
      for (const auto& [name, value] : g.argins.items()) {
        // Graphs that name the same argin share one entry. Only the name is used here; the value
        // goes into the metadata.
        if (graph_argins.contains(name)) continue;
        graph_argins[name] = static_cast<uint32_t>(p.argins.size());
        fx::Argin argin;
        argin.name = name;
        argin.destinations = {{0, 0, 0}};
        p.argins.push_back(std::move(argin));
      }
    }
  }

  // The graph's preface function, numbered in the order of the graphs that
  // have one.
  uint32_t add_preface(const PlanGraph& graph) {
    const auto id = static_cast<uint32_t>(p.preface_funcs.size());
    fx::PrefaceFunc preface;
    for (uint32_t k = 0; k < spec.host_attributes.size(); ++k) preface.inputs.push_back(k);
    // The JSON object iterates its keys in sorted order, which fixes the places in `out`: with
    // argins "mask" and "lr", out[0] is "lr".
    for (const auto& [name, value] : graph.argins.items()) {
      preface.outputs.push_back({fx::DbnPrefaceOutputType::ARGIN, graph_argins.at(name)});
    }
    p.preface_funcs.push_back(std::move(preface));
    if (!p.c_functions) p.c_functions = "#include <stdint.h>\n";
    std::string& source = *p.c_functions;
    // The number in the function's name is its index in `preface_funcs`. The body is pasted as
    // given, so it must contain its own return statement.
    source += "int8_t preface_" + std::to_string(id) +
              "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n" +
              graph.preface + "\n}\n";
    return id;
  }

  void add_schedules() {
    for (const PlanGraph& graph : spec.graphs) {
      std::vector<fx::SectionCall> calls = calls_of(graph);
      fx::Schedule* schedule = &p.main_schedule;
      if (!graph.name.empty()) {
        p.schedules.emplace_back();
        // Taken after the vector has grown and used only within this iteration, because the next
        // emplace_back() may move the schedules.
        schedule = &p.schedules.back();
        schedule->name = graph.name;
      }
      for (fx::SectionCall& call : calls) schedule->CallSection(std::move(call));
      if (!graph.preface.empty()) schedule->preface_func_id = add_preface(graph);
    }
  }

  void add_counters() {
    if (spec.counters.empty()) return;
    fx::SectionCounters table;
    table.instr = spec.counters;
    for (uint32_t i = 0; i < spec.counters.size(); ++i) table.refs.push_back({0, i});
    p.counters = {table};
  }

  fx::Program build() {
    uint32_t vsnodes = spec.vsnodes;
    for (const PlanSymbol& symbol : spec.symbols) {
      // Counts up to the last shard's node: 2 shards starting at node 1 need 3 nodes, but only 2
      // when they are pools of one node.
      vsnodes = std::max(vsnodes, symbol.vsnode + (symbol.hbm_pools ? 1 : symbol.shards));
    }
    for (uint32_t v = 0; v < vsnodes; ++v) {
      fx::Segment ddr;
      ddr.vaddr = kPlanDdrBase;
      ddr.size = kPlanSegmentSize;
      ddr.vsnode_id = v;
      ddr.id = kDdrSegment;
      fx::Vsnode node;
      node.ntiles = 4;
      node.segments = {ddr};
      for (uint32_t pool = 0; pool < hbm_pools(); ++pool) {
        // Copying the DDR segment carries over its size and node; the id, address, location and
        // pool are then replaced.
        fx::Segment hbm = ddr;
        hbm.id = kHbmSegment + pool;
        hbm.vaddr = segment_base(hbm.id);
        hbm.mem_location = fx::DbnMemoryLocation::HBM;
        hbm.pool_id = static_cast<uint8_t>(pool);
        node.segments.push_back(hbm);
      }
      p.vsnodes.push_back(node);
    }
    p.sections = {{spec.section, {}}};
    add_counters();
    add_symbols();
    // Groups go before the remaining symbols, and graph argins before the schedules, whose
    // prefaces look them up by name. The graph argins therefore have the lowest indexes.
    place_groups();
    place_rest();
    add_graph_argins();
    for (const auto& [name, value] : spec.host_attributes) {
      p.host_attrs.push_back({fx::DbnHostAttrDataType::INT64, static_cast<uint64_t>(value), name});
    }
    add_schedules();
    // `p` is a member, so a plain return would copy it.
    return std::move(p);
  }
};

}  // namespace

std::map<std::string, std::vector<uint32_t>> plan_symbol_ids(const PlanProgramSpec& spec) {
  // Runs the whole build to learn the ids, so it throws on the same specs as plan_dbn().
  PlanWriter writer(spec);
  writer.build();
  return writer.ids;
}

fx::Program plan_dbn(const PlanProgramSpec& spec) { return PlanWriter(spec).build(); }

namespace {

// The auxiliary tensors file's entry of `name`: its symbol's FP32 elements,
// each the next of `values` in turn.
SafetensorsEntrySpec plan_aux_entry(const PlanProgramSpec& spec, const std::string& name,
                                    const std::vector<float>& values) {
  const auto symbol = std::find_if(spec.symbols.begin(), spec.symbols.end(),
                                   [&](const PlanSymbol& s) { return s.name == name; });
  // An empty value list is refused because its size is the divisor below.
  if (symbol == spec.symbols.end() || values.empty()) {
    throw std::invalid_argument("aux values of " + name + ": no such symbol, or no values");
  }
  const uint64_t count = uint64_t{symbol->shards} * symbol->elements;
  SafetensorsEntrySpec entry{name, "F32", {count}, {}, std::nullopt};
  entry.bytes.resize(count * sizeof(float));
  for (uint64_t k = 0; k < count; ++k) {
    // Values repeat from the start when they run out: {1, 2, 3} over 4 elements gives 1, 2, 3, 1.
    std::memcpy(entry.bytes.data() + k * sizeof(float), &values[k % values.size()], sizeof(float));
  }
  return entry;
}

}  // namespace

MetadataBuilder plan_metadata(const PlanProgramSpec& spec) {
  MetadataBuilder b(6);
  for (const PlanGraph& g : spec.graphs) b.graph(g.name, g.inputs, g.outputs, g.argins);
  for (const std::string& name : spec.aux_inputs) b.input(name);
  b.aux_tensors = spec.aux_inputs;
  for (const auto& [name, values] : spec.aux_values) b.aux_entries.emplace(name, plan_aux_entry(spec, name, values));
  for (const auto& [tensor, targets] : spec.parameters) b.parameter(tensor, targets);
  // Set last, so a key given here replaces one built above, "graphs" included.
  for (const auto& [key, value] : spec.metadata_keys) b.set(key, value);
  return b;
}

bool write_plan_program(const std::string& dbn_path, const PlanProgramSpec& spec) {
  // Covers only building and writing the DBN. An exception from plan_metadata(), as for aux values
  // that name no symbol, goes on to the caller.
  try {
    fx::WriteProgram(plan_dbn(spec), dbn_path);
  } catch (const std::exception&) {
    return false;
  }
  return plan_metadata(spec).write(dbn_path);
}

}  // namespace kivo::mox_fixtures
