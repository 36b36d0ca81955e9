#include "runtime/src/lib/utils/RwLock"

#include <cerrno>
#include <string>
#include <system_error>

#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime::rwlock_internal {

void LockWord::check_not_writer(const char* kind) const {
  if (writer_.load(std::memory_order_relaxed) == pthread_self()) {
    throw std::system_error(EDEADLK, std::generic_category(), kind);
  }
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
