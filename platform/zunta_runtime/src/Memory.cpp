#include "platform/zunta_runtime/src/Memory.h"

#include "platform/zunta_runtime/src/Awake.h"
#include "platform/zunta_runtime/src/MachineLink.h"

#include <sched.h>
#ifdef __SSE2__
#include <immintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace zunta_sim {
namespace {

constexpr uint64_t kPageMask = kPageSize - 1;

// Memory objects are the zunta_mem-backed allocator's: far less of them is
// ever written than of the nodes' memory.
constexpr uint64_t kObjectDataBytes = uint64_t{64} << 30;

// Bytes of the page holding `address` from there on, at most `size`.
uint64_t within_page(uint64_t address, uint64_t size) { return std::min(size, kPageSize - (address & kPageMask)); }

// Says once per process why writes fail: a simulated device whose page table
// is full cannot go on, and the caller's error alone does not tell why.
void report_full(const PageTable& table) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::fprintf(stderr,
               "[zunta_sim] device memory is full: all %llu chunks of 2 MiB of its page table hold other "
               "addresses; the write is refused\n",
               static_cast<unsigned long long>(table.capacity()));
}

}  // namespace

DeviceMemory::DeviceMemory(MachineMapping machine, MachineMapping objects)
    : machine_(std::move(machine)), objects_(std::move(objects)) {}

bool DeviceMemory::valid_range(uint64_t address, uint64_t size) { return size == 0 || address + (size - 1) >= address; }

bool DeviceMemory::in_object(uint64_t address) const {
  if (address < kMemObjectBase) return false;
  std::shared_lock lock(mu_);
  auto it = object_ranges_.upper_bound(address);
  if (it == object_ranges_.begin()) return false;
  --it;
  return address - it->first < it->second;
}

bool DeviceMemory::within_object(uint64_t address, uint64_t size) const {
  std::shared_lock lock(mu_);
  auto it = object_ranges_.upper_bound(address);
  if (it == object_ranges_.begin()) return false;
  --it;
  const uint64_t offset = address - it->first;
  return offset <= it->second && size <= it->second - offset;
}

DeviceMemory::Place DeviceMemory::place(uint32_t node, uint64_t address) const {
  // The tables are the memory's own; the const accessors give no write
  // access to what they map.
  auto& self = const_cast<DeviceMemory&>(*this);
  return in_object(address) ? Place{&self.objects_.table(), 0} : Place{&self.machine_.table(), node};
}

void DeviceMemory::add_object(uint64_t base, uint64_t size) {
  std::unique_lock lock(mu_);
  object_ranges_[base] = size;
}

void DeviceMemory::remove_object(uint64_t base) {
  std::unique_lock lock(mu_);
  object_ranges_.erase(base);
}

namespace {

bool write_pages(PageTable& table, uint32_t node, uint64_t address, const std::byte* src, uint64_t size) {
  while (size > 0) {
    const uint64_t n = within_page(address, size);
    std::byte* page = table.made(node, address >> kPageShift);
    if (page == nullptr) {
      if (PageTable::valid_node(node)) report_full(table);
      return false;
    }
    std::memcpy(page + (address & kPageMask), src, n);
    address += n;
    src += n;
    size -= n;
  }
  return true;
}

void read_pages(const PageTable& table, uint32_t node, uint64_t address, std::byte* dst, uint64_t size) {
  while (size > 0) {
    const uint64_t n = within_page(address, size);
    if (const std::byte* page = table.existing(node, address >> kPageShift)) {
      std::memcpy(dst, page + (address & kPageMask), n);
    } else {
      std::memset(dst, 0, n);
    }
    address += n;
    dst += n;
    size -= n;
  }
}

}  // namespace

bool DeviceMemory::write(uint32_t node, uint64_t address, const void* src, uint64_t size) {
  if (size == 0) return true;
  const Place at = place(node, address);
  return write_pages(*at.table, at.node, address, static_cast<const std::byte*>(src), size);
}

