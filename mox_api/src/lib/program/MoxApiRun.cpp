// Runs of a program: positional inputs turned into named ones, the checks
// that must come before the device sees anything (whose checkpoint, which
// inputs), then the checkpoint's HBM copy, activation and run.
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/layout/TensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

// An empty name (a repeated input) takes nothing. An entry that holds no
// input is an input not given, as a name left out of the named form: the
// run uses what the checkpoint holds, and refuses the run if it holds
// nothing written. A position past the end of a shorter list is an error for
// a full run and left out of a partial one. Positions past the schedule's
// inputs would be dropped unseen: they are refused.
qv::Result<MLAppImpl::NamedInputs> inputs_by_name(const std::string& schedule, const std::vector<std::string>& names,
                                                  const MLAppImpl::PositionalInputs& inputs,
                                                  const std::vector<uint32_t>& instructions) {
  if (inputs.size() > names.size()) {
    return qv::Error(ArgumentError{qv::format("{} inputs given, but schedule \"{}\" takes {}", inputs.size(),
                                              schedule, names.size())});
  }
  MLAppImpl::NamedInputs named;
  for (int32_t i = 0; static_cast<size_t>(i) < names.size(); ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    if (name.empty()) continue;
    if (static_cast<size_t>(i) < inputs.size()) {
      if (inputs[static_cast<size_t>(i)].has_value()) named.emplace(name, *inputs[static_cast<size_t>(i)]);
    } else if (instructions.empty()) {
      return qv::Error("Missing input \"{}\" at index {}", name, i);
    }
  }
  return named;
}

qv::Result<void> check_same_program(const MLAppImpl& app, const CheckpointImpl& checkpoint) {
  if (checkpoint.dbn_info != app.dbn_info) {
    return qv::Error("Cannot run the provided checkpoint---it is from a different MLAppImpl!");
  }
  return {};
}

uint64_t element_count(const runtime::ContiguousTensorLayout& layout) {
  uint64_t count = 1;
  for (uint64_t extent : layout.shape) count *= extent;
  return count;
}

// The device reads as many elements from the caller's buffer as the tensor
// holds, so a buffer with fewer would be read past its end; another element
// type is converted only when the session converts types at all.
qv::Result<void> check_fits(const std::string& input, const std::string& target,
                            const runtime::ContiguousTensorLayout& given,
                            const runtime::ContiguousTensorLayout& expected) {
  const bool type_differs = given.dtype != expected.dtype && !config().runtime_dtype_conversion;
  if (!type_differs && element_count(given) == element_count(expected)) return {};
  return qv::Error(ArgumentError{
      qv::format("Input \"{}\" does not fit tensor \"{}\": {} elements of type {} given, {} of type {} expected", input,
                 target, element_count(given), given.dtype, element_count(expected), expected.dtype)});
}

// The whole layout of a symbol the checkpoint holds, or of one that lies on
// other processes' virtual nodes only: a value that does not fit is refused
// here before any process takes memory for it, as in one process.
std::shared_ptr<const runtime::ContiguousTensorLayout> layout_to_fit(const CheckpointImpl& checkpoint,
                                                                     const std::string& symbol) {
  if (const std::shared_ptr<const runtime::TensorLayout> layout = checkpoint.kivo_tensor_layout(symbol)) {
    return std::shared_ptr<const runtime::ContiguousTensorLayout>(layout, &layout->logical_layout);
  }
  const auto& elsewhere = checkpoint.dbn_info->tensors_on_other_nodes;
  const auto found = elsewhere.find(symbol);
  return found == elsewhere.end() ? nullptr : found->second;
}

// Every symbol the input is written to: its metadata targets, or the symbol
// of its own name. Names the checkpoint does not hold are its own to refuse.
qv::Result<void> check_inputs_fit(const CheckpointImpl& checkpoint, const MLAppImpl::NamedInputs& inputs) {
  for (const auto& [name, host] : inputs) {
    if (host.first == nullptr) continue;  // the tensor's own layout
    std::vector<MoxDbnTarget> targets = checkpoint.dbn_info->mox_metadata == nullptr
                                            ? std::vector<MoxDbnTarget>{}
                                            : checkpoint.dbn_info->mox_metadata->safetensor_to_dbn_targets(name);
    if (targets.empty()) targets.push_back({name, MoxDbnTarget::Type::kSymbol});
    for (const MoxDbnTarget& target : targets) {
      if (target.type != MoxDbnTarget::Type::kSymbol) continue;
      const std::shared_ptr<const runtime::ContiguousTensorLayout> layout = layout_to_fit(checkpoint, target.name);
      if (layout != nullptr) QV_TRY(check_fits(name, target.name, *host.first, *layout));
    }
  }
  return {};
}

