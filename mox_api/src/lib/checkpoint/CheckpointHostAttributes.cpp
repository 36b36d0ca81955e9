// Host attributes, argins and runtime counters of a checkpoint.
//
// Host attributes change on every schedule at once, one host callback per
// schedule spread over the caller's device queues; when any schedule fails,
// every schedule goes back to `host_attributes`. The callbacks run on the
// device runtime's thread, so nothing may escape them as an exception.
#include <exception>
#include <string_view>
#include <utility>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

using Attributes = std::unordered_map<std::string, runtime::HostAttribute>;
using SetHostArgsTask = CheckpointImpl::SetHostArgsTask;

// Keeps the callbacks off the queue the schedules use for their own device
// work whenever another queue exists.
constexpr uint64_t kReservedQueueHeadStart = 10'000'000;

// The first queue of the smallest load; it grows by `cost`.
uint64_t take_queue(std::vector<uint64_t>& loads, uint64_t cost) {
  uint64_t best = 0;
  for (uint64_t i = 1; i < loads.size(); ++i) {
    if (loads[i] < loads[best]) best = i;
  }
  loads[best] += cost;
  return best;
}

// `current` with the caller's values applied; fails on a name no schedule has.
qv::Result<Attributes> apply_values(const Attributes& current, const std::unordered_map<std::string, int64_t>& values,
                                    const std::string& prefix) {
  Attributes updated = current;
  for (const auto& [name, value] : values) {
    auto it = updated.find(prefix + name);
    if (it == updated.end()) return qv::Error("Host attribute \"{}\" not in any schedule!", qv::nul_escaped(name));
    it->second = runtime::HostAttribute::int64(value);
  }
  return updated;
}

// Puts every schedule back to `attributes` after the change failed with
// `failure`; a schedule that cannot go back leaves the checkpoint in a state
// nothing describes. The change's own failure goes with the rollback's, as
// the rollback's alone (old values that fail) would hide why it was needed.
void roll_back(const std::vector<SetHostArgsTask>& tasks, const Attributes& attributes, const qv::Error& failure) {
  for (const SetHostArgsTask& task : tasks) {
    auto restored = task.schedule->set_host_attributes(attributes, runtime::KivoSchedule::kChangedIdsOnly, true,
                                                       false, 0, nullptr);
    if (!restored.is_ok()) {
      log_internal::throw_error("BUG: Failed to rollback host attribute changes! " +
                                qv::format("{}", *restored.error()) +
                                "\nThe change rolled back had failed with: " + qv::format("{}", failure));
    }
  }
}

qv::Result<void> first_failed_task(const std::vector<SetHostArgsTask>& tasks) {
  for (const SetHostArgsTask& task : tasks) {
    if (!task.result.is_ok()) return qv::Error(*task.result.error());
  }
  return {};
}

}  // namespace

bool CheckpointImpl::set_host_args_callback(void* argument) {
  auto& task = *static_cast<SetHostArgsTask*>(argument);
  try {
    task.result = task.schedule->set_host_attributes_no_rollback(*task.attributes, runtime::KivoSchedule::kChangedNames,
                                                                 task.queue, task.schedule_event.get());
  } catch (const std::exception& e) {
    task.result = qv::Error(std::string_view(e.what()));
  } catch (...) {
    task.result = qv::Error("setting host attributes failed with an exception that is not a std::exception");
  }
  return true;
}

namespace {

// One host callback per schedule; returns when every callback and every
// schedule's own device work has completed.
void run_host_tasks(std::vector<qv::optional<CheckpointImpl::ScheduleState>>& states, const Attributes& attributes,
                    std::vector<SetHostArgsTask>& tasks) {
  std::vector<uint64_t> loads(config().checkpoint_loading_threads, 0);
  const uint64_t reserved = take_queue(loads, kReservedQueueHeadStart);
  tasks.reserve(states.size());  // a queued task must never move
  for (qv::optional<CheckpointImpl::ScheduleState>& state : states) {
    runtime::KivoSchedule& schedule = *state->schedule;
    const uint64_t host_queue = take_queue(loads, uint64_t{schedule.instruction_count()} + 1);
    auto done = std::make_shared<runtime::KivoEventHandle>(global_session->create_event_handle());
    auto scheduled = std::make_shared<runtime::KivoEventHandle>(global_session->create_event_handle());
    SetHostArgsTask& task = tasks.emplace_back();
    task.schedule = &schedule;
    task.attributes = &attributes;
    task.queue = reserved;
    task.schedule_event = std::move(scheduled);
    task.done_event = std::move(done);
    global_session->enqueue_cpu_func(&CheckpointImpl::set_host_args_callback, host_queue, task.done_event.get(),
                                     &task);
  }
  for (SetHostArgsTask& task : tasks) global_session->wait_event(*task.done_event);
  for (SetHostArgsTask& task : tasks) global_session->wait_event(*task.schedule_event);
}

}  // namespace

