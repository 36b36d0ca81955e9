/*
 * Derives tensor-set test data from the checkpoint program itself. A category's names come from
 * the metadata document, each name leads through "parameters" to a target tensor, and that
 * target's byte size decides how much pattern data is written; the same bytes are returned so that
 * a test can compare them with what was loaded.
 */
#include "testing/mox_fixtures/TensorSetProgram.h"

#include <stdexcept>
#include <utility>

#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace qv::testing::mox {

CheckpointProgram MakeTensorSetProgram(CheckpointProgramOptions options) {
  options.tensor_sets = true;
  return MakeCheckpointProgram(options);
}

std::unordered_map<std::string, std::vector<uint32_t>> TensorSetSymbolEntries(const CheckpointProgram& program) {
  std::unordered_map<std::string, std::vector<uint32_t>> entries;
  for (uint32_t row = 0; row < program.tensors.size(); ++row) entries[program.tensors[row].name].push_back(row);
  return entries;
}

std::vector<std::string> CategoryTensors(const CheckpointProgram& program, const std::string& category) {
  return program.metadata.doc.at("category_weights_map").at(category).get<std::vector<std::string>>();
}

TensorSetDirectory WriteTensorSetDirectory(const CheckpointProgram& program, const std::string& dir,
                                           const std::string& category, uint8_t seed) {
  TensorSetDirectory out{dir, {}};
  std::vector<kivo::mox_fixtures::SafetensorsEntrySpec> entries;
  uint8_t tensor_seed = seed;
  for (const std::string& name : CategoryTensors(program, category)) {
    // The first target alone gives the size. A name without an entry under "parameters" makes at()
    // throw before the file is written.
    const std::string target = program.metadata.doc.at("parameters").at(name).at(0).at("name");
    const uint64_t bytes = program.tensor(target).bytes;
    std::vector<uint8_t> data = kivo::mox_fixtures::pattern_bytes(bytes, tensor_seed);
    // Wraps modulo 256: seed 250 gives 250, 31, 68. As 37 is odd, a seed recurs only after 256
    // tensors.
    tensor_seed = static_cast<uint8_t>(tensor_seed + 37);
    // Four bytes per element, so a 64-byte target gets the shape {16}. The data is copied here
    // because the next statement moves it away.
    entries.push_back({name, "F32", {bytes / 4}, data, std::nullopt});
    out.tensors[name] = std::move(data);
  }
  if (!kivo::mox_fixtures::write_safetensors(dir + "/model.safetensors", kivo::mox_fixtures::packed(entries))) {
    throw std::runtime_error("cannot write the tensor-set directory " + dir);
  }
  return out;
}

}  // namespace qv::testing::mox
