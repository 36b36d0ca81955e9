// The Checkpoint class: one loaded checkpoint, reached only through its
// reader/writer lock. Queries take the checkpoint's read lock; what plans,
// moves or activates memory takes the memory manager's write lock, then the
// checkpoint's. Results are converted after the locks are released.
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/FileError"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/MemoryManager"
#include "mox_api/src/lib/py_mox_api/PathArguments"
#include "mox_api/src/lib/py_mox_api/PythonTypeName"
#include "mox_api/src/lib/py_mox_api/TensorViewHolder"
#include "mox_api/src/lib/py_mox_api/TorchInterop"
#include "mox_api/src/lib/py_mox_api/UnboundCategories"
#include "qvbase/strings/Strings"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

using CheckpointRead = runtime::ReadGuard<Checkpoint>;

CheckpointRead read(const CheckpointLock& lock) { return read_locked(lock, kCheckpointName); }

// The manager's write lock, then the checkpoint's; released in reverse order.
struct ManagerAndCheckpoint {
  runtime::WriteGuard<MoxMemoryManager> manager;
  runtime::WriteGuard<Checkpoint> checkpoint;
  explicit ManagerAndCheckpoint(CheckpointLock& lock)
      : manager(write_mm()), checkpoint(write_locked(lock, kCheckpointName)) {}
};

constexpr const char* kGetTensorsDoc =
    "Fetch checkpoint tensors from device memory via DMA.\n"
    "\n"
    "Args:\n"
    "    names: List of DBN symbol names to fetch.\n"
    "\n"
    "Returns:\n"
    "    dict[str, torch.Tensor]: Mapping from symbol name to a CPU tensor containing the current device value. Each "
    "tensor has the shape and dtype of the corresponding DBN symbol's logical layout.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a name is not present in this checkpoint.";

std::shared_ptr<runtime::TensorLayout> symbol_properties(const CheckpointLock& lock, const std::string& name) {
  std::shared_ptr<const runtime::TensorLayout> layout = read(lock)->kivo_tensor_layout(name);
  if (layout) return std::const_pointer_cast<runtime::TensorLayout>(layout);
  throw py::value_error("DBN \"" + read(lock)->dbn_path() + "\" does not have a tensor \"" + name + "\"");
}

bool is_activated(const CheckpointLock& lock) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning,
                   "Checkpoint.is_activated() is deprecated, use Checkpoint.activated instead.", 1) != 0) {
    PyErr_Clear();  // the outcome of the warning is not looked at
  }
  return read(lock)->activated();
}

void define_symbols_and_groups(CheckpointClass& cls) {
  cls.def("get_symbols", [](const CheckpointLock& lock) { return read(lock)->kivo_tensors(); });
  cls.def("get_symbol_properties", &symbol_properties, py::arg("name"));
  cls.def("symbol_id_to_name", [](const CheckpointLock& lock, const runtime::physical_tensor_id_t& id) {
    return unwrap(read(lock)->symbol_id_to_name(id));
  });
  cls.def("symbol_name_to_ids", [](const CheckpointLock& lock, const std::string& name) {
    return unwrap(read(lock)->symbol_name_to_ids(name));
  });
  cls.def("set_io_sharing_group", [](CheckpointLock& lock, const std::string& group) {
    ManagerAndCheckpoint locked(lock);
    unwrap(locked.checkpoint->set_io_sharing_group(*locked.manager, group));
  });
  cls.def("add_to_execution_group", [](CheckpointLock& lock, const CheckpointLock& other) {
    ManagerAndCheckpoint(lock).checkpoint->add_to_execution_group(other);
  });
  cls.def("reset_execution_group",
          [](CheckpointLock& lock) { ManagerAndCheckpoint(lock).checkpoint->reset_execution_group(); });
  cls.def("dbg_set_layeralloc_priority", [](CheckpointLock& lock, Int<int32_t, "priority"> priority) {
    ManagerAndCheckpoint locked(lock);
    locked.checkpoint->set_layeralloc_priority(*locked.manager, priority.value);
  });
}

