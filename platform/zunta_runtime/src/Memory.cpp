#include "platform/zunta_runtime/src/Memory.h"

#include <cstring>
#include <mutex>

namespace zunta_sim {

std::byte* PageStore::find(uint64_t page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second.get();
}

std::byte* PageStore::find_or_make(uint64_t page) {
  {
    std::shared_lock lock(mu_);
    if (std::byte* p = find(page)) return p;
  }
  std::unique_lock lock(mu_);
  auto& slot = pages_[page];
  if (!slot) slot.reset(new std::byte[kPageSize]());
  return slot.get();
}

void PageStore::write(uint64_t address, const std::byte* src, uint64_t size) {
  while (size > 0) {
    const uint64_t page = address >> kPageShift, offset = address & (kPageSize - 1);
    const uint64_t n = std::min(size, kPageSize - offset);
    std::memcpy(find_or_make(page) + offset, src, n);
    address += n;
    src += n;
    size -= n;
  }
}

void PageStore::read(uint64_t address, std::byte* dst, uint64_t size) const {
  std::shared_lock lock(mu_);
  while (size > 0) {
    const uint64_t page = address >> kPageShift, offset = address & (kPageSize - 1);
    const uint64_t n = std::min(size, kPageSize - offset);
    if (const std::byte* p = find(page)) {
      std::memcpy(dst, p + offset, n);
    } else {
      std::memset(dst, 0, n);
    }
    address += n;
    dst += n;
    size -= n;
  }
}

uint64_t PageStore::page_count() const {
  std::shared_lock lock(mu_);
  return pages_.size();
}

void PageStore::clear() {
  std::unique_lock lock(mu_);
  pages_.clear();
}

bool DeviceMemory::valid_range(uint64_t address, uint64_t size) {
  return size == 0 || address + (size - 1) >= address;
}

PageStore* DeviceMemory::find(uint32_t node) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : it->second.get();
}

PageStore& DeviceMemory::find_or_make(uint32_t node) {
  if (PageStore* store = find(node)) return *store;
  std::unique_lock lock(mu_);
  auto& slot = nodes_[node];
  if (!slot) slot = std::make_unique<PageStore>();
  return *slot;
}

bool DeviceMemory::in_object(uint64_t address) const {
  if (address < kMemObjectBase) return false;
  std::shared_lock lock(mu_);
  auto it = object_ranges_.upper_bound(address);
  if (it == object_ranges_.begin()) return false;
  --it;
  return address - it->first < it->second;
}

PageStore* DeviceMemory::find(uint32_t node, uint64_t address) const {
  return in_object(address) ? const_cast<PageStore*>(&objects_) : find(node);
}

PageStore& DeviceMemory::find_or_make(uint32_t node, uint64_t address) {
  return in_object(address) ? objects_ : find_or_make(node);
}

void DeviceMemory::add_object(uint64_t base, uint64_t size) {
  std::unique_lock lock(mu_);
  object_ranges_[base] = size;
}

void DeviceMemory::remove_object(uint64_t base) {
  std::unique_lock lock(mu_);
  object_ranges_.erase(base);
}

void DeviceMemory::write(uint32_t node, uint64_t address, const void* src, uint64_t size) {
  if (size == 0) return;
  find_or_make(node, address).write(address, static_cast<const std::byte*>(src), size);
}

void DeviceMemory::read(uint32_t node, uint64_t address, void* dst, uint64_t size) const {
  if (size == 0) return;
  if (const PageStore* store = find(node, address)) {
    store->read(address, static_cast<std::byte*>(dst), size);
  } else {
    std::memset(dst, 0, size);
  }
}

uint64_t DeviceMemory::page_count(uint32_t node) const {
  const PageStore* store = find(node);
  return store ? store->page_count() : 0;
}

void DeviceMemory::clear() {
  std::unique_lock lock(mu_);
  nodes_.clear();
  object_ranges_.clear();
  objects_.clear();
}

DeviceMemory& device_memory() {
  static DeviceMemory* memory = new DeviceMemory();  // lives until the process ends
  return *memory;
}

}  // namespace zunta_sim
