/*
 * Hands the outputs of a run to Python as torch tensors, by name or by position. A position is
 * first turned into a name, so both ways of asking share one cache, and an output is read from the
 * model output only when the cache does not hold it. Layouts and shard counts come through one
 * query that refuses unknown names. That query and the tensor read run with the interpreter lock
 * released, while the cache is touched only with it held.
 */
#include "mox_api/src/lib/py_mox_api/PyModelOutput"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/strings/Strings"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// A name the run has no output of is a wrong argument, as everywhere else.
[[noreturn]] void unknown_tensor(const std::string& name) {
  throw py::value_error("Unknown tensor \"" + qv::nul_escaped(name) + "\"!");
}

// A position as Python wrote it (numpy's integers too), negative or beyond
// 64 bits included: each is refused naming its own value.
const py::object& output_at(PyModelOutput& output, const Index& position_given) {
  const py::int_& index = position_given.value;
  int overflow = 0;
  // A value beyond 64 bits sets overflow and raises no Python error, so 2**70 reaches the refusal
  // below just as -1 does.
  const long long position = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && position >= 0) return output.get_tensor(static_cast<size_t>(position));
  throw py::index_error(qv::format("ModelOutput index must be at least 0 and below {}, the run's number of outputs, "
                                   "but is {}",
                                   output.size(), py::repr(index).cast<std::string>()));
}

}  // namespace

// error_already_set takes over the pending Python error, so the error must be set first, with the
// interpreter lock held.
void not_implemented() {
  PyErr_SetString(PyExc_NotImplementedError, "Method not implemented");
  throw py::error_already_set();
}

// None is kept as a member because get_tensor returns a reference, which must outlive the call.
PyModelOutput::PyModelOutput(std::shared_ptr<OutputLock> output)
    : model_output(std::move(output)), none_value(py::none()) {}

// With 3 outputs, positions 0 to 2 pass and 3 is refused. The name is copied out so that the guard
// is gone before the name overload locks the model output again.
const py::object& PyModelOutput::get_tensor(size_t position) {
  std::string name;
  {
    runtime::ReadGuard<ModelOutput> output = read_locked(*model_output, kModelOutputName);
    const std::vector<std::string>& names = *output->output_names;
    if (position >= names.size()) {
      throw py::index_error(qv::format(
          "ModelOutput index must be at least 0 and below {}, the run's number of outputs, but is {}", names.size(),
          position));
    }
    name = names[position];
  }
  // An output with an empty name answers None, so the positions after it keep their numbers.
  if (name.empty()) return none_value;
  return get_tensor(name);
}

// The layout is asked for before memory is allocated, so an unknown name costs no tensor. The read
// fills the tensor's own memory in row-major order, and the tensor is cached only once that read
// has succeeded.
const py::object& PyModelOutput::get_tensor(const std::string& name) {
  if (auto cached = tensor_cache.find(name); cached != tensor_cache.end()) return cached->second;
  const std::shared_ptr<const runtime::TensorLayout> layout = layout_of(name);
  import_torch();
  const std::shared_ptr<const runtime::ContiguousTensorLayout> destination = row_major(layout);
  py::object tensor = layout_to_recyclable_tensor(*destination);
  std::byte* data = torch_data_pointer(tensor);
  {
    // Declared before the guard, so the model output's lock is given up before the interpreter
    // lock is taken back. No Python object may be touched in this block, which is why the data
    // pointer is fetched earlier.
    py::gil_scoped_release reading;
    runtime::ReadGuard<ModelOutput> output = read_unlocked(*model_output, kModelOutputName);
    unwrap(output->get_output(name, {destination, data}));
  }
  // Another thread may have stored this name while the read ran; the later
  // read wins.
  py::object& slot = tensor_cache[name];
  slot = std::move(tensor);
  return slot;
}

std::vector<std::string> PyModelOutput::names() const {
  runtime::ReadGuard<ModelOutput> output = read_locked(*model_output, kModelOutputName);
  return *output->output_names;
}

size_t PyModelOutput::size() const {
  runtime::ReadGuard<ModelOutput> output = read_locked(*model_output, kModelOutputName);
  return output->output_names->size();
}

std::shared_ptr<const runtime::TensorLayout> PyModelOutput::layout_of(const std::string& name) const {
  std::shared_ptr<const runtime::TensorLayout> layout;
  {
    // The query waits for the checkpoint's read lock, which a run holds for
    // writing: other Python threads go on meanwhile.
    py::gil_scoped_release asking;
    runtime::ReadGuard<ModelOutput> output = read_unlocked(*model_output, kModelOutputName);
    layout = unwrap(output->output_layout(name));
  }
  // A null layout means the run has no such output; a query that failed has already been raised by
  // unwrap.
  if (!layout) unknown_tensor(name);
  return layout;
}

uint32_t PyModelOutput::get_tensor_shard_count(const std::string& name) const {
  return static_cast<uint32_t>(layout_of(name)->shard_count());
}

py::object PyModelOutput::get_tensor_shard(const std::string& name, uint32_t shard_idx) const {
  const uint32_t count = get_tensor_shard_count(name);
  // With 4 shards, index 3 passes and 4 is refused.
  if (shard_idx >= count) {
    throw py::index_error("Shard index " + std::to_string(shard_idx) + " is out of bounds for tensor \"" + name +
                          "\" which has " + std::to_string(count) + " shards!");
  }
  import_torch();
  not_implemented();
}

void define_model_output(ModelOutputClass& cls) {
  // Both ends of the iterator hold a raw pointer to the output, so keep_alive ties its lifetime to
  // the iterator's. The end is fixed when iteration starts.
  cls.def(
      "__iter__",
      [](PyModelOutput& output) {
        return py::make_iterator(PyModelOutput::iterator{&output, 0}, PyModelOutput::iterator{&output, output.size()});
      },
      py::keep_alive<0, 1>());
  // pybind11 tries overloads in the order they are defined: a key that does not convert to Index
  // goes on to the name overload.
  cls.def("__getitem__", &output_at);
  cls.def("__getitem__", py::overload_cast<const std::string&>(&PyModelOutput::get_tensor));
  cls.def("names", &PyModelOutput::names);
  cls.def(
      "get_tensor_shard",
      [](const PyModelOutput& output, const std::string& name, Int<uint32_t, "shard_idx"> shard_idx) {
        return output.get_tensor_shard(name, shard_idx.value);
      },
      py::arg("name"), py::arg("shard_idx"));
  cls.def("get_tensor_shard_count", &PyModelOutput::get_tensor_shard_count, py::arg("name"));
  cls.def(
      "all_reduce",
      [](const PyModelOutput&, const std::vector<std::string>&, float, Int<uint32_t, "seed">) { not_implemented(); },
      py::arg("names"), py::arg("scale"), py::arg("seed"));
}

}  // namespace kivo::mox_api::python
