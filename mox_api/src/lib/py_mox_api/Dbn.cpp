// The DBN class: a loaded program (MLApp) and its queries. Every query
// answers with a new Python container, never a view of the program's own.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/JsonToPython"
#include "mox_api/src/lib/py_mox_api/PathArguments"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

constexpr const char* kMarkInputsValidRetired =
    "MLApp.mark_inputs_valid() is no longer supported. Please use Checkpoint.mark_inputs_valid(), "
    "Checkpoint.mark_schedule_inputs_valid(), or Checkpoint.mark_all_schedule_inputs_valid() instead.";
constexpr const char* kGetSymbolPropertiesRetired =
    "MLApp.get_symbol_properties() is no longer supported. Please use Checkpoint.get_symbol_properties() instead.\n\n"
    "Since the addition of Dynamic Tensor support, different Checkpoints can have different shapes for the same "
    "symbol, so you need to go to the Checkpoint to get the current properties.";

// Any copy_dbn_path, the empty one included, makes the program swappable.
std::shared_ptr<MLApp> construct(const PathArgument& dbn_path, bool transpose_weights,
                                 const std::optional<PathArgument>& copy_dbn_path, bool swappable) {
  const std::string& path = path_argument(dbn_path, "dbn_path");
  if (copy_dbn_path) (void)path_argument(*copy_dbn_path, "copy_dbn_path");
  py::gil_scoped_release released;
  return std::make_shared<MLApp>(path, transpose_weights, swappable || copy_dbn_path.has_value());
}

// Converts the program's own value, which the conversion only reads. No
// copy first: copying recurses once per nesting level without the bound the
// conversion keeps, and a deeply nested signature would overflow the stack.
py::object model_signature(const MLApp& app) {
  qv::Result<const nlohmann::json&> signature = app.get_model_signature();
  if (!signature.is_ok()) throw std::runtime_error(qv::format("{}", *signature.error()));
  return json_to_python(*signature);
}

}  // namespace

void define_dbn(DbnClass& cls) {
  cls.def(py::init(&construct), py::arg("dbn_path"), py::arg("transpose_weights") = false,
          py::arg("copy_dbn_path") = py::none(), py::arg("swappable") = false);
  define_checkpoint_creation(cls);
  cls.def("mark_inputs_valid", [](const MLApp&) { throw std::runtime_error(kMarkInputsValidRetired); });
  cls.def("get_schedules", &MLApp::get_schedules);
  cls.def("get_symbols", [](const MLApp& app) { return app.get_symbols(); });
  cls.def("get_symbol_properties",
          [](const MLApp&, const std::string&) { throw std::runtime_error(kGetSymbolPropertiesRetired); });
  cls.def("get_metadata", [](const MLApp& app) { return app.get_metadata(); });
  define_concatenation_and_runs(cls);
  define_debug_runs(cls);
  define_intermediates(cls);
  define_dbn_queries(cls);
  cls.def("get_output_grad_map", [](const MLApp& app) { return app.get_output_grad_map(); });
  cls.def("get_fp32_mw_map", [](const MLApp& app) { return app.get_fp32_mw_map(); });
  cls.def("get_category_weights_map", [](const MLApp& app) { return app.get_category_weights_map(); });
  cls.def("get_grad_tensors", [](const MLApp& app) { return app.get_grad_tensors(); });
  cls.def("get_optimizer_tensors", [](const MLApp& app) { return app.get_optimizer_tensors(); });
  cls.def("get_optimizer_types", [](const MLApp& app) { return app.get_optimizer_types(); });
  cls.def("get_model_signature", &model_signature);
  cls.def("get_schedule_input_tensors",
          [](const MLApp& app, const std::string& schedule) { return app.get_schedule_input_tensors(schedule); });
  cls.def("get_schedule_output_tensors",
          [](const MLApp& app, const std::string& schedule) { return app.get_schedule_output_tensors(schedule); });
}

}  // namespace kivo::mox_api::python
