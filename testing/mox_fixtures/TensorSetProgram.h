// The checkpoint test model (CheckpointProgram.h) with two tensor-set
// categories beside its "default_category", and the safetensors directories
// that fill them.
//
//   "adapter_a": "a_ddr" (DDR, s0), "a_g0" and "a_g1" (HBM, the symbol group
//                "ga", s0); listed unsorted in the metadata
//   "adapter_b": "b_w", one tensor with two targets, "b_t0" (DDR, s0) and
//                "b_t1" (HBM, s1)
// Every set tensor is a weight (plan source 2) of 32-bit float elements.
//
//   CheckpointProgram p = MakeTensorSetProgram();
//   auto entries = TensorSetSymbolEntries(p);    // what the plan build passes on
//   TensorSetDirectory one = WriteTensorSetDirectory(p, dir1, "adapter_a", 1);
//   TensorSetDirectory two = WriteTensorSetDirectory(p, dir2, "adapter_a", 2);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing/mox_fixtures/CheckpointProgram.h"

namespace qv::testing::mox {

inline constexpr char kAdapterA[] = "adapter_a";
inline constexpr char kAdapterB[] = "adapter_b";

// `options` with `tensor_sets` set.
CheckpointProgram MakeTensorSetProgram(CheckpointProgramOptions options = {});

// Unprefixed symbol name -> its allocation-plan rows (a row is the
// position in `program.tensors`, as MakeCheckpointApp adds them).
std::unordered_map<std::string, std::vector<uint32_t>> TensorSetSymbolEntries(const CheckpointProgram& program);

// The checkpoint tensor names of a category, as the metadata lists them.
std::vector<std::string> CategoryTensors(const CheckpointProgram& program, const std::string& category);

// One directory of a category's weights: "model.safetensors" with every
// tensor of the category, each F32 of its (first) target's size, bytes from
// pattern_bytes with a seed of its own derived from `seed`.
struct TensorSetDirectory {
  std::string path;
  std::map<std::string, std::vector<uint8_t>> tensors;  // name -> bytes written
};
// Throws std::runtime_error when the file cannot be written.
TensorSetDirectory WriteTensorSetDirectory(const CheckpointProgram& program, const std::string& dir,
                                           const std::string& category, uint8_t seed);

}  // namespace qv::testing::mox
