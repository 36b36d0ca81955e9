// The module functions that start, configure and measure the session.
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/MemoryManager"
#include "mox_api/src/lib/py_mox_api/PathArguments"
#include "mox_api/src/lib/py_mox_api/TorchInterop"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// Sorted, so that the refusal lists the names in a fixed order.
const std::map<std::string, BitfileStrategy> kStrategyNames = {
    {"default", BitfileStrategy::kDefault},
    {"none", BitfileStrategy::kNone},
    {"static", BitfileStrategy::kStaticDistribution},
    {"static_distribution", BitfileStrategy::kStaticDistribution},
    {"lru", BitfileStrategy::kLru},
};

void set_bitfile_strategy(const std::string& name) {
  auto found = kStrategyNames.find(name);
  if (found == kStrategyNames.end()) {
    std::vector<std::string> names;
    for (const auto& entry : kStrategyNames) names.push_back(entry.first);
    throw_module_error("Unknown bitfile strategy \"" + name + "\"! Supported options are: " + qv::format_compact(names));
  }
  config_mutable().bitfile_strategy = found->second;
}

void disable_bitfile_distribution(bool disable) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning,
                   "disable_bitfile_distribution() is deprecated, use set_bitfile_strategy() instead.", 1) != 0) {
    throw py::error_already_set();
  }
  config_mutable().bitfile_strategy = disable ? BitfileStrategy::kNone : BitfileStrategy::kStaticDistribution;
}

// A rank past 32 bits does not convert (TypeError); a negative one is
// refused before the configuration is asked for.
void set_dynamic_rank(Int<int32_t, "rank"> rank) {
  if (rank.value < 0) throw std::out_of_range("Cannot set dynamic rank to an invalid value");
  config_mutable().dynamic_rank = rank.value;
}

py::object test_mpi_get_tensor(Int<uint64_t, "size"> size) {
  const std::vector<uint64_t> shape = {size.value};
  const runtime::ContiguousTensorLayout layout(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  import_torch();
  py::object tensor = layout_to_tensor(layout);
  std::byte* data = torch_data_pointer(tensor);
  {
    py::gil_scoped_release released;
    unwrap(mpi_util::test_mpi_get_tensor(layout, data));
  }
  return tensor;
}

// A setter of one field of the configuration, refused after initialisation.
// `Argument` is the form the binding takes the value in (bool, Int<...>).
template <auto Field, typename Argument>
auto setter() {
  return [](Argument value) { config_mutable().*Field = argument_value(value); };
}
// A job has no memory-copy program: what it serves (swapping, the memory
// debug areas) is refused there, so asking for one is refused as well.
template <auto Field>
auto memcopy_setter(std::string_view operation) {
  return [operation](bool value) {
    if (value && mpi_dispatcher.read()->enabled.load() && mpi_util::is_multirank()) {
      throw_module_error(std::string(operation) + ": not implemented");
    }
    config_mutable().*Field = value;
  };
}
template <auto Field>
auto negated_setter() {
  return [](bool value) { config_mutable().*Field = !value; };
}

// Sizes in bytes, as the configuration keeps them; -1 or past 64 bits is
// refused, never wrapped.
using Size = Int<uint64_t, "size">;

void define_size_setters(py::module_& m) {
  m.def("override_host_size", setter<&MoxApiConfig::override_host_size, Size>());
  m.def("override_ddr_size", setter<&MoxApiConfig::override_ddr_size, Size>());
  m.def("override_hbm_size", setter<&MoxApiConfig::override_hbm_size, Size>());
  m.def("override_host_swap_area_size", setter<&MoxApiConfig::override_host_swap_area_size, Size>());
  m.def("override_ddr_swap_area_size", setter<&MoxApiConfig::override_ddr_swap_area_size, Size>());
  m.def("override_hbm_swap_area_size", setter<&MoxApiConfig::override_hbm_swap_area_size, Size>());
  m.def("set_ddr_segment_size_limit", setter<&MoxApiConfig::ddr_segment_size_limit, Int<uint64_t, "limit">>());
}

void define_switch_setters(py::module_& m) {
  m.def("set_strip_wasm", setter<&MoxApiConfig::strip_wasm, bool>());
  m.def("set_migrate_syminit_to_ddr", setter<&MoxApiConfig::migrate_syminit_to_ddr, bool>(), py::arg("enable") = true);
  m.def("set_target_runtime_version", [](const std::string& v) { config_mutable().set_target_runtime_version(v); });
  m.def("set_target_ombrel_version", [](const std::string& v) { config_mutable().set_target_ombrel_version(v); });
  m.def("always_load_memcopy_dbn", memcopy_setter<&MoxApiConfig::always_load_memcopy_dbn>("always_load_memcopy_dbn"));
  m.def("enable_memory_debug", memcopy_setter<&MoxApiConfig::enable_memory_debug>("enable_memory_debug"));
  m.def("disable_hbm_lru_cache", negated_setter<&MoxApiConfig::hbm_lru_cache>(), py::arg("disable") = true);
  m.def("enable_runtime_dtype_conversion", setter<&MoxApiConfig::runtime_dtype_conversion, bool>(),
        py::arg("enable") = true);
  m.def("set_bitfile_strategy", &set_bitfile_strategy);
  m.def("disable_bitfile_distribution", &disable_bitfile_distribution, py::arg("disable") = true);
}

// Each loading thread is a queue of the device session, which takes at most
// 4096 queues, two of them the runtime's own: a larger count would only fail
// the first load, with a refusal of the session that names no count. None
// at all would leave the loads no queue.
constexpr uint32_t kMaxCheckpointLoadingThreads = 4094;

void set_checkpoint_loading_threads(Int<uint32_t, "threads"> given) {
  const uint32_t threads = given.value;
  if (threads == 0) {
    throw py::value_error("The checkpoint loading thread count must be at least 1 (each thread is a queue of the "
                          "device session, and the loads need one), but is 0");
  }
  if (threads > kMaxCheckpointLoadingThreads) {
    throw py::value_error(qv::format("The checkpoint loading thread count must be at most {} (the device session takes "
                                     "at most 4096 queues, 2 of them the runtime's own), but is {}",
                                     kMaxCheckpointLoadingThreads, threads));
  }
  config_mutable().checkpoint_loading_threads = threads;
}

// The tensor loading threads are one pool of host threads that copy tensors
// to and from the device; the session starts them all at once. 1024 is many
// times the cores of any host this runs on, so more only spend memory (each
// thread reserves a stack) and, towards the system's thread limit, fail the
// start after making tens of thousands of threads. None would leave the
// synchronous transfers no thread.
using TensorLoadingThreads = Int<uint32_t, "threads", 1, 1024>;

void define_loading_setters(py::module_& m) {
  m.def("set_checkpoint_loading_threads", &set_checkpoint_loading_threads);
  m.def("set_tensor_loading_threads", setter<&MoxApiConfig::tensor_loading_threads, TensorLoadingThreads>());
  m.def("set_scale_out_error_trunc", setter<&MoxApiConfig::scale_out_error_trunc, Int<uint32_t, "length">>());
  m.def("try_limit_checkpoint_loading_memory",
        setter<&MoxApiConfig::try_limit_checkpoint_loading_memory, Int<uint64_t, "bytes">>());
  m.def("disable_parallel_checkpoint_shard_loading", negated_setter<&MoxApiConfig::parallel_checkpoint_shard_loading>(),
        py::arg("disable") = true);
  m.def("lazy_checkpoint_shard_loading", setter<&MoxApiConfig::lazy_checkpoint_shard_loading, bool>(),
        py::arg("enable") = true);
  m.def("set_dynamic_rank", &set_dynamic_rank);
  m.def("dynamic_rank", [] { return config().dynamic_rank; });
  m.def("set_debug_mode", setter<&MoxApiConfig::debug_mode, bool>(), py::arg("enable") = true);
}

}  // namespace

