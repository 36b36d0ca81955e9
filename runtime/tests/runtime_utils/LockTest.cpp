// Values reached only through their locks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/src/lib/utils/Mutex"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/utils/RwLock"
#include "testing/support/ChildProcess.h"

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

// Either side asked for again by the thread that holds the write side would
// wait for itself forever.
TEST(LockTest, RelockingOnTheWritingThreadThrows) {
  RwLock<int> lock(0);
  auto held = lock.write();
  for (const bool read : {false, true}) {
    try {
      if (read) {
        lock.read();
      } else {
        lock.write();
      }
      ADD_FAILURE() << (read ? "read" : "write") << " after write did not throw";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EDEADLK);
    }
  }
  // Another thread waits instead, and gets the lock once it is free.
  std::thread other([&] { EXPECT_EQ(*lock.write(), 1); });
  *held = 1;
  { WriteGuard<int> release = std::move(held); }
  other.join();
}

// The write side asked for by a thread that holds the read side would wait
// for itself for ever: refused, naming the lock and why, however the read
// side was taken and while any of its guards is held. In a child that an
// alarm ends, so that a wait fails the test instead of hanging it.
TEST(LockTest, WritingOnAReadingThreadThrows) {
  const qv::testing::ChildResult r = qv::testing::RunInChild([] {
    ::alarm(30);
    RwLock<int> lock(0);
    EXPECT_FALSE(lock.held_by_this_thread());
    for (const bool try_read : {false, true}) {
      std::optional<ReadGuard<int>> first = try_read ? lock.try_read() : std::optional<ReadGuard<int>>(lock.read());
      std::optional<ReadGuard<int>> second(lock.read());
      for (int released = 0; released < 2; ++released) {
        EXPECT_TRUE(lock.held_by_this_thread());
        try {
          lock.write(nullptr, "manager");
          ADD_FAILURE() << "write after read did not throw";
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), EDEADLK);
          EXPECT_TRUE(std::string_view(e.what()).starts_with(
              "write_lock manager: this thread holds the read side, and a writer waits until every reader has left"))
              << e.what();
        }
        (released == 0 ? first : second).reset();
      }
      // Another thread's read is not this one's: the write waits for it.
      EXPECT_FALSE(lock.held_by_this_thread());
      std::atomic<bool> taken{false}, release{false};
      std::thread reader([&] {
        ReadGuard<int> guard = lock.read();
        taken = true;
        while (!release) std::this_thread::yield();
      });
      while (!taken) std::this_thread::yield();
      EXPECT_FALSE(lock.held_by_this_thread());
      release = true;
      *lock.write() += 1;
      reader.join();
    }
    EXPECT_EQ(*lock.read(), 2);
    if (::testing::Test::HasFailure()) std::_Exit(3);
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal << "\n" << r.out << r.err;
}

// However many read sides one thread holds, asking for the write side of
// any of them is refused as for the first (past 64 the refusal was lost and
// the thread waited for itself), and once all are released every write goes
// through. In a child that an alarm ends, so that a wait fails the test.
TEST(LockTest, WritingOnAThreadHoldingManyReadSidesThrows) {
  const qv::testing::ChildResult r = qv::testing::RunInChild([] {
    ::alarm(30);
    constexpr size_t kLocks = 200;
    std::vector<std::unique_ptr<RwLock<int>>> locks;
    for (size_t i = 0; i < kLocks; ++i) locks.push_back(std::make_unique<RwLock<int>>(0));
    for (int round = 0; round < 2; ++round) {
      std::vector<ReadGuard<int>> guards;
      for (auto& lock : locks) guards.push_back(lock->read());
      guards.push_back(locks[64]->read());  // twice: released once, still held
      for (const size_t i : {size_t{0}, size_t{63}, size_t{64}, size_t{65}, kLocks - 1}) {
        EXPECT_TRUE(locks[i]->held_by_this_thread()) << i;
        try {
          locks[i]->write();
          ADD_FAILURE() << "write of lock " << i << " after its read did not throw";
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), EDEADLK) << i;
        }
      }
      // Released out of order: the first ones, then the rest.
      guards.erase(guards.begin(), guards.begin() + 10);
      EXPECT_TRUE(locks[64]->held_by_this_thread());
      EXPECT_FALSE(locks[5]->held_by_this_thread());
      *locks[5]->write() += 1;
      guards.pop_back();
      EXPECT_TRUE(locks[64]->held_by_this_thread());
      guards.clear();
    }
    for (auto& lock : locks) {
      EXPECT_FALSE(lock->held_by_this_thread());
      *lock->write() += 1;
    }
    EXPECT_EQ(*locks[5]->read(), 3);
    if (::testing::Test::HasFailure()) std::_Exit(3);
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal << "\n" << r.out << r.err;
}

TEST(LockTest, TryTakesOnlyWhatIsFree) {
  struct Case {
    const char* held;
    bool read_free;
    bool write_free;
  };
  const Case cases[] = {{"nothing", true, true}, {"read", true, false}, {"write", false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.held);
    RwLock<int> lock(0);
    std::optional<ReadGuard<int>> reader;
    std::optional<WriteGuard<int>> writer;
    if (std::string_view(k.held) == "read") reader.emplace(lock.read());
    if (std::string_view(k.held) == "write") writer.emplace(lock.write());
    // Asked from another thread: the holder's own thread may be refused for
    // a different reason.
    std::thread([&] {
      EXPECT_EQ(lock.try_read().has_value(), k.read_free);
      EXPECT_EQ(lock.try_write().has_value(), k.write_free);
    }).join();
    reader.reset();
    writer.reset();
    // Released: both sides free again, and a taken guard releases.
    EXPECT_TRUE(lock.try_write().has_value());
    EXPECT_TRUE(lock.try_read().has_value());
  }
}

// Holders at once, counted while each holds: readers share, writers exclude.
TEST(LockTest, ReadersOverlapWritersNever) {
  constexpr int kThreads = 4;
  RwLock<int> lock(0);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const auto hold = [&](bool read) {
    const auto count = [&] {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Readers stay until all are in; a deadline keeps an exclusive lock
      // from hanging the test.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (read && most.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      --inside;
    };
    if (read) {
      auto guard = lock.read();
      count();
    } else {
      auto guard = lock.write();
      count();
    }
  };
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "readers" : "writers");
    most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < (read ? 1 : 2000); ++i) hold(read);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), read ? kThreads : 1);
  }
}

// Writers and readers hammering one value: a reader never sees a write half
// done, and no increment is lost. Sleepers of both sides are woken.
TEST(LockTest, WritesAreWholeToReaders) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  RwLock<Pair> lock;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto w = lock.write();
        ++w->a;
        std::this_thread::yield();
        ++w->b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto r = lock.read();
        if (r->a != r->b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(lock.read()->a, 15000);
  EXPECT_EQ(lock.read()->b, 15000);
}

// Readers go first: one arriving while a writer waits for another reader
// gets in; the writer follows once both left.
TEST(LockTest, AWaitingWriterLetsReadersIn) {
  utils::Profiler profiler;
  profiler.start_profile();
  RwLock<int> lock(0);
  std::optional<ReadGuard<int>> first(lock.read());
  std::thread writer([&] { *lock.write(&profiler, "w") = 7; });
  while (profiler.get_events().empty()) std::this_thread::yield();  // the writer waits
  std::optional<ReadGuard<int>> second = lock.try_read();
  EXPECT_TRUE(second.has_value());
  first.reset();
  second.reset();
  writer.join();
  EXPECT_EQ(*lock.read(), 7);
  profiler.end_profile();
}

}  // namespace
}  // namespace kivo::runtime
