/*
 * Turns a C++ type into the Python TypeError for an instance that skipped __init__, named as
 * pybind11 registered the type with Python.
 */
#include "mox_api/src/lib/py_mox_api/UnmadeInstances"

#include <string>

namespace py = pybind11;

namespace kivo::mox_api::python {

void throw_unmade_instance(const std::type_info& type) {
  const std::string name = py::detail::get_type_info(type, /*throw_if_missing=*/true)->type->tp_name;
  throw py::type_error("[mox_api][error]: " + name +
                       " object is uninitialised (made by __new__, never by the module or __init__)");
}

}  // namespace kivo::mox_api::python
