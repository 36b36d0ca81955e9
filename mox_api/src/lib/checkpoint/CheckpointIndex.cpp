// The shard list of a checkpoint directory and the checked path of a shard.
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/internal/KeptJson"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {

namespace {

// What the shard list reads of the index: the object "weight_map" of an
// object index, and its values' types; text values whole. Nothing else of the
// index (its "metadata" among the rest) is built.
json_internal::Keep index_keep(std::span<const json_internal::Step> path, json_internal::ValueKind kind) {
  using json_internal::Keep;
  using json_internal::ValueKind;
  switch (path.size()) {
    case 0:
      return kind == ValueKind::kObject ? Keep::kAsk : Keep::kType;
    case 1:
      if (path[0].key != "weight_map") return Keep::kSkip;
      return kind == ValueKind::kObject ? Keep::kAsk : Keep::kType;
    default:
      return kind == ValueKind::kObject || kind == ValueKind::kArray ? Keep::kType : Keep::kAll;
  }
}

}  // namespace

std::set<std::string> get_checkpoint_shards(const std::string& dir) {
  const std::string index = dir + "/model.safetensors.index.json";
  struct stat info {};
  if (::stat(index.c_str(), &info) != 0) return {"model.safetensors"};
  // Only a regular file is read: a FIFO without a writer would hold the load
  // or save for ever.
  const qv::RegularFile file = qv::open_regular_file(index.c_str());
  const std::string quoted = log_internal::double_quoted(index);
  if (file.not_regular) log_internal::throw_error("Unable to open checkpoint index " + quoted + ": not a regular file");
  if (!file.fd) {
    log_internal::throw_error("Unable to open checkpoint index " + quoted + ": " + std::strerror(file.error));
  }
  std::string text;
  if (const int error = qv::read_to_end(file.fd.get(), text); error != 0) {
    log_internal::throw_error("Unable to read checkpoint index " + quoted + ": " + std::strerror(error));
  }
  const nlohmann::json doc = json_internal::parse_kept(text, index_keep);
  const nlohmann::json& weight_map = doc.at("weight_map");
  if (!weight_map.is_object()) {
    log_internal::throw_error("Unable to read checkpoint index " + quoted + ": \"weight_map\" is not a JSON object");
  }
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : weight_map.items()) shards.insert(shard.get<std::string>());
  return shards;
}

qv::Result<std::string> shard_path(const std::string& dir, const std::string& name) {
  const std::filesystem::path relative(name);
  bool escapes = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory();
  for (const std::filesystem::path& part : relative) escapes = escapes || part == "..";
  if (escapes || name.empty()) {
    return qv::Error("Shard file name \"{}\" of the checkpoint index is absolute or leaves the checkpoint directory!",
                     name);
  }
  return dir + "/" + name;
}

qv::Result<void> load_each_shard(const std::string& dir,
                                const std::function<qv::Result<void>(const std::string&)>& load) {
  for (const std::string& name : get_checkpoint_shards(dir)) {
    auto loaded = [&]() -> qv::Result<void> {
      QV_ASSIGN_OR_RETURN(const std::string shard, shard_path(dir, name));
      return load(shard);
    }();
    if (!loaded.is_ok()) return std::move(loaded).take_error().and_then("Failed to load checkpoint file \"{}\"!", name);
  }
  return {};
}

}  // namespace kivo::mox_api::checkpoint_internal
