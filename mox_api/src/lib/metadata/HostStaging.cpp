#include "mox_api/src/lib/metadata/HostStaging"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "qvbase/sys/ThreadPool"
#include "runtime/src/lib/utils/Mutex"

namespace kivo::mox_api::host_staging_internal {

namespace {

// A kept buffer larger than this would pin host memory that only a rare large
// write needs.
constexpr uint64_t kMaxKeptBytes = uint64_t{256} << 20;
// Threads share a copy only where each gets this much; the calling thread
// is one of them.
constexpr uint64_t kMinBytesPerThread = uint64_t{4} << 20;
constexpr uint32_t kMaxThreads = 8;
// Threads take chunks of this size as they come free, so one that wakes late
// holds up nobody.
constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

// One copy split into chunks. Helpers hold it by shared pointer: one that
// starts after the copy finished finds no chunk left and touches no buffer.
struct ChunkedCopy {
  std::byte* to;
  const std::byte* from;
  uint64_t size;
  uint64_t chunks;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};

  void take_chunks() {
    for (uint64_t i = next.fetch_add(1); i < chunks; i = next.fetch_add(1)) {
      const uint64_t begin = i * kChunkBytes;
      const uint64_t n = std::min(kChunkBytes, size - begin);
      std::memcpy(to + begin, from + begin, n);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done.notify_all();
    }
  }

  void wait_all() {
    for (uint64_t seen = done.load(std::memory_order_acquire); seen != chunks;
         seen = done.load(std::memory_order_acquire)) {
      done.wait(seen, std::memory_order_acquire);
    }
  }
};

// The processors this process may run on (its affinity, which a container
// or a launcher may limit): more copying threads than that only take turns.
uint32_t usable_processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&allowed)));
}

// Threads kept for the copies, so that a write does not wait for threads to
// start. Idle ones sleep. A child forked after the pool started has none of
// its threads, and a process the system gives no more threads has no pool:
// either copies on the calling thread (null here).
struct StagingPool {
  qv::Result<qv::indirect<qv::ThreadPool>> threads =
      qv::ThreadPool::start(std::min(kMaxThreads, usable_processors()) - 1);
  pid_t owner = getpid();
};

qv::ThreadPool* staging_pool() {
  static StagingPool pool;
  if (pool.owner != getpid() || !pool.threads.is_ok()) return nullptr;
  return &**pool.threads;
}

uint32_t helper_count(uint64_t size, const qv::ThreadPool* pool) {
  if (pool == nullptr) return 0;
  const uint64_t threads = std::clamp<uint64_t>(size / kMinBytesPerThread, 1, uint64_t{pool->size()} + 1);
  return static_cast<uint32_t>(threads - 1);
}

runtime::Mutex<StagingBuffer>& kept_buffer() {
  static runtime::Mutex<StagingBuffer> kept;
  return kept;
}

}  // namespace

void copy_to_staging(std::byte* to, const std::byte* from, uint64_t size) {
  if (size == 0) return;
  qv::ThreadPool* const pool = staging_pool();
  const uint32_t helpers = helper_count(size, pool);
  auto copy = std::make_shared<ChunkedCopy>();
  copy->to = to;
  copy->from = from;
  copy->size = size;
  copy->chunks = (size + kChunkBytes - 1) / kChunkBytes;
  for (uint32_t i = 0; i < helpers; ++i) (void)pool->submit([copy] { copy->take_chunks(); });
  copy->take_chunks();
  copy->wait_all();
}

StagedBytes::StagedBytes(const void* source, uint64_t size) : size_(size) {
  {
    runtime::LockGuard<StagingBuffer> kept = kept_buffer().lock();
    if (kept->bytes != nullptr && kept->capacity >= size) buffer_ = std::exchange(*kept, StagingBuffer{});
  }
  if (buffer_.bytes == nullptr) buffer_ = StagingBuffer{std::unique_ptr<std::byte[]>(new std::byte[size]), size};
  copy_to_staging(buffer_.bytes.get(), static_cast<const std::byte*>(source), size);
}

// The other buffer is freed after the lock is released.
StagedBytes::~StagedBytes() {
  if (buffer_.capacity > kMaxKeptBytes) return;
  runtime::LockGuard<StagingBuffer> kept = kept_buffer().lock();
  if (kept->bytes == nullptr || kept->capacity < buffer_.capacity) std::swap(*kept, buffer_);
}

}  // namespace kivo::mox_api::host_staging_internal
