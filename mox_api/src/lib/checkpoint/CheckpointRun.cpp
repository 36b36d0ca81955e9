// Running one schedule of a checkpoint: its inputs written, the input check,
// the run on queue 0 (instruction by instruction in debug mode), and the
// inputs its outputs produce made valid after its first successful run. A
// run that fails on the device leaves the checkpoint's outputs without value.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "qvbase/strings/Strings"
#include "qvbase/types/Optional"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

using RunState = CheckpointImpl::ScheduleState;

bool run_owns_memory(const CheckpointImpl& ckpt) {
  if (ckpt.layer_allocations.has_value() && ckpt.layer_allocations->memory_owned) return true;
  // IO memory given by `init` needs no layer allocation.
  return ckpt.io_coallocation != nullptr;
}

qv::Result<void> check_run_inputs_valid(const CheckpointImpl& ckpt, const RunState& state,
                                    const std::string& schedule_name) {
  if (state.invalid_input_count.load() <= 0) return {};
  const std::vector<std::string>& inputs = ckpt.dbn_info->schedule_inputs.at(schedule_name);
  std::vector<std::string> missing;
  for (size_t i = 0; i < inputs.size() && i < state.input_valid.size(); ++i) {
    if (state.input_valid[i].load() == 0) missing.push_back(inputs[i]);
  }
  return qv::Error(
      "Schedule \"{}\" has the following uninitialized inputs: {}\n"
      "Please initialize these inputs via Checkpoint.set_tensors(), or by passing them as a parameter to the run() "
      "call.\n"
      "If you believe these specific inputs should be valid (for instance, because you set them via "
      "MoxTensor.recv()), you can use Checkpoint.mark_inputs_valid() to manually indicate that these inputs are "
      "initialized.\n"
      "You can also use Checkpoint.mark_schedule_inputs_valid() or Checkpoint.mark_all_schedule_inputs_valid() to "
      "more generally disable this check.",
      schedule_name, missing);
}

// Each instruction in its own profiler event, named by its section; a
// failure names the instruction.
qv::Result<void> run_instructions_one_by_one(const RunState& state, const std::vector<uint32_t>& instructions,
                                             const std::string& schedule_name) {
  const uint32_t count = state.schedule->instruction_count();
  std::vector<uint32_t> ids = instructions;
  if (ids.empty()) {
    for (uint32_t id = 0; id < count; ++id) ids.push_back(id);
  }
  for (uint32_t id : ids) {
    QV_ASSIGN_OR_RETURN(uint32_t section, state.schedule->instruction_to_section_id(id),
                        "Instruction {} of {} failed", id, count);
    runtime::utils::EventRAII event(global_session.profiler(), qv::format("get counters for section: {}", section));
    event.args() = {{"schedule", schedule_name}, {"instruction_id", id}, {"section_id", section}};
    QV_TRY(state.schedule->run({}, {id}, 0, nullptr), "Instruction {} of {} (section {}) failed", id, count, section);
  }
  return {};
}

// The instructions before the failed one may have written any part of the
// outputs, on some virtual nodes and not on others: none of them holds a
// value, and the error says so above the device's own.
qv::Error failed_on_device(const CheckpointImpl& ckpt, const RunState& state, const std::string& schedule_name,
                           qv::Error error) {
  ckpt.forget_outputs();
  static constexpr std::string_view kLeft = "the checkpoint's outputs hold no value until a run makes them again";
  if (config().debug_mode) {
    return std::move(error).and_then("Run of schedule \"{}\" failed on the device; {}", schedule_name, kLeft);
  }
  return std::move(error).and_then(
      "Run of schedule \"{}\" failed on the device, which does not say at which of its {} instructions (a run in "
      "debug mode does); {}",
      schedule_name, state.schedule->instruction_count(), kLeft);
}

// The first successful run takes the list out, so it marks once.
void mark_produced_inputs(const CheckpointImpl& ckpt, const RunState& state) {
  const auto produced = state.valid_after_run.exchange(nullptr);
  if (produced == nullptr) return;
  for (size_t k = 0; k < produced->size(); ++k) {
    for (uint32_t position : (*produced)[k]) checkpoint_internal::schedule_slot(ckpt, k).mark_input_valid(position);
  }
}

qv::Result<void> check_partial_run(const std::vector<uint32_t>& instructions) {
  if (instructions.empty() || config().debug_mode) return {};
  return qv::Error(
      "Cannot partially run a schedule with debug mode off! Turn debug mode on by using "
      "mox_api.set_debug_mode(true)");
}

