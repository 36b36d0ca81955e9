// Queues, events and host callbacks of the simulated device.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/zunta_runtime/tests/SimFixture.h"

namespace zunta_sim_test {
namespace {

using Queues = SimTest;

TEST_F(Queues, WorkRunsInQueueOrderAndCallbacksShareOneThread) {
  Trace trace;
  Event done;
  event_handle_t ev = done.handle();
  Step a{&trace, "a"}, c{&trace, "c"}, d{&trace, "d"};
  uint32_t value = 0xCAFE;
  zunta_raw_data_t write{0, 0, 0x1000, sizeof(value), &value};
  zunta_raw_data_list_s list{1, &write};

  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &ev, &a), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_set_raw_data(ctx_, &list, true, 0, &ev), ZUNTA_SUCCESS);
  // Sees the bytes of the write queued before it.
  struct Check {
    Trace* trace;
  } check{&trace};
  ASSERT_EQ(zunta_enqueue_cpu_func(
                ctx_,
                [](void* arg) {
                  uint32_t seen = 0;
                  zunta_sim_read_memory(0, 0x1000, &seen, sizeof(seen));
                  static_cast<Check*>(arg)->trace->add(seen == 0xCAFE ? "b:written" : "b:missing");
                  return 0;
                },
                0, &ev, &check),
            ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &ev, &c), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 1, &ev, &d), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_event_wait(ctx_, ev), ZUNTA_SUCCESS);

  std::vector<std::string> queue0;
  for (const std::string& s : trace.steps) {
    if (s != "d") queue0.push_back(s);
  }
  EXPECT_EQ(queue0, (std::vector<std::string>{"a", "b:written", "c"}));
  ASSERT_EQ(trace.threads.size(), 4u);
  EXPECT_TRUE(std::all_of(trace.threads.begin(), trace.threads.end(),
                          [&](std::thread::id id) { return id == trace.threads[0]; }));
  EXPECT_NE(trace.threads[0], std::this_thread::get_id());
  // Idle again, and successful: {0, 0}.
  EXPECT_EQ(done.state->word[0], 0);
  EXPECT_EQ(done.state->word[1], 0);
}

TEST_F(Queues, SynchronousCallsDoNotWaitBehindQueuedWork) {
  Gate gate;
  Event ev;
  event_handle_t h = ev.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, wait_at_gate, 0, &h, &gate), ZUNTA_SUCCESS);
  gate.entered.get_future().wait();  // queue 0 is now held

  uint64_t value = 77, back = 0;
  zunta_raw_data_t write{0, 0, 64, 8, &value}, read{0, 0, 64, 8, &back};
  zunta_raw_data_list_s wl{1, &write}, rl{1, &read};
  ASSERT_EQ(zunta_set_raw_data(ctx_, &wl, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_get_raw_data(ctx_, &rl, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(back, 77u);

  gate.release();
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
}

TEST_F(Queues, OneEventRecordedOnTwoQueuesCompletesWhenBothHave) {
  Gate gate;
  Trace trace;
  Step fast{&trace, "fast"};
  Event ev;
  event_handle_t h = ev.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, wait_at_gate, 1, &h, &gate), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &h, &fast), ZUNTA_SUCCESS);
  gate.entered.get_future().wait();

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
    waited = true;
  });
  // The waiter cannot finish while queue 1 is held; release it and it does.
  EXPECT_FALSE(waited.load());
  gate.release();
  waiter.join();
  EXPECT_TRUE(waited.load());
}

// The write pattern of asynchronous transfers: a callback on the caller's
// queue, the auxiliary queue waiting on it, then the same event recorded on
// the auxiliary queue again, and the caller's queue waiting on it at the end.
TEST_F(Queues, AQueueWaitCoversOnlyWhatWasRecordedBeforeIt) {
  Trace trace;
  Event ev;
  event_handle_t h = ev.handle();
  Step prepare{&trace, "prepare"}, free_step{&trace, "free"}, after{&trace, "after"};
  uint32_t payload = 5;
  zunta_raw_data_t write{0, 0, 0, 4, &payload};
  zunta_raw_data_list_s list{1, &write};
  zunta_event_handle_list_s waits{1, &h};

  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &h, &prepare), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 3, &waits), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_set_raw_data(ctx_, &list, true, 3, &h), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 3, &h, &free_step), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 0, &waits), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, nullptr, &after), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
  // "after" has no event; the queue wait before it held it back until "free".
  Event tail;
  event_handle_t t = tail.handle();
  Step last{&trace, "last"};
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &t, &last), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_event_wait(ctx_, t), ZUNTA_SUCCESS);
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"prepare", "free", "after", "last"}));

  zunta_event_handle_list_s none{0, nullptr};
  EXPECT_EQ(zunta_queue_wait_events(ctx_, 0, &none), ZUNTA_SUCCESS);
}