qv::Result<void> CheckpointImpl::set_host_attributes(const std::unordered_map<std::string, int64_t>& attributes) {
  runtime::utils::EventRAII scope(global_session.profiler(), "set_host_attributes_checkpoint");
  QV_ASSIGN_OR_RETURN(Attributes updated, apply_values(host_attributes, attributes, dbn_info->symbol_prefix));
  if (config().checkpoint_loading_threads == 0) {
    return qv::Error("Cannot set host attributes: no device queue is configured (checkpoint_loading_threads is 0)!");
  }
  std::vector<SetHostArgsTask> tasks;
  run_host_tasks(schedule_states, updated, tasks);
  if (qv::Result<void> failed = first_failed_task(tasks); !failed.is_ok()) {
    roll_back(tasks, host_attributes, *failed.error());
    return failed;
  }
  // The schedules now hold the new values whatever follows: record them, and
  // on a name we cannot map forget every validation rather than keep stale ones.
  host_attributes = std::move(updated);
  for (const SetHostArgsTask& task : tasks) {
    for (const std::string& changed : task.result->changed_tensor_names) {
      qv::Result<std::string> name = checkpoint_internal::strip_dbn_prefix(changed, dbn_info->symbol_prefix);
      if (!name.is_ok()) {
        tensor_validation.lock()->validated_tensors.clear();
        return std::move(name).take_error();
      }
      unset_tensor_validation_info(*name);
      for (const auto& parent : dbn_info->mox_metadata->parent_tensor_names(*name)) {
        unset_tensor_validation_info(*parent);
      }
    }
  }
  return {};
}

qv::Result<void> CheckpointImpl::set_argins(const std::unordered_map<std::string, runtime::KivoArgin>& values,
                                            const std::string& schedule_name) {
  const auto table = dbn_info->schedule_argins.find(schedule_name);
  if (table == dbn_info->schedule_argins.end()) {
    return qv::Error("Schedule {} not found!{}", qv::nul_escaped(schedule_name), known_schedules());
  }
  const std::string& prefix = dbn_info->symbol_prefix;
  for (const auto& [name, value] : values) {
    if (!table->second.contains(prefix + name)) {
      return qv::Error(ArgumentError{qv::format("Argin {} not found in checkpoint!", qv::nul_escaped(name))});
    }
  }
  // The caller's values join the loaded ones, so later calls and loads keep
  // them instead of falling back to the program's defaults.
  for (const auto& [name, value] : values) argins[prefix + name] = value;
  std::unordered_map<std::string, runtime::KivoArgin> written = table->second;
  for (auto& [name, value] : written) {
    if (auto kept = argins.find(name); kept != argins.end()) value = kept->second;
  }
  // Without an event each schedule sends the values before it returns, so
  // `written` may go when this function does.
  for (qv::optional<ScheduleState>& state : schedule_states) state->schedule->set_argins(written, 0, nullptr);
  return {};
}

namespace {

qv::Result<const runtime::KivoSchedule*> schedule_named(const CheckpointImpl& checkpoint, const std::string& name) {
  const auto index = checkpoint.dbn_info->schedule_indices.find(name);
  if (index == checkpoint.dbn_info->schedule_indices.end()) {
    return qv::Error("Unknown schedule: \"{}\"!{}", qv::nul_escaped(name), checkpoint.known_schedules());
  }
  const qv::optional<CheckpointImpl::ScheduleState>& state = checkpoint.schedule_states.at(index->second);
  return &*state->schedule;
}

// Refused by the caller's schedule name: the runtime's own refusal names the
// combined program's schedule ("concatenated_schedule_1_dbn_0_..."). An index
// past 32 bits names no instruction, rather than the one its low bits name.
qv::Result<void> refuse_missing_instruction(const runtime::KivoSchedule& schedule, const std::string& name,
                                            uint64_t instruction) {
  if (instruction < schedule.instruction_count()) return {};
  return qv::Error("Schedule \"{}\" does not have an instruction {}!", name, instruction);
}

}  // namespace

qv::Result<std::map<std::string, uint64_t>> CheckpointImpl::get_runtime_counters(
    const std::string& schedule_name, uint32_t instruction, const std::string& counter_type) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* schedule, schedule_named(*this, schedule_name));
  QV_TRY(refuse_missing_instruction(*schedule, schedule_name, instruction));
  return schedule->get_counters(instruction, counter_type);
}

qv::Result<uint32_t> CheckpointImpl::instr_to_section_id(const std::string& schedule_name,
                                                         uint64_t instruction) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* schedule, schedule_named(*this, schedule_name));
  QV_TRY(refuse_missing_instruction(*schedule, schedule_name, instruction));
  return schedule->instruction_to_section_id(static_cast<uint32_t>(instruction));
}

}  // namespace kivo::mox_api
