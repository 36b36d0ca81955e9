// DBN's checkpoint creation, schedule concatenation and runs. A run converts
// its inputs with the interpreter lock held, then gives it up and takes the
// memory manager's write lock and the checkpoint's write lock around the
// program's run; the outputs are read later, through ModelOutput.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/HwException"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/MemoryManager"
#include "mox_api/src/lib/py_mox_api/PathArguments"
#include "mox_api/src/lib/py_mox_api/Runs"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "mox_api/src/lib/py_mox_api/UnboundCategories"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

using PositionalInputs = MLAppImpl::PositionalInputs;
using NamedInputs = MLAppImpl::NamedInputs;

// Each non-None entry made contiguous; None stays an absent input.
PositionalInputs positional_inputs(const std::vector<std::optional<py::object>>& inputs,
                                   std::vector<py::object>& keep_alive) {
  PositionalInputs converted;
  converted.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<py::object>& input = inputs[i];
    if (!input || input->is_none()) {
      converted.emplace_back(qv::nullopt);
    } else {
      converted.emplace_back(contiguous_user_tensor(*input, qv::format("inputs[{}]", i), keep_alive));
    }
  }
  return converted;
}

// The locks are taken, and the program runs, without the interpreter lock;
// the keep-alive list the caller holds is released only after it is back.
template <typename Inputs>
std::shared_ptr<PyModelOutput> run_converted(MLApp& app, CheckpointLock& lock, const Inputs& inputs,
                                             const std::vector<uint32_t>& instructions, const std::string& schedule) {
  std::shared_ptr<OutputLock> output;
  {
    py::gil_scoped_release running;
    runtime::WriteGuard<MoxMemoryManager> manager = write_unlocked(get_mm(), kManagerLockName);
    qv::Result<std::shared_ptr<OutputLock>> ran = [&] {
      runtime::WriteGuard<Checkpoint> checkpoint = write_unlocked(lock, kCheckpointName);
      return with_unbound_categories(*checkpoint, app.run(*manager, *checkpoint, inputs, instructions, schedule),
                                     nullptr);
    }();
    if (!ran.is_ok()) {
      throw_if_argument_error(*ran.error());
      throw_hw_error_or(qv::format("{}", *ran.error()));
    }
    output = std::move(*ran);
  }
  return std::make_shared<PyModelOutput>(std::move(output));
}

}  // namespace

std::shared_ptr<PyModelOutput> mlapp_run_list(MLApp& app, CheckpointLock& lock,
                                              const std::vector<std::optional<py::object>>& inputs,
                                              const std::vector<uint32_t>& instructions, const std::string& schedule) {
  import_torch();
  std::vector<py::object> keep_alive;
  const PositionalInputs converted = positional_inputs(inputs, keep_alive);
  return run_converted(app, lock, converted, instructions, schedule);
}

std::shared_ptr<PyModelOutput> mlapp_run_dict(MLApp& app, CheckpointLock& lock,
                                              const std::unordered_map<std::string, py::object>& inputs,
                                              const std::vector<uint32_t>& instructions, const std::string& schedule) {
  import_torch();
  std::vector<py::object> keep_alive;
  const NamedInputs converted = extract_inputs(inputs, "inputs", keep_alive);
  return run_converted(app, lock, converted, instructions, schedule);
}

void define_checkpoint_creation(DbnClass& cls) {
  cls.def("load_checkpoint", [](MLApp& app, const PathArgument& path) {
    return unwrap(app.load_checkpoint(*write_mm(), path_argument(path, "path")));
  });
  cls.def("adopt_checkpoint",
          [](MLApp& app, const CheckpointLock& source) { return unwrap(app.adopt_checkpoint(*write_mm(), source)); });
  cls.def("create_dummy_checkpoint", [](MLApp& app) { return unwrap(app.create_dummy_checkpoint(*write_mm())); });
}

void define_concatenation_and_runs(DbnClass& cls) {
  cls.def("concatenate_schedules", [](MLApp& app, const std::vector<std::string>& names) {
    return unwrap(app.concatenate_schedules(*read_mm(), names));
  });
  // The list form first: a dict is no sequence and reaches the named form.
  cls.def(
      "run",
      [](MLApp& app, CheckpointLock& checkpoint, const std::vector<std::optional<py::object>>& inputs,
         const std::string& schedule, bool) { return mlapp_run_list(app, checkpoint, inputs, {}, schedule); },
      py::arg("checkpoint"), py::arg("inputs"), py::arg("schedule") = "", py::arg("reuse_outputs") = false);
  cls.def(
      "run",
      [](MLApp& app, CheckpointLock& checkpoint, const std::unordered_map<std::string, py::object>& inputs,
         const std::string& schedule, bool) { return mlapp_run_dict(app, checkpoint, inputs, {}, schedule); },
      py::arg("checkpoint"), py::arg("inputs"), py::arg("schedule") = "", py::arg("reuse_outputs") = false);
  define_run_iter_method(cls);
}

}  // namespace kivo::mox_api::python
