// The index of a checkpoint directory ("model.safetensors.index.json"): its
// shard list, then the checked path of every shard name. The JSON library's
// exceptions are the specified answer to a malformed index, the reader's own
// to an index whose "weight_map" is no object; a refused name is an error
// result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/ScratchDir.h"
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"
#include "qvbase/sys/FuzzEscape"

namespace {

// One directory for the whole run; the input becomes its index file.
const std::string& directory() {
  static const qv::fuzzing::ScratchDir dir("checkpoint_index_fuzz_");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(directory() + "/model.safetensors.index.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qv::fuzz::run_escapable([] {
    try {
      for (const std::string& name : kivo::mox_api::checkpoint_internal::get_checkpoint_shards(directory())) {
        // An accepted name stays below the directory.
        auto path = kivo::mox_api::checkpoint_internal::shard_path(directory(), name);
        if (path.is_ok() && std::filesystem::path(*path).lexically_normal().string().rfind(directory() + "/", 0) != 0) {
          std::abort();
        }
      }
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {  // a "weight_map" that is no object
    }
  });
  return 0;
}
