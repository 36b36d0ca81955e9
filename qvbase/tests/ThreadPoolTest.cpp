/*
 * Tests the worker pool from start to destruction: results and exceptions come back through
 * futures, queued jobs are finished before the destructor returns, and a start that fails leaves
 * no threads behind. Several tests put the pool in an inner block, so that its destructor is the
 * point after which the outcome can be read. The refused start runs in a child, because it changes
 * the user and the limits of the whole process.
 */
#include "qvbase/sys/ThreadPool"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/ChildProcess.h"

namespace {

TEST(ThreadPoolTest, SubmitReturnsTheResult) {
  qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(3);
  EXPECT_EQ(pool->size(), 3u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) results.push_back(pool->submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(ThreadPoolTest, OneWorkerRunsJobsInQueueOrder) {
  // Declared outside the block so that it outlives the worker. The vector needs no lock while a
  // single worker writes it and it is read only after the pool is gone; a second worker would make
  // this a data race.
  std::vector<int> order;
  {
    qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(1);
    for (int i = 0; i < 10; ++i) pool->submit([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadPoolTest, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(2);
    for (int i = 0; i < 100; ++i) pool->submit([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadPoolTest, ExceptionsReachTheFuture) {
  qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(1);
  auto failed = pool->submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  // The exception went into the future and did not end the thread, so the only worker can still
  // run this job.
  EXPECT_EQ(pool->submit([] { return 7; }).get(), 7);  // the worker survives
}

TEST(ThreadPoolTest, NoThreadsRunsNothing) {
  std::atomic<bool> ran{false};
  {
    qv::indirect<qv::ThreadPool> pool = *qv::ThreadPool::start(0);
    auto f = pool->submit([&ran] { ran = true; });
    // A zero wait only polls. With no worker the job can never run, so a get() here would block
    // forever. Destroying the pool must drop the job, not run it.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_FALSE(ran.load());
}

// The "Threads:" line of /proc/self/status.
std::string thread_count_line() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return line;
  }
  return "";
}

// The system refuses threads beyond the process limit of a user other than
// root (root is exempt), so the child gives up root first where it has it.
TEST(ThreadPoolTest, ThreadsTheSystemRefusesFailTheStartAndTheStartedOnesEnd) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([] {
    if (geteuid() == 0 && setuid(65534) != 0) {
      std::printf("cannot leave root\n");
      return;
    }
    // The limit counts the threads of the whole user, not just of this process, so how many can
    // start varies. The message check below therefore stops before the number of the refused
    // thread.
    const rlimit few{4, 4};
    if (setrlimit(RLIMIT_NPROC, &few) != 0) return;
    const std::string before = thread_count_line();
    qv::Result<qv::indirect<qv::ThreadPool>> pool = qv::ThreadPool::start(1000);
    std::printf("%s\n", pool.is_ok() ? "started" : qv::format("{}", *pool.error()).c_str());
    // The count must match the one taken before the start, which shows that the threads already
    // started have ended by the time the failure is returned.
    std::printf("threads again: %d\n", thread_count_line() == before);
  });
  ASSERT_TRUE(child.exited) << child.err;
  if (child.out == "cannot leave root\n") GTEST_SKIP() << "root without the right to change its user";
  EXPECT_NE(child.out.find("error: Cannot start 1000 worker threads: the system refused thread "), std::string::npos)
      << child.out;
  EXPECT_NE(child.out.find(": Resource temporarily unavailable\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("threads again: 1"), std::string::npos) << child.out;
}

}  // namespace
