#include "qvbase/sys/ThreadPool"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(ThreadPoolTest, SubmitReturnsTheResult) {
  qv::ThreadPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(ThreadPoolTest, OneWorkerRunsJobsInQueueOrder) {
  std::vector<int> order;
  {
    qv::ThreadPool pool(1);
    for (int i = 0; i < 10; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadPoolTest, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    qv::ThreadPool pool(2);
    for (int i = 0; i < 100; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPoolTest, ExceptionsReachTheFuture) {
  qv::ThreadPool pool(1);
  auto failed = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);  // the worker survives
}

TEST(ThreadPoolTest, NoThreadsRunsNothing) {
  std::atomic<bool> ran{false};
  {
    qv::ThreadPool pool(0);
    auto f = pool.submit([&ran] { ran = true; });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
