// Waiting a little without sleeping. Work of the simulated device comes in
// bursts (a checkpoint is many transfers back to back, each a few steps on
// two queues and the callback thread), and putting a thread to sleep and
// waking it again costs about as much as a step of such a burst.
#pragma once

#include <chrono>
#include <thread>

namespace zunta_sim {

inline constexpr std::chrono::microseconds kAwakeWait{50};

// Waits up to `awake` for `ready` without sleeping; true when it came.
// Yields while it waits: on a busy host the threads it waits for need the
// processor more than a waiting one does.
template <typename Ready>
bool wait_awake(Ready&& ready, std::chrono::microseconds awake = kAwakeWait) {
  const auto until = std::chrono::steady_clock::now() + awake;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return ready();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zunta_sim
