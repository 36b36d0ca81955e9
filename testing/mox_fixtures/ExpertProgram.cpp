#include "testing/mox_fixtures/ExpertProgram.h"

#include <exception>
#include <set>

namespace kivo::mox_fixtures {

namespace fx = qv::testing::dbn;

namespace {

constexpr uint64_t kDdrBase = 0x1000000;
constexpr uint64_t kSymbolStride = 512;
constexpr uint64_t kSegmentSize = 1 << 20;

fx::Symbol expert_symbol(const ExpertProgramSpec& spec, const std::string& name, uint32_t position) {
  fx::Symbol s;
  s.name = name;
  s.vsnode_id = position % spec.vsnodes;
  s.segment_offset = (position / spec.vsnodes) * kSymbolStride;
  s.size = uint64_t{spec.elements} * sizeof(uint32_t);
  fx::SymbolFormat format;
  format.dtype = spec.symbol_dtype;
  format.dims = {spec.elements};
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
    for (const auto& [name, value] : g.argins.items()) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

}  // namespace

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
  for (uint32_t i = 0; i < names.size(); ++i) p.symbols.push_back(expert_symbol(spec, names[i], i));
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
  for (const auto& [key, value] : spec.metadata_keys) b.set(key, value);
  return b;
}

bool write_expert_program(const std::string& dbn_path, const ExpertProgramSpec& spec) {
  try {
    fx::WriteProgram(expert_dbn(spec), dbn_path);
  } catch (const std::exception&) {
    return false;
  }
  return expert_metadata(spec).write(dbn_path);
}

}  // namespace kivo::mox_fixtures
