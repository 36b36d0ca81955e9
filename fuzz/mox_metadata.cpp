// Per-model metadata files: the input is the text of "<stem>_mox_meta.json";
// the auxiliary tensors file beside it is fixed (tensors "aux", "w" and "x").
// The reader's refusals (std::runtime_error) and the JSON library's
// exceptions are the specified, clean ways to refuse a file. The reader
// checks the text before it reads anything of it: a text the library's own
// parse refuses must be refused with that parse's exception text (the input
// it quotes cut as the reader cuts it, the file named), and no other text
// with a parse error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/ScratchDir.h"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/src/lib/internal/JsonErrors"
#include "runtime/src/lib/utils/Profiler"
#include "testing/mox_fixtures/SafetensorsWriter.h"

// The reader's entry point without the session: a populated read-only or a
// writable open, scopes on a profiler that never records.
kivo::mox_api::SafetensorsFile kivo::mox_api::load_safetensors_file(const std::string& path, bool writable) {
  static runtime::utils::Profiler profiler;
  return safetensors_internal::open_safetensors_file(path, {writable, !writable}, profiler);
}

namespace {

// The DBN path whose companions the target writes, made once.
const std::string& dbn_path() {
  static const qv::fuzzing::ScratchDir scratch("fuzz-mox-metadata-");
  static const std::string path = [] {
    const std::string& dir = scratch.path();
    kivo::mox_fixtures::SafetensorsFileSpec aux;
    for (const char* name : {"aux", "w", "x"}) aux.entries.push_back({name, "U8", {1}, {1}, std::nullopt});
    kivo::mox_fixtures::write_safetensors(dir + "/m_mox_tensors.safetensors", aux);
    return dir + "/m.dbn";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dbn = dbn_path();
  kivo::mox_fixtures::write_bytes(dbn.substr(0, dbn.size() - 4) + "_mox_meta.json",
                                  std::string(reinterpret_cast<const char*>(data), size));
  // Why the library's own parse refuses the text, naming the file as the
  // reader names it.
  std::string unparsed;
  try {
    try {
      (void)nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception& e) {
      const std::string meta = dbn.substr(0, dbn.size() - 4) + "_mox_meta.json";
      kivo::mox_api::json_internal::rethrow_with_suffix(
          e, " (in model metadata file " + kivo::mox_api::json_internal::quoted_name(meta) + ")",
          std::string_view(reinterpret_cast<const char*>(data), size));
    }
  } catch (const nlohmann::json::exception& named) {
    unparsed = named.what();
  }
  std::string refused;  // the JSON library's exception from the reader
  bool refused_for_syntax = false;
  try {
    kivo::mox_api::MoxMetadata metadata(dbn);
    for (const auto& entry : metadata.all_checkpoint_symbols()) {
      (void)metadata.safetensor_to_dbn_targets(entry.first);
      (void)metadata.parent_tensor_names(entry.first);
    }
  } catch (const std::runtime_error&) {
  } catch (const nlohmann::json::exception& e) {
    refused = e.what();
    refused_for_syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr;
  }
  if (unparsed.empty() ? refused_for_syntax : refused != unparsed) std::abort();
  return 0;
}
