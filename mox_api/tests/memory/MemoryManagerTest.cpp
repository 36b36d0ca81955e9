// The memory manager's queries and handle moves, and the queue balancers, on
// a session started by the test helper: in mock mode, and on the simulated
// device where the device's call log shows which queues are waited on.
// Session state is process-wide: every case runs in a child.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/QueueBalancer"
#include "mox_api/tests/session/SessionFixture.h"
#include "runtime/src/lib/KivoRuntime"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api::test {
namespace {

// Starts a session on the one-section program with `queues` caller queues.
MoxMemoryManager& start_session(const fx::TempDir& dir, uint32_t queues, bool mock) {
  config_mutable().checkpoint_loading_threads = queues;
  config_mutable().tensor_loading_threads = 2;
  const std::string program = dir.File("program.dbn");
  WriteSessionProgram(program);
  auto manager = qv::testing::mox::StartMoxSession({{program}}, dir.File("merged.dbn"), mock);
  if (!manager.is_ok()) throw std::runtime_error(qv::format("{}", *manager.error()));
  return **manager;
}

std::string error_of(const qv::Result<uint64_t>& r) { return r.is_ok() ? "ok" : r.error()->messages().front(); }

TEST(MoxMemoryManagerTest, QueriesReadTheSessionAllocator) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    MoxMemoryManager& manager = start_session(dir, 2, true);
    const uint64_t before = *manager.total_bytes_allocated(0, "ddr", 255);
    auto held = global_session.allocator().allocate({0, dbn_api::MemoryLocation::kDDR, 255}, 1000);
    ASSERT_TRUE(held.is_ok());
    EXPECT_EQ(*manager.total_bytes_allocated(0, "ddr", 255), before + 1024);
    EXPECT_EQ(manager.total_ddr_bytes_allocated(), global_session.allocator().total_ddr_bytes_allocated());
    EXPECT_EQ(manager.total_hbm_bytes_allocated(), global_session.allocator().total_hbm_bytes_allocated());
    EXPECT_EQ(error_of(manager.total_bytes_allocated(0, "host", 255)), "ok");
    EXPECT_EQ(*manager.total_bytes_allocated(0, "hbm", 255), 0u);  // a pool the allocator lacks
    for (const char* text : {"DDR", "dram", ""}) {
      EXPECT_EQ(error_of(manager.total_bytes_allocated(0, text, 255)),
                "Unsupported memory location, choose from: ddr, hbm, host");
    }
  });
}

TEST(MoxMemoryManagerTest, MovesLeaveTheSourceEmpty) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    start_session(dir, 2, true);
    MoxMemoryManager a(global_session.allocator());
    MoxMemoryManager b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(b.empty());
    MoxMemoryManager c(std::move(a));  // from an empty handle
    EXPECT_TRUE(c.empty());
    MoxMemoryManager& self = b;
    b = std::move(self);
    EXPECT_FALSE(b.empty());
    b = std::move(c);  // an empty source empties the target
    EXPECT_TRUE(b.empty());
  });
  // The child ends inside the body, so the parent owns (and removes) its directory.
  const fx::TempDir dir;
  qv::testing::ChildResult used = qv::testing::RunInChild([&] {
    MoxMemoryManager a(std::move(start_session(dir, 2, true)));
    (void)a.total_ddr_bytes_allocated();
    MoxMemoryManager b(std::move(a));
    (void)a.total_ddr_bytes_allocated();
  });
  EXPECT_EQ(used.exit_code, 1);
  EXPECT_NE(used.err.find("accessed moved from qv::indirect"), std::string::npos) << used.err;
}

TEST(QueueBalancerTest, LeastUsedQueueTakesTheLowestOfTheSmallestLoads) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    start_session(dir, 4, true);
    QueueBalancer qb;
    EXPECT_EQ(qb.least_used_queue(), 0u);  // all equal
    const uint64_t loads[] = {5, 3, 3, 7};
    for (uint64_t q = 0; q < 4; ++q) qb.queue_state(q).second = loads[q];
    EXPECT_EQ(qb.least_used_queue(), 1u);
    qb.wait();
    for (uint64_t q = 0; q < 4; ++q) EXPECT_EQ(qb.queue_state(q).second, 0u);
    EXPECT_EQ(qb.least_used_queue(), 0u);
    try {
      qb.queue_state(4);
      ADD_FAILURE() << "no out_of_range";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 4) >= this->size() (which is 4)");
    }
    SimpleQueueBalancer simple;
    std::vector<uint64_t> picked;
    for (uint64_t cost : {5, 3, 3, 7, 1, 1}) picked.push_back(simple.allocate_queue(cost));
    EXPECT_EQ(picked, (std::vector<uint64_t>{0, 1, 2, 3, 1, 2}));
  });
}