namespace {

// Lists below this size are copied by the calling thread alone; above it each
// engine gets at least kEngineBytes, and there are at most kMaxEngines.
constexpr uint64_t kParallelBytes = uint64_t{2} << 20;
constexpr uint64_t kEngineBytes = uint64_t{512} << 10;
constexpr unsigned kMaxEngines = 8;
// How long an engine that copied waits awake for the next list. Lists come
// back to back, a caller's own work between them (a checkpoint's file
// reads, a Python call's argument conversion) taking longer than the
// device's other waits; an engine woken from sleep on a busy host may join
// a list of a few megabytes only after the caller has moved most of it.
constexpr std::chrono::microseconds kEngineAwakeWait{500};

// Where a piece's bytes land: the table and node, or the host (null), and
// the address there.
using Destination = std::tuple<const void*, uint32_t, uint64_t>;

// One write with the table and node it reaches.
struct WritePiece {
  PageTable* table;
  uint32_t node;
  uint64_t address;
  const std::byte* src;
  uint64_t size;

  bool move(uint64_t skip, uint64_t n) const { return write_pages(*table, node, address + skip, src + skip, n); }
  // The bytes whose last writer wins.
  Destination destination() const { return {table, node, address}; }
};

// One read with the table and node it reaches.
struct ReadPiece {
  const PageTable* table;
  uint32_t node;
  uint64_t address;
  std::byte* dst;
  uint64_t size;

  bool move(uint64_t skip, uint64_t n) const {
    read_pages(*table, node, address + skip, dst + skip, n);
    return true;
  }
  Destination destination() const { return {nullptr, 0, reinterpret_cast<uintptr_t>(dst)}; }
};

// The processors this process may run on: more engines than that only wait
// for one another's turn.
unsigned usable_processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned engine_count(uint64_t total) {
  if (total < kParallelBytes) return 1;
  return static_cast<unsigned>(std::min<uint64_t>({kMaxEngines, usable_processors(), total / kEngineBytes}));
}

// True when two pieces reach the same destination bytes: their order then
// matters, and they are moved one after the other.
template <typename Piece>
bool destinations_overlap(std::vector<Piece> pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.destination() < b.destination(); });
  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto [prev_table, prev_node, prev_at] = pieces[i - 1].destination();
    const auto [table, node, at] = pieces[i].destination();
    if (prev_table == table && prev_node == node && at - prev_at < pieces[i - 1].size) return true;
  }
  return false;
}

// Moves bytes [begin, end) of the pieces taken as one stream; false when a
// piece could not be moved whole.
template <typename Piece>
bool move_part(const std::vector<Piece>& pieces, uint64_t begin, uint64_t end) {
  bool moved = true;
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    if (at >= end) break;
    const uint64_t from = std::max(begin, at);
    const uint64_t to = std::min(end, at + p.size);
    if (from < to) moved = p.move(from - at, to - from) && moved;
    at += p.size;
  }
  return moved;
}

// Bytes an engine moves at a time. Engines, the caller among them, take
// turns from a shared count, so one that starts late on a busy machine finds
// less to do, and the caller never waits for one that has not started.
constexpr uint64_t kTurnBytes = uint64_t{256} << 10;

// What the engines of one list share. Each helper holds it, so a helper that
// starts after the list is done finds it closed and touches nothing of the
// caller's.
template <typename Piece>
struct EngineJob {
  std::vector<Piece> pieces;
  uint64_t total = 0;
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  // Helpers taking turns: changed under mu, read without it by a caller
  // waiting awake.
  std::atomic<unsigned> working{0};
  bool closed = false;              // guarded by mu
  std::atomic<bool> failed{false};  // a turn could not move all its bytes

  void take_turns() {
    for (uint64_t begin; (begin = next.fetch_add(kTurnBytes, std::memory_order_relaxed)) < total;) {
      if (!move_part(pieces, begin, std::min(total, begin + kTurnBytes))) failed.store(true);
    }
  }

  void help() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      ++working;
    }
    take_turns();
    std::lock_guard lock(mu);
    if (--working == 0) idle.notify_all();
  }

  // Returns once every byte is moved and no helper is still moving any. A
  // helper still moving has at most its last turn left, which takes less
  // than putting the caller to sleep and waking it again does.
  void finish() {
    take_turns();
    std::unique_lock lock(mu);
    closed = true;
    if (working.load() == 0) return;
    lock.unlock();
    if (wait_awake([this] { return working.load() == 0; })) return;
    lock.lock();
    idle.wait(lock, [this] { return working.load() == 0; });
  }
};

