// The index of a checkpoint directory ("model.safetensors.index.json"): its
// shard list, then the checked path of every shard name. The JSON library's
// exceptions are the specified answer to a malformed index, the reader's own
// to an index whose "weight_map" is no object; a refused name is an error
// result. The reader builds only what it reads of the index, so its outcome
// is compared with the shard list of the index's whole document: the same
// names, or an exception of the same kind with the same text (the input the
// library's text quotes cut as the reader cuts it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/ScratchDir.h"
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"
#include "mox_api/src/lib/internal/JsonErrors"
#include "qvbase/sys/FuzzEscape"

namespace {

// One directory for the whole run; the input becomes its index file.
const std::string& directory() {
  static const qv::fuzzing::ScratchDir dir("checkpoint_index_fuzz_");
  return dir.path();
}

const std::string& index_path() {
  static const std::string path = directory() + "/model.safetensors.index.json";
  return path;
}

// The shard names, or the kind and text of what was thrown.
std::string outcome_of(const std::function<std::set<std::string>()>& read) {
  try {
    std::string names;
    for (const std::string& name : read()) names += name + '\n';
    return names;
  } catch (const nlohmann::json::exception& e) {
    return "json " + std::to_string(e.id) + ": " + kivo::mox_api::json_internal::cut_quoted_input(e.what());
  } catch (const std::runtime_error& e) {
    return std::string("runtime: ") + e.what();
  }
}

std::set<std::string> document_shards_unnamed(const uint8_t* data, size_t size) {
  const nlohmann::json doc = nlohmann::json::parse(data, data + size);
  const nlohmann::json& weight_map = doc.at("weight_map");
  if (!weight_map.is_object()) {
    throw std::runtime_error("[mox_api][error]: Unable to read checkpoint index \"" + index_path() +
                             "\": \"weight_map\" is not a JSON object");
  }
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : weight_map.items()) shards.insert(shard.get<std::string>());
  return shards;
}

// The shard list read from the whole document of the index; the library's
// exceptions name the index, as the reader's do.
std::set<std::string> document_shards(const uint8_t* data, size_t size) {
  try {
    return document_shards_unnamed(data, size);
  } catch (const nlohmann::json::exception& e) {
    kivo::mox_api::json_internal::rethrow_with_suffix(e, " (in checkpoint index \"" + index_path() + "\")",
                                                      {reinterpret_cast<const char*>(data), size});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(index_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qv::fuzz::run_escapable([&] {
    using namespace kivo::mox_api::checkpoint_internal;
    const std::string read = outcome_of([] { return get_checkpoint_shards(directory()); });
    if (read != outcome_of([&] { return document_shards(data, size); })) std::abort();
    try {
      for (const std::string& name : get_checkpoint_shards(directory())) {
        // An accepted name stays below the directory.
        auto path = shard_path(directory(), name);
        if (path.is_ok() && std::filesystem::path(*path).lexically_normal().string().rfind(directory() + "/", 0) != 0) {
          std::abort();
        }
      }
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {
    }
  });
  return 0;
}
