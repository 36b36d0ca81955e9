// Values reached only through their locks.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/src/lib/utils/Mutex"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/utils/RwLock"

namespace kivo::runtime {
namespace {

TEST(LockTest, MutexGuardsItsValue) {
  Mutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 4000);
}

TEST(LockTest, ReadersShareWritersExclude) {
  RwLock<std::vector<int>> lock(std::vector<int>{1, 2});
  {
    ReadGuard<std::vector<int>> a = lock.read();
    ReadGuard<std::vector<int>> b = lock.read();  // two readers at once
    EXPECT_EQ(a->size() + b->size(), 4u);
  }
  { lock.write()->push_back(3); }
  EXPECT_EQ(lock.read()->size(), 3u);
  // A moved guard owns the lock once.
  WriteGuard<std::vector<int>> w = lock.write();
  WriteGuard<std::vector<int>> moved = std::move(w);
  EXPECT_FALSE(w.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
}

TEST(LockTest, ContendedLockIsReportedToARecordingProfiler) {
  utils::Profiler profiler;
  profiler.start_profile();
  RwLock<int> lock(0);
  { lock.write(&profiler, "Checkpoint"); }  // uncontended: nothing recorded
  EXPECT_TRUE(profiler.get_events().empty());
  auto held = std::make_unique<WriteGuard<int>>(lock.write());
  std::thread reader([&] { EXPECT_EQ(*lock.read(&profiler, "Checkpoint"), 5); });
  while (profiler.get_events().empty()) std::this_thread::yield();
  **held = 5;
  held.reset();
  reader.join();
  profiler.end_profile();
  const auto events = profiler.get_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "read_lock Checkpoint");
  EXPECT_EQ(events[0].ph, "B");
  EXPECT_EQ(events[1].ph, "E");
}

TEST(LockTest, RelockingTheWriteSideOnOneThreadThrows) {
  RwLock<int> lock(0);
  auto held = lock.write();
  EXPECT_THROW(lock.write(), std::system_error);
}

}  // namespace
}  // namespace kivo::runtime
