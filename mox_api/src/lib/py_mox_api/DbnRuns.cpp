// DBN's checkpoint creation, each under the memory manager's write lock.
#include <pybind11/stl.h>

#include <string>

#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/MemoryManager"

namespace py = pybind11;

namespace kivo::mox_api::python {

void define_checkpoint_creation(DbnClass& cls) {
  cls.def("load_checkpoint", [](MLApp& app, const std::string& path) {
    return unwrap(app.load_checkpoint(*write_mm(), path));
  });
  cls.def("adopt_checkpoint", [](MLApp& app, const CheckpointLock& source) {
    return unwrap(app.adopt_checkpoint(*write_mm(), source));
  });
  cls.def("create_dummy_checkpoint", [](MLApp& app) { return unwrap(app.create_dummy_checkpoint(*write_mm())); });
}

}  // namespace kivo::mox_api::python
