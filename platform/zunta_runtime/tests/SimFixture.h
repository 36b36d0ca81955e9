// A session on the simulated device for each test, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zunta_runtime/zunta_sim.h"

namespace zunta_sim_test {

inline constexpr uint64_t kQueues = 4;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
    ctx_ = zunta_create("program.dbn", nullptr, nullptr, 0, kQueues, 8);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      EXPECT_EQ(zunta_destroy(ctx_), ZUNTA_SUCCESS);
    }
  }

  zunta_context_t ctx_ = nullptr;
};

// An event handle as the runtime makes it: a fresh state, both words -1.
struct Event {
  std::shared_ptr<event_handle_s> state = std::make_shared<event_handle_s>(event_handle_s{{-1, -1}});
  event_handle_t handle() const { return event_handle_t{state.get(), nullptr}; }
};

// A host callback that waits until released, so tests can hold a queue.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> entered;
  void release() { open.set_value(); }
};

inline int wait_at_gate(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->entered.set_value();
  gate->opened.wait();
  return 0;
}

// Records the order in which host callbacks ran, and on which threads.
struct Trace {
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  void add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    threads.push_back(std::this_thread::get_id());
  }
};

struct Step {
  Trace* trace;
  std::string name;
  int result = 0;
};

inline int record_step(void* arg) {
  auto* step = static_cast<Step*>(arg);
  step->trace->add(step->name);
  return step->result;
}

}  // namespace zunta_sim_test
