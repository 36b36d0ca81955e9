#include "mox_api/src/lib/py_mox_api/TorchInterop"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/HostBufferTensors"
#include "mox_api/src/lib/py_mox_api/PythonTypeName"
#include "qvbase/strings/Strings"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// Element type and the package attribute that names its data type, in the
// order a data type is looked up.
struct DtypeName {
  tensor_dtype_t type;
  const char* attribute;
  bool optional;  // older packages lack it
};
constexpr std::array<DtypeName, 11> kDtypes = {{
    {TENSOR_DTYPE_FP64, "float64", false},
    {TENSOR_DTYPE_FP32, "float32", false},
    {TENSOR_DTYPE_BF16, "bfloat16", false},
    {TENSOR_DTYPE_INT64, "int64", false},
    {TENSOR_DTYPE_INT32, "int32", false},
    {TENSOR_DTYPE_INT16, "int16", false},
    {TENSOR_DTYPE_INT8, "int8", false},
    {TENSOR_DTYPE_UINT8, "uint8", false},
    {TENSOR_DTYPE_BOOL, "bool", false},
    {TENSOR_DTYPE_FP8_E4M3FN, "float8_e4m3fn", true},
    {TENSOR_DTYPE_FP8_E5M2, "float8_e5m2", true},
}};

// Filled once under the interpreter lock and kept for the life of the
// process (never released: the interpreter may be gone at exit).
struct TorchCache {
  py::handle torch;
  std::array<py::handle, kDtypes.size()> dtypes;  // empty where the package lacks one
  py::handle empty;
  py::handle frombuffer;
  py::handle tensor_type;
};
TorchCache* torch_cache = nullptr;

const TorchCache& cache() {
  import_torch();
  return *torch_cache;
}

}  // namespace

void import_torch() {
  if (torch_cache != nullptr) return;
  py::module_ torch = py::module_::import("torch");
  auto made = std::make_unique<TorchCache>();
  for (size_t i = 0; i < kDtypes.size(); ++i) {
    // The 8-bit floating types are optional: a package without them still
    // converts every other type, and nothing maps to them.
    if (kDtypes[i].optional && !py::hasattr(torch, kDtypes[i].attribute)) continue;
    made->dtypes[i] = py::object(torch.attr(kDtypes[i].attribute)).release();
  }
  made->empty = py::object(torch.attr("empty")).release();
  made->frombuffer = py::object(torch.attr("frombuffer")).release();
  made->tensor_type = py::object(torch.attr("Tensor")).release();
  made->torch = torch.release();
  torch_cache = made.release();
}

py::object dbn_to_torch_dtype(tensor_dtype_t type) {
  const TorchCache& c = cache();
  for (size_t i = 0; i < kDtypes.size(); ++i) {
    if (kDtypes[i].type != type) continue;
    // A type this PyTorch lacks is refused as any type without a
    // counterpart, with the same text, so callers match one message.
    if (!c.dtypes[i]) break;
    return py::reinterpret_borrow<py::object>(c.dtypes[i]);
  }
  throw_module_error("Unsupport dtype: " + std::to_string(type));
}

tensor_dtype_t torch_to_dbn_dtype(const py::handle& dtype) {
  const TorchCache& c = cache();
  for (size_t i = 0; i < kDtypes.size(); ++i) {
    if (c.dtypes[i] && c.dtypes[i].is(dtype)) return kDtypes[i].type;
  }
  throw_module_error("Unsupported tensor datatype: " + py::str(dtype).cast<std::string>());
}

tensor_dtype_t torch_to_dbn_dtype(const py::handle& dtype, std::string_view what) {
  const TorchCache& c = cache();
  for (size_t i = 0; i < kDtypes.size(); ++i) {
    if (c.dtypes[i] && c.dtypes[i].is(dtype)) return kDtypes[i].type;
  }
  throw py::type_error(
      qv::format("[mox_api][error]: Unsupported tensor datatype: {} (given as {})", py::str(dtype).cast<std::string>(),
                 what));
}

namespace {

py::list shape_of(const runtime::ContiguousTensorLayout& layout) {
  py::list shape;
  for (uint64_t extent : layout.shape) shape.append(py::int_(extent));
  return shape;
}

// Below it the C library's heap recycles well enough, and a mapping of its
// own per tensor would cost more than it saves.
constexpr uint64_t kHostBufferMinimum = uint64_t{1} << 20;

}  // namespace

py::object layout_to_tensor(const runtime::ContiguousTensorLayout& layout) {
  py::object dtype = dbn_to_torch_dtype(layout.dtype);
  return py::reinterpret_borrow<py::object>(cache().empty)(shape_of(layout), py::arg("dtype") = dtype);
}