[[noreturn]] void raise_os_error(int error_number, const std::string& path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// A directory or file that the system refuses raises the OSError that
// Python's own file functions would (PermissionError, NotADirectoryError,
// OSError with ENOSPC, ...), naming the destination or the file in it.
void save(const CheckpointLock& lock, const std::string& path) {
  qv::Result<void> saved = read(lock)->save(path);
  if (!saved.is_ok()) {
    const FileError* file = saved.error()->find_payload<FileError>();
    if (file != nullptr) raise_os_error(file->error_number, file->path);
  }
  unwrap(std::move(saved));
}

void define_hbm_copy_and_activation(CheckpointClass& cls) {
  cls.def("dbg_invalidate_hbm_copy", [](CheckpointLock& lock) {
    ManagerAndCheckpoint locked(lock);
    locked.checkpoint->dbg_invalidate_hbm_copy(*locked.manager);
  });
  cls.def("has_hbm_copy", [](const CheckpointLock& lock) { return read(lock)->has_hbm_copy(); });
  cls.def("ensure_hbm_copy", [](CheckpointLock& lock) {
    ManagerAndCheckpoint locked(lock);
    unwrap(with_unbound_categories(*locked.checkpoint,
                                   locked.checkpoint->ensure_hbm_copy_on_every_rank(*locked.manager), nullptr));
  });
  cls.def("release_hbm_copy", [](CheckpointLock& lock) {
    ManagerAndCheckpoint locked(lock);
    locked.checkpoint->release_hbm_copy(*locked.manager);
  });
  cls.def("is_activated", &is_activated);
  cls.def_property_readonly("activated", [](const CheckpointLock& lock) { return read(lock)->activated(); });
  cls.def("ensure_activated", [](CheckpointLock& lock) {
    ManagerAndCheckpoint locked(lock);
    locked.checkpoint->ensure_activated_on_every_rank(*locked.manager);
  });
  cls.def("deactivate", [](CheckpointLock& lock) {
    ManagerAndCheckpoint locked(lock);
    locked.checkpoint->deactivate_on_every_rank(*locked.manager);
  });
  cls.def(
      "reload",
      [](CheckpointLock& lock, const PathArgument& new_path) {
        ManagerAndCheckpoint locked(lock);
        unwrap(with_unbound_categories(*locked.checkpoint,
                                       locked.checkpoint->load(*locked.manager, path_argument(new_path, "new_path")),
                                       nullptr));
      },
      py::arg("new_path") = "");
  cls.def(
      "save", [](const CheckpointLock& lock, const PathArgument& path) { save(lock, path_argument(path, "path")); },
      py::arg("path") = "");
}

// Inputs and outputs lie in IO memory that the program's checkpoints share.
// Writing one while another checkpoint holds that memory would rewrite that
// checkpoint's inputs behind its back, and mark this one's valid over memory
// it does not hold: the write takes the memory over first, as a run does.
void take_io_memory_to_write(CheckpointLock& lock, const std::unordered_map<std::string, py::object>& tensors) {
  {
    CheckpointRead checkpoint = read(lock);
    checkpoint->settle_follower_takeovers();
    const CheckpointImpl& impl = checkpoint->implementation();
    if (impl.holds_io_memory()) return;
    if (std::none_of(tensors.begin(), tensors.end(),
                     [&](const auto& entry) { return impl.names_io_tensor(entry.first); })) {
      return;
    }
  }
  // In a job the memory is taken on every rank: a write goes to the
  // followers' memory as it is.
  ManagerAndCheckpoint locked(lock);
  unwrap(locked.checkpoint->ensure_hbm_copy(*locked.manager, false));
}

void set_tensors(CheckpointLock& lock, const std::unordered_map<std::string, py::object>& tensors) {
  take_io_memory_to_write(lock, tensors);
  CheckpointRead checkpoint = read(lock);
  import_torch();
  std::vector<py::object> keep_alive;
  const CheckpointImpl::UserTensors converted = extract_inputs(tensors, "tensors", keep_alive);
  std::vector<std::string> names;
  for (const auto& entry : tensors) names.push_back(entry.first);
  py::gil_scoped_release writing;
  unwrap(with_unbound_categories(*checkpoint, checkpoint->set_tensors(converted), &names));
}

// Nothing is read unless every name is a tensor of the checkpoint. A name
// is a checkpoint tensor's, as set_tensors takes it (a tied weight reads its
// first symbol), or a symbol's.
py::dict get_tensors(const CheckpointLock& lock, const std::vector<std::string>& names) {
  CheckpointRead checkpoint = read(lock);
  import_torch();
  py::dict result;
  CheckpointImpl::UserTensors buffers;
  for (const std::string& name : names) {
    if (buffers.contains(name)) continue;
    std::shared_ptr<const runtime::TensorLayout> layout = checkpoint->read_tensor_layout(name);
    if (!layout) throw py::value_error("Checkpoint does not have symbol \"" + qv::nul_escaped(name) + "\"");
    // Callers read the same tensors again and again and drop the results.
    py::object tensor = layout_to_recyclable_tensor(layout->logical_layout);
    buffers.emplace(name, tensor_to_user_tensor(tensor));
    result[py::str(name)] = std::move(tensor);
  }
  // Another checkpoint's inputs and outputs lie there now, or bytes this one
  // never wrote.
  checkpoint->settle_follower_takeovers();
  for (const std::string& name : names) {
    if (!checkpoint->implementation().io_value_lost(name)) continue;
    throw std::runtime_error("[mox_api][error]: Tensor \"" + name +
                             "\" holds no value of this checkpoint: its IO memory was taken over by another "
                             "checkpoint, or it was never written; write it, or run, before reading it");
  }
  {
    py::gil_scoped_release reading;
    unwrap(with_unbound_categories(*checkpoint, checkpoint->get_tensors(buffers), &names));
  }
  return result;
}

// A symbol's own name, or else a checkpoint tensor's (a tied weight) for its
// first symbol, as get_tensors and set_tensors take it.
std::string symbol_to_view(const Checkpoint& checkpoint, const std::string& name) {
  if (checkpoint.kivo_tensor_layout(name)) return name;
  const std::vector<std::string> symbols = checkpoint.implementation().symbol_targets(name);
  return symbols.empty() ? name : symbols.front();
}

// A view of one checkpoint tensor; with `allocate`, over fresh device memory.
// A failure is raised as `Refusal`, with the printed error. The view keeps
// the checkpoint alive.
template <typename Refusal>
std::shared_ptr<TensorLock> view(const std::shared_ptr<CheckpointLock>& lock, const std::string& name, bool allocate) {
  qv::Result<MoxTensor> made = [&] {
    ManagerAndCheckpoint locked(*lock);
    const std::vector<std::string> names = {name};
    return with_unbound_categories(*locked.checkpoint,
                                   locked.checkpoint->mox_tensor(symbol_to_view(*locked.checkpoint, name),
                                                                 allocate ? &*locked.manager : nullptr),
                                   &names);
  }();
  if (!made.is_ok()) throw Refusal(qv::format("{}", *made.error()));
  return view_holding(lock, std::move(*made));
}

std::shared_ptr<TensorLock> get_tensor(const std::shared_ptr<CheckpointLock>& lock, const std::string& key,
                                       bool allocate) {
  if (logging::verbose_level >= 2) {
    std::fprintf(stderr, "[mox_api][debug]: [py get_tensor] key=%s, allocate=%d\n", key.c_str(), allocate ? 1 : 0);
    std::fflush(stderr);
  }
  return view<py::value_error>(lock, key, allocate);
}

// Of the names get_tensor takes, as it takes them (a tied weight's
// checkpoint name is its first symbol's view); a name it would refuse is
// refused here too, not answered False.
bool is_tensor_validated(const CheckpointLock& lock, const std::string& name) {
  CheckpointRead checkpoint = read(lock);
  const std::string view_name = symbol_to_view(*checkpoint, name);
  if (checkpoint->is_tensor_validated(view_name)) return true;
  const bool described = checkpoint->implementation().dbn_info->mox_metadata->tensors().contains(view_name);
  if (!described && !checkpoint->kivo_tensor_layout(view_name)) {
    throw py::value_error("Unknown tensor \"" + qv::nul_escaped(name) + "\"!");
  }
  return false;
}

// Python asks only for names the class does not have.
std::shared_ptr<TensorLock> tensor_attribute(const std::shared_ptr<CheckpointLock>& lock, const std::string& name) {
  return view<py::attribute_error>(lock, name, false);
}

// The views first, in name order, then the manager and the checkpoint; the
// views are let go last.
void activate_tensors(CheckpointLock& lock, const std::map<std::string, std::shared_ptr<TensorLock>>& tensors) {
  for (const auto& [name, tensor] : tensors) {
    if (!tensor) throw py::type_error("tensors[\"" + name + "\"] must be a lvu_engine.LVUTensor, but is NoneType");
  }
  std::vector<runtime::ReadGuard<MoxTensor>> views;
  std::map<std::string, std::reference_wrapper<const MoxTensor>> bound;
  for (const auto& [name, tensor] : tensors) {
    views.push_back(read_locked(*tensor, kMoxTensorName));
    bound.emplace(name, std::cref(*views.back()));
  }
  runtime::ReadGuard<MoxMemoryManager> manager = read_mm();
  runtime::WriteGuard<Checkpoint> checkpoint = write_locked(lock, kCheckpointName);
  unwrap(checkpoint->activate_tensors(bound));
}

// An int of the signed 32-bit range; the refusal names the argin and the value.
int32_t argin_int(const std::string& name, const py::object& value) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0 && number >= INT32_MIN && number <= INT32_MAX) return static_cast<int32_t>(number);
  throw py::value_error(qv::format("Argin {} must be an int from {} to {} or a float, but is {}", qv::nul_escaped(name),
                                   INT32_MIN, INT32_MAX, py::str(value).cast<std::string>()));
}

