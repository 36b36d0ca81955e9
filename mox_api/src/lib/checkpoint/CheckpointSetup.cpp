// Set-up of a constructed checkpoint: its private schedules with the input
// bookkeeping, the swappers and the debug areas' programs; `init` runs every
// set-up and allocation step.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MemoryBlockOperations"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/types/Crash"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {

namespace {

// Schedule masks of the allocation plan have one bit per schedule.
constexpr size_t kMaxCheckpointSchedules = 64;

// Input name -> per schedule, the name's position in that schedule's inputs.
using PositionsByInput = std::unordered_map<std::string, std::vector<uint32_t>>;

// Returns a pointer into the map, with null meaning that the schedule has no entry at all. A
// schedule that merely lists nothing gives a pointer to an empty vector, which its callers accept.
// The pointer is good only while the map is alive and the entry stays in it.
const std::vector<std::string>* schedule_list(const std::map<std::string, std::vector<std::string>>& lists,
                                              const std::string& schedule) {
  auto found = lists.find(schedule);
  return found == lists.end() ? nullptr : &found->second;
}

// Ends in a crash, not an error, when the session has no such program, so call it only where the
// program is really needed.
const MemCopyApp& session_memcopy_app() {
  const MemCopyApp* app = global_session.get_memcopy_app();
  if (app == nullptr) qv::crash("the checkpoint's swappers and debug programs need the session's memory-copy program");
  return *app;
}

// Equal values of one name across schedules are one attribute; the type is
// not compared.
qv::Result<void> merge_host_attributes(CheckpointImpl& ckpt, const runtime::KivoSchedule& schedule) {
  for (const auto& [name, attribute] : schedule.host_attributes()) {
    // An existing entry is left in place by try_emplace, so the first schedule to bring a name
    // sets its value and later ones are only compared with it.
    auto [present, added] = ckpt.host_attributes.try_emplace(name, attribute);
    if (!added && present->second.value != attribute.value) {
      return qv::Error("Have differing values for host attribute \"{}\"!", name);
    }
  }
  return {};
}

// Builds one entry per plan row, in row order, so that a row number indexes tensor_indices
// directly. Rows this schedule does not use still get an entry, as leaving one out would shift all
// rows after it.
qv::Result<void> fill_tensor_indices(const CheckpointImpl& ckpt, size_t i, CheckpointImpl::ScheduleState& state) {
  const MLAppImpl::AllocationPlan& plan = *ckpt.dbn_info->allocation_plan;
  state.tensor_indices.clear();
  state.tensor_indices.reserve(plan.size());
  for (size_t row = 0; row < plan.size(); ++row) {
    // The shift binds tighter than the mask: with schedule_masks[row] = 5 (binary 101), schedule 1
    // gives 5 >> 1 = 2 and 2 & 1 = 0, so the row is unused, while schedules 0 and 2 give 1. The
    // shift relies on i staying below the limit that init_schedules enforces.
    if ((plan.schedule_masks[row] >> i & 1) == 0) {
      state.tensor_indices.push_back(CheckpointImpl::kNotUsed);
      continue;
    }
    const runtime::physical_tensor_id_t id = plan.tensor_ids[row];
    auto raw = state.schedule->tensor_raw_index(id);
    if (!raw.is_ok()) {
      // The plan's mask says the schedule uses this tensor but the schedule does not know its id:
      // the two disagree, and set-up stops.
      return qv::Error("Schedule \"{}\" does not have a physical tensor with id {}", state.schedule->name(), id.id);
    }
    state.tensor_indices.push_back(raw->index);
  }
  return {};
}

// Slot i's private schedule, its inputs' first validity and positions, its
// host attributes and plan indices.
qv::Result<void> set_up_schedule(CheckpointImpl& ckpt, const MLAppImpl& app, size_t i,
                                 PositionsByInput& positions_by_input) {
  const auto& [name, program_schedule] = app.schedules[i];
  const std::vector<std::string>* inputs = schedule_list(ckpt.dbn_info->schedule_inputs, name);
  if (inputs == nullptr) {
    return qv::Error("MLApp is in a corrupt state! It has a schedule \"{}\" that does not have an inputs list!", name);
  }
  const runtime::KivoSchedule* const sources[] = {program_schedule};
  // The slot must exist already, since at() does not grow schedule_states.
  CheckpointImpl::ScheduleState& state =
      ckpt.schedule_states.at(i).emplace(inputs->size(), global_session->concatenate_schedules(sources));
  state.name = name;
  for (uint32_t j = 0; j < inputs->size(); ++j) {
    const std::string& input = (*inputs)[j];
    // An input without a name counts as valid from the start. It gets no entry in
    // positions_by_input, so no output could make it valid later by name.
    if (input.empty()) {
      state.mark_input_valid(j);
      continue;
    }
    auto [entry, added] = positions_by_input.try_emplace(input);
    // The first schedule to name an input sizes its row for all slots. With two schedules, an
    // input at position 2 of schedule 0 and absent from schedule 1 ends as {2, kNotUsed}.
    if (added) entry->second.assign(ckpt.schedule_states.size(), CheckpointImpl::kNotUsed);
    entry->second[i] = j;
  }
  QV_TRY(merge_host_attributes(ckpt, *state.schedule));
  return fill_tensor_indices(ckpt, i, state);
}

// What schedule i's outputs make valid, its own inputs included.
qv::Result<void> init_valid_after_run(CheckpointImpl& ckpt, const std::string& name, size_t i,
                                      const PositionsByInput& positions_by_input) {
  const std::vector<std::string>* outputs = schedule_list(ckpt.dbn_info->schedule_outputs, name);
  if (outputs == nullptr) {
    return qv::Error("MLApp is in a corrupt state! It has a schedule \"{}\" that does not have an outputs list!",
                     name);
  }
  // Turns positions by name into lists by schedule: lists[k] holds the positions in schedule k
  // that this schedule's outputs fill. If its one output is input 1 of schedule 0 and input 3 of
  // schedule 2, three schedules give {{1}, {}, {3}}.
  std::vector<std::vector<uint32_t>> lists(ckpt.schedule_states.size());
  for (const std::string& output : *outputs) {
    auto found = positions_by_input.find(output);
    // An output that no schedule takes as input has nothing to mark.
    if (found == positions_by_input.end()) continue;
    for (size_t k = 0; k < lists.size(); ++k) {
      if (found->second[k] != CheckpointImpl::kNotUsed) lists[k].push_back(found->second[k]);
    }
  }
  if (!ckpt.schedule_states[i].has_value()) qv::crash("schedule slot without a schedule after set-up");
  using Lists = std::vector<std::vector<uint32_t>>;
  CheckpointImpl::ScheduleState& state = *ckpt.schedule_states[i];
  state.produced_inputs = std::make_shared<const Lists>(std::move(lists));
  // Both members share one list. The first successful run swaps valid_after_run for null, while
  // produced_inputs keeps the list.
  state.valid_after_run.store(state.produced_inputs);
  return {};
}

}  // namespace

