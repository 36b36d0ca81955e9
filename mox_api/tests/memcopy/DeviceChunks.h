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
#include <cstring>
#include <string>
#include <vector>

#include "kivo/mox_api/CopySlicing"
#include "kivo/mox_api/MemoryBlockOperations"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "testing/mox_fixtures/MemCopyProgram.h"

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

// Every chunk of `allocation` holds the 8 bytes of `value`, repeated.
inline void ExpectChunksFilledWith(ZuntaSimHooks& sim, const runtime::CoAllocation& allocation, uint64_t value) {
  for (const auto& chunk : ReadChunks(sim, allocation)) {
    std::vector<uint8_t> expected(chunk.size());
    for (size_t i = 0; i < expected.size(); i += 8) std::memcpy(&expected[i], &value, 8);
    EXPECT_EQ(chunk, expected);
  }
}

// The checksum of `ops` after a fill with `value`: every stream of every
// pool (the empty ones' scratch too) holds the value, and the host folds the
// nodes' results.
inline uint64_t FilledChecksum(const MemoryBlockOperations& ops, uint64_t value) {
  uint32_t a = 0;
  uint32_t b = 0;
  const auto lengths = ops.slicing.get_host_attributes("");
  for (unsigned v = 0; v < ops.slicing.num_vsnodes; ++v) {
    uint64_t words = 0;
    for (unsigned p = 0; p < qv::testing::mox::kMemCopyPools; ++p) {
      for (unsigned stream = 0; stream < 4; ++stream) {
        words += static_cast<uint64_t>(lengths.at(CopySlicing::host_attribute_name("", v, p, stream)).value) * 64;
      }
    }
    const uint64_t node = value * words;
    a += static_cast<uint32_t>(node);
    b += a + static_cast<uint32_t>(node >> 32);
  }
  return (uint64_t{b} << 32) | a;
}

}  // namespace kivo::mox_api::test