// An int (anything with __index__: bool, numpy's integers) as a signed 32-bit
// value, a float as the bits of a single-precision one; both before any lock.
void set_argins(CheckpointLock& lock, const std::unordered_map<std::string, py::object>& argins,
                const std::string& schedule) {
  std::unordered_map<std::string, runtime::KivoArgin> values;
  for (const auto& [name, value] : argins) {
    if (PyFloat_Check(value.ptr())) {
      values.emplace(name, std::bit_cast<uint32_t>(value.cast<float>()));
    } else if (const py::object index = python_index(value)) {
      values.emplace(name, static_cast<uint32_t>(argin_int(name, index)));
    } else {
      throw py::type_error("Argin " + qv::nul_escaped(name) + " must be int or float!");
    }
  }
  runtime::ReadGuard<MoxMemoryManager> manager = read_mm();
  runtime::WriteGuard<Checkpoint> checkpoint = write_locked(lock, kCheckpointName);
  unwrap(checkpoint->set_argins(values, schedule));
}

void define_tensor_access(CheckpointClass& cls) {
  cls.def("set_tensors", &set_tensors, py::arg("tensors"));
  cls.def("get_tensors", &get_tensors, py::arg("names"), kGetTensorsDoc);
  cls.def("path", [](const CheckpointLock& lock) { return read(lock)->path(); });
  cls.def("get_tensor", &get_tensor, py::arg("key"), py::arg("allocate") = false);
  cls.def("is_tensor_validated", &is_tensor_validated, py::arg("name"));
  cls.def("__getattr__", &tensor_attribute);
  cls.def("activate_tensors", &activate_tensors, py::arg("tensors"));
  cls.def("set_argins", &set_argins);
}

