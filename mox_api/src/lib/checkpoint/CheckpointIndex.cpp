// The shard list of a checkpoint directory and the checked path of a shard.
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/JsonSyntax"
#include "mox_api/src/lib/internal/JsonView"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/Strings"
#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {

namespace {

// A shard name as messages show it: cut as every outside name is, each NUL
// written as JSON writes it.
std::string shown(const std::string& name) { return qv::nul_escaped(json_internal::cut_text(name)); }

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
  // Checked first, then read in place: only the shard names are kept. The
  // JSON library's exceptions name the index they were thrown for.
  try {
    (void)json_internal::check_json_syntax(text);
    const json_internal::JsonView weight_map = json_internal::JsonView::document(text).at("weight_map");
    if (!weight_map.is_object()) {
      log_internal::throw_error("Unable to read checkpoint index " + quoted + ": \"weight_map\" is not a JSON object");
    }
    std::set<std::string> shards;
    for (const json_internal::JsonMembers::Member member : weight_map.members()) {
      shards.insert(member.value().get_string());
    }
    return shards;
  } catch (const nlohmann::json::exception& e) {
    json_internal::rethrow_with_suffix(e, " (in checkpoint index " + quoted + ")", text);
  }
}

qv::Result<std::string> shard_path(const std::string& dir, const std::string& name) {
  // The system's calls end a path at its first NUL: "x\u0000/etc/passwd"
  // would open "x", and a message would end there too.
  if (name.find('\0') != std::string::npos) {
    return qv::Error("Shard file name \"{}\" of the checkpoint index holds a NUL character!", shown(name));
  }
  const std::filesystem::path relative(name);
  bool escapes = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory();
  for (const std::filesystem::path& part : relative) escapes = escapes || part == "..";
  if (escapes || name.empty()) {
    return qv::Error("Shard file name \"{}\" of the checkpoint index is absolute or leaves the checkpoint directory!",
                     shown(name));
  }
  return dir + "/" + name;
}

std::string shard_failure(const std::string& name) {
  return qv::format("Failed to load checkpoint file \"{}\"!", shown(name));
}

qv::Result<void> load_each_shard(const std::string& dir,
                                const std::function<qv::Result<void>(const std::string&)>& load) {
  for (const std::string& name : get_checkpoint_shards(dir)) {
    auto loaded = [&]() -> qv::Result<void> {
      QV_ASSIGN_OR_RETURN(const std::string shard, shard_path(dir, name));
      return load(shard);
    }();
    if (!loaded.is_ok()) {
      return std::move(loaded).take_error().and_then(shard_failure(name));
    }
  }
  return {};
}

}  // namespace kivo::mox_api::checkpoint_internal