// A caller may drop its event state once its own wait returns, even while
// another queue's wait on the event has not been released yet: the state is
// set idle as soon as nothing is outstanding, and never written afterwards.
TEST_F(Queues, AnEventIsIdleOnceItsWorkIsDoneWhileQueueWaitsStillHoldIt) {
  Gate first, second;
  Event e1, hold, ev;
  event_handle_t h1 = e1.handle(), hh = hold.handle(), h = ev.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, wait_at_gate, 2, &h1, &first), ZUNTA_SUCCESS);
  first.entered.get_future().wait();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, wait_at_gate, 3, &hh, &second), ZUNTA_SUCCESS);
  // Queue 0 writes on `ev` after the first gate; queue 1 waits on `ev` only
  // after the second gate, so its wait point outlives the write.
  zunta_event_handle_list_s after_first{1, &h1}, after_second{1, &hh}, on_ev{1, &h};
  uint32_t payload = 9;
  zunta_raw_data_t write{0, 0, 128, 4, &payload};
  zunta_raw_data_list_s list{1, &write};
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 0, &after_first), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_set_raw_data(ctx_, &list, true, 0, &h), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 1, &after_second), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 1, &on_ev), ZUNTA_SUCCESS);
  first.release();
  second.entered.get_future().wait();
  ASSERT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
  EXPECT_EQ(ev.state->word[0], 0);
  EXPECT_EQ(ev.state->word[1], 0);
  second.release();
  ASSERT_EQ(zunta_event_wait(ctx_, hh), ZUNTA_SUCCESS);
}

// A relay through every queue, round after round: each hop waits for the
// event of the hop before it, on another queue, and records its own. A
// waiter is woken by its own event alone, whether it is still awake or has
// gone to sleep; a lost wake-up hangs here, a wrong one runs a hop early.
TEST_F(Queues, ARelayThroughEveryQueueRunsEachHopAfterTheOneBefore) {
  constexpr int kHops = 4 * 200;
  struct Relay {
    std::atomic<int> next{0};
    std::atomic<int> early{0};
  } relay;
  struct Hop {
    Relay* relay;
    int index;
  };
  std::vector<Hop> hops(kHops);
  std::vector<Event> events(kHops);
  const auto hop = [](void* arg) {
    const auto* h = static_cast<Hop*>(arg);
    if (h->relay->next.fetch_add(1) != h->index) ++h->relay->early;
    return 0;
  };
  for (int i = 0; i < kHops; ++i) {
    const uint64_t queue = static_cast<uint64_t>(i) % kQueues;
    if (i > 0) {
      event_handle_t before = events[i - 1].handle();
      zunta_event_handle_list_s waits{1, &before};
      ASSERT_EQ(zunta_queue_wait_events(ctx_, queue, &waits), ZUNTA_SUCCESS);
    }
    hops[i] = {&relay, i};
    event_handle_t own = events[i].handle();
    ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, hop, queue, &own, &hops[i]), ZUNTA_SUCCESS);
  }
  EXPECT_EQ(zunta_event_wait(ctx_, events.back().handle()), ZUNTA_SUCCESS);
  EXPECT_EQ(relay.next.load(), kHops);
  EXPECT_EQ(relay.early.load(), 0);
}

TEST_F(Queues, AFailedCallbackFailsItsEventForGood) {
  Trace trace;
  Step fails{&trace, "fails", 1}, later{&trace, "later"}, other{&trace, "other"};
  Event ev;
  event_handle_t h = ev.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &h, &fails), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_ERROR_CALLBACK_FAILED);
  EXPECT_EQ(ev.state->word[0], 0);
  EXPECT_EQ(ev.state->word[1], ZUNTA_ERROR_CALLBACK_FAILED);

  // Recorded again, it still reports the failure; a queue waiting on it goes on.
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 1, &h, &later), ZUNTA_SUCCESS);
  zunta_event_handle_list_s waits{1, &h};
  ASSERT_EQ(zunta_queue_wait_events(ctx_, 2, &waits), ZUNTA_SUCCESS);
  Event ok;
  event_handle_t o = ok.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 2, &o, &other), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_ERROR_CALLBACK_FAILED);
  EXPECT_EQ(zunta_event_wait(ctx_, o), ZUNTA_SUCCESS);
  EXPECT_EQ(trace.steps.size(), 3u);
}