// `"a", "b"`, in name order.
std::string quoted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
  return text.empty() ? "none" : text;
}

// A name that is no input of the checkpoint would mark nothing: a typo must
// not pass for a mark.
void refuse_unknown_input(const Checkpoint& checkpoint, const std::string& name) {
  const auto& inputs = checkpoint.implementation().input_targets;
  if (inputs.contains(name)) return;
  std::vector<std::string> names;
  for (const auto& entry : inputs) names.push_back(entry.first);
  throw py::value_error("Checkpoint has no input \"" + qv::nul_escaped(name) + "\"! Its inputs: " +
                        quoted_names(names) + ".");
}

void mark_input_valid(const CheckpointLock& lock, const std::string& name) {
  CheckpointRead checkpoint = read(lock);
  refuse_unknown_input(*checkpoint, name);
  checkpoint->mark_input_valid(name);
}

// Every name is checked before any is marked.
void mark_inputs_valid(const CheckpointLock& lock, const py::args& arguments) {
  std::vector<std::string> names;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!py::isinstance<py::str>(arguments[i])) {
      throw py::type_error(qv::format("mark_inputs_valid() argument {} must be a str, but is {}", i + 1,
                                      python_type_name(arguments[i])));
    }
    names.push_back(arguments[i].cast<std::string>());
  }
  CheckpointRead checkpoint = read(lock);
  for (const std::string& name : names) refuse_unknown_input(*checkpoint, name);
  for (const std::string& name : names) checkpoint->mark_input_valid(name);
}

void mark_schedule_inputs_valid(const CheckpointLock& lock, const std::optional<std::string>& schedule) {
  CheckpointRead checkpoint = read(lock);
  if (schedule && !checkpoint->implementation().dbn_info->schedule_indices.contains(*schedule)) {
    throw_module_error("Unknown schedule: \"" + qv::nul_escaped(*schedule) + "\"!" +
                       checkpoint->implementation().known_schedules());
  }
  checkpoint->mark_schedule_inputs_valid(schedule ? qv::optional<std::string>(*schedule)
                                                  : qv::optional<std::string>(qv::nullopt));
}

