// Writes a model's metadata companions for tests and fuzz seeds: the
// "<stem>_mox_meta.json" file in versions 2 to 6 and the auxiliary tensors
// file "<stem>_mox_tensors.safetensors" beside it (the stem is the DBN path
// without its last four characters).
//
//   MetadataBuilder b(3);
//   b.graph("fwd", {"x", "aux"}, {"y"}, {{"lr", 7}});
//   b.input("aux").input("x");
//   b.parameter("w", {{"dbn_w", "symbol"}, {"lr", "argin"}});
//   b.aux_tensors = {"aux"};
//   b.write(dir + "/m.dbn");
//
// `doc` is public: tests make malformed files by editing it directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_fixtures {

struct TargetSpec {
  std::string name;
  std::string type = "symbol";  // written as given
};

struct ComponentSpec {
  std::vector<uint64_t> index;
  std::string name;
};

class MetadataBuilder {
 public:
  // A file of `version` with empty "graphs", "inputs" and "parameters".
  explicit MetadataBuilder(nlohmann::json version);

  // A graph with its inputs and outputs; argins are written unless absent
  // (a version 2 file normally has none).
  MetadataBuilder& graph(const std::string& name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                         std::optional<nlohmann::json> argins = nlohmann::json::object());
  // A top-level (auxiliary) input name.
  MetadataBuilder& input(const std::string& name);
  // A checkpoint tensor's targets: an array of names in version 2, of
  // {"name", "type"} objects from version 3.
  MetadataBuilder& parameter(const std::string& tensor, const std::vector<TargetSpec>& targets);
  // A user tensor; null entries of `dimension_map` are component dimensions.
  MetadataBuilder& user_tensor(const std::string& name, std::vector<uint64_t> shape,
                               std::vector<std::string> dimension_names,
                               std::vector<std::optional<uint64_t>> dimension_map,
                               const std::vector<ComponentSpec>& components);
  // Any other top-level key, written as given.
  MetadataBuilder& set(const std::string& key, nlohmann::json value);

  // The metadata file's text.
  std::string text() const;
  // Writes both files for the DBN at `dbn_path`; false when a write fails.
  // With `aux_file` false the auxiliary tensors file is not written.
  bool write(const std::string& dbn_path, bool aux_file = true) const;

  nlohmann::json doc;
  // The tensors of the auxiliary tensors file (one byte each, unless
  // `aux_entries` gives one of them in full).
  std::vector<std::string> aux_tensors;
  std::map<std::string, SafetensorsEntrySpec> aux_entries;
  // Replaces the metadata text when set (malformed JSON).
  std::optional<std::string> raw_text;

 private:
  bool v2() const;
};

std::string metadata_path(const std::string& dbn_path);
std::string aux_tensors_path(const std::string& dbn_path);

// A file of every version with every key of its version: a graph with argins
// (from version 3) and optimizer types, auxiliary and run-time inputs,
// symbol and argin targets, user tensors (from 4), training lists (from 5)
// and a signature, categories and buffers (6).
MetadataBuilder full_metadata(uint32_t version);

}  // namespace kivo::mox_fixtures
