// DBN's debug runs: a run of chosen instructions, and a schedule run in
// pieces that stops after each instruction writing a requested intermediate
// tensor, copies it out, and (with intermediate inputs) overwrites the
// tensors the caller gave before the next piece runs. No lock is held from
// one step to the next: each piece takes the run's locks anew, each copy the
// checkpoint's read lock.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Intermediates"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/Runs"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

using ListInputs = std::vector<std::optional<py::object>>;
using DictInputs = std::unordered_map<std::string, py::object>;
using Extracted = std::unordered_map<std::string, std::vector<std::pair<uint32_t, py::object>>>;
using DebugExtractResult = std::pair<std::shared_ptr<PyModelOutput>, Extracted>;

// What happens after one instruction: the requested names it writes, in
// the caller's order, and the caller's values for the tensors it writes.
struct InstructionTensors {
  std::vector<std::string> to_extract;
  DictInputs to_set;
};

struct ScheduleScan {
  uint32_t instruction_count = 0;
  std::map<uint32_t, InstructionTensors> records;  // only instructions with something to do
};

ScheduleScan scan_schedule(const CheckpointLock& lock, const std::string& schedule,
                           const std::vector<std::string>& names, const DictInputs* values) {
  runtime::ReadGuard<Checkpoint> checkpoint = read_locked(lock, kCheckpointName);
  ScheduleScan scan;
  scan.instruction_count = unwrap(checkpoint->schedule_instruction_count(schedule));
  for (uint32_t n = 0; n < scan.instruction_count; ++n) {
    const CheckpointImpl::IntermediateOutputs outputs = unwrap(checkpoint->schedule_intermediate_outputs(schedule, n));
    for (const std::string& name : names) {
      if (outputs.count(name) != 0) scan.records[n].to_extract.push_back(name);
    }
    if (values == nullptr) continue;
    for (const auto& [name, value] : *values) {
      if (outputs.count(name) != 0) scan.records[n].to_set[name] = value;
    }
  }
  return scan;
}

std::vector<uint32_t> instruction_range(uint32_t first, uint32_t end) {
  std::vector<uint32_t> range;
  range.reserve(end - first);
  for (uint32_t n = first; n < end; ++n) range.push_back(n);
  return range;
}

void extract_after(const MLApp& app, const CheckpointLock& lock, const std::string& schedule, uint32_t n,
                   const std::vector<std::string>& names, Extracted& extracted) {
  std::unordered_map<std::string, py::object> tensors;
  {
    runtime::ReadGuard<Checkpoint> checkpoint = read_locked(lock, kCheckpointName);
    tensors = extract_intermediate_symbols_name(app, *checkpoint, schedule, names);
  }
  for (auto& [name, tensor] : tensors) extracted[name].emplace_back(n, std::move(tensor));
}

void set_after(const MLApp& app, const CheckpointLock& lock, const std::string& schedule, const DictInputs& values) {
  runtime::ReadGuard<Checkpoint> checkpoint = read_locked(lock, kCheckpointName);
  set_intermediate_symbols_name(app, *checkpoint, schedule, values);
}

// kRegular: the inputs are the schedule's own, written by the first piece;
// otherwise they are intermediate tensors, set after the instructions that
// write them.
template <bool kRegular, typename Inputs, typename Run>
DebugExtractResult run_debug_extract(MLApp& app, CheckpointLock& lock, const Inputs& inputs,
                                     const std::vector<std::string>& names, const std::string& schedule,
                                     bool run_to_completion, Run run) {
  if (!config().debug_mode) {
    throw_module_error(
        "Cannot Run and Extract Intermediate Tensors with debug mode off! Turn debug mode on by using "
        "mox_api.set_debug_mode()");
  }
  const DictInputs* values = nullptr;
  if constexpr (!kRegular) values = &inputs;
  const ScheduleScan scan = scan_schedule(lock, schedule, names, values);
  Inputs current = kRegular ? inputs : Inputs{};
  DebugExtractResult result;
  uint32_t start = 0;
  for (const auto& [n, record] : scan.records) {
    result.first = run(app, lock, current, instruction_range(start, n + 1), schedule);
    current = Inputs{};
    if (!record.to_extract.empty()) extract_after(app, lock, schedule, n, record.to_extract, result.second);
    if (!record.to_set.empty()) set_after(app, lock, schedule, record.to_set);
    start = n + 1;
  }
  if (run_to_completion && start != scan.instruction_count) {
    result.first = run(app, lock, kRegular ? inputs : Inputs{}, instruction_range(start, scan.instruction_count),
                       schedule);
  }
  return result;
}

// All checkpoint tensors (an empty dict too): regular inputs; none:
// intermediate inputs; a mix is refused.
DebugExtractResult run_debug_extract_dict(MLApp& app, CheckpointLock& lock, const DictInputs& inputs,
                                          const std::vector<std::string>& names, const std::string& schedule,
                                          bool run_to_completion) {
  bool all_known = true;
  bool none_known = true;
  {
    runtime::ReadGuard<Checkpoint> checkpoint = read_locked(lock, kCheckpointName);
    for (const auto& [name, value] : inputs) {
      const bool known = checkpoint->kivo_tensor_layout(name) != nullptr;
      all_known = all_known && known;
      none_known = none_known && !known;
    }
  }
  if (!all_known && !none_known) throw_module_error("Dict inputs are either all regular inputs or intermediate inputs");
  if (all_known) return run_debug_extract<true>(app, lock, inputs, names, schedule, run_to_completion, &mlapp_run_dict);
  return run_debug_extract<false>(app, lock, inputs, names, schedule, run_to_completion, &mlapp_run_dict);
}

using Instruction = Int<uint32_t, "each instruction of instructions_list">;

// An instruction past 32 bits is refused, never cut to another one.
template <typename Inputs, auto Run>
std::shared_ptr<PyModelOutput> run_debug(MLApp& app, CheckpointLock& lock, const Inputs& inputs,
                                         const std::vector<Instruction>& given, const std::string& schedule) {
  std::vector<uint32_t> instructions;
  instructions.reserve(given.size());
  for (const Instruction& instruction : given) instructions.push_back(instruction.value);
  return Run(app, lock, inputs, instructions, schedule);
}

}  // namespace

void define_debug_runs(DbnClass& cls) {
  cls.def("run_debug", &run_debug<ListInputs, &mlapp_run_list>, py::arg("checkpoint"), py::arg("inputs"),
          py::arg("instructions_list"), py::arg("schedule") = "");
  cls.def("run_debug", &run_debug<DictInputs, &mlapp_run_dict>, py::arg("checkpoint"), py::arg("inputs"),
          py::arg("instructions_list"), py::arg("schedule") = "");
  cls.def(
      "run_debug_extract",
      [](MLApp& app, CheckpointLock& lock, const ListInputs& inputs, const std::vector<std::string>& names,
         const std::string& schedule, bool run_to_completion) {
        return run_debug_extract<true>(app, lock, inputs, names, schedule, run_to_completion, &mlapp_run_list);
      },
      py::arg("checkpoint"), py::arg("inputs"), py::arg("intermediate_symbol_name"), py::arg("schedule") = "",
      py::arg("run_to_completion") = true);
  cls.def("run_debug_extract", &run_debug_extract_dict, py::arg("checkpoint"), py::arg("inputs"),
          py::arg("intermediate_symbol_name"), py::arg("schedule") = "", py::arg("run_to_completion") = true);
}

}  // namespace kivo::mox_api::python
