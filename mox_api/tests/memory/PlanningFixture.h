// Pools, specs and allocators for the planning tests: requests are written
// as per-pool sizes, and a host-only first-fit allocator stands in for the
// session's (no runtime is needed to reserve and cut memory).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "mox_api/src/lib/memory/LayerComposer"
#include "mox_api/tests/session/SessionFixture.h"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::layeralloc::test {

using runtime::CoAllocationSpec;
using runtime::PoolWithId;

inline PoolWithId hbm(uint8_t pool_id) { return {dbn_api::MemoryPool{0, dbn_api::MemoryLocation::kHBM, pool_id}, 0}; }
inline PoolWithId ddr() { return {dbn_api::MemoryPool{0, dbn_api::MemoryLocation::kDDR, 255}, 0}; }

// A spec with one chunk per pool of non-zero size (every pool when
// `keep_zero`: a request may name a pool with 0 bytes).
inline CoAllocationSpec spec_of(const std::vector<PoolWithId>& pools, const std::vector<uint64_t>& sizes,
                                bool keep_zero = false) {
  CoAllocationSpec spec;
  for (size_t p = 0; p < pools.size(); ++p) {
    if (sizes[p] != 0 || keep_zero) spec.chunks.push_back({pools[p], sizes[p]});
  }
  return spec;
}

// A first-fit allocator over one segment per pool, as large as its capacity
// (at least one 512-byte block), without a device.
inline std::unique_ptr<runtime::KivoAllocator> host_allocator(const CoAllocationSpec& capacities) {
  std::unordered_map<dbn_api::MemoryPool, std::vector<dbn_api::Segment>> segments;
  uint64_t base = 1ull << 32;
  for (const auto& chunk : capacities.chunks) {
    const uint64_t size = ((chunk.size + 511) / 512 + 1) * 512;
    segments[chunk.pool_and_id.first].push_back(dbn_api::Segment(base, size, 0, chunk.pool_and_id.first));
    base += size + (1ull << 20);
  }
  return std::make_unique<runtime::KivoAllocator>(runtime::memory_management::BlockAllocatorType::kFirstFitBlockAllocator,
                                                  segments);
}

using kivo::mox_api::test::thrown_text;

template <typename T>
std::string error_of(const qv::Result<T>& r) {
  return r.is_ok() ? std::string("ok") : r.error()->messages().front();
}

// The blocks of the worked example: one HBM pool; group A (placed first)
// scratch 10, IO 5, data 30; group B scratch 20, data 40.
struct WorkedExample {
  static constexpr uint64_t kCheckpointA = 11;
  static constexpr uint64_t kCheckpointB = 22;

  LayerAllocationBuilder builder;
  allocation_id_t a_scratch = 0, a_io = 0, a_data = 0, b_scratch = 0, b_data = 0;

  WorkedExample() {
    const std::vector<PoolWithId> pools{hbm(0)};
    const uint64_t a = ++builder.last_group_id;
    const uint64_t b = ++builder.last_group_id;
    a_scratch = builder.add_allocation(kCheckpointA, spec_of(pools, {10}), LayerAllocationKind::kScratch, a, 0);
    a_io = builder.add_allocation(kCheckpointA, spec_of(pools, {5}), LayerAllocationKind::kIo, a, 0);
    a_data = builder.add_allocation(kCheckpointA, spec_of(pools, {30}), LayerAllocationKind::kData, a, 0);
    b_scratch = builder.add_allocation(kCheckpointB, spec_of(pools, {20}), LayerAllocationKind::kScratch, b, 0);
    b_data = builder.add_allocation(kCheckpointB, spec_of(pools, {40}), LayerAllocationKind::kData, b, 0);
    builder.groups[a].priority = 2;
    builder.groups[b].priority = 1;
  }

  static CoAllocationSpec capacity(uint64_t bytes) { return spec_of({hbm(0)}, {bytes}); }
};

}  // namespace kivo::mox_api::layeralloc::test
