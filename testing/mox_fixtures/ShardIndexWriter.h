// Writes checkpoint directories whose weights are split over several
// safetensors shards: the shards and their index "model.safetensors.index.json",
// a JSON object whose "weight_map" maps each tensor name to its shard's file
// name in the same directory.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_fixtures {

inline constexpr char kShardIndexName[] = "model.safetensors.index.json";

// The index text: {"metadata": metadata, "weight_map": {tensor: shard}}.
std::string shard_index_text(std::map<std::string, std::string> const& weight_map,
                             nlohmann::json const& metadata = nlohmann::json::object());

// Writes the index into `dir`; false when that fails.
bool write_shard_index(std::string const& dir, std::map<std::string, std::string> const& weight_map,
                       nlohmann::json const& metadata = nlohmann::json::object());

// Writes every shard (by file name) into `dir` and an index that maps each
// entry's name to its shard; false when a write fails.
bool write_sharded_checkpoint(std::string const& dir, std::map<std::string, SafetensorsFileSpec> const& shards);

}  // namespace kivo::mox_fixtures
