// The simulated device's memory under a session's co-allocations: what the
// memory-copy program's runs (which the device runs itself) left in each
// chunk, and patterns written before them.
//
//   static DeviceMemory device;
//   ASSERT_TRUE(device.find());
//   device.write_chunks(*ddr_home, 3);
//   ... swap-ins, fills, checksums move bytes ...
//   EXPECT_EQ(device.read_chunks(*hbm), device.read_chunks(*ddr_home));
//
// Session state is process-wide: use it only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/memory_management/CoAllocation"

namespace kivo::mox_api::test {

class DeviceMemory {
 public:
  // False when the simulated device is not loaded.
  bool find() { return sim.find(); }

  // The bytes of every chunk of `allocation`, in chunk order.
  std::vector<std::vector<uint8_t>> read_chunks(const runtime::CoAllocation& allocation) {
    std::vector<std::vector<uint8_t>> chunks(allocation.allocations.size());
    for (const auto& [key, index] : allocation.chunk_index) {
      const auto& chunk = allocation.allocations[index];
      chunks[index].resize(chunk->size());
      EXPECT_EQ(sim.zunta_sim_read_memory(key.first.vsnode_id, chunk->address(), chunks[index].data(), chunk->size()),
                ZUNTA_SUCCESS);
    }
    return chunks;
  }

  // Fills every chunk of `allocation` with a pattern of `seed`.
  void write_chunks(const runtime::CoAllocation& allocation, uint8_t seed) {
    for (const auto& [key, index] : allocation.chunk_index) {
      const auto& chunk = allocation.allocations[index];
      std::vector<uint8_t> bytes(chunk->size());
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + index * 13);
      ASSERT_EQ(sim.zunta_sim_write_memory(key.first.vsnode_id, chunk->address(), bytes.data(), bytes.size()),
                ZUNTA_SUCCESS);
    }
  }

  ZuntaSimHooks sim;
};

}  // namespace kivo::mox_api::test
