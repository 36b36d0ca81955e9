#include "mox_api/src/lib/py_mox_api/Arguments"

#include <string>

namespace py = pybind11;

namespace kivo::mox_api::python {

// A float has no __index__ in Python itself; numpy's floats do not either.
py::object python_index(py::handle source) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(source.ptr()));
  if (!index) PyErr_Clear();
  return index;
}

void throw_int_out_of_range(const char* name, const std::string& min, const std::string& max, py::handle value) {
  throw py::value_error(std::string(name) + " must be an int from " + min + " to " + max + ", but is " +
                        py::str(value).cast<std::string>());
}

}  // namespace kivo::mox_api::python
