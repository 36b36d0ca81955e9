// The module entry: every name Python sees, registered in a fixed order
// (exception types, class objects, then functions and members, the warnings
// filter, and the module-level __getattr__ last), then the translation of
// the library's exceptions.
#include <pybind11/pybind11.h>

#include <string>

#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/ExceptionTranslation"
#include "mox_api/src/lib/py_mox_api/HwException"
#include "mox_api/src/lib/py_mox_api/UnmadeInstances"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// Retired names still served, each with a deprecation warning, through the
// module's own attributes.
struct RetiredName {
  const char* name;
  const char* current;
  const char* warning;
};
constexpr RetiredName kRetiredNames[] = {
    {"MLApp", "DBN", "MLApp is deprecated, use DBN instead."},
    {"MoxTensor", "LVUTensor", "MoxTensor is deprecated, use LVUTensor instead."},
};

py::object retired_name(const std::string& name) {
  py::module_ module = py::module_::import("lvu_engine");
  for (const RetiredName& retired : kRetiredNames) {
    if (name != retired.name) continue;
    if (PyErr_WarnEx(PyExc_DeprecationWarning, retired.warning, 1) != 0) throw py::error_already_set();
    return module.attr(retired.current);
  }
  throw py::attribute_error("module 'lvu_engine' has no attribute '" + name + "'");
}

// HwException first: the five kinds derive from its Python type, which
// register_exception keeps in a process-wide static.
void register_hw_exceptions(py::module_& m) {
  const py::exception<HwException>& base = py::register_exception<HwException>(m, "HwException", PyExc_OSError);
  py::register_exception<TileFaultException>(m, "TileFaultException", base);
  py::register_exception<DramUeException>(m, "DramUeException", base);
  py::register_exception<ScratchpadUeException>(m, "ScratchpadUeException", base);
  py::register_exception<NumericalException>(m, "NumericalException", base);
  py::register_exception<D2dUeException>(m, "D2dUeException", base);
}

// Shows every deprecation warning of the module each time it is raised.
void show_deprecations_always() {
  py::module_ warnings = py::module_::import("warnings");
  py::module_ builtins = py::module_::import("builtins");
  warnings.attr("filterwarnings")("always", ".*deprecated, use.*instead.*", builtins.attr("DeprecationWarning"));
}

}  // namespace
}  // namespace kivo::mox_api::python

PYBIND11_MODULE(lvu_engine, m) {
  using namespace kivo::mox_api;
  using namespace kivo::mox_api::python;
  m.doc() = "lvu_engine: the interface for running expert models on the LVU.";
  register_hw_exceptions(m);

  ProfileContextClass profile_context(m, "ProfileContext");
  CommunicatorClass communicator(m, "Communicator");
  DbnClass dbn(m, "DBN");
  TensorLayoutClass tensor_layout(m, "TensorLayout");
  TensorIdClass tensor_id(m, "physical_tensor_id_t");
  CheckpointClass checkpoint(m, "Checkpoint");
  ModelOutputClass model_output(m, "ModelOutput");
  RunIterClass run_iter(m, "RunIter");
  LvuTensorClass lvu_tensor(m, "LVUTensor");
  // Made here, so that Checkpoint's signatures name it; it joins the module's
  // names after Checkpoint's methods, where it has always been listed.
  TensorSetClass tensor_set_checkpoint(m, "TensorSetCheckpoint");
  py::delattr(m, "TensorSetCheckpoint");
  refuse_unmade_instances(profile_context);
  refuse_unmade_instances(communicator);
  refuse_unmade_instances(dbn);
  refuse_unmade_instances(tensor_layout);
  refuse_unmade_instances(tensor_id);
  refuse_unmade_instances(checkpoint);
  refuse_unmade_instances(model_output);
  refuse_unmade_instances(run_iter);
  refuse_unmade_instances(lvu_tensor);

  define_session_start(m);
  define_profile_switches(m);
  define_configuration_pass(m);
  define_scale_out(m);
  define_profile_context(profile_context, m);
  define_statistics_and_setters(m);
  define_communicators(communicator, m);
  define_dbn(dbn);
  define_tensor_layouts(tensor_layout, tensor_id);
  define_checkpoint(checkpoint);
  m.add_object("TensorSetCheckpoint", tensor_set_checkpoint);
  refuse_unmade_instances(tensor_set_checkpoint);
  define_tensor_set_checkpoint(tensor_set_checkpoint);
  define_model_output(model_output);
  define_run_iter(run_iter);
  define_lvu_tensor(lvu_tensor);
  define_tensor_transfers(m);
  define_checkpoint_spec(m);

  show_deprecations_always();
  m.def("__getattr__", &retired_name);
  register_exception_translation(m);
}