// The device's standing copy engines: kMaxEngines - 1 threads that wait for
// work. A checkpoint arrives as many lists of a few megabytes each, and a
// thread started per list costs about as much as its part of such a list.
// The caller does not wait for the engines: a task must finish the list
// without them and do nothing when it comes after the list is done.
class CopyEngines {
 public:
  // The engines of this process: a forked child starts its own, since the
  // parent's threads do not exist in it. No lock is taken, as a child may be
  // forked while another thread is in here. Never destroyed: engines may be
  // waiting while the process exits, and a set that lost the race to be
  // first stays idle.
  static CopyEngines& get() {
    static std::atomic<CopyEngines*> current{nullptr};
    const pid_t pid = ::getpid();
    CopyEngines* seen = current.load(std::memory_order_acquire);
    if (seen != nullptr && seen->pid_ == pid) return *seen;
    auto* made = new CopyEngines(pid);
    made->replaced_ = seen;  // a parent's set stays reachable, not leaked
    return current.compare_exchange_strong(seen, made, std::memory_order_acq_rel) ? *made : *seen;
  }

  // Hands `task` to `helpers` engines (fewer when fewer could be started),
  // replacing the task of an earlier post that an engine has not taken up.
  // Only those engines are woken: one woken for nothing takes a processor
  // from the engines that copy.
  void post(unsigned helpers, std::function<void()> task) {
    std::array<bool, kMaxEngines> wake{};
    {
      std::lock_guard lock(mu_);
      task_ = std::move(task);
      helpers_ = helpers;
      posted_.store(posted_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      for (unsigned e = 1; e <= helpers && e < kMaxEngines; ++e) wake[e] = asleep_[e];
    }
    for (unsigned e = 1; e < kMaxEngines; ++e) {
      if (wake[e]) wake_[e].notify_one();
    }
  }

 private:
  explicit CopyEngines(pid_t pid) : pid_(pid) {
    for (unsigned e = 1; e < kMaxEngines; ++e) {
      try {
        std::thread([this, e] { serve(e); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer engines: the callers take the turns
      }
    }
  }

  // Engine `index` (1 up) runs each posted task that asks for that many
  // helpers. After a task it stays awake for a while, then sleeps until a
  // task asks for it; one posted for fewer engines puts it to sleep at once.
  void serve(unsigned index) {
    uint64_t seen = 0;
    bool ran = false;
    const auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
    while (true) {
      std::function<void()> task;
      {
        const bool awake = ran && wait_awake(posted, kEngineAwakeWait);
        std::unique_lock lock(mu_);
        if (!awake) {
          asleep_[index] = true;
          wake_[index].wait(lock, [&] { return posted() && index <= helpers_; });
          asleep_[index] = false;
        }
        seen = posted_.load(std::memory_order_relaxed);
        if (index <= helpers_) task = task_;
      }
      ran = static_cast<bool>(task);
      if (task) task();
    }
  }

  const pid_t pid_;
  CopyEngines* replaced_ = nullptr;
  std::mutex mu_;  // guards the task, the helper count and asleep_
  std::array<std::condition_variable, kMaxEngines> wake_;  // by engine index
  std::array<bool, kMaxEngines> asleep_{};
  std::function<void()> task_;
  unsigned helpers_ = 0;
  std::atomic<uint64_t> posted_{0};
};

// Moves all pieces with the effect of moving them in order: by several
// engines when the list is large and no two pieces reach the same bytes.
// False when a piece could not be moved whole.
template <typename Piece>
bool move_all(std::vector<Piece> pieces) {
  uint64_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  const unsigned engines = engine_count(total);
  if (engines <= 1 || destinations_overlap(pieces)) {
    bool moved = true;
    for (const Piece& p : pieces) moved = p.move(0, p.size) && moved;
    return moved;
  }
  auto job = std::make_shared<EngineJob<Piece>>();
  job->pieces = std::move(pieces);
  job->total = total;
  CopyEngines::get().post(engines - 1, [job] { job->help(); });
  job->finish();
  return !job->failed.load();
}

}  // namespace

bool DeviceMemory::write_all(const WriteRequest* requests, uint64_t count) {
  std::vector<WritePiece> pieces;
  pieces.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const WriteRequest& r = requests[i];
    if (r.size == 0) continue;
    const Place at = place(r.node, r.address);
    pieces.push_back({at.table, at.node, r.address, static_cast<const std::byte*>(r.src), r.size});
  }
  return move_all(std::move(pieces));
}

void DeviceMemory::read_all(const ReadRequest* requests, uint64_t count) const {
  std::vector<ReadPiece> pieces;
  pieces.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const ReadRequest& r = requests[i];
    if (r.size == 0) continue;
    const Place at = place(r.node, r.address);
    pieces.push_back({at.table, at.node, r.address, static_cast<std::byte*>(r.dst), r.size});
  }
  (void)move_all(std::move(pieces));
}

