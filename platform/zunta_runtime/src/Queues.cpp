#include "platform/zunta_runtime/src/Queues.h"

#include "platform/zunta_runtime/src/Awake.h"

#include <chrono>

namespace zunta_sim {

CallbackThread::~CallbackThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int CallbackThread::call(std::function<int()> fn) {
  std::packaged_task<int()> task(std::move(fn));
  std::future<int> result = task.get_future();
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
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

void WorkQueue::push(Work work, EventTicket ticket) {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    items_.push_back(Item{std::move(work), ticket});
  }
  cv_.notify_all();
}

void WorkQueue::cancel_pending() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }
  for (const Item& item : dropped) complete_event(item.ticket, ZUNTA_ERROR_CANCELLED);
  cv_.notify_all();
}

void WorkQueue::drain() {
  std::unique_lock lock(mu_);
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
    complete_event(item.ticket, status);
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace zunta_sim
