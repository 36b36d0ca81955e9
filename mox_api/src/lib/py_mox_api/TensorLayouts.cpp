// The value classes TensorLayout (a runtime layout shared with whoever made
// it; Python never changes it) and physical_tensor_id_t (one 32-bit id,
// made from an int only, equal only to another id of the same value).
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "qvbase/strings/FormatAdapters"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

using runtime::physical_tensor_id_t;
using runtime::TensorLayout;

std::vector<uint64_t> layout_shape(const TensorLayout& layout) {
  return {layout.logical_layout.shape.begin(), layout.logical_layout.shape.end()};
}

py::object layout_dtype(const TensorLayout& layout) {
  import_torch();
  return dbn_to_torch_dtype(layout.logical_layout.dtype);
}

}  // namespace

void define_tensor_layouts(TensorLayoutClass& layouts, TensorIdClass& ids) {
  layouts.def_property_readonly("shape", &layout_shape);
  layouts.def_property_readonly("dtype", &layout_dtype);
  layouts.def("__repr__", [](const TensorLayout& layout) { return qv::format(layout); });

  ids.def(py::init([](Int<uint32_t, "id"> id) { return physical_tensor_id_t{id.value}; }));
  ids.def_property_readonly("id", [](const physical_tensor_id_t& id) { return id.id; });
  ids.def("__repr__", [](const physical_tensor_id_t& id) { return qv::format_compact(id); });
  // Another type compares unequal, as Python's own values do (`id == None`
  // is False); an id made by __new__ alone is still refused.
  ids.def("__eq__", [](const physical_tensor_id_t& a, const py::object& b) {
    return py::isinstance<physical_tensor_id_t>(b) && a == b.cast<const physical_tensor_id_t&>();
  });
  ids.def("__hash__", [](const physical_tensor_id_t& id) { return id.id; });
}

}  // namespace kivo::mox_api::python