void define_session_start(py::module_& m) {
  m.def("initialized", &initialized);
  m.def("initialize", [] { (void)get_mm(); });
}

void define_configuration_pass(py::module_& m) {
  // Before the session starts there is nothing to prepare, and opening a
  // phase must not start it.
  m.def("begin_configuration", [] {
    Checkpoint::begin_configuration();
    if (initialized()) Checkpoint::prepare_for_reallocation(*write_mm());
  });
  m.def("finalize_configuration", [] { unwrap(Checkpoint::finalize_configuration(*write_mm())); });
  m.def("optimize_hbm_switching", [] { unwrap(Checkpoint::optimize_hbm_swapping(*write_mm())); });
}

void define_scale_out(py::module_& m) {
  m.def("enable_scale_out", &mpi_util::enable_scale_out);
  m.def("kill_followers", [] { unwrap(mpi_util::kill_followers()); }, py::call_guard<py::gil_scoped_release>());
  m.def("test_mpi_command", [] { unwrap(mpi_util::test_mpi_command()); }, py::call_guard<py::gil_scoped_release>());
  m.def("test_mpi_get_tensor", &test_mpi_get_tensor);
  m.def(
      "launch_follower", [](const PathArgument& path) { launch_follower(path_argument(path, "follower_path")); },
      py::arg("follower_path") = "", py::call_guard<py::gil_scoped_release>());
}

void define_statistics_and_setters(py::module_& m) {
  m.def(
      "total_bytes_allocated",
      [](Int<uint32_t, "vsnode_id"> vsnode_id, const std::string& location, Int<uint8_t, "hbm_pool_id"> hbm_pool_id) {
        return unwrap(read_mm()->total_bytes_allocated(vsnode_id.value, location, hbm_pool_id.value));
      },
      py::arg("vsnode_id") = 0, py::arg("location") = "ddr", py::arg("hbm_pool_id") = 0);
  m.def("total_ddr_bytes_allocated", [] { return read_mm()->total_ddr_bytes_allocated(); });
  m.def("total_hbm_bytes_allocated", [] { return read_mm()->total_hbm_bytes_allocated(); });
  define_size_setters(m);
  define_switch_setters(m);
  define_loading_setters(m);
  m.def("cancel_all", &cancel_all);
  // Refused at the set, as every other path: cut at a NUL, the bundle would
  // be looked for in another directory when a swappable program is built.
  m.def("set_memcopy_bundle_path",
        [](const PathArgument& path) { config_mutable().memcopy_bundle_path = path_argument(path, "path"); });
}

}  // namespace kivo::mox_api::python