// The order matters: the memory-copy set-up and the allocations below read the layouts of
// coallocation_plans. The first failing step ends the set-up with its own message, and earlier
// steps are not undone here.
qv::Result<void> CheckpointImpl::init(std::shared_ptr<MLAppImpl> app, MoxMemoryManager& memory_manager) {
  QV_TRY(init_schedules(*app), "Failed to create schedules!");
  QV_TRY(init_coallocation_plans(), "Failed to initialize coallocation plans!");
  QV_TRY(init_memcopy_apps(), "Failed to initialize memcopy apps!");
  QV_TRY(allocate_resident(memory_manager), "Failed to allocate resident memory!");
  QV_TRY(allocate_aux_and_weights(memory_manager), "Failed to allocate memory for AUX and checkpoint!");
  for (const auto& [category, names] : dbn_info->mox_metadata->category_weights_map) {
    if (category != "default_category") return qv::Error("Scale Out Unsupported Category: {}", category);
  }
  const CoAllocationPlans& plans = *coallocation_plans;
  runtime::KivoAllocator& allocator = memory_manager.impl().allocator;
  QV_ASSIGN_OR_RETURN(auto io, plans.io.layout()->spec.allocate(allocator), "Failed to allocate memory for IO");
  QV_ASSIGN_OR_RETURN(auto other, plans.checkpoint_io.layout()->spec.allocate(allocator),
                      "Failed to allocate memory for checkpoint");
  QV_ASSIGN_OR_RETURN(auto scratch, plans.hbm_scratch.allocate(allocator),
                      "Failed to allocate memory for scratch tensors");
  // Stored only once all three allocations have succeeded, so a failure above leaves these members
  // as they were. A run takes a non-null io_coallocation as proof that the checkpoint has memory.
  checkpoint_io_coallocation = std::move(other);
  io_coallocation = std::move(io);
  hbm_scratch_coallocation = std::move(scratch);
  QV_TRY(assign_io_and_scratch_to_schedules(), "Failed to assign IO and scratch allocations");
  return {};
}

