/*
 * Runs work handed over by other threads on worker threads that start on first use. Both classes
 * follow one pattern: a caller appends under the mutex and signals, and a loop takes from the
 * front, unlocks, runs the piece and locks again, so that work runs without the mutex held. call()
 * waits for its result, while push() returns at once and reports through an event ticket. Both
 * loops end only when stop_ is set and nothing is left queued.
 */
#include "platform/zunta_runtime/src/Queues.h"

#include "platform/zunta_runtime/src/Awake.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace zunta_sim {

CallbackThread::~CallbackThread() {
  {
    // stop_ changes under the mutex so that the loop cannot miss it between testing its condition
    // and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Starts `thread` running `body` unless it runs already. False when the
// system refuses a new thread: that must reach the C API's caller as a
// status, never as an exception.
template <typename Body>
bool ensure_started(std::thread& thread, Body body) {
  if (thread.joinable()) return true;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<int> CallbackThread::call(std::function<int()> fn) {
  std::packaged_task<int()> task(std::move(fn));
  std::future<int> result = task.get_future();
  {
    std::lock_guard lock(mu_);
    // Started under the mutex, so two first callers cannot both create the thread; the new
    // thread's loop blocks on mu_ until this block ends.
    if (!ensure_started(thread_, [this] { loop(); })) return std::nullopt;
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_one();
  wait_awake([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

void CallbackThread::loop() {
  uint64_t taken = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty() && !stop_) {
      lock.unlock();
      // Polls without the mutex: after three calls queued_ is 3, so a loop that has taken 2 sees
      // the difference.
      wait_awake([&] { return queued_.load(std::memory_order_acquire) != taken; });
      lock.lock();
    }
    cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::packaged_task<int()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++taken;
    lock.unlock();
    task();
    lock.lock();
  }
}

WorkQueue::~WorkQueue() {
  drain();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

zunta_errno_t WorkQueue::push(Work work, EventTicket ticket) {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = ensure_started(thread_, [this] { loop(); });
    if (started) items_.push_back(Item{std::move(work), ticket});
  }
  if (!started) {
    complete_event(ticket, ZUNTA_ERROR_OUT_OF_MEMORY);
    return ZUNTA_ERROR_OUT_OF_MEMORY;
  }
  cv_.notify_all();
  return ZUNTA_SUCCESS;
}

void WorkQueue::cancel_pending() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }
  // Completed outside the mutex. An item already running is no longer in items_ and completes with
  // its own status.
  for (const Item& item : dropped) complete_event(item.ticket, ZUNTA_ERROR_CANCELLED);
  cv_.notify_all();
}

void WorkQueue::drain() {
  std::unique_lock lock(mu_);
  // An item being run has left items_, so running_ is needed to cover it.
  cv_.wait(lock, [this] { return items_.empty() && !running_; });
}

void WorkQueue::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
    if (items_.empty()) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    running_ = true;
    lock.unlock();
    const zunta_errno_t status = item.work();
    // Completed before running_ is cleared, so drain() returns only after the last event is
    // complete.
    complete_event(item.ticket, status);
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace zunta_sim