// The checks after the partial-run one in their order, then the write; the
// schedule is looked up by name unless the caller resolved its slot.
qv::Result<uint8_t> write_inputs(const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& inputs,
                                 const std::string& schedule_name, qv::optional<uint8_t> slot) {
  if (!run_owns_memory(ckpt)) {
    return qv::Error("run: checkpoint unexpectedly did not have memory ownership! This is a bug.");
  }
  if (ckpt.weights_lost) return ckpt.weights_refusal();
  QV_TRY(ckpt.check_tensor_set_values(nullptr));
  if (!slot.has_value()) {
    auto index = ckpt.dbn_info->schedule_indices.find(schedule_name);
    if (index == ckpt.dbn_info->schedule_indices.end()) {
      return qv::Error("Unknown schedule: \"{}\"!{}", qv::nul_escaped(schedule_name), ckpt.known_schedules());
    }
    slot = index->second;
  }
  // No inputs, nothing to write: a run with its inputs already on the
  // device (the common request) skips the write call.
  if (!inputs.empty()) QV_TRY(ckpt.set_tensors(inputs));
  return *slot;
}

qv::Result<void> run_checked_schedule(const CheckpointImpl& ckpt, const std::vector<uint32_t>& instructions,
                                      const std::string& schedule_name, uint8_t slot) {
  const RunState& state = checkpoint_internal::schedule_slot(ckpt, slot);
  runtime::utils::EventRAII run_scope(global_session.profiler(),
                                     runtime::utils::EventRAII::Literal("run_global_session"));
  qv::Result<void> ran = config().debug_mode ? run_instructions_one_by_one(state, instructions, schedule_name)
                                              : state.schedule->run({}, {}, 0, nullptr);
  if (!ran.is_ok()) {
    // Refused before anything reached the device (a tensor without memory to
    // finalise its argins with): the outputs are as they were.
    if (!state.schedule->finalization_state()->finalized) return ran;
    return failed_on_device(ckpt, state, schedule_name, std::move(ran).take_error());
  }
  mark_produced_inputs(ckpt, state);
  ckpt.mark_schedule_outputs_held(state.name);
  return {};
}

qv::Result<void> run_schedule(const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& inputs,
                              const std::vector<uint32_t>& instructions, const std::string& schedule_name,
                              qv::optional<uint8_t> slot) {
  QV_TRY(check_partial_run(instructions));
  runtime::utils::EventRAII scope(global_session.profiler(), runtime::utils::EventRAII::Borrowed(schedule_name));
  QV_ASSIGN_OR_RETURN(const uint8_t resolved, write_inputs(ckpt, inputs, schedule_name, slot));
  QV_TRY(check_run_inputs_valid(ckpt, checkpoint_internal::schedule_slot(ckpt, resolved), schedule_name));
  return run_checked_schedule(ckpt, instructions, schedule_name, resolved);
}

}  // namespace

qv::Result<void> CheckpointImpl::run(const UserTensors& inputs, const std::vector<uint32_t>& instructions,
                                     const std::string& schedule_name) const {
  return run_schedule(*this, inputs, instructions, schedule_name, qv::nullopt);
}

qv::Result<void> CheckpointImpl::run(const UserTensors& inputs, const std::vector<uint32_t>& instructions,
                                     const std::string& schedule_name, uint8_t slot) const {
  return run_schedule(*this, inputs, instructions, schedule_name, slot);
}

qv::Result<uint8_t> CheckpointImpl::write_run_inputs(const UserTensors& inputs,
                                                     const std::vector<uint32_t>& instructions,
                                                     const std::string& schedule_name,
                                                     qv::optional<uint8_t> slot) const {
  QV_TRY(check_partial_run(instructions));
  return write_inputs(*this, inputs, schedule_name, slot);
}

qv::Result<void> CheckpointImpl::check_run_inputs(const std::string& schedule_name, uint8_t slot) const {
  return check_run_inputs_valid(*this, checkpoint_internal::schedule_slot(*this, slot), schedule_name);
}

qv::Result<void> CheckpointImpl::run_checked(const std::vector<uint32_t>& instructions,
                                             const std::string& schedule_name, uint8_t slot) const {
  runtime::utils::EventRAII scope(global_session.profiler(), runtime::utils::EventRAII::Borrowed(schedule_name));
  return run_checked_schedule(*this, instructions, schedule_name, slot);
}

qv::optional<uint8_t> CheckpointImpl::indexed_run(const std::string& name) {
  const auto holds = [&](size_t slot) {
    return slot < run_index.size() && run_index[slot].outputs != nullptr && slot < schedule_states.size() &&
           schedule_states[slot].has_value() && schedule_states[slot]->name == name;
  };
  if (holds(last_run_slot)) return last_run_slot;
  const auto found = dbn_info->schedule_indices.find(name);
  if (found == dbn_info->schedule_indices.end() || !holds(found->second)) return qv::nullopt;
  last_run_slot = found->second;
  return found->second;
}

}  // namespace kivo::mox_api
