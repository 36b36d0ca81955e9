// mox-fixture-writer: writes the expert-model library's input files for the
// Python module's tests, which cannot call the C++ fixtures directly.
//
//   mox-fixture-writer expert <dbn path> <description as JSON>
//   mox-fixture-writer plan <dbn path> <description as JSON>
//   mox-fixture-writer memcopy <dbn path> [chips]
//   mox-fixture-writer --help      (the description keys, below)
//
// The expert description takes the keys of ExpertProgramSpec that the tests
// need: "graphs" (a list of {"name", "inputs", "outputs", "argins"}),
// "aux_inputs", "weights", "argin_weights" (checkpoint tensor -> argin name),
// "formats" (symbol -> {"dtype": "BF16", "dims": [4, 8]}, the element types
// of the DBN format by name, "FP8_E4M3FN" and "FP8_E5M2" among them; "dims"
// [] is a 0-d symbol of one element), "vsnodes", "elements", "target" ("qo"
// or "jye"), "metadata_keys" (an object written into the metadata file) and
// "dbn_metadata" (a list of [key, value] pairs). The plan description, a
// program whose schedules touch their symbols (so that checkpoints can be
// made of it), takes "symbols" (a list of {"name", "shards", "elements"}, or
// {"name", "dtype", "dims"} as in "formats", each with "user" (false: made
// by the compiler), "column_major", "vector_aligned" (rows padded to 64-byte
// vectors on the device), "hbm" (true: in the HBM segment, so a swappable
// checkpoint copies it into HBM for its runs), "hbm_pools" (true: shard k
// in HBM pool k of one virtual node, in place of on the k-th) and "vsnode"
// (the virtual node of its first shard, 0 unless given)), "graphs"
// (a list of {"name", "inputs", "outputs", "uses", "argins", "writes", "reads",
// "preface"}), "host_attributes", "aux_inputs", "aux_values" (aux input ->
// the float32 values its file entry repeats over its symbol's elements),
// "parameters" (checkpoint tensor -> its target symbols), "metadata_keys",
// "vsnodes", "section" (the name of the section the schedules call:
// "add_f32" makes the simulated device write the float32 sum of what the
// first instruction reads into what it writes, so y = x + w holds) and
// "counters" (that section's instruction counters, a list of {"name",
// "unit" (0 PMU, 1 PCU), "vsnode", "vstile", "row", "col"}).
// Exits 0 when the files are written, 1 when a write fails and
// 2 on a malformed command line or description.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/mox_fixtures/ExpertProgram.h"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/mox_fixtures/PlanProgram.h"

