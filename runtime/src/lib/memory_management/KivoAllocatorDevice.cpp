// The device-memory-backed form of KivoAllocator: one device memory object per
// pool, created through the device runtime library, each served by a
// first-fit allocator over its one segment, with host copies into and out of
// those objects.
#include <algorithm>
#include <cstring>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/device/CompatibleZuntaRuntime"
#include "runtime/src/lib/device/RuntimeVersions"
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/memory_management/internal/PoolSlot"

namespace kivo::runtime {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;

namespace {

// Device memory objects are made with the device runtime of this runtime
// version's row (the first row at or above it).
constexpr utils::Version kDeviceMemoryRuntimeVersion{1, 34, 0};

utils::Version device_memory_zunta_version() {
  const auto& table = utils::runtime_version_to_info();
  auto row = table.lower_bound(kDeviceMemoryRuntimeVersion);
  KIVO_ASSERT(row != table.end(), "[KivoAllocator] no runtime version at or above {} in the version table",
              kDeviceMemoryRuntimeVersion.str());
  return row->second.zunta_runtime;
}

// Virtual node -> device index, as the device runtime assigns them.
std::unordered_map<uint32_t, int32_t> map_vsnodes(const utils::CompatibleZuntaRuntime& rt,
                                                  const std::vector<uint32_t>& vsnodes) {
  std::unordered_map<uint32_t, int32_t> devices;
  if (vsnodes.empty()) return devices;
  qv_lvuset_request_s request{};
  request.num_vsnodes = static_cast<uint8_t>(vsnodes.size());
  qv_lvuset_reply_s reply;
  std::memset(&reply, 0, sizeof(reply));
  if (rt.qv_create_lvuset(&request, &reply) != ZUNTA_SUCCESS) return devices;
  // Never trust the reply's count beyond the entries the record can hold.
  const size_t entries = std::min<size_t>(reply.num_entries, QV_LVUSET_MAX_ENTRIES);
  for (size_t i = 0; i < vsnodes.size() && i < entries; ++i) devices[vsnodes[i]] = reply.entries[i].device_index;
  return devices;
}

struct Placement {
  uint32_t kind;
  uint32_t mask;
  int32_t device;
};

Placement placement_of(const MemoryPool& pool, const std::unordered_map<uint32_t, int32_t>& devices) {
  const auto location = static_cast<uint8_t>(pool.location);
  Placement p{};
  p.kind = location >= 1 && location <= 3 ? location : 0;
  auto mapped = devices.find(pool.vsnode_id);
  const int32_t node_device = mapped != devices.end() ? mapped->second : static_cast<int32_t>(pool.vsnode_id);
  const bool host = pool.location == MemoryLocation::kHost;
  if (pool.hbm_pool_id != 255) {
    // An HBM pool id beyond the mask's width selects no pool at all.
    p.mask = pool.hbm_pool_id < 32 ? (uint32_t{1} << pool.hbm_pool_id) : 0;
    p.device = host ? -1 : node_device;
  } else if (host) {
    p.mask = 0;
    p.device = -1;
  } else {
    // DDR, and pools of other kinds without an HBM pool id: the whole node.
    p.mask = 1;
    p.device = node_device;
  }
  return p;
}

}  // namespace

KivoAllocator::KivoAllocator(const std::vector<int>& vsnode_ids, unsigned long size)
    : KivoAllocator([&] {
        std::unordered_map<MemoryPool, unsigned long> pools;
        for (int id : vsnode_ids) {
          pools.emplace(MemoryPool{static_cast<uint32_t>(id), MemoryLocation::kDDR, 255}, size);
        }
        return pools;
      }()) {}

KivoAllocator::KivoAllocator(const std::unordered_map<MemoryPool, unsigned long>& pool_sizes) {
  const int prev = g_zunta_mem_allocator_count.fetch_add(1);
  holds_device_slot_ = true;
  KIVO_ASSERT(prev == 0,
              "[KivoAllocator] Only one zunta_mem-backed KivoAllocator may be active at a time (found {} already active)",
              prev);

  zunta_rt_ = utils::get_compatible_zunta_runtime(device_memory_zunta_version());
  const utils::CompatibleZuntaRuntime& rt = *zunta_rt_;

  std::vector<uint32_t> vsnodes;
  for (const auto& [pool, size] : pool_sizes) {
    if (pool.location != MemoryLocation::kHost) vsnodes.push_back(pool.vsnode_id);
  }
  std::sort(vsnodes.begin(), vsnodes.end());
  vsnodes.erase(std::unique(vsnodes.begin(), vsnodes.end()), vsnodes.end());
  const auto devices = map_vsnodes(rt, vsnodes);

  for (const auto& [pool, size] : pool_sizes) {
    const Placement p = placement_of(pool, devices);
    zunta_mem_t handle = nullptr;
    zunta_errno_t result = rt.zunta_mem_alloc(size, 0, p.kind, p.mask, p.device, &handle);
    KIVO_ASSERT(result == ZUNTA_SUCCESS && handle != nullptr, "[KivoAllocator] zunta_mem_alloc failed for pool {}",
                pool.to_string());
    uint64_t base = 0;
    result = rt.zunta_mem_get_addr(handle, &base);
    KIVO_ASSERT(result == ZUNTA_SUCCESS, "[KivoAllocator] zunta_mem_get_addr failed for pool {}", pool.to_string());
    pool_zunta_mems_.emplace(pool, handle);
    pool_base_addresses_.emplace(pool, base);
    pool_sizes_.emplace(pool, size);

    auto slot = std::make_unique<allocator_internal::PoolSlot>();
    slot->state.impl = std::make_unique<memory_management::FirstFitBlockAllocator>(pool, *this);
    slot->state.impl->initialize({dbn_api::Segment(base, size, 0, pool)});
    allocator_impls_.emplace(pool, std::move(slot));
  }
}

KivoAllocator::~KivoAllocator() {
  // The process slot goes back even when no pool was asked for, so that a
  // later allocator can still be built.
  if (holds_device_slot_) g_zunta_mem_allocator_count.fetch_sub(1);
  if (zunta_rt_ != nullptr) {
    for (const auto& [pool, handle] : pool_zunta_mems_) {
      if (handle != nullptr) zunta_rt_->zunta_mem_free(handle);
    }
  }
  pool_base_addresses_.clear();
  pool_zunta_mems_.clear();
  zunta_rt_.reset();
  allocator_impls_.clear();
}

bool KivoAllocator::device_range(const MemoryPool& pool, uint64_t address, size_t size, zunta_mem_s*& handle,
                                 uint64_t& offset) const {
  auto mem = pool_zunta_mems_.find(pool);
  if (mem == pool_zunta_mems_.end() || mem->second == nullptr || zunta_rt_ == nullptr) return false;
  const uint64_t base = pool_base_addresses_.at(pool);
  const uint64_t pool_size = pool_sizes_.at(pool);
  // An address below the object would wrap to a huge offset.
  if (address < base || address - base > pool_size || size > pool_size - (address - base)) return false;
  handle = mem->second;
  offset = address - base;
  return true;
}

qv::Result<void> KivoAllocator::set_zunta_mem_from_host(MemoryPool pool, uint64_t address, const void* data,
                                                        size_t size) const {
  zunta_mem_s* handle = nullptr;
  uint64_t offset = 0;
  if (!device_range(pool, address, size, handle, offset) ||
      zunta_rt_->zunta_mem_set_from_mem_area(handle, data, size, 0, offset) != ZUNTA_SUCCESS) {
    return qv::Error("[KivoAllocator] zunta_mem_set_from_mem_area failed (pool={}, addr={}, size={})",
                     pool.to_string(), address, static_cast<uint64_t>(size));
  }
  return {};
}

qv::Result<void> KivoAllocator::get_zunta_mem_to_host(MemoryPool pool, uint64_t address, void* data,
                                                      size_t size) const {
  zunta_mem_s* handle = nullptr;
  uint64_t offset = 0;
  if (!device_range(pool, address, size, handle, offset) ||
      zunta_rt_->zunta_mem_get_to_mem_area(handle, data, size, offset, 0) != ZUNTA_SUCCESS) {
    return qv::Error("[KivoAllocator] zunta_mem_get_to_mem_area failed (pool={}, addr={}, size={})",
                     pool.to_string(), address, static_cast<uint64_t>(size));
  }
  return {};
}

}  // namespace kivo::runtime
