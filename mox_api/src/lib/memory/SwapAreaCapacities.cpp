// The capacities of one planning pass.
#include "mox_api/src/lib/memory/SwapAreaCapacities"

#include <algorithm>

namespace kivo::mox_api::layeralloc {
namespace {

constexpr uint64_t kSwapAreaAlignment = 512;

// nullopt means that no cap applies: the limits leave this location unset, or the switch has no
// limit for it.
qv::optional<uint64_t> swap_area_limit_of(const SwapAreaLimits& limits, dbn_api::MemoryLocation location) {
  switch (location) {
    case dbn_api::MemoryLocation::kDDR:
      return limits.ddr;
    case dbn_api::MemoryLocation::kHBM:
      return limits.hbm;
    case dbn_api::MemoryLocation::kHost:
      return limits.host;
    default:
      return qv::nullopt;
  }
}

}  // namespace

qv::Result<runtime::CoAllocationSpec> swap_area_capacities(
    const std::map<runtime::PoolWithId, uint64_t>& required, const SwapAreaLimits& limits,
    const std::function<uint64_t(dbn_api::MemoryPool)>& largest_available_block) {
  runtime::CoAllocationSpec spec;
  for (const auto& [key, needed] : required) {
    const auto& [pool, tag] = key;
    if (tag != 0) return qv::Error("finalize_configuration: indexed coallocations are not supported");
    // The size is rounded down after the caps, so it never exceeds the need, the free block or the
    // limit. Needing 1300 bytes with a 4096-byte block and a limit of 1200 gives 1200 - 176 =
    // 1024. A size below 512 becomes 0, and its chunk is still listed.
    uint64_t size = std::min(needed, largest_available_block(pool));
    if (const qv::optional<uint64_t> limit = swap_area_limit_of(limits, pool.location)) size = std::min(size, *limit);
    spec.chunks.push_back({key, size - size % kSwapAreaAlignment});
  }
  return spec;
}

}  // namespace kivo::mox_api::layeralloc
