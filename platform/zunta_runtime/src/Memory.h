// Device memory of the simulated device: one sparse page store per virtual
// node, keyed by device virtual address. Pages are made on first write and
// start zeroed; reading a page that was never written gives zeros and makes
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace zunta_sim {

inline constexpr unsigned kPageShift = 16;  // 64 KiB pages
inline constexpr uint64_t kPageSize = uint64_t{1} << kPageShift;

// Device memory objects get addresses from this base up; their ranges are
// unique across all nodes.
inline constexpr uint64_t kMemObjectBase = 0x4000'0000'0000ull;

class PageStore {
 public:
  void write(uint64_t address, const std::byte* src, uint64_t size);
  void read(uint64_t address, std::byte* dst, uint64_t size) const;
  uint64_t page_count() const;
  void clear();
  // A page's bytes, null when it was never written. Pages stay where they
  // are until clear().
  std::byte* existing(uint64_t page) const;
  std::byte* made(uint64_t page) { return find_or_make(page); }

 private:
  std::byte* find(uint64_t page) const;  // null when absent; caller holds mu_
  std::byte* find_or_make(uint64_t page);

  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<std::byte[]>> pages_;
};

// One write of a list: `size` bytes from `src` to `address` of `node`.
struct WriteRequest {
  uint32_t node = 0;
  uint64_t address = 0;
  const void* src = nullptr;
  uint64_t size = 0;
};

// One read of a list: `size` bytes from `address` of `node` to `dst`.
struct ReadRequest {
  uint32_t node = 0;
  uint64_t address = 0;
  void* dst = nullptr;
  uint64_t size = 0;
};

// All virtual nodes of the device. An access that starts inside a device
// memory object reaches the object's bytes whatever node it names: object
// addresses are unique, and which node an object was made for depends on the
// caller's node-to-device mapping.
class DeviceMemory {
 public:
  // False when [address, address + size) wraps around the address space.
  static bool valid_range(uint64_t address, uint64_t size);
  // True when [address, address + size) lies inside one memory object.
  bool within_object(uint64_t address, uint64_t size) const;

  void write(uint32_t node, uint64_t address, const void* src, uint64_t size);
  // The writes of one list, with the effect of writing them in order. A
  // device moves large lists with several DMA engines at once: so does this
  // one, with threads, when the list is large and no two writes reach the
  // same bytes.
  void write_all(const WriteRequest* requests, uint64_t count);
  void read(uint32_t node, uint64_t address, void* dst, uint64_t size) const;
  // The reads of one list, with the effect of reading them in order; large
  // lists whose reads fill distinct host bytes are moved by several threads,
  // as write_all's are.
  void read_all(const ReadRequest* requests, uint64_t count) const;
  // Copies `size` bytes, front to back. Pages never written stay unmade on
  // both sides: their zeros are copied by zeroing what the destination holds,
  // so copying a large, mostly unwritten range costs only its written pages.
  // With `bypass_cache`, bytes go to the destination with stores that bypass
  // the cache unless the two ranges share bytes: for copies far larger than
  // the cache, whose first bytes would be gone from it by the end anyway.
  void copy(uint32_t src_node, uint64_t src, uint32_t dst_node, uint64_t dst, uint64_t size,
            bool bypass_cache = false);
  // Copies of at least this many bytes in all gain from bypassing the cache:
  // a quarter of the last-level cache, as memcpy reckons.
  static uint64_t bypass_cache_bytes();
  // Writes the 8 little-endian bytes of `value` over `size` bytes, repeated
  // from `address` on.
  void fill(uint32_t node, uint64_t address, uint64_t size, uint64_t value);
  // The sum, modulo 2^64, of the little-endian 64-bit words of `size` bytes
  // (a multiple of 8).
  uint64_t sum_words(uint32_t node, uint64_t address, uint64_t size) const;
  // The byte at `address` in the page that holds it, reached as read() and
  // write() reach it, and the page's bytes from there on. existing_bytes
  // answers null where the page was never written (it reads as zeros);
  // made_bytes makes it, zeroed. Pages stay where they are until clear().
  const std::byte* existing_bytes(uint32_t node, uint64_t address) const;
  std::byte* made_bytes(uint32_t node, uint64_t address);
  uint64_t page_count(uint32_t node) const;
  void clear();

  void add_object(uint64_t base, uint64_t size);
  void remove_object(uint64_t base);

 private:
  PageStore* find(uint32_t node) const;
  PageStore& find_or_make(uint32_t node);
  // The store an access at `address` of `node` reaches.
  PageStore* find(uint32_t node, uint64_t address) const;
  PageStore& find_or_make(uint32_t node, uint64_t address);
  bool in_object(uint64_t address) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::unique_ptr<PageStore>> nodes_;
  PageStore objects_;
  std::map<uint64_t, uint64_t> object_ranges_;  // base -> size
};

DeviceMemory& device_memory();

}  // namespace zunta_sim