qv::Result<void> CheckpointImpl::init_schedules(const MLAppImpl& app) {
  const size_t n = app.schedules.size();
  // Exactly 64 schedules are accepted, as their slots 0 to 63 each have a mask bit.
  if (n > kMaxCheckpointSchedules) {
    return qv::Error("Program \"{}\" has {} schedules; at most {} are supported", dbn_info->path, n,
                     kMaxCheckpointSchedules);
  }
  PositionsByInput positions_by_input;
  for (size_t i = 0; i < n; ++i) QV_TRY(set_up_schedule(*this, app, i, positions_by_input));
  // A loop of its own, because an output of schedule 0 may be an input of schedule 1, whose
  // positions are known only when every schedule has been set up.
  for (size_t i = 0; i < n; ++i) QV_TRY(init_valid_after_run(*this, app.schedules[i].first, i, positions_by_input));
  for (auto& [name, positions] : positions_by_input) {
    // Moves the positions out, so it must come after the loop that reads them.
    input_targets.try_emplace(name, std::make_shared<const std::vector<uint32_t>>(std::move(positions)));
  }
  return {};
}

// Needs coallocation_plans to be set. A checkpoint that is not swappable, with memory debugging
// off, never asks for the session's memory-copy program and so can be set up without one.
qv::Result<void> CheckpointImpl::init_memcopy_apps() {
  if (swappable) {
    const MemCopyApp& app = session_memcopy_app();
    const CoAllocationPlans& plans = *coallocation_plans;
    QV_ASSIGN_OR_RETURN(MemCopySchedule weights, app.create_swapper(*plans.weights.layout(), ddr_swap_handle),
                        "initializing weights swapper");
    QV_ASSIGN_OR_RETURN(MemCopySchedule aux, app.create_swapper(*plans.aux.layout(), nullptr),
                        "initializing aux swapper");
    // Both swappers are built before either is stored, so a failure leaves neither.
    weights_swapper.emplace(std::move(weights));
    aux_swapper.emplace(std::move(aux));
  }
  if (!config().enable_memory_debug) return {};
  const MemCopyApp& app = session_memcopy_app();
  const CoAllocationPlans& plans = *coallocation_plans;
  auto make = [&](const runtime::CoAllocationSpec& spec) {
    return MemoryBlockOperations::create(app.num_vsnodes, MemCopyApp::kNumHbmPools, app.prefix, spec);
  };
  QV_ASSIGN_OR_RETURN(MemoryBlockOperations aux, make(plans.aux.layout()->spec), "initialize_aux_memory_block_ops");
  QV_ASSIGN_OR_RETURN(MemoryBlockOperations weights, make(plans.weights.layout()->spec),
                      "initialize_weights_memory_block_ops");
  QV_ASSIGN_OR_RETURN(MemoryBlockOperations io, make(plans.io.layout()->spec), "initialize_io_memory_block_ops");
  QV_ASSIGN_OR_RETURN(MemoryBlockOperations scratch, make(plans.hbm_scratch), "initialize_scratch_memory_block_ops");
  // The four values have the same type, so their order here must follow the fields of
  // MemoryBlockOps: a swapped pair would still compile and would act on the wrong area.
  memory_block_ops.emplace(MemoryBlockOps{std::move(aux), std::move(weights), std::move(io), std::move(scratch)});
  return {};
}

}  // namespace kivo::mox_api