TEST(QueueBalancerTest, OneQueueIsAlwaysChosen) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    start_session(dir, 1, true);
    QueueBalancer qb;
    qb.queue_state(0).second = 1000000;
    EXPECT_EQ(qb.least_used_queue(), 0u);
  });
}

// Zero queues cannot arise once the session is initialised (the session
// raises a count of 0 to 1); a balancer built from such a configuration
// before initialisation has no queue and refuses to choose one.
TEST(QueueBalancerTest, WithoutQueuesOrRuntime) {
  ExpectPassesInChild([] {
    config_mutable().checkpoint_loading_threads = 0;
    QueueBalancer qb;
    EXPECT_THROW(qb.least_used_queue(), std::out_of_range);
    qb.wait();
    SimpleQueueBalancer simple;
    EXPECT_THROW(simple.allocate_queue(1), std::out_of_range);
    config_mutable().checkpoint_loading_threads = 2;
    EXPECT_EQ(thrown_text([] { QueueBalancer needs_runtime; }),
              "[mox_api][error]: Mox API: Attempting to access runtime session prior to initialization!");
  });
}

using EnableLog = void (*)(bool);
using ClearLog = void (*)(void);
using ReadLog = uint64_t (*)(char*, uint64_t);

// The device calls logged since the last clear that start with `name`.
int logged_calls(const std::string& name) {
  auto read = reinterpret_cast<ReadLog>(dlsym(RTLD_DEFAULT, "zunta_sim_call_log"));
  std::string log(read(nullptr, 0), '\0');
  read(log.data(), log.size());
  int count = 0;
  for (size_t at = 0; (at = log.find(name, at)) != std::string::npos; at += name.size()) {
    if (at == 0 || log[at - 1] == '\n') ++count;
  }
  return count;
}

bool no_op(void*) { return true; }

TEST(QueueBalancerTest, WaitWaitsOnlyOnLoadedQueuesOfTheDevice) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    start_session(dir, 3, false);
    auto enable = reinterpret_cast<EnableLog>(dlsym(RTLD_DEFAULT, "zunta_sim_enable_call_log"));
    auto clear = reinterpret_cast<ClearLog>(dlsym(RTLD_DEFAULT, "zunta_sim_clear_call_log"));
    ASSERT_NE(enable, nullptr);
    ASSERT_NE(clear, nullptr);
    QueueBalancer qb;
    for (uint64_t q : {0, 2}) {
      auto& [event, load] = qb.queue_state(q);
      load += 10;
      global_session->enqueue_cpu_func(no_op, q, event.get(), nullptr);
    }
    enable(true);
    clear();
    qb.wait();
    EXPECT_EQ(logged_calls("zunta_event_wait"), 2);
    clear();
    qb.wait();  // nothing loaded: no device call
    EXPECT_EQ(logged_calls("zunta_event_wait"), 0);
  });
}

// Host work held on a device queue until the test opens the gate.
struct QueueGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> ran{false};
  static bool hold(void* arg) {
    auto* gate = static_cast<QueueGate*>(arg);
    gate->opened.wait();
    gate->ran = true;
    return true;
  }
};

// A balancer left before its wait (an error return between submitting and
// waiting) must not free the event handle that queued work completes into.
TEST(QueueBalancerTest, DestructionWaitsForQueuedWork) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    start_session(dir, 2, false);
    QueueGate gate;
    std::optional<QueueBalancer> qb(std::in_place);
    auto& [event, load] = qb->queue_state(1);
    load += 1;
    global_session->enqueue_cpu_func(QueueGate::hold, 1, event.get(), &gate);
    std::atomic<bool> ran_before_return{false};
    std::thread leaving([&] {
      qb.reset();
      ran_before_return = gate.ran.load();
    });
    // Time for a balancer that does not wait to be gone already.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open.set_value();
    leaving.join();
    EXPECT_TRUE(ran_before_return);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
