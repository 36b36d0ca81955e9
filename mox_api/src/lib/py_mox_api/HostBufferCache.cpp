#include "mox_api/src/lib/py_mox_api/HostBufferCache"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace kivo::mox_api::python {
namespace {

constexpr size_t kPage = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
// What the module keeps of blocks nobody uses: room for a few of the
// largest tensors a caller reads over and over.
constexpr size_t kIdleLimit = size_t{256} << 20;

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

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

HostBufferCache::~HostBufferCache() { unmap(idle_); }

// The smallest kept block that fits, the one given back last among equals.
HostBlock HostBufferCache::take(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (fits(*it, bytes) && (best == idle_.end() || it->capacity <= best->capacity)) best = it;
    }
    if (best != idle_.end()) {
      const HostBlock block = *best;
      idle_.erase(best);
      idle_bytes_ -= block.capacity;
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
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(block);
    idle_bytes_ += block.capacity;
    size_t oldest = 0;
    while (idle_bytes_ > idle_limit_) {
      idle_bytes_ -= idle_[oldest].capacity;
      dropped.push_back(idle_[oldest++]);
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(oldest));
  }
  unmap(dropped);
}

size_t HostBufferCache::idle_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_bytes_;
}

size_t HostBufferCache::idle_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::vector<HostBlock> HostBufferCache::take_all_idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_bytes_ = 0;
  return std::exchange(idle_, {});
}

HostBufferCache& host_buffer_cache() {
  static HostBufferCache* const cache = new HostBufferCache(kIdleLimit);
  return *cache;
}

}  // namespace kivo::mox_api::python