// Under the "lru" strategy a run may deactivate any other activated
// checkpoint, under its write lock: one whose lock this thread holds is
// refused before the run takes anything over, rather than waited for.
qv::Result<void> check_no_deactivation_victim_held(MoxMemoryManager& memory_manager, const Checkpoint& checkpoint) {
  if (config().bitfile_strategy != BitfileStrategy::kLru) return {};
  for (const auto& [id, cached] : memory_manager.impl().lru_cache.entries) {
    if (id == checkpoint.id()) continue;
    const std::shared_ptr<runtime::RwLock<Checkpoint>> live = cached.lock();
    if (live == nullptr || !live->held_by_this_thread()) continue;
    return qv::Error(
        "Checkpoint {} may deactivate checkpoint {}, whose lock this thread holds: under the \"lru\" strategy a run "
        "takes the write lock of every activated checkpoint it deactivates, so the caller may hold no other "
        "checkpoint's lock",
        checkpoint.id(), id);
  }
  return {};
}

}  // namespace

qv::Result<void> MLAppImpl::run(MoxMemoryManager&, CheckpointImpl& checkpoint, const NamedInputs& inputs,
                                const std::vector<uint32_t>& instructions, const std::string& schedule) {
  runtime::utils::EventRAII event(global_session.profiler(), "run_map");
  QV_TRY(check_same_program(*this, checkpoint));
  if (!instructions.empty() && !config().debug_mode) {
    return qv::Error(
        "Cannot partially run a schedule with debug mode off! Turn debug mode on by using "
        "mox_api.set_debug_mode(true)");
  }
  QV_TRY(check_inputs_fit(checkpoint, inputs));
  return checkpoint.run(inputs, instructions, schedule);
}

qv::Result<void> MLAppImpl::run(MoxMemoryManager& memory_manager, CheckpointImpl& checkpoint,
                                const PositionalInputs& inputs, const std::vector<uint32_t>& instructions,
                                const std::string& schedule) {
  runtime::utils::EventRAII event(global_session.profiler(), "run_list");
  auto names = dbn_info->schedule_inputs.find(schedule);
  if (names == dbn_info->schedule_inputs.end()) {
    return qv::Error("Unknown schedule \"{}\"!{}", qv::nul_escaped(schedule),
                     log_internal::known_schedules(dbn_info->schedule_inputs));
  }
  QV_ASSIGN_OR_RETURN(NamedInputs named, inputs_by_name(schedule, names->second, inputs, instructions));
  return run(memory_manager, checkpoint, named, instructions, schedule);
}

qv::Result<MLApp::OutputLock> MLApp::run(MoxMemoryManager& memory_manager, Checkpoint& checkpoint,
                                         const MLAppImpl::NamedInputs& inputs,
                                         const std::vector<uint32_t>& instructions, const std::string& schedule) {
  // The checkpoint names its program, but the caller's positional inputs
  // were mapped by this one's names: another program's checkpoint would run
  // with inputs in the wrong places.
  QV_TRY(check_same_program(*impl, checkpoint.implementation()));
  QV_TRY(check_inputs_fit(checkpoint.implementation(), inputs));
  QV_TRY(check_no_deactivation_victim_held(memory_manager, checkpoint));
  QV_TRY(checkpoint.ensure_hbm_copy(memory_manager, false));
  if (config().bitfile_strategy == BitfileStrategy::kLru) checkpoint.ensure_activated(memory_manager);
  return checkpoint.run(inputs, instructions, schedule);
}

qv::Result<MLApp::OutputLock> MLApp::run(MoxMemoryManager& memory_manager, Checkpoint& checkpoint,
                                         const MLAppImpl::PositionalInputs& inputs,
                                         const std::vector<uint32_t>& instructions, const std::string& schedule) {
  QV_ASSIGN_OR_RETURN(MLAppImpl::NamedInputs named,
                      inputs_by_name(schedule, impl->get_schedule_input_tensors(schedule), inputs, instructions));
  return run(memory_manager, checkpoint, named, instructions, schedule);
}

}  // namespace kivo::mox_api
