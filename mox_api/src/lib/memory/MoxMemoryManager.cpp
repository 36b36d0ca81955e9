/*
 * Reports how many bytes an allocator has allocated, per pool or per kind of memory, by forwarding
 * to the allocator reached through impl_; the one step added here is turning a location name into
 * an enum value.
 */
#include "kivo/mox_api/MoxMemoryManager"

#include <utility>

#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/types/Optional"

namespace kivo::mox_api {
namespace {

// The match is exact and case-sensitive: "hbm" is accepted, while "HBM" gives nullopt, which
// total_bytes_allocated reports as an error.
qv::optional<dbn_api::MemoryLocation> parse_location(const std::string& text) {
  if (text == "ddr") return dbn_api::MemoryLocation::kDDR;
  if (text == "hbm") return dbn_api::MemoryLocation::kHBM;
  if (text == "host") return dbn_api::MemoryLocation::kHost;
  return qv::nullopt;
}

}  // namespace

MoxMemoryManager::MoxMemoryManager(runtime::KivoAllocator& allocator) : impl_(std::in_place, allocator) {}

MoxMemoryManager::MoxMemoryManager(MoxMemoryManager&& other) noexcept = default;

MoxMemoryManager& MoxMemoryManager::operator=(MoxMemoryManager&& other) noexcept = default;

MoxMemoryManager::~MoxMemoryManager() = default;

qv::Result<uint64_t> MoxMemoryManager::total_bytes_allocated(uint32_t vsnode_id, std::string location,
                                                             uint8_t hbm_pool_id) const {
  qv::optional<dbn_api::MemoryLocation> parsed = parse_location(location);
  if (!parsed.has_value()) return qv::Error("Unsupported memory location, choose from: ddr, hbm, host");
  // The pool id becomes part of the key for ddr and host too, so it is not ignored outside hbm.
  return impl_->allocator.total_bytes_allocated(dbn_api::MemoryPool{vsnode_id, *parsed, hbm_pool_id});
}

uint64_t MoxMemoryManager::total_ddr_bytes_allocated() const { return impl_->allocator.total_ddr_bytes_allocated(); }

uint64_t MoxMemoryManager::total_hbm_bytes_allocated() const { return impl_->allocator.total_hbm_bytes_allocated(); }

}  // namespace kivo::mox_api
