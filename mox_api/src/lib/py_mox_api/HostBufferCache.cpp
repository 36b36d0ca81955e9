#include "mox_api/src/lib/py_mox_api/HostBufferCache"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

#include "qvbase/math/Ints"

namespace kivo::mox_api::python {
namespace {

constexpr size_t kPage = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
// What the module keeps of blocks nobody uses: room for a few of the
// largest tensors a caller reads over and over.
constexpr size_t kIdleLimit = size_t{256} << 20;

size_t round_up(size_t bytes, size_t unit) { return qv::ceildiv(bytes, unit) * unit; }

// A kept block serves a request that leaves at most a quarter of a new
// block's capacity unused, so that a small result never pins a large block.
bool fits(const HostBlock& block, size_t bytes) {
  const size_t capacity = host_block_capacity(bytes);
  return block.capacity >= bytes && block.capacity <= capacity + capacity / 4;
}

std::byte* map_anonymous(size_t bytes) {
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapped);
}

// Maps one huge page more than asked and gives back what lies outside the
// aligned range; the advice is only a wish, so its failure changes nothing.
std::byte* map_huge_aligned(size_t capacity) {
  std::byte* mapped = map_anonymous(capacity + kHugePage);
  if (mapped == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  std::byte* aligned = mapped + (round_up(start, kHugePage) - start);
  if (aligned != mapped) munmap(mapped, static_cast<size_t>(aligned - mapped));
  const size_t tail = static_cast<size_t>(mapped + capacity + kHugePage - (aligned + capacity));
  if (tail != 0) munmap(aligned + capacity, tail);
  madvise(aligned, capacity, MADV_HUGEPAGE);
  return aligned;
}

std::byte* map_block(size_t capacity) {
  return capacity >= kHugePage ? map_huge_aligned(capacity) : map_anonymous(capacity);
}

void unmap(const std::vector<HostBlock>& blocks) {
  for (const HostBlock& block : blocks) munmap(block.data, block.capacity);
}

}  // namespace

size_t host_block_capacity(size_t bytes) {
  return bytes >= kHugePage ? round_up(bytes, kHugePage) : round_up(bytes, kPage);
}

HostBufferCache::~HostBufferCache() { unmap(idle_.lock()->blocks); }

// The smallest kept block that fits, the one given back last among equals.
HostBlock HostBufferCache::take(size_t bytes) {
  {
    runtime::LockGuard<Idle> idle = idle_.lock();
    auto& blocks = idle->blocks;
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (fits(*it, bytes) && (best == blocks.end() || it->capacity <= best->capacity)) best = it;
    }
    if (best != blocks.end()) {
      const HostBlock block = *best;
      blocks.erase(best);
      idle->bytes -= block.capacity;
      return block;
    }
  }
  const size_t capacity = host_block_capacity(bytes);
  std::byte* data = map_block(capacity);
  if (data == nullptr) {
    // What is kept may be what the system lacks.
    unmap(take_all_idle());
    data = map_block(capacity);
    if (data == nullptr) throw std::bad_alloc();
  }
  return {data, capacity};
}

// The unmapping, which gives pages back to the system, happens outside the lock.
void HostBufferCache::give_back(HostBlock block) {
  std::vector<HostBlock> dropped;
  {
    runtime::LockGuard<Idle> idle = idle_.lock();
    auto& blocks = idle->blocks;
    blocks.push_back(block);
    idle->bytes += block.capacity;
    size_t oldest = 0;
    while (idle->bytes > idle_limit_) {
      idle->bytes -= blocks[oldest].capacity;
      dropped.push_back(blocks[oldest++]);
    }
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(oldest));
  }
  unmap(dropped);
}

size_t HostBufferCache::idle_bytes() const { return idle_.lock()->bytes; }

size_t HostBufferCache::idle_blocks() const { return idle_.lock()->blocks.size(); }

std::vector<HostBlock> HostBufferCache::take_all_idle() {
  runtime::LockGuard<Idle> idle = idle_.lock();
  idle->bytes = 0;
  return std::exchange(idle->blocks, {});
}

HostBufferCache& host_buffer_cache() {
  static HostBufferCache* const cache = new HostBufferCache(kIdleLimit);
  return *cache;
}

}  // namespace kivo::mox_api::python
