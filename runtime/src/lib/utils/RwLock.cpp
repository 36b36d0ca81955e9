#include "runtime/src/lib/utils/RwLock"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime::rwlock_internal {

namespace {

// The read sides this thread holds, each with how many times. A thread holds
// few at once: a short list beats a map, and a fixed one needs neither
// allocation nor destruction (a guard may be released while the thread's
// other thread-locals are already gone). A thread that holds more than the
// fixed list's room keeps the rest in a list of its own on the heap, freed
// when it empties: were they dropped, a later write on this thread would
// wait for its own read for ever.
struct HeldRead {
  const LockWord* lock;
  uint32_t count;
};

constexpr size_t kHeldReads = 64;

struct HeldReads {
  std::array<HeldRead, kHeldReads> entries;
  size_t size;
  HeldRead* more;  // beyond `entries`: malloc'd, null when empty
  size_t more_size;
  size_t more_room;
};

thread_local constinit HeldReads held_reads{};

HeldRead* find_held(HeldRead* first, size_t size, const LockWord* lock) noexcept {
  for (size_t i = 0; i < size; ++i) {
    if (first[i].lock == lock) return &first[i];
  }
  return nullptr;
}

// `lock` into the heap list: false when no memory can be had for it.
bool hold_more(HeldReads& reads, const LockWord* lock) noexcept {
  if (reads.more_size == reads.more_room) {
    const size_t room = reads.more_room == 0 ? kHeldReads : 2 * reads.more_room;
    void* grown = std::realloc(reads.more, room * sizeof(HeldRead));
    if (grown == nullptr) return false;
    reads.more = static_cast<HeldRead*>(grown);
    reads.more_room = room;
  }
  reads.more[reads.more_size++] = {lock, 1};
  return true;
}

// Out of a list of `size` entries at `first`, keeping it packed.
void drop_held(HeldRead* first, size_t& size, HeldRead* entry) noexcept { *entry = first[--size]; }

}  // namespace

// A read side this thread holds for the first time goes into the fixed list
// while it has room, else into the heap list. Only when no memory can be had
// for that is the lock still taken without a record: then a later write on
// this thread is not refused.
void LockWord::note_read() const noexcept {
  HeldReads& reads = held_reads;
  HeldRead* held = find_held(reads.entries.data(), reads.size, this);
  if (held == nullptr && reads.more_size != 0) held = find_held(reads.more, reads.more_size, this);
  if (held != nullptr) {
    ++held->count;
    return;
  }
  if (reads.size < kHeldReads) {
    reads.entries[reads.size++] = {this, 1};
    return;
  }
  (void)hold_more(reads, this);
}

void LockWord::forget_read() const noexcept {
  HeldReads& reads = held_reads;
  if (HeldRead* held = find_held(reads.entries.data(), reads.size, this); held != nullptr) {
    if (--held->count == 0) drop_held(reads.entries.data(), reads.size, held);
    return;
  }
  if (reads.more_size == 0) return;
  HeldRead* held = find_held(reads.more, reads.more_size, this);
  if (held == nullptr || --held->count != 0) return;
  drop_held(reads.more, reads.more_size, held);
  if (reads.more_size == 0) {
    std::free(reads.more);
    reads.more = nullptr;
    reads.more_room = 0;
  }
}

bool LockWord::read_by_this_thread() const noexcept {
  HeldReads& reads = held_reads;
  if (find_held(reads.entries.data(), reads.size, this) != nullptr) return true;
  return reads.more_size != 0 && find_held(reads.more, reads.more_size, this) != nullptr;
}

bool LockWord::held_by_this_thread() const noexcept {
  return writer_.load(std::memory_order_relaxed) == pthread_self() || read_by_this_thread();
}

void LockWord::check_not_writer(const char* kind) const {
  if (writer_.load(std::memory_order_relaxed) == pthread_self()) {
    throw std::system_error(EDEADLK, std::generic_category(), kind);
  }
}

// A writer waits for every reader to leave, this thread among them.
void LockWord::check_not_reader(std::string_view name) const {
  if (!read_by_this_thread()) return;
  std::string what = "write_lock";
  if (!name.empty()) what.append(" ").append(name);
  what += ": this thread holds the read side, and a writer waits until every reader has left";
  throw std::system_error(EDEADLK, std::generic_category(), what);
}

// Sleeps on the word until the lock is free for this side. A sleeper first
// marks the word, so that the releasing side knows to wake it; a wake-up
// clears the mark and wakes all, and whoever still cannot take the lock marks
// it again.
template <typename Side>
void LockWord::wait(utils::Profiler* profiler, const char* kind, std::string_view name, Side side) {
  check_not_writer(kind);
  const bool report = profiler != nullptr && profiler->is_profiling();
  const std::string event = report ? std::string(kind).append(" ").append(name) : std::string();
  if (report) profiler->start_event(event);
  uint32_t state = word_.load(std::memory_order_relaxed);
  while (true) {
    if (side.free(state)) {
      if (word_.compare_exchange_weak(state, side.taken(state), std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
      continue;  // `state` holds the new value: look again
    }
    if ((state & kWaiting) == 0) {
      if (!word_.compare_exchange_weak(state, state | kWaiting, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      state |= kWaiting;
    }
    word_.wait(state, std::memory_order_relaxed);
    state = word_.load(std::memory_order_relaxed);
  }
  if (report) profiler->end_event(event);
}

namespace {

struct ReadSide {
  static bool free(uint32_t state) { return LockWord::readable(state); }
  static uint32_t taken(uint32_t state) { return state + 1; }
};

struct WriteSide {
  static bool free(uint32_t state) { return LockWord::writable(state); }
  // The mark stays: others may still sleep.
  static uint32_t taken(uint32_t state) { return state | LockWord::kWriter; }
};

}  // namespace

void LockWord::wait_read(utils::Profiler* profiler, std::string_view name) {
  wait(profiler, "read_lock", name, ReadSide{});
}

void LockWord::wait_write(utils::Profiler* profiler, std::string_view name) {
  check_not_reader(name);
  wait(profiler, "write_lock", name, WriteSide{});
  writer_.store(pthread_self(), std::memory_order_relaxed);
}

void LockWord::wake_after_read(uint32_t before) noexcept {
  if ((before & kReaders) != 1) {
    // A reader that waited for room among as many readers as the word
    // counts may go now.
    if ((before & kReaders) == kReaders) wake_all();
    return;
  }
  // The last reader out, while nobody took the lock since: a new holder
  // wakes the sleepers at its own release.
  uint32_t expected = kWaiting;
  if (word_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) wake_all();
}

void LockWord::wake_all() noexcept { word_.notify_all(); }

}  // namespace kivo::runtime::rwlock_internal
