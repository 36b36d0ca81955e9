// The DBN methods that set a checkpoint's host attributes and read an
// instruction's counters. Neither consults the program itself: the checkpoint
// knows its schedules.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "kivo/mox_api/Checkpoint"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"
#include "mox_api/src/lib/py_mox_api/MemoryManager"
#include "runtime/src/lib/utils/RwLock"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

using HostAttribute = Int<int64_t, "each value of host_attributes">;

// The manager first, then the checkpoint: the module's lock order.
void set_host_attributes(const MLApp&, CheckpointLock& checkpoint,
                         const std::unordered_map<std::string, HostAttribute>& given) {
  // Unwraps the values into the plain map the checkpoint takes, before either lock is held. The
  // names are already unique as keys of the given map, so emplace drops none.
  std::unordered_map<std::string, int64_t> host_attributes;
  for (const auto& [name, value] : given) host_attributes.emplace(name, value.value);
  // The manager is not used by name; its guard is just held across the change. Guards are
  // destroyed in reverse order, so the checkpoint is released first.
  runtime::WriteGuard<MoxMemoryManager> manager = write_mm();
  runtime::WriteGuard<Checkpoint> locked = write_locked(checkpoint, kCheckpointName);
  unwrap(locked->set_host_attributes(host_attributes));
}

// Only reads, so it takes the checkpoint's read lock and, unlike the setter, no manager lock. The
// returned map is built before the guard is destroyed. It is ordered, so the Python dict lists the
// counters sorted by name.
std::map<std::string, uint64_t> get_runtime_counters(const MLApp&, const CheckpointLock& checkpoint,
                                                     const std::string& schedule, Int<uint32_t, "instr"> instr,
                                                     const std::string& type_str) {
  runtime::ReadGuard<Checkpoint> locked = read_locked(checkpoint, kCheckpointName);
  return unwrap(locked->get_runtime_counters(schedule, instr.value, type_str));
}

}  // namespace

void define_dbn_queries(DbnClass& cls) {
  // The program is the bound self, which pybind11 passes first; that is why both functions take an
  // MLApp they leave unnamed.
  cls.def("set_host_attributes", &set_host_attributes, py::arg("checkpoint"), py::arg("host_attributes"));
  cls.def("get_runtime_counters", &get_runtime_counters, py::arg("checkpoint"), py::arg("schedule"),
          py::arg("instr"), py::arg("type_str"));
}

}  // namespace kivo::mox_api::python
