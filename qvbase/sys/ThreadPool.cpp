/*
 * Runs queued jobs on a fixed set of threads that share the queue and a stop flag under one mutex.
 * Pushing a job wakes one worker, which takes it under the lock and runs it after releasing the
 * lock. Destruction waits until the workers have emptied the queue.
 */
#include "qvbase/sys/ThreadPool"

#include <system_error>

namespace qv {

Result<indirect<ThreadPool>> ThreadPool::start(uint32_t threads) {
  indirect<ThreadPool> pool(std::in_place, Key());
  pool->workers_.reserve(threads);
  for (uint32_t i = 0; i < threads; ++i) {
    try {
      pool->workers_.emplace_back([worker = &*pool] { worker->work(); });
    } catch (const std::system_error& refused) {
      // The pool's destructor stops and joins the workers started so far.
      return Error("Cannot start {} worker threads: the system refused thread {}: {}", threads, i + 1,
                   refused.code().message());
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a worker between testing the condition and falling asleep can't
    // miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop();
    }
    // A job must not throw: an exception leaving the thread's function ends the process.
    job();
  }
}

}  // namespace qv
