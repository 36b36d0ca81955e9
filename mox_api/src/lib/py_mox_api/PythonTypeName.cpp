/*
 * Names a value's Python type, with its module unless that is builtins: 5 gives int, an
 * OrderedDict gives collections.OrderedDict.
 */
#include "mox_api/src/lib/py_mox_api/PythonTypeName"

namespace py = pybind11;

namespace kivo::mox_api::python {

std::string python_type_name(const py::handle& value) {
  const py::handle type = py::type::handle_of(value);
  const std::string name = py::str(type.attr("__qualname__"));
  const std::string module = py::str(type.attr("__module__"));
  return module == "builtins" ? name : module + "." + name;
}

}  // namespace kivo::mox_api::python
