// Writes an expert program for tests, benchmarks and fuzz seeds: the DBN,
// its "<stem>_mox_meta.json" and its auxiliary tensors file, from a small
// description.
//
//   ExpertProgramSpec spec;
//   spec.graphs = {{"fwd", {"x", "aux"}, {"y"}, {{"lr", 7}}}};
//   spec.aux_inputs = {"aux"};
//   spec.weights = {"w"};
//   ASSERT_TRUE(write_expert_program(dir.File("m.dbn"), spec));
//
// Every name the description mentions (graph inputs and outputs, auxiliary
// inputs, weights) becomes one device symbol of `elements` 32-bit values in
// DDR, the symbols dealt over the virtual nodes in turn; each graph becomes a
// schedule of two section calls (the runtime makes a device schedule for it),
// and each of its argins a DBN argin. A weight is a checkpoint tensor whose
// one target is the symbol of its name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace kivo::mox_fixtures {

struct ExpertGraph {
  std::string name;
  std::vector<std::string> inputs;   // in positional order, repeats kept
  std::vector<std::string> outputs;  // in positional order, repeats kept
  nlohmann::json argins = nlohmann::json::object();  // argin name -> value
};

// A symbol's element type and dimensions in place of the default ones.
struct SymbolFormatSpec {
  qv::testing::dbn::DbnSymbolObjType dtype = qv::testing::dbn::DbnSymbolObjType::UINT32;
  std::vector<uint64_t> dims;
};

// Bytes of one element of a symbol of this type.
uint64_t symbol_element_bytes(qv::testing::dbn::DbnSymbolObjType dtype);

struct ExpertProgramSpec {
  std::vector<ExpertGraph> graphs = {{"fwd", {"x"}, {"y"}}};
  // Top-level inputs that the auxiliary tensors file holds.
  std::vector<std::string> aux_inputs;
  // Checkpoint tensors, each filling the symbol of its name.
  std::vector<std::string> weights;
  // Checkpoint tensors whose one target is the argin of the mapped name.
  std::map<std::string, std::string> argin_weights;
  // Symbols of another element type or shape than `elements` 32-bit values.
  std::map<std::string, SymbolFormatSpec> formats;
  uint32_t vsnodes = 1;
  qv::testing::dbn::DbnTargetDev target = qv::testing::dbn::DbnTargetDev::JYE;
  qv::testing::dbn::DbnHbmInterleaveMode hbm_interleave_mode = qv::testing::dbn::DbnHbmInterleaveMode::NONE;
  uint32_t metadata_version = 3;
  uint32_t elements = 4;
  // Dynamic-dimension values of the named symbols' one dimension (-1 static).
  std::map<std::string, std::vector<int64_t>> dynamic_dims;
  // Further top-level keys of the metadata file, written as given
  // ("model_signature", "grads", ...).
  std::map<std::string, nlohmann::json> metadata_keys;
  // Key/value metadata pairs of the DBN itself.
  std::vector<std::pair<std::string, std::string>> dbn_metadata;
};

// The symbol names in the order the DBN lists them: first mention first.
std::vector<std::string> expert_symbol_names(const ExpertProgramSpec& spec);

// The DBN and the metadata the spec describes, for tests that edit one
// before writing it.
qv::testing::dbn::Program expert_dbn(const ExpertProgramSpec& spec);
MetadataBuilder expert_metadata(const ExpertProgramSpec& spec);

// Writes the DBN at `dbn_path` and its two companion files beside it; false
// when a write fails.
bool write_expert_program(const std::string& dbn_path, const ExpertProgramSpec& spec);

}  // namespace kivo::mox_fixtures
