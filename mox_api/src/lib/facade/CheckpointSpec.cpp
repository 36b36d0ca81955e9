// The tensors a checkpoint of a program holds, told from the program file's
// host symbols and the metadata's checkpoint targets.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/CheckpointTensorSpec"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/internal/CallerDbn"

namespace kivo::mox_api {
namespace {

// Refused as a program's construction refuses the file.
std::unordered_map<std::string, dbn_api::TensorProperty> host_symbols_of(const std::string& dbn_path) {
  return dbn_file_internal::open_callers_dbn(dbn_path)->get_host_symbol_properties();
}

// Described by its first target alone; null when that names no host symbol.
qv::optional<CheckpointTensorSpec> spec_of(const MoxDbnTarget& first,
                                           const std::unordered_map<std::string, dbn_api::TensorProperty>& symbols) {
  if (first.type != MoxDbnTarget::Type::kSymbol) return CheckpointTensorSpec{{}, TENSOR_DTYPE_UINT32};
  auto symbol = symbols.find(first.name);
  if (symbol == symbols.end()) return qv::nullopt;
  const std::vector<uint64_t>& shape = symbol->second.shape;
  return CheckpointTensorSpec{std::vector<unsigned long>(shape.begin(), shape.end()), symbol->second.dtype};
}

}  // namespace

std::map<std::string, CheckpointTensorSpec> get_checkpoint_spec(const std::string& dbn_path) {
  const std::unordered_map<std::string, dbn_api::TensorProperty> symbols = host_symbols_of(dbn_path);
  const MoxMetadata metadata(dbn_path);
  std::map<std::string, CheckpointTensorSpec> specs;
  for (const auto& [name, targets] : metadata.all_checkpoint_symbols()) {
    if (targets.empty()) continue;
    if (qv::optional<CheckpointTensorSpec> spec = spec_of(targets.front(), symbols)) specs.emplace(name, std::move(*spec));
  }
  return specs;
}

}  // namespace kivo::mox_api
