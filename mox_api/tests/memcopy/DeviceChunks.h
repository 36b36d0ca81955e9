// The simulated device's memory under a co-allocation: patterns written into
// its chunks, and what the memory-copy program's runs (which the device runs
// itself) left there.
//
//   static ZuntaSimHooks sim;
//   ASSERT_TRUE(sim.find());
//   WriteChunks(sim, ddr, 3);
//   ... swap-ins, fills, checksums move bytes ...
//   EXPECT_EQ(ReadChunks(sim, hbm), ReadChunks(sim, ddr));
//
// Session state is process-wide: use it only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/memory_management/CoAllocation"

namespace kivo::mox_api::test {

// The bytes of every chunk of `allocation`, in chunk order.
inline std::vector<std::vector<uint8_t>> ReadChunks(ZuntaSimHooks& sim, const runtime::CoAllocation& allocation) {
  std::vector<std::vector<uint8_t>> chunks(allocation.allocations.size());
  for (const auto& [key, index] : allocation.chunk_index) {
    const auto& chunk = allocation.allocations[index];
    chunks[index].resize(chunk->size());
    EXPECT_EQ(sim.zunta_sim_read_memory(key.first.vsnode_id, chunk->address(), chunks[index].data(), chunk->size()),
              ZUNTA_SUCCESS);
  }
  return chunks;
}

// Fills every chunk of `allocation` with a pattern of `seed`, or with zeros.
inline void WriteChunks(ZuntaSimHooks& sim, const runtime::CoAllocation& allocation, uint8_t seed, bool zero = false) {
  for (const auto& [key, index] : allocation.chunk_index) {
    const auto& chunk = allocation.allocations[index];
    std::vector<uint8_t> bytes(chunk->size());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = zero ? 0 : static_cast<uint8_t>(seed + i * 7 + index * 13);
    ASSERT_EQ(sim.zunta_sim_write_memory(key.first.vsnode_id, chunk->address(), bytes.data(), bytes.size()),
              ZUNTA_SUCCESS);
  }
}

}  // namespace kivo::mox_api::test
