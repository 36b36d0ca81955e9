// The shard fan-out: every task runs once whoever takes it, the lowest
// failing index decides, and a pool job that starts after the caller is done
// touches nothing of the caller's.
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/src/lib/transfer/internal/ShardFanOut"

namespace kivo::runtime::test {
namespace {

using transfer::fan_out_shards;

// The error's first line: its text without where it was made.
std::string Outcome(const qv::Result<void>& r) {
  if (r.is_ok()) return "ok";
  const std::string printed = qv::format("{}", *r.error());
  return printed.substr(0, printed.find('\n'));
}

struct FanOutCase {
  uint32_t threads;
  size_t count;
  size_t max_helpers;
};

TEST(ShardFanOutTest, RunsEveryTaskOnceWhateverThePoolAndHelpers) {
  // A pool of no threads never runs a job: the caller takes every task.
  const FanOutCase cases[] = {{0, 5, 4}, {1, 1, 8}, {4, 0, 4}, {4, 7, 0}, {4, 100, 3}, {8, 1000, 1000}};
  for (const FanOutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " tasks, " << c.max_helpers);
    qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(c.threads);
    std::vector<std::atomic<int>> runs(c.count);
    const auto ran = fan_out_shards(*pool, c.count, c.max_helpers, [&](size_t g) -> qv::Result<void> {
      runs[g].fetch_add(1);
      return {};
    });
    EXPECT_EQ(Outcome(ran), "ok");
    for (size_t g = 0; g < c.count; ++g) EXPECT_EQ(runs[g].load(), 1) << g;
  }
}

TEST(ShardFanOutTest, LowestFailingIndexDecidesAfterEveryTaskRan) {
  qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(4);
  std::atomic<size_t> runs{0};
  const auto ran = fan_out_shards(*pool, 64, 4, [&](size_t g) -> qv::Result<void> {
    runs.fetch_add(1);
    if (g == 40) return qv::Error("task {} refused", g);
    if (g == 9) throw std::runtime_error("task 9 threw");
    return {};
  });
  EXPECT_EQ(Outcome(ran), "error: Shard task 9 failed: task 9 threw");
  EXPECT_EQ(runs.load(), 64u);
}

TEST(ShardFanOutTest, JobStartingAfterTheCallerIsDoneTouchesNothing) {
  // The pool's one thread is held until the fan-out has returned, so its
  // helper job starts late and must find nothing left to do.
  qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> blocker = pool->submit([released] { released.wait(); });
  std::atomic<size_t> runs{0};
  {
    std::vector<int> caller_state(10, 0);
    const auto ran = fan_out_shards(*pool, caller_state.size(), 4, [&](size_t g) -> qv::Result<void> {
      runs.fetch_add(1);
      caller_state[g] += 1;
      return {};
    });
    EXPECT_EQ(Outcome(ran), "ok");
    EXPECT_EQ(caller_state, std::vector<int>(10, 1));
  }
  release.set_value();
  blocker.wait();
  // The late job has run once this one, queued after it, has.
  pool->submit([] {}).wait();
  EXPECT_EQ(runs.load(), 10u);
}

}  // namespace
}  // namespace kivo::runtime::test