// Tensor-set checkpoints of one category each; the facade locks a tensor set
// it binds or unbinds after the manager and the checkpoint.
void define_tensor_sets(CheckpointClass& cls) {
  cls.def(
      "create_tensor_set_checkpoint",
      [](CheckpointLock& lock, const std::string& category_name, const PathArgument& checkpoint_path) {
        ManagerAndCheckpoint locked(lock);
        return unwrap(locked.checkpoint->create_tensor_set_checkpoint(*locked.manager, category_name,
                                                                      path_argument(checkpoint_path, "checkpoint_path")));
      },
      py::arg("category_name"), py::arg("checkpoint_path"));
  cls.def(
      "get_tensor_set_checkpoint",
      [](CheckpointLock& lock, const std::string& category_name) {
        ManagerAndCheckpoint locked(lock);
        return unwrap(locked.checkpoint->get_tensor_set_checkpoint(*locked.manager, category_name));
      },
      py::arg("category_name"));
  // None would reach the facade as a null tensor set, which it would lock:
  // it is refused before any lock (the holder's conversion refuses it too).
  cls.def(
      "activate_tensor_set_checkpoint",
      [](CheckpointLock& lock, const std::string& category_name, const TensorSetHandle& tensor_set) {
        if (!tensor_set) throw py::type_error("tensor_set_checkpoint must be a TensorSetCheckpoint, not None");
        ManagerAndCheckpoint locked(lock);
        unwrap(locked.checkpoint->activate_tensor_set_checkpoint(*locked.manager, tensor_set, category_name));
      },
      py::arg("category_name"), py::arg("tensor_set_checkpoint"));
  cls.def(
      "deactivate_tensor_set_checkpoint",
      [](CheckpointLock& lock, const std::string& category_name) {
        ManagerAndCheckpoint locked(lock);
        locked.checkpoint->deactivate_tensor_set_checkpoint(*locked.manager, category_name);
      },
      py::arg("category_name"));
}

void define_input_validation_and_areas(CheckpointClass& cls) {
  cls.def("mark_input_valid", &mark_input_valid);
  cls.def("mark_inputs_valid", &mark_inputs_valid);
  cls.def("mark_schedule_inputs_valid", &mark_schedule_inputs_valid);
  cls.def("mark_all_schedule_inputs_valid",
          [](const CheckpointLock& lock) { mark_schedule_inputs_valid(lock, std::nullopt); });
  cls.def("dbg_get_allocation_size",
          [](const CheckpointLock& lock, const std::string& kind, Int<uint32_t, "vsnode_id"> vsnode_id,
             const std::string& location, Int<uint8_t, "hbm_pool_id"> hbm_pool_id) {
            return unwrap(read(lock)->dbg_get_allocation_size(kind, vsnode_id.value, location, hbm_pool_id.value));
          });
  cls.def("dbg_get_allocation_layer",
          [](const CheckpointLock& lock) { return unwrap(read(lock)->dbg_get_allocation_layer()); });
  cls.def("dbg_get_conflict_ids", [](const CheckpointLock& lock, const std::string& kind) {
    return unwrap(read(lock)->dbg_get_conflict_ids(kind));
  });
  define_tensor_sets(cls);
  cls.def("checksum_area", [](CheckpointLock& lock, const std::string& area) {
    ManagerAndCheckpoint locked(lock);
    return unwrap(locked.checkpoint->checksum_area(area, *locked.manager));
  });
  cls.def("fill_area", [](CheckpointLock& lock, const std::string& area, Int<uint64_t, "value"> value) {
    ManagerAndCheckpoint locked(lock);
    unwrap(locked.checkpoint->fill_area(area, *locked.manager, value.value));
  });
}

}  // namespace

void define_tensor_set_checkpoint(TensorSetClass& cls) {
  cls.def("load", [](TensorSetLock& lock, const PathArgument& path) {
    runtime::WriteGuard<MoxMemoryManager> manager = write_mm();
    runtime::WriteGuard<TensorSetCheckpoint> tensor_set = write_locked(lock, kTensorSetCheckpointName);
    unwrap(tensor_set->load(*manager, path_argument(path, "path"), false));
  });
  cls.def("has_hbm_copy", [](const TensorSetLock& lock) {
    return read_locked(lock, kTensorSetCheckpointName)->has_hbm_copy();
  });
}

void define_checkpoint(CheckpointClass& cls) {
  define_symbols_and_groups(cls);
  define_hbm_copy_and_activation(cls);
  define_tensor_access(cls);
  define_input_validation_and_areas(cls);
}

}  // namespace kivo::mox_api::python
