// Swap-ins and schedule finalisations as host callbacks on the caller's
// device queues (the simulated device runs them on its callback thread):
// which queue each goes to and in which order they run, how failures are
// collected, and that a failing callback never takes the process down.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mox_api/src/lib/memory/QueueBalancer"
#include "mox_api/tests/checkpoint/SwapFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

ZuntaSimHooks& Sim() {
  static ZuntaSimHooks sim;
  if (sim.zunta_sim_call_log == nullptr) {
    EXPECT_TRUE(sim.find());
  }
  return sim;
}

std::vector<std::string> CallLog() {
  std::string text(Sim().zunta_sim_call_log(nullptr, 0), '\0');
  text.resize(Sim().zunta_sim_call_log(text.data(), text.size()));
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The queues of the host callbacks enqueued, in order.
std::vector<int> EnqueuedQueues(const std::vector<std::string>& log) {
  std::vector<int> queues;
  const std::string prefix = "zunta_enqueue_cpu_func(queue=";
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) queues.push_back(std::stoi(line.substr(prefix.size())));
  }
  return queues;
}

// The position of the first log line that names `schedule`, or -1.
int FirstLineNaming(const std::vector<std::string>& log, const std::string& schedule) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("zunta_enqueue_cpu_func", 0) != 0 && log[i].find("(" + schedule + ",") != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A swappable checkpoint of the test model, planned alone and owned, its
// swappers' copies run by the device.
struct OwnedCheckpoint {
  CheckpointSession session;
  qv::indirect<CheckpointImpl> checkpoint;
};

OwnedCheckpoint StartOwned(const fx::TempDir& dir, uint32_t queues) {
  CheckpointSession s = StartSwapSession(dir, /*mock=*/false, queues);
  auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
  PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
  (void)TakeOver(*checkpoint, {}, *s.manager);
  return {std::move(s), std::move(checkpoint)};
}

TEST(CheckpointSwapTasksTest, QueueChoiceAndCallbackOrder) {
  struct Case {
    uint32_t queues;
    std::vector<int> with_swap_in;  // swap-in, s0, s1
    std::vector<int> finalize_only;  // s0, s1
  };
  const Case cases[] = {{1, {0, 0, 0}, {0, 0}}, {3, {0, 1, 2}, {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queues);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      OwnedCheckpoint owned = StartOwned(dir, c.queues);
      CheckpointImpl& checkpoint = *owned.checkpoint;
      ZuntaSimHooks& device = SimulatedDeviceMemory();
      WriteChunks(device, *checkpoint.weights_swapper->ddr_swap->allocation, 3);
      Sim().zunta_sim_enable_call_log(true);
      Sim().zunta_sim_clear_call_log();
      const qv::Result<void> updated = checkpoint.ensure_swapped_in(*owned.session.manager);
      ASSERT_TRUE(updated.is_ok()) << qv::format("{}", *updated.error());
      std::vector<std::string> log = CallLog();
      EXPECT_EQ(EnqueuedQueues(log), c.with_swap_in);
      EXPECT_FALSE(checkpoint.layer_allocations->config_update_pending);
      EXPECT_TRUE(checkpoint.has_hbm_copy());
      ExpectHbmHoldsDdrHome(device, checkpoint);
      if (c.queues == 1) {
        // One queue: one callback after the other, in enqueue order.
        const int weights = FirstLineNaming(log, checkpoint.weights_swapper->to_hbm.schedule->name());
        const int aux = FirstLineNaming(log, checkpoint.aux_swapper->to_hbm.schedule->name());
        const int s0 = FirstLineNaming(log, checkpoint.schedule_states[0]->schedule->name());
        const int s1 = FirstLineNaming(log, checkpoint.schedule_states[1]->schedule->name());
        EXPECT_TRUE(0 <= weights && weights < aux && aux < s0 && s0 < s1)
            << weights << " " << aux << " " << s0 << " " << s1 << "\n" << ::testing::PrintToString(log);
      }

      // Valid data: finalisations only, and the update stays pending.
      checkpoint.layer_allocations->config_update_pending = true;
      Sim().zunta_sim_clear_call_log();
      ASSERT_TRUE(checkpoint.perform_only_config_update().is_ok());
      EXPECT_EQ(EnqueuedQueues(CallLog()), c.finalize_only);
      EXPECT_TRUE(checkpoint.layer_allocations->config_update_pending);
    });
  }
}

// The test model's schedules and a third, "s2", a copy of "s1".
std::shared_ptr<MLAppImpl> ThreeScheduleApp(const CheckpointSession& s) {
  std::shared_ptr<MLAppImpl> app = MakeCheckpointApp(s, true);
  MLAppImpl::DbnInfo& info = *app->dbn_info;
  info.schedule_indices["s2"] = 2;
  info.schedule_inputs["s2"] = info.schedule_inputs.at("s1");
  info.schedule_outputs["s2"] = {};
  app->schedules.emplace_back("s2", app->schedules[1].second);
  return app;
}