TEST_F(Queues, CancelAllDropsPendingWorkAndFailsItsEvents) {
  Gate gate;
  Trace trace;
  Step dropped{&trace, "dropped"};
  Event held, pending;
  event_handle_t h = held.handle(), p = pending.handle();
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, wait_at_gate, 0, &h, &gate), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx_, record_step, 0, &p, &dropped), ZUNTA_SUCCESS);
  gate.entered.get_future().wait();
  ASSERT_EQ(zunta_cancel_all(), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_event_wait(ctx_, p), ZUNTA_ERROR_CANCELLED);
  gate.release();
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);  // it had started: it runs to its end
  EXPECT_TRUE(trace.steps.empty());
}

TEST_F(Queues, AFreshEventIsComplete) {
  Event ev;
  EXPECT_EQ(zunta_event_wait(ctx_, ev.handle()), ZUNTA_SUCCESS);
  EXPECT_EQ(ev.state->word[0], -1);
  event_handle_t none{nullptr, nullptr};
  EXPECT_EQ(zunta_event_wait(ctx_, none), ZUNTA_ERROR_INVALID_ARGUMENT);
  // A state that is neither fresh, idle nor ours is refused.
  ev.state->word[0] = 12345;
  EXPECT_EQ(zunta_event_wait(ctx_, ev.handle()), ZUNTA_ERROR_INVALID_HANDLE);
}

TEST_F(Queues, SynchronousWorkWithAnEventCompletesIt) {
  Event ev;
  event_handle_t h = ev.handle();
  uint8_t byte = 1;
  zunta_raw_data_t write{0, 0, 0, 1, &byte};
  zunta_raw_data_list_s list{1, &write};
  ASSERT_EQ(zunta_set_raw_data(ctx_, &list, false, 0, &h), ZUNTA_SUCCESS);
  EXPECT_EQ(ev.state->word[0], 0);
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
}

TEST(QueueSessions, DestroyRunsQueuedWorkFirst) {
  ASSERT_EQ(zunta_sim_reset(), ZUNTA_SUCCESS);
  zunta_context_t ctx = zunta_create("p.dbn", nullptr, nullptr, 0, 2, 8);
  Trace trace;
  Step a{&trace, "a"}, b{&trace, "b"};
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx, record_step, 0, nullptr, &a), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_enqueue_cpu_func(ctx, record_step, 1, nullptr, &b), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_destroy(ctx), ZUNTA_SUCCESS);
  EXPECT_EQ(trace.steps.size(), 2u);
  EXPECT_EQ(zunta_sim_live_sessions(), 0u);
  EXPECT_EQ(zunta_destroy(ctx), ZUNTA_ERROR_INVALID_HANDLE);
}

// The process may start no more threads from here on: as root it first
// becomes an unprivileged user, whom the limit binds. False if it cannot.
bool forbid_new_threads() {
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

// A child's check: a failed one ends the child with status 1 and its text.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Out of threads, queued work fails with a status, on the queue that has
// no thread yet and for a callback that needs the session's callback
// thread; no exception leaves the library and the work never runs.
void queue_without_threads(zunta_context_t ctx) {
  Event first;
  event_handle_t h = first.handle();
  uint8_t byte = 7;
  zunta_raw_data_t write{0, 0, 0x2000, 1, &byte};
  zunta_raw_data_list_s list{1, &write};
  // Queue 0's thread starts while threads may still start.
  require(zunta_set_raw_data(ctx, &list, true, 0, &h) == ZUNTA_SUCCESS, "the first queued write");
  require(zunta_event_wait(ctx, h) == ZUNTA_SUCCESS, "the first queued write's event");
  require(forbid_new_threads(), "forbidding new threads");

  Trace trace;
  Step step{&trace, "ran"};
  Event callback;
  event_handle_t c = callback.handle();
  require(zunta_enqueue_cpu_func(ctx, record_step, 0, &c, &step) == ZUNTA_SUCCESS, "queueing on a running queue");
  require(zunta_event_wait(ctx, c) == ZUNTA_ERROR_OUT_OF_MEMORY, "a callback without its thread");
  require(trace.steps.empty(), "the callback did not run");

  Event second;
  event_handle_t w = second.handle();
  require(zunta_set_raw_data(ctx, &list, true, 1, &w) == ZUNTA_ERROR_OUT_OF_MEMORY, "a queue without its thread");
  require(zunta_event_wait(ctx, w) == ZUNTA_ERROR_OUT_OF_MEMORY, "the refused write's event");
  std::_Exit(0);
}

TEST_F(Queues, WithoutThreadsQueuedWorkFailsWithAStatus) {
  EXPECT_EXIT(queue_without_threads(ctx_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zunta_sim_test
