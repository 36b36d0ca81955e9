// LVUTensor: one device tensor view (MoxTensor) in its own reader/writer
// lock. Views made by indexing get a lock of their own over the same device
// memory.
//
// Every wait for a tensor lock gives up the interpreter lock (Locks), and a
// call that copies with the interpreter lock released lets go of the tensor
// lock before it takes the interpreter lock back: no thread ever holds one
// while waiting for the other.
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/Shapes"
#include "mox_api/src/lib/py_mox_api/SliceParsing"
#include "mox_api/src/lib/py_mox_api/TensorViewHolder"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/types/Span"
#include "runtime/src/lib/layout/ContiguousTensorLayout"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

py::tuple tensor_shape(const TensorLock& self) {
  runtime::ReadGuard<MoxTensor> tensor = read_locked(self, kMoxTensorName);
  py::tuple shape(tensor->shape().size());
  for (size_t i = 0; i < tensor->shape().size(); ++i) shape[i] = py::int_(tensor->shape()[i]);
  return shape;
}

py::object tensor_dtype(const TensorLock& self) {
  tensor_dtype_t type;
  {
    runtime::ReadGuard<MoxTensor> tensor = read_locked(self, kMoxTensorName);
    type = unwrap(tensor->logical_layout())->dtype;
  }
  import_torch();
  return dbn_to_torch_dtype(type);
}

// The slice keeps its parent, and with it the checkpoint, alive.
std::shared_ptr<TensorLock> tensor_view(const std::shared_ptr<TensorLock>& self, const py::object& key) {
  MoxTensor slice = [&] {
    runtime::ReadGuard<MoxTensor> tensor = read_locked(*self, kMoxTensorName);
    const std::vector<Slice> slices = to_slices(key, tensor->shape());
    return unwrap(tensor->slice(slices));
  }();
  return view_holding(self, std::move(slice));
}

// The whole call without the interpreter lock, the tensor lock inside it.
template <auto Transfer>
void transfer_alone(TensorLock& self, Int<int, "peer"> peer, Int<int, "tag"> tag) {
  py::gil_scoped_release released;
  runtime::WriteGuard<MoxTensor> tensor = write_unlocked(self, kMoxTensorName);
  unwrap(((*tensor).*Transfer)(peer.value, tag.value));
}

void materialize_mock_xfer(TensorLock& self) {
  py::gil_scoped_release released;
  runtime::WriteGuard<MoxTensor> tensor = write_unlocked(self, kMoxTensorName);
  unwrap(tensor->materialize_mock_xfer());
}

std::string tensor_repr(TensorLock& self) {
  runtime::WriteGuard<MoxTensor> tensor = write_locked(self, kMoxTensorName);
  return unwrap(tensor->to_string_debug());
}

void compute_regions(TensorLock& self) {
  runtime::WriteGuard<MoxTensor> tensor = write_locked(self, kMoxTensorName);
  unwrap(tensor->compute_regions());
}

py::list host_mapped_addresses(TensorLock& self) {
  runtime::WriteGuard<MoxTensor> tensor = write_locked(self, kMoxTensorName);
  py::list regions;
  for (const HostMappedRegion& region : unwrap(tensor->get_host_mapped_addresses())) {
    regions.append(py::make_tuple(uint64_t{region.vsnode_id}, reinterpret_cast<uint64_t>(region.host_address),
                                  region.size));
  }
  return regions;
}

// Runs `copy` on the held tensor without the interpreter lock and lets go of
// the tensor before the interpreter lock comes back.
template <typename Copy>
void copy_released(std::optional<runtime::WriteGuard<MoxTensor>>& tensor, Copy copy) {
  py::gil_scoped_release released;
  qv::Result<void> copied = copy(**tensor);
  tensor.reset();
  unwrap(std::move(copied));
}

py::object to_torch_tensor(TensorLock& self) {
  std::optional<runtime::WriteGuard<MoxTensor>> tensor(write_locked(self, kMoxTensorName));
  std::shared_ptr<const runtime::ContiguousTensorLayout> layout = unwrap((*tensor)->logical_layout());
  import_torch();
  py::object result = layout_to_recyclable_tensor(*layout);
  std::byte* data = torch_data_pointer(result);
  copy_released(tensor, [&](MoxTensor& t) { return t.copy_to_host(data, layout->byte_size()); });
  return result;
}

