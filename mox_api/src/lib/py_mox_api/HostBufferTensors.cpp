#include "mox_api/src/lib/py_mox_api/HostBufferTensors"

#include <cstddef>

#include "mox_api/src/lib/py_mox_api/HostBufferCache"
#include "mox_api/src/lib/py_mox_api/TorchInterop"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// The exporter of one taken block; the block goes back when it dies.
struct HostBufferObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  HostBlock block;
  Py_ssize_t bytes;  // what the tensor covers, at most the block's capacity
};

int export_host_buffer(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<HostBufferObject*>(self);
  return PyBuffer_FillInfo(view, self, buffer->block.data, buffer->bytes, 0, flags);
}

void release_host_buffer(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  host_buffer_cache().give_back(reinterpret_cast<HostBufferObject*>(self)->block);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold their type
}

PyType_Slot kHostBufferSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&release_host_buffer)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&export_host_buffer)},
    {0, nullptr},
};
PyType_Spec kHostBufferSpec = {"lvu_engine.HostBuffer", sizeof(HostBufferObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kHostBufferSlots};

// Made once and kept for the life of the process, like the package's cache:
// blocks may come back while the interpreter shuts down. Python sees the
// type only through the tensors' storage.
PyTypeObject* host_buffer_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* made = PyType_FromSpec(&kHostBufferSpec);
    if (made == nullptr) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(made);
  }
  return type;
}

// A block of `bytes` from the cache, owned by the object answered.
py::object host_buffer(size_t bytes) {
  PyTypeObject* type = host_buffer_type();
  HostBlock block = host_buffer_cache().take(bytes);
  PyObject* made = type->tp_alloc(type, 0);
  if (made == nullptr) {
    host_buffer_cache().give_back(block);
    throw py::error_already_set();
  }
  auto* buffer = reinterpret_cast<HostBufferObject*>(made);
  buffer->block = block;
  buffer->bytes = static_cast<Py_ssize_t>(bytes);
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

// A refused type fails before a block is taken.
py::object host_buffer_tensor(const runtime::ContiguousTensorLayout& layout) {
  py::object dtype = dbn_to_torch_dtype(layout.dtype);
  return tensor_over_buffer(host_buffer(layout.calculate_size_in_bytes()), dtype, layout);
}

}  // namespace kivo::mox_api::python