py::object tensor_over_buffer(const py::handle& buffer, const py::object& dtype,
                              const runtime::ContiguousTensorLayout& layout) {
  py::object flat = py::reinterpret_borrow<py::object>(cache().frombuffer)(buffer, py::arg("dtype") = dtype);
  return flat.attr("view")(shape_of(layout));
}

// The package's own allocation asks the C library for 64-byte aligned
// memory, which the C library does not carve out of a just-freed buffer of
// the same size: while other such buffers live, each new one takes fresh
// pages from the kernel, faulted in one by one by its first writer. A plain
// allocation of the same size takes the freed buffer back, but only below
// the size from which the C library maps each allocation afresh and unmaps
// it when freed (a size that grows with the buffers freed, up to 32 MiB):
// large buffers come from the module's host-buffer cache instead.
py::object layout_to_recyclable_tensor(const runtime::ContiguousTensorLayout& layout) {
  const uint64_t bytes = layout.calculate_size_in_bytes();
  // The package makes no tensor over an empty buffer.
  if (bytes == 0) return layout_to_tensor(layout);
  if (bytes >= kHostBufferMinimum) return host_buffer_tensor(layout);
  py::object dtype = dbn_to_torch_dtype(layout.dtype);
  // Uninitialised, like the package's own allocation.
  auto memory =
      py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  if (!memory) throw py::error_already_set();
  return tensor_over_buffer(memory, dtype, layout);
}

std::byte* torch_data_pointer(const py::handle& tensor) {
  // A tensor elsewhere (a meta tensor answers address 0) must never reach
  // the device transfers as a host address.
  const std::string device = py::str(tensor.attr("device").attr("type")).cast<std::string>();
  if (device != "cpu") {
    throw_module_error("Tensor must be in host memory, but its device is " + device);
  }
  return reinterpret_cast<std::byte*>(tensor.attr("data_ptr")().cast<uint64_t>());
}

std::shared_ptr<const runtime::ContiguousTensorLayout> row_major(
    const std::shared_ptr<const runtime::TensorLayout>& layout) {
  const runtime::ContiguousTensorLayout& whole = layout->logical_layout;
  if (whole.layout == TENSOR_MORDER_RM) return {layout, &whole};
  return row_major(whole);
}

std::shared_ptr<const runtime::ContiguousTensorLayout> row_major(const runtime::ContiguousTensorLayout& layout) {
  return runtime::ContiguousTensorLayout::owned(layout.shape, layout.dtype, TENSOR_MORDER_RM);
}

UserTensor tensor_to_user_tensor(const py::handle& tensor, std::string_view what) {
  py::object dtype = tensor.attr("dtype");
  const std::vector<uint64_t> shape = tensor.attr("shape").cast<std::vector<uint64_t>>();
  const tensor_dtype_t type = torch_to_dbn_dtype(dtype, what);
  std::byte* data = torch_data_pointer(tensor);
  return {runtime::ContiguousTensorLayout::owned(shape, type, TENSOR_MORDER_RM), data};
}

void require_tensor(const py::handle& value, std::string_view what) {
  const int tensor = PyObject_IsInstance(value.ptr(), cache().tensor_type.ptr());
  if (tensor < 0) throw py::error_already_set();
  if (tensor == 0) {
    throw py::type_error(qv::format("{} must be a torch.Tensor, but is {}", what, python_type_name(value)));
  }
}

// The copy of a contiguous tensor that resolving makes is contiguous too.
py::object contiguous_elements(const py::handle& value) {
  return value.attr("contiguous")().attr("resolve_conj")().attr("resolve_neg")();
}

UserTensor contiguous_user_tensor(const py::handle& value, std::string_view what, std::vector<py::object>& keep_alive) {
  require_tensor(value, what);
  keep_alive.push_back(contiguous_elements(value));
  return tensor_to_user_tensor(keep_alive.back(), what);
}

std::unordered_map<std::string, UserTensor> extract_inputs(const std::unordered_map<std::string, py::object>& inputs,
                                                           std::string_view argument,
                                                           std::vector<py::object>& keep_alive) {
  std::unordered_map<std::string, UserTensor> converted;
  for (const auto& [name, value] : inputs) {
    const std::string label = qv::format("{}[\"{}\"]", argument, qv::nul_escaped(name));
    converted.emplace(name, contiguous_user_tensor(value, label, keep_alive));
  }
  return converted;
}

}  // namespace kivo::mox_api::python
