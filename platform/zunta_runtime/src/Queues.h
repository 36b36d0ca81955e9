// Queues of the simulated device: one worker thread per queue runs its work
// in order; host callbacks of all queues of a session run on the session's
// one callback thread, the queue waiting until its callback has run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/zunta_runtime/src/Events.h"

namespace zunta_sim {

// Callbacks come in bursts (the steps of transfers queued back to back):
// the thread stays awake for a while after each, and so does the queue that
// waits for one, rather than each falling asleep between the steps.
class CallbackThread {
 public:
  ~CallbackThread();
  // Runs `fn` on the callback thread and returns its result; nothing when
  // the thread could not be started (the system's thread limit), in which
  // case `fn` never runs.
  [[nodiscard]] std::optional<int> call(std::function<int()> fn);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<int()>> tasks_;
  std::atomic<uint64_t> queued_{0};  // tasks ever queued, read while awake
  bool stop_ = false;
  std::thread thread_;  // started on first use
};

class WorkQueue {
 public:
  using Work = std::function<zunta_errno_t()>;

  ~WorkQueue();
  // Queues `work`; `ticket` completes with its status when it has run.
  // When the queue's thread could not be started (the system's thread
  // limit) nothing is queued, `ticket` completes with the returned
  // ZUNTA_ERROR_OUT_OF_MEMORY and a later push tries again.
  [[nodiscard]] zunta_errno_t push(Work work, EventTicket ticket);
  // Drops the work that has not started; its events fail with ZUNTA_ERROR_CANCELLED.
  void cancel_pending();
  // Waits until every queued piece of work has run.
  void drain();

 private:
  struct Item {
    Work work;
    EventTicket ticket;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;  // started on first use
};

}  // namespace zunta_sim
