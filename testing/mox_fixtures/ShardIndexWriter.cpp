/*
 * Builds the index from the same specs it writes as shards, so that the two agree: each shard goes
 * to disk first, its entry names are gathered into one map, and the index is written from that map
 * last.
 */
#include "testing/mox_fixtures/ShardIndexWriter.h"

namespace kivo::mox_fixtures {

std::string shard_index_text(std::map<std::string, std::string> const& weight_map, nlohmann::json const& metadata) {
  return nlohmann::json{{"metadata", metadata}, {"weight_map", weight_map}}.dump(2);
}

bool write_shard_index(std::string const& dir, std::map<std::string, std::string> const& weight_map,
                       nlohmann::json const& metadata) {
  return write_bytes(dir + "/" + kShardIndexName, shard_index_text(weight_map, metadata));
}

bool write_sharded_checkpoint(std::string const& dir, std::map<std::string, SafetensorsFileSpec> const& shards) {
  std::map<std::string, std::string> weight_map;
  for (auto const& [file, spec] : shards) {
    if (!write_safetensors(dir + "/" + file, spec)) return false;
    // A name held by two shards ends up with the file that sorts later: with "w" in both a.st and
    // b.st, the index names b.st.
    for (SafetensorsEntrySpec const& entry : spec.entries) weight_map[entry.name] = file;
  }
  return write_shard_index(dir, weight_map);
}

}  // namespace kivo::mox_fixtures
