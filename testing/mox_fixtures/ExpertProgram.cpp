/*
 * Turns a short spec into a DBN program and matching metadata, then writes both. The two halves
 * are built separately from the same spec and refer to each other by name, so both must take their
 * names from it unchanged. The DBN side first settles the ordered list of symbol names, then deals
 * the symbols over the nodes with an offset cursor for each.
 */
#include "testing/mox_fixtures/ExpertProgram.h"

#include <exception>
#include <set>

namespace kivo::mox_fixtures {

namespace fx = qv::testing::dbn;

namespace {

constexpr uint64_t kDdrBase = 0x1000000;
constexpr uint64_t kSymbolStride = 512;
constexpr uint64_t kSegmentSize = 1 << 20;

fx::SymbolFormat symbol_format(const ExpertProgramSpec& spec, const std::string& name) {
  fx::SymbolFormat format;
  format.dtype = fx::DbnSymbolObjType::UINT32;
  format.dims = {spec.elements};
  // An entry replaces both type and dimensions, so one with empty dims gives a single element, not
  // `elements` of them.
  if (auto found = spec.formats.find(name); found != spec.formats.end()) {
    format.dtype = found->second.dtype;
    format.dims = found->second.dims;
  }
  return format;
}

// Symbols lie one after another on their virtual node, each at a multiple of
// kSymbolStride.
fx::Symbol expert_symbol(const ExpertProgramSpec& spec, const std::string& name, uint64_t segment_offset,
                         uint32_t vsnode_id) {
  fx::Symbol s;
  s.name = name;
  s.vsnode_id = vsnode_id;
  s.segment_offset = segment_offset;
  fx::SymbolFormat format = symbol_format(spec, name);
  // Element size times every extent: four UINT32 values give 16 bytes, and an FP8 symbol of 3 by 5
  // gives 15.
  s.size = symbol_element_bytes(format.dtype);
  for (uint64_t extent : format.dims) s.size *= extent;
  // Copied before the dynamic dimensions are added, so only the device format has them. A value of
  // -1 becomes the all-ones uint64_t in the cast.
  s.host_format = format;
  if (auto dynamic = spec.dynamic_dims.find(name); dynamic != spec.dynamic_dims.end()) {
    for (int64_t value : dynamic->second) format.dynamic_dims.push_back(static_cast<uint64_t>(value));
  }
  s.device_format = format;
  return s;
}

fx::Vsnode ddr_vsnode(uint32_t id) {
  fx::Segment ddr;
  ddr.vsnode_id = id;
  ddr.vaddr = kDdrBase;
  ddr.size = kSegmentSize;
  fx::Vsnode node;
  node.ntiles = 4;
  node.segments = {ddr};
  return node;
}

// Graph argins in first-mention order.
std::vector<std::string> argin_names(const ExpertProgramSpec& spec) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ExpertGraph& g : spec.graphs) {
    // A json object iterates in key order, so within one graph the argins come sorted by name, not
    // as written. A name shared by several graphs is listed once.
    for (const auto& [name, value] : g.argins.items()) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

}  // namespace

uint64_t symbol_element_bytes(fx::DbnSymbolObjType dtype) {
  switch (dtype) {
    case fx::DbnSymbolObjType::UINT8:
    case fx::DbnSymbolObjType::INT8:
    case fx::DbnSymbolObjType::FP8_E4M3FN:
    case fx::DbnSymbolObjType::FP8_E5M2:
      return 1;
    case fx::DbnSymbolObjType::UINT16:
    case fx::DbnSymbolObjType::INT16:
    case fx::DbnSymbolObjType::BF16:
      return 2;
    // Types without a case above count as four bytes, as UINT32 does.
    default:
      return 4;
  }
}

// An auxiliary input that a graph already mentions keeps its earlier place: inputs {"x", "aux"},
// output "y", auxiliary "aux" and weight "w" give x, aux, y, w.
std::vector<std::string> expert_symbol_names(const ExpertProgramSpec& spec) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto mention = [&](const std::vector<std::string>& list) {
    for (const std::string& name : list) {
      if (seen.insert(name).second) names.push_back(name);
    }
  };
  for (const ExpertGraph& g : spec.graphs) {
    mention(g.inputs);
    mention(g.outputs);
  }
  mention(spec.aux_inputs);
  mention(spec.weights);
  return names;
}

fx::Program expert_dbn(const ExpertProgramSpec& spec) {
  fx::Program p;
  p.target = spec.target;
  p.hbm_interleave_mode = spec.hbm_interleave_mode;
  for (uint32_t id = 0; id < spec.vsnodes; ++id) p.vsnodes.push_back(ddr_vsnode(id));
  p.sections = {{"body", {}}, {"idle", {}}};
  const std::vector<std::string> names = expert_symbol_names(spec);
  std::vector<uint64_t> next_offset(spec.vsnodes, 0);
  for (uint32_t i = 0; i < names.size(); ++i) {
    // Needs at least one virtual node. Three 16-byte symbols on two nodes go to nodes 0, 1 and 0,
    // the third at offset 512.
    const uint32_t vsnode = i % spec.vsnodes;
    p.symbols.push_back(expert_symbol(spec, names[i], next_offset[vsnode], vsnode));
    next_offset[vsnode] += (p.symbols.back().size + kSymbolStride - 1) / kSymbolStride * kSymbolStride;
  }
  for (const std::string& name : argin_names(spec)) {
    fx::Argin argin;
    argin.name = name;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  for (const ExpertGraph& g : spec.graphs) {
    fx::Schedule schedule;
    schedule.name = g.name;
    schedule.CallSection({0, {}});
    schedule.CallSection({1, {}});
    p.schedules.push_back(schedule);
  }
  for (const auto& [key, value] : spec.dbn_metadata) p.metadata.push_back(fx::MetadataEntry::KeyValue(key, value));
  return p;
}

MetadataBuilder expert_metadata(const ExpertProgramSpec& spec) {
  MetadataBuilder b(spec.metadata_version);
  for (const ExpertGraph& g : spec.graphs) b.graph(g.name, g.inputs, g.outputs, g.argins);
  for (const std::string& name : spec.aux_inputs) b.input(name);
  b.aux_tensors = spec.aux_inputs;
  for (const std::string& weight : spec.weights) b.parameter(weight, {{weight, "symbol"}});
  for (const auto& [tensor, argin] : spec.argin_weights) b.parameter(tensor, {{argin, "argin"}});
  for (const auto& [key, value] : spec.metadata_keys) b.set(key, value);
  return b;
}

bool write_expert_program(const std::string& dbn_path, const ExpertProgramSpec& spec) {
  try {
    fx::WriteProgram(expert_dbn(spec), dbn_path);
  } catch (const std::exception&) {
    return false;
  }
  // Reached only once the DBN is written, so false from here can leave that file behind. The call
  // is outside the try, so an exception from it reaches the caller.
  return expert_metadata(spec).write(dbn_path);
}

}  // namespace kivo::mox_fixtures
