// Swap-ins and schedule finalisations as host callbacks on the caller's
// device queues, spread by a QueueBalancer, and the collection of their
// results after the queues have been waited for.
//
// The runtime holds the addresses of the checkpoint and of its task records
// until the callbacks have run: nothing here returns, or lets an exception
// pass, before every charged queue has been waited for (a balancer that goes
// waits for its queues).
#include <cstdint>
#include <utility>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/memory/QueueBalancer"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

// Queue costs: they only steer the choice of queue.
constexpr uint64_t kSwapInCost = 10000;

uint64_t finalize_cost(const runtime::KivoSchedule& schedule) {
  return static_cast<uint32_t>(schedule.instruction_count() + 1u);
}

}  // namespace

void CheckpointImpl::enqueue_swap_in(QueueBalancer& balancer, uint64_t queue) {
  if (!swappable) return;
  const SwappableLayerAllocations& blocks = *swappable_layer_allocations;
  const bool aux_valid = blocks.aux.data_is_valid();
  const bool weights_valid = blocks.weights.data_is_valid();
  if (aux_valid && weights_valid) return;
  swap_in_task.emplace(SwapInTask{!aux_valid, !weights_valid, qv::Result<void>()});
  auto& [event, load] = balancer.queue_state(queue);
  load += kSwapInCost;
  global_session->enqueue_cpu_func(&swap_in_callback, queue, event.get(), this);
}

void CheckpointImpl::enqueue_finalize_schedules(QueueBalancer& balancer) {
  finalize_tasks.clear();
  // Reserved once: the runtime keeps each entry's address until its
  // callback has run, so the list must never grow past this.
  finalize_tasks.reserve(schedule_states.size());
  for (qv::optional<ScheduleState>& state : schedule_states) {
    runtime::KivoSchedule& schedule = *state->schedule;
    FinalizeTasks& task = finalize_tasks.emplace_back(FinalizeTasks{&schedule, qv::Result<void>()});
    const uint64_t queue = balancer.least_used_queue();
    auto& [event, load] = balancer.queue_state(queue);
    load += finalize_cost(schedule);
    global_session->enqueue_cpu_func(&finalize_schedule_callback, queue, event.get(), &task);
  }
}

qv::Result<void> CheckpointImpl::reap_swap_in_result() {
  if (!swap_in_task) return {};
  qv::Result<void> result = std::move(swap_in_task->result);
  swap_in_task.reset();
  return result;
}

qv::Result<void> CheckpointImpl::reap_finalize_schedules_result() {
  qv::Result<void> first_failure;
  for (FinalizeTasks& task : finalize_tasks) {
    if (task.result.is_ok()) continue;
    first_failure = std::move(task.result);
    break;
  }
  finalize_tasks.clear();
  return first_failure;
}

qv::Result<void> CheckpointImpl::perform_swapin_with_config_update(MoxMemoryManager&) {
  runtime::utils::EventRAII scope(global_session.profiler(), "swap_in_config_update");
  QueueBalancer balancer;
  enqueue_swap_in(balancer, balancer.least_used_queue());
  enqueue_finalize_schedules(balancer);
  balancer.wait();
  qv::Result<void> swapped = reap_swap_in_result();
  qv::Result<void> finalized = reap_finalize_schedules_result();
  if (!swapped.is_ok()) return swapped;
  if (!finalized.is_ok()) return finalized;
  layer_allocations->config_update_pending = false;
  return {};
}

qv::Result<void> CheckpointImpl::perform_only_config_update() {
  runtime::utils::EventRAII scope(global_session.profiler(), "config_update_only");
  QueueBalancer balancer;
  enqueue_finalize_schedules(balancer);
  balancer.wait();
  return reap_finalize_schedules_result();
}

}  // namespace kivo::mox_api
