// Device memory of the simulated device: pages of 64 KiB per virtual node,
// keyed by device virtual address, in a page table (PageTable) over one
// mapping. Pages are made on first write and start zeroed; reading a page
// that was never written gives zeros and makes nothing.
//
// The mapping is the machine that the management-service stand-in named by
// QVML_SERVER shares among the processes of a job, when there is one (see
// MachineLink), else memory of this process alone; the choice is made on
// first use. Device memory objects (zunta_mem_alloc) always live in memory of
// this process alone: their addresses are given out per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "platform/zunta_runtime/src/MachineMapping.h"

namespace zunta_sim {

// Device memory objects get addresses from this base up; their ranges are
// unique across all nodes.
inline constexpr uint64_t kMemObjectBase = 0x4000'0000'0000ull;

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
//
// Writes fail (false, null) only when the page table has no room left for
// another chunk or the node is beyond what a table can key
// (PageTable::valid_node); the pages before the one that could not be made
// may have been written by then.
class DeviceMemory {
 public:
  // Over `machine` for the nodes' memory and `objects` for memory objects.
  DeviceMemory(MachineMapping machine, MachineMapping objects);

  // False when [address, address + size) wraps around the address space.
  static bool valid_range(uint64_t address, uint64_t size);
  static bool valid_node(uint32_t node) { return PageTable::valid_node(node); }
  // True when [address, address + size) lies inside one memory object.
  bool within_object(uint64_t address, uint64_t size) const;
  // True when the nodes' memory is a machine shared with other processes:
  // every node's memory is then addressable from this process.
  bool shared() const { return machine_.shared(); }

  [[nodiscard]] bool write(uint32_t node, uint64_t address, const void* src, uint64_t size);
  // The writes of one list, with the effect of writing them in order. A
  // device moves large lists with several DMA engines at once: so does this
  // one, with threads, when the list is large and no two writes reach the
  // same bytes.
  [[nodiscard]] bool write_all(const WriteRequest* requests, uint64_t count);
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
  [[nodiscard]] bool copy(uint32_t src_node, uint64_t src, uint32_t dst_node, uint64_t dst, uint64_t size,
                          bool bypass_cache = false);
  // Copies of at least this many bytes in all gain from bypassing the cache:
  // a quarter of the last-level cache, as memcpy reckons.
  static uint64_t bypass_cache_bytes();
  // Writes the 8 little-endian bytes of `value` over `size` bytes, repeated
  // from `address` on.
  [[nodiscard]] bool fill(uint32_t node, uint64_t address, uint64_t size, uint64_t value);
  // The sum, modulo 2^64, of the little-endian 64-bit words of `size` bytes
  // (a multiple of 8).
  uint64_t sum_words(uint32_t node, uint64_t address, uint64_t size) const;
  // The byte at `address` in the page that holds it, reached as read() and
  // write() reach it, and the page's bytes from there on. existing_bytes
  // answers null where the page was never written (it reads as zeros);
  // made_bytes makes it, zeroed, and answers null where write() would fail.
  // Pages stay where they are until clear().
  const std::byte* existing_bytes(uint32_t node, uint64_t address) const;
  std::byte* made_bytes(uint32_t node, uint64_t address);
  uint64_t page_count(uint32_t node) const;
  // Forgets every page and memory object; on a shared machine, every
  // process's pages. False when the system refused to give the pages back.
  [[nodiscard]] bool clear();

  void add_object(uint64_t base, uint64_t size);
  void remove_object(uint64_t base);

 private:
  // The table and the node an access at `address` of `node` reaches:
  // memory objects are keyed as node 0 of their own table.
  struct Place {
    PageTable* table;
    uint32_t node;
  };
  Place place(uint32_t node, uint64_t address) const;
  bool in_object(uint64_t address) const;

  MachineMapping machine_;
  MachineMapping objects_;
  mutable std::shared_mutex mu_;                // guards object_ranges_
  std::map<uint64_t, uint64_t> object_ranges_;  // base -> size
};

// The process's device memory, made on first use.
DeviceMemory& device_memory();

}  // namespace zunta_sim
