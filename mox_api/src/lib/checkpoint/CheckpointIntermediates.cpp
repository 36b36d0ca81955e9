// Intermediate tensors of a checkpoint's schedules, by name or by local
// symbol id, and the schedules' instruction queries.
//
// Local ids count within this program; the runtime's ids count over the
// combined program, so a local id is the runtime id less the program's
// symbol base (both wrap at 32 bits).
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/CheckpointImpl"
#include "mox_api/src/lib/checkpoint/internal/CheckpointLookup"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {

namespace {

using IntermediateState = CheckpointImpl::ScheduleState;

// Gives null for an unknown schedule name, which lets the layout queries answer quietly while
// `intermediates_schedule` turns the same case into an error.
const IntermediateState* intermediates_state(const CheckpointImpl& ckpt, const std::string& schedule) {
  auto found = ckpt.dbn_info->schedule_indices.find(schedule);
  if (found == ckpt.dbn_info->schedule_indices.end()) return nullptr;
  return &checkpoint_internal::schedule_slot(ckpt, found->second);
}

// The returned pointer refers to the schedule inside the checkpoint's slot, so it must not outlive
// that schedule.
qv::Result<const runtime::KivoSchedule*> intermediates_schedule(const CheckpointImpl& ckpt,
                                                                const std::string& schedule) {
  const IntermediateState* state = intermediates_state(ckpt, schedule);
  if (state == nullptr) {
    return qv::Error("Unknown schedule: \"{}\"!{}", qv::nul_escaped(schedule), ckpt.known_schedules());
  }
  return &*state->schedule;
}

// A name the schedule holds nowhere is the caller's mistake, named as the
// caller wrote it: the runtime would name the combined program's schedule and
// symbol ("dbn_0_..."). One held on other processes' nodes only is left to
// the transfer.
qv::Result<void> refuse_unknown_intermediates(const CheckpointImpl& ckpt, const runtime::KivoSchedule& s,
                                              const std::string& schedule, const CheckpointImpl::UserTensors& m) {
  // Stops at the first unknown name. An empty map passes, as there is nothing to refuse.
  for (const auto& entry : m) {
    const std::string full_name = ckpt.dbn_info->symbol_prefix + entry.first;
    // Either test is enough: a layout means the tensor is held here, and the second set covers
    // tensors held on other nodes.
    if (s.intermediate_tensor_layout(full_name) != nullptr || s.intermediates_on_other_nodes().contains(full_name)) {
      continue;
    }
    return qv::Error(ArgumentError{qv::format("Unknown intermediate tensor \"{}\" for schedule \"{}\"!",
                                              qv::nul_escaped(entry.first), qv::nul_escaped(schedule))});
  }
  return {};
}

// With a symbol base of 100, local id 5 becomes runtime id 105. The queries that return ids
// subtract the same base, so the two directions must change together.
runtime::physical_tensor_id_t local_to_runtime_id(const CheckpointImpl& ckpt, runtime::physical_tensor_id_t local) {
  return runtime::physical_tensor_id_t{local.id + ckpt.dbn_info->symbol_base};
}

// The caller's map as the schedule's list, keys in the runtime's terms.
std::vector<std::pair<std::string, CheckpointImpl::UserTensor>> runtime_keyed_tensors(
    const CheckpointImpl& ckpt, const CheckpointImpl::UserTensors& m) {
  // The list follows the map's iteration order, so callers can't rely on a particular order of
  // tensors. Prefixing keeps distinct names distinct, so no two entries collide.
  std::vector<std::pair<std::string, CheckpointImpl::UserTensor>> list;
  list.reserve(m.size());
  for (const auto& [name, host] : m) list.emplace_back(ckpt.dbn_info->symbol_prefix + name, host);
  return list;
}

// The counterpart for ids: the base is added where the other overload adds the prefix. No id is
// checked here.
std::vector<std::pair<runtime::physical_tensor_id_t, CheckpointImpl::UserTensor>> runtime_keyed_tensors(
    const CheckpointImpl& ckpt, const CheckpointImpl::UserTensorsById& m) {
  std::vector<std::pair<runtime::physical_tensor_id_t, CheckpointImpl::UserTensor>> list;
  list.reserve(m.size());
  for (const auto& [id, host] : m) list.emplace_back(local_to_runtime_id(ckpt, id), host);
  return list;
}

}  // namespace

std::string CheckpointImpl::known_schedules() const {
  return log_internal::known_schedules(dbn_info->schedule_inputs);
}

// Null covers an unknown schedule as well as a name without a layout in this schedule, so a caller
// that needs to tell them apart has to look up the schedule separately.
std::shared_ptr<const runtime::TensorLayout> CheckpointImpl::intermediate_tensor_layout(
    const std::string& schedule, const std::string& name) const {
  const IntermediateState* state = intermediates_state(*this, schedule);
  if (state == nullptr) return nullptr;
  return state->schedule->intermediate_tensor_layout(dbn_info->symbol_prefix + name);
}

// True when the tensor is listed on other nodes and has no layout here. A tensor that is present
// in both places gives false, as does an unknown schedule.
bool CheckpointImpl::intermediate_elsewhere(const std::string& schedule, const std::string& name) const {
  const IntermediateState* state = intermediates_state(*this, schedule);
  if (state == nullptr) return false;
  const std::string full_name = dbn_info->symbol_prefix + name;
  return state->schedule->intermediates_on_other_nodes().contains(full_name) &&
         state->schedule->intermediate_tensor_layout(full_name) == nullptr;
}

