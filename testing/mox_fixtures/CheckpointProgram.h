// A small model for checkpoint tests and benchmarks, with its metadata and
// the memory-copy program a swappable checkpoint needs.
//
// One chip: a DDR segment (id 0) and one HBM segment (id 1, pool 0). Symbols:
//   "w_ddr"  weight in DDR              read by s0
//   "w_hbm"  weight in HBM              read by s0 and s1
//   "g"      symbol group of "g_a" and "g_b" (HBM weights), read by s0
//   "aux"    auxiliary tensor in HBM    read by s0 and s1
//   "x"      input of s0 and s1 (DDR; 64 bytes unless the options say)
//   "h"      output of s0, input of s1 (DDR, as "x")
//   "y"      output of s1 (DDR, as "x")
//   "t"      a tensor no metadata names (DDR), written by s1
//   "scr0", "scr1"  compiler-generated HBM scratch of s0 and s1 (sizes set
//                   by the options)
// Schedules "s0" and "s1", one section call each (and an idle one, by the
// options); schedule i runs preface
// function i, whose one input is an INT64 host attribute named "mode" of its
// own (defaults set by the options: equal, one attribute; different, a
// program whose schedules disagree).
// Metadata graphs: "s0" inputs {"x", ""} (an empty name: no data needed),
// outputs {"h"}; "s1" inputs {"h", "x"}, outputs {"y"}. Parameters name the four
// weights, "aux" is the auxiliary tensor.
//
//   CheckpointProgram p = MakeCheckpointProgram({});
//   const std::string dbn = WriteCheckpointProgram(p, dir);   // model, metadata, aux file
//   WriteCheckpointMemCopyProgram(dir);                      // for memcopy_bundle_path = dir
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace qv::testing::mox {

struct CheckpointProgramOptions {
  uint64_t w_hbm_bytes = 4096;
  uint64_t scratch0_bytes = 1024;  // "scr0"; 0 leaves it out
  uint64_t scratch1_bytes = 4096;  // "scr1"; 0 leaves it out
  uint64_t mode0 = 1;              // "mode" of s0
  uint64_t mode1 = 1;              // "mode" of s1
  uint64_t io_bytes = 64;          // each of "x", "h", "y" and "t"
  // A second instruction per schedule, calling the idle section: the
  // simulated device knows the sections of the schedules the runtime makes
  // for it, which it makes for two instructions or more.
  bool idle_instruction = false;
  // Adds the weights of two tensor-set categories (see TensorSetProgram.h).
  bool tensor_sets = false;
};

// What an allocation-plan row of the symbol is: 0 other tensors, 1 inputs
// and outputs, 2 weights, 3 auxiliary tensors.
enum class CheckpointSource : uint8_t { kOther = 0, kIo = 1, kWeights = 2, kAux = 3 };

// One physical tensor of the program as its allocation plan lists it.
struct CheckpointTensor {
  std::string name;
  uint32_t id = 0;              // symbol index in the program
  CheckpointSource source = CheckpointSource::kOther;
  uint64_t schedule_mask = 0;   // bit i: schedule i ("s0" = 0, "s1" = 1) uses it
  uint8_t holder = 0;           // the first schedule that uses it
  bool in_hbm = false;
  uint64_t bytes = 0;
};

struct CheckpointProgram {
  qv::testing::dbn::Program program;
  kivo::mox_fixtures::MetadataBuilder metadata{6};
  // The plan rows, in symbol order (the group symbol and scratch are none).
  std::vector<CheckpointTensor> tensors;
  std::vector<std::string> schedules{"s0", "s1"};
  uint32_t group_symbol = 0;  // "g"
  uint32_t set_group_symbol = 0;  // "ga", with `tensor_sets`

  const CheckpointTensor& tensor(const std::string& name) const;
};

CheckpointProgram MakeCheckpointProgram(const CheckpointProgramOptions& options);
// Writes "<dir>/model.dbn" with its metadata and auxiliary tensors files;
// returns the DBN path.
std::string WriteCheckpointProgram(const CheckpointProgram& program, const std::string& dir);
// Writes the one-chip memory-copy program that a session started on the
// model (interleave mode 1) looks for in `dir`; returns its path.
std::string WriteCheckpointMemCopyProgram(const std::string& dir);

}  // namespace qv::testing::mox