TEST(CheckpointSwapTasksTest, FailedUpdatesStayPendingAndTheSwapInErrorWins) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 3);
    auto checkpoint = SetUpCheckpoint(s, ThreeScheduleApp(s));
    ASSERT_EQ(checkpoint->schedule_states.size(), 3u);
    PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
    (void)TakeOver(*checkpoint, {}, *s.manager);
    const CheckpointImpl::CoAllocationPlans& plans = *checkpoint->coallocation_plans;
    runtime::KivoSchedule& second = *checkpoint->schedule_states[1]->schedule;

    // The second schedule cannot be finalised: its IO is unassigned.
    second.unassign_coallocation(plans.io);
    const qv::Result<void> finalised = checkpoint->ensure_swapped_in(*s.manager);
    ASSERT_FALSE(finalised.is_ok());
    const std::string finalise_error = qv::format("{}", *finalised.error());
    EXPECT_TRUE(checkpoint->layer_allocations->config_update_pending);
    EXPECT_TRUE(checkpoint->has_hbm_copy());  // the swap-in itself went through
    EXPECT_TRUE(checkpoint->finalize_tasks.empty());
    EXPECT_FALSE(checkpoint->swap_in_task.has_value());

    // Both fail: the swap-in's error is the one returned.
    BlockOf(checkpoint->swappable_layer_allocations->weights).data_valid = false;
    checkpoint->weights_swapper->unassign_hbm_allocation();
    const qv::Result<void> both = checkpoint->ensure_swapped_in(*s.manager);
    ASSERT_FALSE(both.is_ok());
    EXPECT_EQ(both.error()->messages().front(), "no HBM allocation: cannot move memory from DDR to HBM");
    EXPECT_TRUE(checkpoint->layer_allocations->config_update_pending);
    EXPECT_FALSE(checkpoint->has_hbm_copy());

    // Repaired, the next swap-in repeats the whole update.
    ASSERT_TRUE(checkpoint->assign_aux_and_weights_to_schedules().is_ok());
    ASSERT_TRUE(checkpoint->assign_io_and_scratch_to_schedules().is_ok());
    const qv::Result<void> repaired = checkpoint->ensure_swapped_in(*s.manager);
    ASSERT_TRUE(repaired.is_ok()) << qv::format("{}", *repaired.error()) << "\nafter " << finalise_error;
    EXPECT_FALSE(checkpoint->layer_allocations->config_update_pending);
    EXPECT_TRUE(checkpoint->has_hbm_copy());
  });
}

TEST(CheckpointSwapTasksTest, ACallbackMeetingAnInactiveBlockReturnsItsError) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
    // Planned but never acquired: the blocks are not active, yet the copies
    // have their memory.
    QueueBalancer balancer;
    checkpoint->enqueue_swap_in(balancer, 1);
    ASSERT_TRUE(checkpoint->swap_in_task.has_value());
    EXPECT_TRUE(checkpoint->swap_in_task->swap_weights);
    EXPECT_TRUE(checkpoint->swap_in_task->swap_aux);
    EXPECT_EQ(balancer.queue_state(1).second, 10000u);
    balancer.wait();
    const qv::Result<void> swapped = checkpoint->reap_swap_in_result();
    ASSERT_FALSE(swapped.is_ok());
    EXPECT_EQ(swapped.error()->messages().front(), "[mox_api][error]: Only an active block can enter valid state!");
    EXPECT_FALSE(checkpoint->swap_in_task.has_value());
    EXPECT_TRUE(checkpoint->reap_swap_in_result().is_ok());
    EXPECT_FALSE(checkpoint->has_hbm_copy());

    // A queue past the balancer is refused before anything is queued.
    EXPECT_THROW(checkpoint->enqueue_swap_in(balancer, 2), std::out_of_range);
    EXPECT_EQ(balancer.queue_state(0).second + balancer.queue_state(1).second, 0u);
  });
}

TEST(CheckpointSwapTasksTest, WithoutQueuesTheUpdateThrowsBeforeQueuingAnything) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    CheckpointSession s = StartSwapSession(dir, /*mock=*/true, 0);
    auto checkpoint = SetUpCheckpoint(s, MakeCheckpointApp(s, true));
    PlanTogether({&*checkpoint}, OneCheckpointCapacity(*checkpoint, true), *s.manager);
    (void)TakeOver(*checkpoint, {}, *s.manager);
    EXPECT_THROW((void)checkpoint->ensure_swapped_in(*s.manager), std::out_of_range);
    EXPECT_THROW((void)checkpoint->perform_only_config_update(), std::out_of_range);
    EXPECT_TRUE(checkpoint->layer_allocations->config_update_pending);
    EXPECT_FALSE(checkpoint->has_hbm_copy());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