void DeviceMemory::read(uint32_t node, uint64_t address, void* dst, uint64_t size) const {
  if (size == 0) return;
  const Place at = place(node, address);
  read_pages(*at.table, at.node, address, static_cast<std::byte*>(dst), size);
}

namespace {

// Device words are little-endian, and so are the host's.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kSumChunk = uint64_t{1} << 20;

}  // namespace

namespace {

#ifdef __SSE2__

// How far ahead of the copy the source is fetched past the cache levels.
constexpr uintptr_t kSourceAhead = 4096;

// The source is fetched a few lines ahead as non-temporal too: the hardware
// prefetcher stops at each 4 KiB page, and the copies that stream are far
// larger than the cache, so their source would only evict what it holds. A
// fetch past the end of the source's page never faults and costs nothing.
void fetch_ahead(const std::byte* src) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src) + kSourceAhead), _MM_HINT_NTA);
}

// Whole 64-byte lines from `src` to `dst` (aligned to 16) with streaming
// stores; both move past what was copied, `n` keeps the remainder.
void stream_lines_16(std::byte*& dst, const std::byte*& src, uint64_t& n) {
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    fetch_ahead(src);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
}

#if defined(__x86_64__)
#define ZUNTA_SIM_WIDE_STREAMS 1
// The same with 32-byte stores, `dst` aligned to 32: a tenth faster where
// the processor has them.
__attribute__((target("avx2"))) void stream_lines_32(std::byte*& dst, const std::byte*& src, uint64_t& n) {
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    fetch_ahead(src);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 32), b);
  }
}

bool has_wide_streams() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

#endif  // __SSE2__

// Copies `n` bytes between ranges that share none, with stores that bypass
// the cache where the destination is aligned for them. The caller fences
// once the whole copy is done.
void copy_bypassing_cache(std::byte* dst, const std::byte* src, uint64_t n) {
#ifndef __SSE2__
  std::memcpy(dst, src, n);  // no streaming stores to be had
#else
#ifdef ZUNTA_SIM_WIDE_STREAMS
  const bool wide = has_wide_streams();
#else
  const bool wide = false;
#endif
  const uintptr_t align = wide ? 32 : 16;
  const uint64_t head = std::min<uint64_t>(n, (align - reinterpret_cast<uintptr_t>(dst) % align) % align);
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  n -= head;
#ifdef ZUNTA_SIM_WIDE_STREAMS
  if (wide) stream_lines_32(dst, src, n);
#endif
  stream_lines_16(dst, src, n);  // nothing left to it after the wide lines
  std::memcpy(dst, src, n);
#endif
}

void fence_streaming_stores() {
#ifdef __SSE2__
  _mm_sfence();
#endif
}

}  // namespace

uint64_t DeviceMemory::bypass_cache_bytes() {
  static const uint64_t bytes = [] {
    const long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    // Unknown: what a large server's share of its cache comes to.
    return cache > 0 ? static_cast<uint64_t>(cache) / 4 : uint64_t{32} << 20;
  }();
  return bytes;
}

