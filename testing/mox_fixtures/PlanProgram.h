// Writes expert programs for allocation-plan and weight-sharing tests and
// benchmarks: named DDR symbols (optionally split into shards), symbol
// groups, and schedules that each touch a chosen list of symbols, with the
// metadata naming graphs, auxiliary tensors and checkpoint tensors.
//
//   PlanProgramSpec spec;
//   spec.symbols = {{"w", 2}, {"x"}, {"y"}, {"pad", 1, false}};
//   spec.groups = {{{"x", "pad"}}};                       // "x" grouped with an unnamed tensor
//   spec.graphs = {{"fwd", {"x"}, {"y"}, {"w#0", "x", "y"}},   // shard 0 of "w" only
//                  {"bwd", {"y"}, {"x"}, {"w", "x", "y"}}};
//   spec.parameters = {{"w", {{"w", "symbol"}}}};
//   ASSERT_TRUE(write_plan_program(dir.File("m.dbn"), spec));
//   plan_symbol_ids(spec).at("w");                           // its shards' symbol ids
//
// A graph named "" is the program's main schedule. Every symbol holds
// `elements` FP32 values per shard; shard k of a sharded symbol lies on
// virtual node `vsnode` + k (a program has as many as its symbols need, at
// least `vsnodes`) and holds rows k * elements onwards of the logical
// tensor; with `hbm_pools` shard k lies instead in HBM pool k of node
// `vsnode`.
// Symbols lie in each node's DDR segment (id 0), those marked `hbm` in its
// HBM segment of pool 0 (id 1; there only when a symbol is marked), as the
// checkpoint model places its HBM weights: a swappable checkpoint keeps DDR
// homes of them and copies them into HBM for its runs. HBM pool k > 0 is
// segment 1 + k of every node, there when a symbol's shards need it. Each
// symbol takes its size rounded up to 512 bytes. A group's symbol is named
// "group<i>" and lies around its members, which are placed one after the
// other in the order listed (first shard of each), all in one segment.
// Touching one member of a group touches the whole group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/ExpertProgram.h"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace kivo::mox_fixtures {

struct PlanSymbol {
  std::string name;
  uint32_t shards = 1;
  bool user = true;  // compiler-generated otherwise
  uint32_t elements = 4;
  // The shape and element type of an unsharded symbol in place of
  // `elements` FP32 values; no dimensions make a 0-d symbol of one element.
  std::optional<SymbolFormatSpec> format{};
  bool column_major = false;  // row-major otherwise
  // Row-major with each row padded to whole 64-byte vectors on the device.
  bool vector_aligned = false;
  bool hbm = false;  // in the HBM segment, DDR otherwise
  // Shard k in HBM pool k of virtual node `vsnode`, so that one node's pools
  // share the symbol (implies `hbm`).
  bool hbm_pools = false;
  uint32_t vsnode = 0;  // of its first shard
};

struct PlanGroup {
  std::vector<std::string> members;
};

struct PlanGraph {
  std::string name;
  std::vector<std::string> inputs;   // positional, repeats kept
  std::vector<std::string> outputs;
  // Symbols the schedule's one section call touches: "name" for every shard,
  // "name#k" for shard k only.
  std::vector<std::string> uses;
  nlohmann::json argins = nlohmann::json::object();
  // Instruction k writes the symbols of writes[k] (the first instruction
  // also reads `uses`); empty: one instruction that writes nothing.
  std::vector<std::vector<std::string>> writes{};
  // Instruction k also reads the symbols of reads[k] (there are as many
  // instructions as the longer of the two lists asks for): a schedule whose
  // instructions each work on one node's shards, "y#k" from "x#k".
  std::vector<std::vector<std::string>> reads{};
  // The body of the C preface function the schedule runs when host
  // attributes change: it reads `in` (the program's host attributes, in
  // order; `n` of them) and fills `out` (the schedule's argins, in name
  // order; `m` of them) and returns 0, or fails. Empty: none.
  std::string preface{};
};

struct PlanProgramSpec {
  std::vector<PlanSymbol> symbols;
  std::vector<PlanGroup> groups;
  std::vector<PlanGraph> graphs;
  std::vector<std::string> aux_inputs;  // also written to the auxiliary tensors file
  // The values of an auxiliary input in that file, repeated over all of its
  // symbol's FP32 elements (the symbol's shards one after the other); one
  // not listed is one byte there.
  std::map<std::string, std::vector<float>> aux_values;
  std::vector<std::pair<std::string, std::vector<TargetSpec>>> parameters;
  std::map<std::string, nlohmann::json> metadata_keys;
  uint32_t vsnodes = 1;
  // The one section every instruction calls ("add_f32": the simulated
  // device sums what an instruction reads into what it writes).
  std::string section = "body";
  // Instruction counters of that section, read by a schedule's counter
  // queries (unit type 0 a PMU, 1 a PCU).
  std::vector<qv::testing::dbn::Counter> counters;
  // INT64 host attributes (name, default value), the inputs of every
  // preface function.
  std::vector<std::pair<std::string, int64_t>> host_attributes;
};

// Symbol name -> the DBN symbol ids of its shards, in shard order; group
// symbols under "group<i>".
std::map<std::string, std::vector<uint32_t>> plan_symbol_ids(const PlanProgramSpec& spec);

qv::testing::dbn::Program plan_dbn(const PlanProgramSpec& spec);
MetadataBuilder plan_metadata(const PlanProgramSpec& spec);

// Writes the DBN and its two companion files; false when a write fails.
bool write_plan_program(const std::string& dbn_path, const PlanProgramSpec& spec);

}  // namespace kivo::mox_fixtures
