// The simulated device's reader of block kernels: a DBN file as the device
// reads it when a session is created, then one run of every kernel it found,
// with small lengths and addresses, over the tensors it found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/zunta_runtime/src/BlockKernels.h"
#include "platform/zunta_runtime/src/BlockProgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zunta_sim::BlockProgramResult read = zunta_sim::read_block_program(data, size);
  if (read.program.empty()) return 0;
  // Every argin the program names: addresses 4 KiB apart, lengths of a few
  // blocks; ids sorted as a run hands them over.
  std::vector<zunta_sim_argin_s> argins;
  std::vector<uint32_t> ids;
  for (const auto& [lo, tensor] : read.program.addresses) {
    ids.insert(ids.end(), {lo, tensor.hi_argin, tensor.length_argin});
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint32_t id : ids) argins.push_back({id, (id % 4) * 4096u + id % 3});
  for (const auto& [section, kernel] : read.program.sections) {
    zunta_sim::BlockRun run;
    (void)zunta_sim::run_block_kernel(read.program, kernel, argins, run);
  }
  return 0;
}
