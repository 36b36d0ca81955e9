// The block kernels of the simulated device: the sections of a loaded
// program named "memcopy_copy", "memcopy_checksum", "memcopy_fill" and
// "add_f32" (see BlockProgram.h and zunta_sim.h) run on device memory.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/zunta_runtime/src/BlockProgram.h"
#include "platform/zunta_runtime/zunta_sim.h"

namespace zunta_sim {

// What the instructions of one run share: the checksums already started,
// and whether its copies go around the cache (when they move more bytes in
// all than DeviceMemory::bypass_cache_bytes).
struct BlockRun {
  std::set<std::pair<uint32_t, uint64_t>> started_checksums;  // (vsnode, address)
  bool bypass_cache = false;
};

// The bytes an instruction of `kernel` copies: 0 for other kernels and for
// instructions that fail to bind.
uint64_t block_copy_bytes(const BlockProgram& program, BlockKernel kernel,
                          const std::vector<zunta_sim_argin_s>& argins);

// Runs one instruction of `kernel` with its argins (sorted by id). False
// when the instruction lacks a tensor its kernel needs or a tensor's range
// lies outside the program's segments and the device's memory objects; the
// run then fails.
bool run_block_kernel(const BlockProgram& program, BlockKernel kernel, const std::vector<zunta_sim_argin_s>& argins,
                      BlockRun& run);

}  // namespace zunta_sim
