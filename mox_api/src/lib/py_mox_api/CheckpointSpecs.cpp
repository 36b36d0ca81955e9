// The module function get_checkpoint_spec: which checkpoint tensors a DBN
// file expects, with their shapes and element types, without a session. A
// file that cannot be read is the library's RuntimeError naming the path.
#include <pybind11/stl.h>

#include <string>

#include "kivo/dbn_api/TypeUtils"
#include "kivo/mox_api/CheckpointTensorSpec"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/PathArguments"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

constexpr const char* kCheckpointSpecDoc =
    "Return the checkpoint tensor names and their specs expected by a DBN.\n"
    "\n"
    "Returns a dict mapping tensor name to a dict with keys:\n"
    "  \"shape\": list of ints (empty list for argin scalars)\n"
    "  \"dtype\": string tensor dtype, e.g. \"TENSOR_DTYPE_BF16\" (unspecified for argins)\n";

// The printed names of the fourteen element types; nothing past them.
std::string dtype_name(tensor_dtype_t dtype) {
  if (dtype >= TENSOR_DTYPE_MAX_NUM) {
    throw_module_error("Unknown datatype: " + std::to_string(static_cast<unsigned>(dtype)));
  }
  return std::string(dbn_api::dtype_name(dtype));
}

py::dict checkpoint_spec(const PathArgument& dbn_path) {
  py::dict result;
  for (const auto& [name, spec] : get_checkpoint_spec(path_argument(dbn_path, "dbn_path"))) {
    py::dict entry;
    entry["shape"] = py::cast(spec.shape);
    entry["dtype"] = dtype_name(spec.dtype);
    result[py::str(name)] = entry;
  }
  return result;
}

}  // namespace

void define_checkpoint_spec(py::module_& m) {
  m.def("get_checkpoint_spec", &checkpoint_spec, py::arg("dbn_path"), kCheckpointSpecDoc);
}

}  // namespace kivo::mox_api::python
