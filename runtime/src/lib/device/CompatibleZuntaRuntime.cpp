/*
 * Loads the device runtime and conversion libraries and fills a table of function pointers, so the
 * rest of the program calls the runtime through that table instead of linking to it. The target
 * version decides how gated entries are filled: from the library when the target is new enough,
 * otherwise with a stub that fails when called. Ungated functions must be present, or loading
 * itself reports the missing symbol. The version check comes first, then both libraries are
 * opened, then symbols are looked up group by group.
 */
#include "runtime/src/lib/device/CompatibleZuntaRuntime"

#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime::utils {
namespace {

// A function name usable as a template argument.
template <size_t N>
struct FixedName {
  // Holds the characters themselves, since a string literal cannot be a template argument. N
  // counts the terminating null, so text is usable as a C string.
  char text[N];
  constexpr FixedName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Reports both the function and the first version that has it, so a call to a stub explains
// itself.
[[noreturn]] void called_too_old(const char* name, const Version& gate) {
  KIVO_FATAL("ERROR: Called {}, but this function isn't available before Zunta Runtime Version {}!",
                    std::string_view(name), gate.str());
}

// Stands in for a function the target device runtime does not have yet.
template <FixedName Name, Version Gate, typename Fn>
struct ErrorTooOld;

// Matching on the function pointer type gives the stub exactly the signature of the slot it fills,
// so its address can be stored there without a cast.
template <FixedName Name, Version Gate, typename R, typename... Args>
struct ErrorTooOld<Name, Gate, R (*)(Args...)> {
  // Needs no return statement whatever R is, because called_too_old does not return.
  static R call(Args...) { called_too_old(Name.text, Gate); }
};

// Gates compare major and minor only.
bool gate_open(const Version& target, const Version& gate) { return target.is_backward_compatible_with(gate); }

// dlerror returns null when no error is pending, and a std::string must not be built from null.
// Reading the message also clears it, so it can be fetched only once per failure.
std::string last_dl_error() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

// The directory this library was loaded from.
std::string own_directory() {
  Dl_info info{};
  // Looks up the address of this very function, which lies in the library that contains this code.
  // An empty result means the directory is unknown, and open_library then skips its second
  // attempt.
  if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Opens `file` by plain name through the loader's search (LD_LIBRARY_PATH,
// then our run-time search path: our own directory). A loader call made
// through an interposed dlopen (as under AddressSanitizer) loses our search
// path, so our own directory is then tried explicitly. On failure `error`
// holds the loader's message for the plain name.
void* open_library(const char* file, std::string& error) {
  if (void* library = dlopen(file, RTLD_LAZY)) return library;
  // Saved before the second attempt, which would replace the loader's pending message.
  error = last_dl_error();
  const std::string directory = own_directory();
  if (directory.empty()) return nullptr;
  void* library = dlopen((directory + "/" + file).c_str(), RTLD_LAZY);
  // Drops the message a failed second attempt may have left, so it cannot be mistaken for a later
  // error.
  dlerror();
  return library;
}

// Fn is deduced from the table field, so the cast below follows the field's declared type. Nothing
// checks that the library's function really has that signature, so the declaration must agree with
// it.
template <typename Fn>
void look_up(void* library, const char* name, Fn& slot) {
  // Clears any older error, so the message read after a failed dlsym belongs to this symbol.
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    const std::string error = last_dl_error();
    ::kivo::logging::assert_failed(__FILE__, __LINE__, std::string("rt->") + name,
                              qv::format("Can't load C zunta-runtime symbol \"{}\": {}", std::string_view(name),
                                         error));
  }
  slot = reinterpret_cast<Fn>(address);
}

}  // namespace

// One name serves as both the symbol text and the table field, so the two cannot drift apart. It
// expects a pointer-like variable called rt in the calling scope.
#define KIVO_BIND(library, name) look_up(library, #name, rt->name)
// Also expects a variable called target in scope. When the gate is closed the library is not
// searched at all, so an older runtime without the symbol still loads. For such a target,
// zunta_get_counters points at a stub and fails only if someone calls it.
#define KIVO_BIND_GATED(library, name, gate)                                \
  do {                                                                      \
    if (gate_open(target, gate)) {                                          \
      KIVO_BIND(library, name);                                             \
    } else {                                                                \
      rt->name = &ErrorTooOld<#name, gate, decltype(rt->name)>::call;       \
    }                                                                       \
  } while (0)

namespace {

// The device runtime's raw data, schedules and the session.
void bind_data_and_schedules(void* lib, const Version& target, CompatibleZuntaRuntime* rt) {
  KIVO_BIND(lib, zunta_get_raw_data);
  KIVO_BIND(lib, zunta_set_raw_data);
  KIVO_BIND(lib, zunta_allreduce_raw_data);
  KIVO_BIND(lib, zunta_destroy_schedule_attr);
  KIVO_BIND(lib, zunta_create_schedule_attr);
  KIVO_BIND(lib, zunta_set_schedule_attr_flag);
  KIVO_BIND(lib, zunta_create_schedule);
  KIVO_BIND(lib, zunta_configure_schedule);
  KIVO_BIND(lib, zunta_destroy_schedule);
  KIVO_BIND(lib, zunta_run_schedule);
  KIVO_BIND(lib, zunta_destroy);
  KIVO_BIND(lib, zunta_create);
}

// The device runtime's tensors, queues and events, tensor and argument dictionaries and lists, sections, counters.
void bind_tensors_and_arguments(void* lib, const Version& target, CompatibleZuntaRuntime* rt) {
  KIVO_BIND(lib, zunta_set_tensors_property);
  KIVO_BIND(lib, zunta_set_tensors);
  KIVO_BIND(lib, zunta_get_tensors);
  KIVO_BIND(lib, zunta_run);
  KIVO_BIND(lib, zunta_enqueue_cpu_func);
  KIVO_BIND(lib, zunta_set_pinned_input_tensors);
  KIVO_BIND(lib, zunta_event_wait);
  KIVO_BIND(lib, zunta_queue_wait_events);
  KIVO_BIND(lib, zunta_alloc_tensors);
  KIVO_BIND(lib, zunta_free_tensors);
  KIVO_BIND(lib, zunta_tensor_destroy_dict);
  KIVO_BIND(lib, zunta_tensor_create_dict);
  KIVO_BIND(lib, zunta_tensor_fill_dict);
  KIVO_BIND(lib, zunta_tensor_prop_create_dict);
  KIVO_BIND(lib, zunta_tensor_prop_fill_dict);
  KIVO_BIND(lib, zunta_tensor_get_entry_by_name);
  KIVO_BIND(lib, zunta_tensor_prop_destroy_dict);
  KIVO_BIND(lib, zunta_argument_get_entry_by_index);
  KIVO_BIND(lib, zunta_section_create_list);
  KIVO_BIND(lib, zunta_section_fill_list);
  KIVO_BIND(lib, zunta_section_destroy_list);
  KIVO_BIND(lib, zunta_argument_create_dict);
  KIVO_BIND_GATED(lib, zunta_get_counters, kZuntaRuntimeCounterAndP2PSupport);
  KIVO_BIND(lib, zunta_configure_schedule_list);
  KIVO_BIND(lib, zunta_argument_create_list);
  KIVO_BIND(lib, zunta_argument_fill_list);
  KIVO_BIND(lib, zunta_instruction_argument_create_list);
  KIVO_BIND(lib, zunta_argument_destroy_list);
  KIVO_BIND(lib, zunta_instruction_argument_destroy_list);
  KIVO_BIND(lib, zunta_instruction_argument_fill_list);
  KIVO_BIND(lib, zunta_argument_fill_dict);
  KIVO_BIND(lib, zunta_instruction_argument_create_dict);
  KIVO_BIND(lib, zunta_argument_destroy_dict);
  KIVO_BIND(lib, zunta_instruction_argument_destroy_dict);
  KIVO_BIND(lib, zunta_instruction_argument_fill_dict);
}

// The device runtime's profiling, diagnostics, active schedules, communicators and peers.
void bind_profiling_diagnostics_and_peers(void* lib, const Version& target, CompatibleZuntaRuntime* rt) {
  KIVO_BIND(lib, zunta_start_profile);
  KIVO_BIND(lib, zunta_end_profile);
  KIVO_BIND(lib, zunta_cancel_all);
  // The diagnostic functions share one gate, so for a given target they are either all looked up
  // or all stubs.
  KIVO_BIND_GATED(lib, zunta_set_diag_log_level_attr, kZuntaRuntimeDiagSupport);
  KIVO_BIND_GATED(lib, zunta_diag_corr_attr, kZuntaRuntimeDiagSupport);
  KIVO_BIND_GATED(lib, zunta_create_diag_attr, kZuntaRuntimeDiagSupport);
  KIVO_BIND_GATED(lib, zunta_destroy_diag_attr, kZuntaRuntimeDiagSupport);
  KIVO_BIND_GATED(lib, zunta_configure_diag, kZuntaRuntimeDiagSupport);
  KIVO_BIND(lib, zunta_modify_active_schedules);
  KIVO_BIND(lib, zunta_comm_size);
  KIVO_BIND(lib, zunta_comm_rank);
  KIVO_BIND(lib, zunta_send_raw_data);
  KIVO_BIND(lib, zunta_recv_raw_data);
  // The communicator id and peer functions open together, while zunta_create_dist below has a gate
  // of its own. A target may therefore have one feature without the other.
  KIVO_BIND_GATED(lib, zunta_create_comm_id, kZuntaRuntimeDynamicConnectionSupport);
  KIVO_BIND_GATED(lib, zunta_serialize_comm_id, kZuntaRuntimeDynamicConnectionSupport);
  KIVO_BIND_GATED(lib, zunta_destroy_comm_id, kZuntaRuntimeDynamicConnectionSupport);
  KIVO_BIND_GATED(lib, zunta_comm_add_peer, kZuntaRuntimeDynamicConnectionSupport);
  KIVO_BIND_GATED(lib, zunta_comm_remove_peer, kZuntaRuntimeDynamicConnectionSupport);
  KIVO_BIND_GATED(lib, zunta_create_dist, kZuntaRuntimeCreateDistSupport);
}

// The device runtime's hardware errors, memory objects and FIFOs.
void bind_errors_memory_and_fifos(void* lib, const Version& target, CompatibleZuntaRuntime* rt) {
  KIVO_BIND(lib, zunta_get_hw_error_map);
  KIVO_BIND(lib, zunta_free_hw_error_map);
  KIVO_BIND(lib, zunta_mem_alloc);
  KIVO_BIND(lib, zunta_mem_free);
  KIVO_BIND(lib, zunta_mem_get_hi);
  KIVO_BIND(lib, zunta_mem_get_lo);
  KIVO_BIND(lib, zunta_mem_get_addr);
  KIVO_BIND(lib, zunta_mem_set_from_mem_area);
  KIVO_BIND(lib, zunta_mem_set_from_file);
  KIVO_BIND(lib, zunta_mem_set_from_obj);
  KIVO_BIND(lib, zunta_mem_get_to_mem_area);
  KIVO_BIND(lib, zunta_mem_get_to_file);
  KIVO_BIND(lib, zunta_mem_get_to_obj);
  KIVO_BIND(lib, zunta_mem_get_buf);
  KIVO_BIND(lib, zunta_mem_put_buf);
  KIVO_BIND(lib, qv_create_lvuset);
  // These share the FIFO gate. A caller should check the target version before using them, since
  // the slots are filled with stubs rather than left null.
  KIVO_BIND_GATED(lib, zunta_setup_fifo, kZuntaRuntimeFifoSupport);
  KIVO_BIND_GATED(lib, zunta_get_fifo_address, kZuntaRuntimeFifoSupport);
  KIVO_BIND_GATED(lib, zunta_update_fifo_tail, kZuntaRuntimeFifoSupport);
  KIVO_BIND_GATED(lib, zunta_get_inst_ctr, kZuntaRuntimeFifoSupport);
  KIVO_BIND_GATED(lib, zunta_fifo_get_instr_ctr, kZuntaRuntimeFifoSupport);
}

}  // namespace

// The target version comes from the caller and is not asked of the loaded library. A newer library
// with an older target therefore still gets stubs for the functions gated above that target.
std::unique_ptr<CompatibleZuntaRuntime> get_compatible_zunta_runtime(const Version& target) {
  const Version& target_zunta_runtime = target;
  // Rejects a target below the minimum before any library is opened. The ungated lookups rely on
  // this floor, as they have no fallback for a missing function.
  KIVO_ASSERT(target_zunta_runtime.is_backward_compatible_with(kMinimumRuntimeVersion),
                     "Error: Minimum zunta-runtime API version is {}, but target version provided is {}!",
                     kMinimumRuntimeVersion.str(), target.str());

  std::string error;
  // Neither handle is closed here, because the function pointers in the returned table point into
  // these libraries and need them to stay loaded.
  void* c_zunta_runtime = open_library("libc_zunta_runtime.so", error);
  KIVO_ASSERT(c_zunta_runtime, "Unable to load the C zunta-runtime: {}", error);
  void* xconv = open_library("libxconv.so", error);
  KIVO_ASSERT(xconv, "Unable to load the conversion functions: {}", error);

  auto rt = std::make_unique<CompatibleZuntaRuntime>();
  void* lib = c_zunta_runtime;

  // The lookup order is fixed: it decides which missing function is reported.
  bind_data_and_schedules(lib, target, rt.get());
  bind_tensors_and_arguments(lib, target, rt.get());
  bind_profiling_diagnostics_and_peers(lib, target, rt.get());
  bind_errors_memory_and_fifos(lib, target, rt.get());
  // The conversion functions come from the second library, so they are looked up through xconv and
  // not lib.
  KIVO_BIND(xconv, input_conv_function);
  KIVO_BIND(xconv, output_conv_function);
  return rt;
}

}  // namespace kivo::runtime::utils