// The data type's name as PyTorch prints it, or the device's name of a type
// PyTorch lacks.
std::string dtype_text(tensor_dtype_t type) {
  try {
    return py::str(dbn_to_torch_dtype(type));
  } catch (const std::runtime_error&) {
    return qv::format("{}", type);
  }
}

// The value checked against the view before anything is written: a
// torch.Tensor of the view's element type and shape. Its byte count.
uint64_t checked_value_bytes(const py::object& value, const MoxTensor& view) {
  require_tensor(value, "value");
  const tensor_dtype_t type = unwrap(view.logical_layout())->dtype;
  const py::object dtype = value.attr("dtype");
  if (torch_to_dbn_dtype(dtype, "value") != type) {
    throw py::type_error(qv::format("[mox_api][error]: PyTorch tensor dtype does not match MoxTensor dtype: value is "
                                    "{}, the tensor {}",
                                    py::str(dtype).cast<std::string>(), dtype_text(type)));
  }
  const std::vector<uint64_t> shape = value.attr("shape").cast<std::vector<uint64_t>>();
  if (!fits_shape(shape, view.shape())) {
    throw py::value_error(qv::format("value has shape {}, but the view it is assigned to has shape {}: the shapes "
                                     "must be equal, but for leading 1s",
                                     shape, view.shape()));
  }
  uint64_t count = 1;
  for (uint64_t extent : shape) count *= extent;  // the view's count: no overflow
  return count * runtime::dtype_size(type);
}

// A view covers one copy of a tied weight: writing it alone would leave
// the copies different, one run with and another saved. Checkpoint
// set_tensors writes every copy.
void refuse_one_copy_of_a_tied_weight(const MoxTensor& view) {
  if (view.checkpoint() == nullptr) return;
  const MoxMetadata& metadata = *view.checkpoint()->dbn_info->mox_metadata;
  const auto tied = metadata.tied_weights.find(view.name());
  if (tied == metadata.tied_weights.end()) return;
  throw_module_error(qv::format("Cannot write \"{}\" through a view: it is one copy of the tied weight \"{}\", "
                                "whose copies must hold the same values; Checkpoint.set_tensors writes every copy",
                                view.name(), tied->second));
}

// The value's elements in order: a strided or expanded tensor is made
// contiguous first, so that the bytes read are its elements and no more
// than its storage holds.
void set_item(TensorLock& self, const py::object& key, const py::object& value) {
  std::optional<runtime::WriteGuard<MoxTensor>> tensor(write_locked(self, kMoxTensorName));
  refuse_one_copy_of_a_tied_weight(**tensor);
  // No other thread sees the view, so it needs no lock of its own.
  MoxTensor view = unwrap((*tensor)->slice(to_slices(key, (*tensor)->shape())));
  const uint64_t size = checked_value_bytes(value, view);
  const py::object contiguous = contiguous_elements(value);
  const std::byte* data = torch_data_pointer(contiguous);
  copy_released(tensor, [&](MoxTensor&) { return view.copy_from_host(data, size); });
}

}  // namespace

void define_lvu_tensor(LvuTensorClass& cls) {
  cls.def_property_readonly("shape", &tensor_shape);
  cls.def_property_readonly("dtype", &tensor_dtype, "The torch.dtype of the underlying tensor.");
  cls.def("__getitem__", &tensor_view);
  cls.def("send", &transfer_alone<&MoxTensor::send>);
  cls.def("receive", &transfer_alone<&MoxTensor::recv>);
  cls.def("__repr__", &tensor_repr);
  cls.def("compute_regions", &compute_regions);
  cls.def("get_host_mapped_addresses", &host_mapped_addresses,
          "Get host-mapped addresses for all regions. Returns list of (vnode_id, host_address, size) tuples.");
  cls.def("materialize_mock_xfer", &materialize_mock_xfer,
          "Materialize mock transfer by writing host buffer contents to physical addresses.");
  cls.def("to_torch_tensor", &to_torch_tensor,
          "Convert the MoxTensor to a PyTorch tensor. The returned tensor owns its data copy.");
  cls.def("__setitem__", &set_item,
          "Set a slice of the MoxTensor from a PyTorch tensor. Supports partial indexing with dtype assertion.");
}

}  // namespace kivo::mox_api::python
