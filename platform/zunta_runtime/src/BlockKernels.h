// The block kernels of the simulated device: the sections of a loaded
// program named "memcopy_copy", "memcopy_checksum", "memcopy_fill" and
// "add_f32" (see BlockProgram.h and zunta_sim.h) run on device memory.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/zunta_runtime/src/BlockProgram.h"
#include "platform/zunta_runtime/zunta_sim.h"

namespace zunta_sim {

// What the instructions of one run share: the checksums already started,
// whether its copies go around the cache (when they move more bytes in all
// than DeviceMemory::bypass_cache_bytes), and the virtual nodes the session
// runs.
struct BlockRun {
  std::set<std::pair<uint32_t, uint64_t>> started_checksums;  // (vsnode, address)
  bool bypass_cache = false;
  // Null or empty: every node. Otherwise a process of a job that runs these
  // nodes, the other processes the rest: an instruction works on the tensors
  // of these nodes only, and one with none of them is no work of this
  // process.
  const std::unordered_set<uint32_t>* resident = nullptr;
};

// The bytes an instruction of `kernel` copies: 0 for other kernels and for
// instructions that fail to bind.
uint64_t block_copy_bytes(const BlockProgram& program, BlockKernel kernel,
                          const std::vector<zunta_sim_argin_s>& argins);

// Runs one instruction of `kernel` with its argins (sorted by id). False
// when the instruction lacks a tensor its kernel needs or a tensor's range
// lies outside the program's segments and the device's memory objects; the
// run then fails. In a process of a job (`run.resident`), only the tensors on
// its nodes count, and an instruction without any does nothing.
bool run_block_kernel(const BlockProgram& program, BlockKernel kernel, const std::vector<zunta_sim_argin_s>& argins,
                      BlockRun& run);

}  // namespace zunta_sim