bool DeviceMemory::copy(uint32_t src_node, uint64_t src, uint32_t dst_node, uint64_t dst, uint64_t size,
                        bool bypass_cache) {
  if (size == 0) return true;
  const Place from = place(src_node, src);
  const Place to = place(dst_node, dst);
  // Front to back, chunk by chunk, each chunk copied as memmove would: only
  // ranges that share no byte may go around the cache.
  const bool same_space = from.table == to.table && from.node == to.node;
  const bool around = bypass_cache && (!same_space || src + size <= dst || dst + size <= src);
  bool copied = true;
  while (size > 0) {
    const uint64_t n = std::min({size, kPageSize - (src & kPageMask), kPageSize - (dst & kPageMask)});
    if (const std::byte* s = from.table->existing(from.node, src >> kPageShift)) {
      std::byte* page = to.table->made(to.node, dst >> kPageShift);
      if (page == nullptr) {
        if (PageTable::valid_node(to.node)) report_full(*to.table);
        copied = false;
        break;
      }
      std::byte* d = page + (dst & kPageMask);
      if (around) {
        copy_bypassing_cache(d, s + (src & kPageMask), n);
      } else {
        std::memmove(d, s + (src & kPageMask), n);
      }
    } else if (std::byte* d = to.table->existing(to.node, dst >> kPageShift)) {
      std::memset(d + (dst & kPageMask), 0, n);
    }
    src += n;
    dst += n;
    size -= n;
  }
  if (around) fence_streaming_stores();
  return copied;
}

bool DeviceMemory::fill(uint32_t node, uint64_t address, uint64_t size, uint64_t value) {
  if (size == 0) return true;
  // One page of the pattern and 8 bytes more, so that any phase can be
  // copied from it.
  std::vector<std::byte> pattern(kPageSize + 8);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::byte>(value >> (8 * (i % 8)));
  const Place to = place(node, address);
  for (uint64_t done = 0; done < size;) {
    const uint64_t at = address + done;
    const uint64_t n = within_page(at, size - done);
    if (!write_pages(*to.table, to.node, at, pattern.data() + done % 8, n)) return false;
    done += n;
  }
  return true;
}

uint64_t DeviceMemory::sum_words(uint32_t node, uint64_t address, uint64_t size) const {
  std::vector<uint64_t> words(std::min(size, kSumChunk) / 8);
  uint64_t sum = 0;
  for (uint64_t done = 0; done + 8 <= size;) {
    const uint64_t n = std::min(size - done, kSumChunk) / 8 * 8;
    read(node, address + done, words.data(), n);
    for (uint64_t i = 0; i < n / 8; ++i) sum += words[i];
    done += n;
  }
  return sum;
}

const std::byte* DeviceMemory::existing_bytes(uint32_t node, uint64_t address) const {
  const Place at = place(node, address);
  const std::byte* page = at.table->existing(at.node, address >> kPageShift);
  return page != nullptr ? page + (address & kPageMask) : nullptr;
}

std::byte* DeviceMemory::made_bytes(uint32_t node, uint64_t address) {
  const Place at = place(node, address);
  std::byte* page = at.table->made(at.node, address >> kPageShift);
  if (page == nullptr) {
    if (PageTable::valid_node(at.node)) report_full(*at.table);
    return nullptr;
  }
  return page + (address & kPageMask);
}

uint64_t DeviceMemory::page_count(uint32_t node) const { return machine_.table().page_count(node); }

bool DeviceMemory::clear() {
  std::unique_lock lock(mu_);
  object_ranges_.clear();
  const bool objects_wiped = objects_.wipe();
  const bool machine_wiped = machine_.wipe();
  return objects_wiped && machine_wiped;
}

namespace {

// The machine of the stand-in QVML_SERVER names, or memory of this process.
MachineMapping machine_of_this_process() {
  const char* target = std::getenv("QVML_SERVER");
  std::string why;
  if (std::optional<MachineMapping> shared = join_machine(target, &why)) return std::move(*shared);
  if (!why.empty()) {
    std::fprintf(stderr,
                 "[zunta_sim] the machine of the management service at %s cannot be used (%s): this process's "
                 "device memory is its own\n",
                 target, why.c_str());
  }
  return MachineMapping::reserve_private(kDefaultDataBytes);
}

}  // namespace

DeviceMemory& device_memory() {
  // Lives until the process ends: queue workers may still use it while
  // static destructors run.
  static DeviceMemory* memory =
      new DeviceMemory(machine_of_this_process(), MachineMapping::reserve_private(kObjectDataBytes));
  return *memory;
}

}  // namespace zunta_sim