namespace {

using kivo::mox_fixtures::ExpertGraph;
using kivo::mox_fixtures::ExpertProgramSpec;

ExpertGraph graph_of(const nlohmann::json& j) {
  ExpertGraph graph;
  graph.name = j.at("name").get<std::string>();
  graph.inputs = j.value("inputs", std::vector<std::string>{});
  graph.outputs = j.value("outputs", std::vector<std::string>{});
  graph.argins = j.value("argins", nlohmann::json::object());
  return graph;
}

kivo::mox_fixtures::SymbolFormatSpec format_of(const nlohmann::json& j) {
  namespace fx = qv::testing::dbn;
  static const std::map<std::string, fx::DbnSymbolObjType> kTypes = {
      {"UINT32", fx::DbnSymbolObjType::UINT32}, {"UINT16", fx::DbnSymbolObjType::UINT16},
      {"UINT8", fx::DbnSymbolObjType::UINT8},   {"INT32", fx::DbnSymbolObjType::INT32},
      {"INT16", fx::DbnSymbolObjType::INT16},   {"INT8", fx::DbnSymbolObjType::INT8},
      {"FP32", fx::DbnSymbolObjType::FP32},     {"BF16", fx::DbnSymbolObjType::BF16},
      {"FP8_E4M3FN", fx::DbnSymbolObjType::FP8_E4M3FN}, {"FP8_E5M2", fx::DbnSymbolObjType::FP8_E5M2},
  };
  kivo::mox_fixtures::SymbolFormatSpec format;
  format.dtype = kTypes.at(j.at("dtype").get<std::string>());
  format.dims = j.at("dims").get<std::vector<uint64_t>>();
  return format;
}

ExpertProgramSpec spec_of(const nlohmann::json& j) {
  ExpertProgramSpec spec;
  if (j.contains("graphs")) {
    spec.graphs.clear();
    for (const nlohmann::json& g : j.at("graphs")) spec.graphs.push_back(graph_of(g));
  }
  spec.aux_inputs = j.value("aux_inputs", spec.aux_inputs);
  spec.weights = j.value("weights", spec.weights);
  spec.argin_weights = j.value("argin_weights", spec.argin_weights);
  const nlohmann::json formats = j.value("formats", nlohmann::json::object());
  for (const auto& [name, format] : formats.items()) spec.formats[name] = format_of(format);
  spec.vsnodes = j.value("vsnodes", spec.vsnodes);
  spec.elements = j.value("elements", spec.elements);
  const std::string target = j.value("target", std::string("jye"));
  if (target == "qo") {
    spec.target = qv::testing::dbn::DbnTargetDev::QO;
  } else if (target != "jye") {
    throw std::invalid_argument("unknown target " + target);
  }
  const nlohmann::json metadata_keys = j.value("metadata_keys", nlohmann::json::object());
  for (const auto& [key, value] : metadata_keys.items()) {
    spec.metadata_keys[key] = value;
  }
  for (const nlohmann::json& pair : j.value("dbn_metadata", nlohmann::json::array())) {
    spec.dbn_metadata.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  return spec;
}

kivo::mox_fixtures::PlanProgramSpec plan_of(const nlohmann::json& j) {
  kivo::mox_fixtures::PlanProgramSpec spec;
  for (const nlohmann::json& s : j.at("symbols")) {
    spec.symbols.push_back(
        {s.at("name").get<std::string>(), s.value("shards", 1u), s.value("user", true), s.value("elements", 4u)});
    if (s.contains("dims")) spec.symbols.back().format = format_of(s);
    spec.symbols.back().column_major = s.value("column_major", false);
    spec.symbols.back().vector_aligned = s.value("vector_aligned", false);
    spec.symbols.back().hbm = s.value("hbm", false);
    spec.symbols.back().hbm_pools = s.value("hbm_pools", false);
    spec.symbols.back().vsnode = s.value("vsnode", 0u);
  }
  for (const nlohmann::json& g : j.at("graphs")) {
    spec.graphs.push_back({g.at("name").get<std::string>(), g.value("inputs", std::vector<std::string>{}),
                           g.value("outputs", std::vector<std::string>{}),
                           g.value("uses", std::vector<std::string>{}), g.value("argins", nlohmann::json::object()),
                           g.value("writes", std::vector<std::vector<std::string>>{}),
                           g.value("reads", std::vector<std::vector<std::string>>{}),
                           g.value("preface", std::string())});
  }
  spec.aux_inputs = j.value("aux_inputs", spec.aux_inputs);
  spec.aux_values = j.value("aux_values", spec.aux_values);
  const nlohmann::json host_attributes = j.value("host_attributes", nlohmann::json::object());
  for (const auto& [name, value] : host_attributes.items()) spec.host_attributes.emplace_back(name, value.get<int64_t>());
  const nlohmann::json parameters = j.value("parameters", nlohmann::json::object());
  for (const auto& [tensor, targets] : parameters.items()) {
    std::vector<kivo::mox_fixtures::TargetSpec> specs;
    for (const nlohmann::json& target : targets) specs.push_back({target.get<std::string>(), "symbol"});
    spec.parameters.emplace_back(tensor, std::move(specs));
  }
  const nlohmann::json metadata_keys = j.value("metadata_keys", nlohmann::json::object());
  for (const auto& [key, value] : metadata_keys.items()) spec.metadata_keys[key] = value;
  spec.vsnodes = j.value("vsnodes", spec.vsnodes);
  spec.section = j.value("section", spec.section);
  for (const nlohmann::json& c : j.value("counters", nlohmann::json::array())) {
    qv::testing::dbn::Counter& counter = spec.counters.emplace_back();
    counter.name = c.at("name").get<std::string>();
    counter.unit_type = c.value("unit", uint16_t{0});
    counter.vsnode = c.value("vsnode", uint16_t{0});
    counter.vstile = c.value("vstile", uint8_t{0});
    counter.row = c.value("row", uint8_t{0});
    counter.col = c.value("col", uint8_t{0});
  }
  return spec;
}

constexpr const char* kUsage =
    "usage: mox-fixture-writer expert <dbn path> <description as JSON>\n"
    "       mox-fixture-writer plan <dbn path> <description as JSON>\n"
    "       mox-fixture-writer memcopy <dbn path> [chips]\n"
    "       mox-fixture-writer --help\n";

// The keys of the two descriptions, one line each; a key left out takes the
// default named.
constexpr const char* kDescriptionKeys =
    "\n"
    "Writes the DBN at <dbn path> and its metadata and auxiliary tensors files beside it.\n"
    "Exits 0 when written, 1 when a write fails, 2 on a malformed command line or description.\n"
    "\n"
    "plan: a program whose schedules touch their symbols (so that checkpoints can be made of it). Keys:\n"
    "  symbols      (required) list of symbols, each an object with:\n"
    "    name         (required) the symbol's name\n"
    "    shards       shards of the symbol, shard k on virtual node vsnode + k (default 1)\n"
    "    elements     float32 values per shard (default 4)\n"
    "    dtype, dims  element type and shape in place of elements, as in the expert key formats; unsharded\n"
    "    vsnode       virtual node of the first shard (default 0)\n"
    "    hbm          true: in the HBM segment, copied into HBM for a swappable checkpoint's runs\n"
    "    hbm_pools    true: shard k in HBM pool k of node vsnode instead of on node vsnode + k\n"
    "    user         false: made by the compiler (an intermediate tensor), not by the user (default true)\n"
    "    column_major true: stored column-major\n"
    "    vector_aligned true: rows padded to 64-byte vectors on the device\n"
    "  vsnodes      virtual nodes of the program, at least those its symbols need (default 1)\n"
    "  graphs       (required) list of schedules, each an object with:\n"
    "    name         (required) the schedule's name; \"\" is the program's main schedule\n"
    "    inputs       symbols passed as its positional inputs\n"
    "    outputs      symbols it hands back as outputs\n"
    "    uses         symbols its section call touches, \"name\" for every shard, \"name#k\" for shard k\n"
    "    writes       list per instruction: instruction k writes writes[k] (the first also reads uses)\n"
    "    reads        list per instruction: instruction k also reads reads[k]\n"
    "    argins       object of argin name -> value\n"
    "    preface      body of the C preface function it runs when host attributes change: reads\n"
    "                 in[0..n) (the host attributes in order), fills out[0..m) (its argins in name\n"
    "                 order), returns 0 or fails\n"
    "  host_attributes object of INT64 host attribute name -> default value, every preface's inputs\n"
    "  parameters   object of checkpoint tensor -> list of the symbols it fills\n"
    "  section      the section every instruction calls (default \"body\", which does nothing on the\n"
    "               simulated device; \"add_f32\" writes the float32 sum of what an instruction reads)\n"
    "  counters     that section's instruction counters: list of {name, unit (0 PMU, 1 PCU), vsnode,\n"
    "               vstile, row, col}\n"
    "  aux_inputs   inputs the auxiliary tensors file holds (one byte each unless in aux_values)\n"
    "  aux_values   object of aux input -> list of float32 values, repeated over its symbol's elements\n"
    "               (shards one after the other) in the auxiliary tensors file\n"
    "  metadata_keys object of further top-level keys of the metadata file\n"
    "\n"
    "expert: an expert program whose symbols each hold elements 32-bit values. Keys:\n"
    "  graphs       list of {name, inputs, outputs, argins} (default one \"fwd\" from x to y)\n"
    "  weights      checkpoint tensors, each filling the symbol of its name\n"
    "  argin_weights object of checkpoint tensor -> the argin it fills\n"
    "  formats      object of symbol -> {dtype, dims}: dtype one of FP32, BF16, FP8_E4M3FN, FP8_E5M2,\n"
    "               INT32, INT16, INT8, UINT32, UINT16, UINT8; dims [] is a 0-d symbol of one element\n"
    "  elements     32-bit values per symbol (default 4)\n"
    "  vsnodes      virtual nodes of the program (default 1)\n"
    "  target       \"jye\" (default) or \"qo\"\n"
    "  aux_inputs, metadata_keys  as for plan\n"
    "  dbn_metadata list of [key, value] pairs of the DBN itself\n"
    "\n"
    "memcopy: the memory-copy program for [chips] chips (default 1).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs(kDescriptionKeys, stdout);
  return 0;
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if ((command == "--help" || command == "-h") && argc == 2) return help();
  if (command == "expert" && argc == 4) {
    const ExpertProgramSpec spec = spec_of(nlohmann::json::parse(argv[3]));
    return kivo::mox_fixtures::write_expert_program(argv[2], spec) ? 0 : 1;
  }
  if (command == "plan" && argc == 4) {
    return kivo::mox_fixtures::write_plan_program(argv[2], plan_of(nlohmann::json::parse(argv[3]))) ? 0 : 1;
  }
  if (command == "memcopy" && (argc == 3 || argc == 4)) {
    qv::testing::mox::MemCopyProgramOptions options;
    if (argc == 4) options.chips = static_cast<uint32_t>(std::stoul(argv[3]));
    qv::testing::mox::WriteMemCopyProgram(options, argv[2]);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mox-fixture-writer: %s\n", e.what());
    return 2;
  }
}