// Takes a local id and shifts it to the runtime's numbering before asking; as with names, an
// unknown schedule gives null.
std::shared_ptr<const runtime::TensorLayout> CheckpointImpl::intermediate_tensor_layout(
    const std::string& schedule, runtime::physical_tensor_id_t id) const {
  const IntermediateState* state = intermediates_state(*this, schedule);
  if (state == nullptr) return nullptr;
  return state->schedule->intermediate_tensor_layout(local_to_runtime_id(*this, id));
}

// Unlike the layout queries, this reports an unknown schedule as an error that lists the known
// ones.
qv::Result<runtime::KivoTensor> CheckpointImpl::intermediate_kivo_tensor(const std::string& schedule,
                                                                         const std::string& name) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  return s->intermediate_tensor(dbn_info->symbol_prefix + name);
}

// The id is passed on shifted but unchecked, so whether it names a tensor is decided by the
// runtime's result.
qv::Result<runtime::KivoTensor> CheckpointImpl::intermediate_kivo_tensor(const std::string& schedule,
                                                                         runtime::physical_tensor_id_t id) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  return s->intermediate_tensor(local_to_runtime_id(*this, id));
}

// The whole map is checked before the transfer starts, so one misspelled name means that none of
// the tensors is written.
qv::Result<void> CheckpointImpl::set_intermediate_tensors(const std::string& schedule,
                                                          const UserTensors& tensors) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  QV_TRY(refuse_unknown_intermediates(*this, *s, schedule, tensors));
  return s->set_intermediate_tensors(runtime_keyed_tensors(*this, tensors), 0, nullptr, nullptr);
}

// There is no check by name for ids; an id the schedule doesn't hold reaches the runtime's call as
// it is, shifted by the base.
qv::Result<void> CheckpointImpl::set_intermediate_tensors(const std::string& schedule,
                                                          const UserTensorsById& tensors) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  return s->set_intermediate_tensors(runtime_keyed_tensors(*this, tensors), 0, nullptr, nullptr);
}

// Follows the same order as the setter: find the schedule, refuse unknown names in the caller's
// spelling, then transfer with prefixed names.
qv::Result<void> CheckpointImpl::get_intermediate_tensors(const std::string& schedule,
                                                          const UserTensors& tensors) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  QV_TRY(refuse_unknown_intermediates(*this, *s, schedule, tensors));
  return s->get_intermediate_tensors(runtime_keyed_tensors(*this, tensors), 0, nullptr, nullptr);
}

// As with the setter by id, the schedule lookup is the sole check made before the runtime is
// called.
qv::Result<void> CheckpointImpl::get_intermediate_tensors(const std::string& schedule,
                                                          const UserTensorsById& tensors) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  return s->get_intermediate_tensors(runtime_keyed_tensors(*this, tensors), 0, nullptr, nullptr);
}

qv::Result<uint32_t> CheckpointImpl::schedule_instruction_count(const std::string& schedule) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  return s->instruction_count();
}

// Maps names, given without the program prefix, to the local ids of their physical tensors. An
// unknown schedule fails the call, whereas a name that yields no ids does not.
qv::Result<CheckpointImpl::IntermediateOutputs> CheckpointImpl::symbol_components(
    const std::string& schedule, const std::vector<std::string>& names) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  IntermediateOutputs components;
  for (const std::string& name : names) {
    std::vector<runtime::physical_tensor_id_t> ids;
    for (runtime::physical_tensor_id_t id : s->component_physical_tensors(dbn_info->symbol_prefix + name)) {
      // The reverse of `local_to_runtime_id`: with a base of 100, runtime id 105 is returned as 5,
      // which the methods taking ids accept again.
      ids.push_back(runtime::physical_tensor_id_t{id.id - dbn_info->symbol_base});
    }
    // A name without components is left out, so callers must look for a missing key and not for an
    // empty list. A name given twice keeps its first entry.
    if (!ids.empty()) components.emplace(name, std::move(ids));
  }
  return components;
}

// Lists what one instruction outputs, keyed by names without the program prefix and holding local
// ids, so the results can be passed back to the other methods here.
qv::Result<CheckpointImpl::IntermediateOutputs> CheckpointImpl::schedule_intermediate_outputs(
    const std::string& schedule, uint32_t instruction) const {
  QV_ASSIGN_OR_RETURN(const runtime::KivoSchedule* s, intermediates_schedule(*this, schedule));
  const auto& names_by_instruction = s->instruction_output_names();
  // Guards the indexing below, which has no range check of its own. With names for 3 instructions,
  // 0 to 2 are accepted and 3 is refused.
  if (instruction >= names_by_instruction.size()) {
    return qv::Error("Schedule \"{}\" does not have an instruction {}!", schedule, instruction);
  }
  // For a prefix such as "dbn_0_" the length is 6, and "dbn_0_x" becomes "x".
  const size_t prefix_length = dbn_info->symbol_prefix.size();
  IntermediateOutputs outputs;
  for (const std::string& name : names_by_instruction[instruction]) {
    // The prefix is dropped, not compared: the runtime names every symbol of
    // this program with it.
    std::vector<runtime::physical_tensor_id_t>& ids = outputs[name.substr(prefix_length)];
    // The lookup needs the full runtime name, prefix included. The entry in `outputs` exists
    // before this loop, so an output without components stays in the result with an empty list,
    // unlike in `symbol_components`.
    for (runtime::physical_tensor_id_t id : s->component_physical_tensors(name)) {
      ids.push_back(runtime::physical_tensor_id_t{id.id - dbn_info->symbol_base});
    }
  }
  return outputs;
}

}  // namespace kivo::mox_api
