#include "mox_api/src/lib/metadata/HostStaging"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qvbase/sys/ThreadPool"
#include "runtime/src/lib/utils/Mutex"

namespace kivo::mox_api::host_staging_internal {

namespace {

constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;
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
// Copies this large outgrow the caches: their stores skip them, which spares
// reading each destination line before it is overwritten.
constexpr uint64_t kStreamingBytes = uint64_t{32} << 20;

uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Stores that bypass the caches where the target has them; memcpy elsewhere.
void stream_copy(std::byte* to, const std::byte* from, uint64_t size) {
#if defined(__SSE2__)
  const uint64_t head = std::min<uint64_t>(size, (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16);
  std::memcpy(to, from, head);
  uint64_t i = head;
  for (; i + 64 <= size; i += 64) {
    auto const* s = reinterpret_cast<const __m128i*>(from + i);
    auto* d = reinterpret_cast<__m128i*>(to + i);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, a);
    _mm_stream_si128(d + 1, b);
    _mm_stream_si128(d + 2, c);
    _mm_stream_si128(d + 3, e);
  }
  std::memcpy(to + i, from + i, size - i);
  // The streamed stores are weakly ordered: they must be visible before the
  // chunk is reported done.
  _mm_sfence();
#else
  std::memcpy(to, from, size);
#endif
}

// One copy split into chunks. Helpers hold it by shared pointer: one that
// starts after the copy finished finds no chunk left and touches no buffer.
struct ChunkedCopy {
  std::byte* to;
  const std::byte* from;
  uint64_t size;
  uint64_t chunks;
  bool streaming;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};

  void take_chunks() {
    for (uint64_t i = next.fetch_add(1); i < chunks; i = next.fetch_add(1)) {
      const uint64_t begin = i * kChunkBytes;
      const uint64_t n = std::min(kChunkBytes, size - begin);
      if (streaming) {
        stream_copy(to + begin, from + begin, n);
      } else {
        std::memcpy(to + begin, from + begin, n);
      }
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

// Threads kept for the copies, so that a write does not wait for threads to
// start. Idle ones sleep. A child forked after the pool started has none of
// its threads, so it copies on the calling thread (null here).
struct StagingPool {
  qv::ThreadPool threads{std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency())) - 1};
  pid_t owner = getpid();
};

qv::ThreadPool* staging_pool() {
  static StagingPool pool;
  return pool.owner == getpid() ? &pool.threads : nullptr;
}

uint32_t helper_count(uint64_t size, const qv::ThreadPool* pool) {
  if (pool == nullptr) return 0;
  const uint64_t threads = std::clamp<uint64_t>(size / kMinBytesPerThread, 1, uint64_t{pool->size()} + 1);
  return static_cast<uint32_t>(threads - 1);
}

runtime::Mutex<HostPages>& kept_pages() {
  static runtime::Mutex<HostPages> kept;
  return kept;
}

}  // namespace

HostPages::HostPages(uint64_t min_bytes) {
  const uint64_t capacity = round_up(std::max<uint64_t>(min_bytes, 1), kHugePageBytes);
  // One huge page more than needed, so that an aligned run can be cut out.
  void* const mapped =
      mmap(nullptr, capacity + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<std::byte*>(mapped);
  auto* const aligned =
      start + (kHugePageBytes - reinterpret_cast<uintptr_t>(start) % kHugePageBytes) % kHugePageBytes;
  const uint64_t head = static_cast<uint64_t>(aligned - start);
  if (head != 0) munmap(start, head);
  munmap(aligned + capacity, kHugePageBytes - head);
  // Advice only: without huge pages the buffer still works.
  (void)madvise(aligned, capacity, MADV_HUGEPAGE);
  data_ = aligned;
  capacity_ = capacity;
}

HostPages::HostPages(HostPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

HostPages& HostPages::operator=(HostPages&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

HostPages::~HostPages() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

void copy_to_staging(std::byte* to, const std::byte* from, uint64_t size) {
  if (size == 0) return;
  qv::ThreadPool* const pool = staging_pool();
  const uint32_t helpers = helper_count(size, pool);
  auto copy = std::make_shared<ChunkedCopy>();
  copy->to = to;
  copy->from = from;
  copy->size = size;
  copy->chunks = (size + kChunkBytes - 1) / kChunkBytes;
  copy->streaming = size >= kStreamingBytes;
  for (uint32_t i = 0; i < helpers; ++i) (void)pool->submit([copy] { copy->take_chunks(); });
  copy->take_chunks();
  copy->wait_all();
}

StagedBytes::StagedBytes(const void* source, uint64_t size) : size_(size) {
  {
    runtime::LockGuard<HostPages> kept = kept_pages().lock();
    if (kept->data() != nullptr && kept->capacity() >= size) pages_ = std::exchange(*kept, HostPages{});
  }
  if (pages_.data() == nullptr) pages_ = HostPages(size);
  copy_to_staging(pages_.data(), static_cast<const std::byte*>(source), size);
}

// The other buffer is unmapped after the lock is released.
StagedBytes::~StagedBytes() {
  if (pages_.capacity() > kMaxKeptBytes) return;
  runtime::LockGuard<HostPages> kept = kept_pages().lock();
  if (kept->data() == nullptr || kept->capacity() < pages_.capacity()) std::swap(*kept, pages_);
}

}  // namespace kivo::mox_api::host_staging_internal
