// Finds the simulated device's test hooks (zunta_sim.h) in the copy of
// libc_zunta_runtime.so that this process has opened, e.g. through the
// runtime's binding. Header-only; needs -ldl.
#pragma once

#include <dlfcn.h>

#include "platform/zunta_runtime/zunta_sim.h"

// One list expands into both the slots and their lookup, so the two cannot drift apart. An entry
// must be spelled exactly as declared in zunta_sim.h, because the name serves as member, type
// source and dlsym string. A hook left out here gets no slot, and find() does not notice when a
// library lacks it.
#define ZUNTA_SIM_HOOKS(X)                      \
  X(zunta_sim_reset)                            \
  X(zunta_sim_write_memory)                     \
  X(zunta_sim_read_memory)                      \
  X(zunta_sim_memory_pages)                     \
  X(zunta_sim_machine_shared)                   \
  X(zunta_sim_set_section_hook)                 \
  X(zunta_sim_set_copy_add_sections)            \
  X(zunta_sim_fail_calls)                       \
  X(zunta_sim_enable_call_log)                  \
  X(zunta_sim_clear_call_log)                   \
  X(zunta_sim_call_log)                         \
  X(zunta_sim_profiling)                        \
  X(zunta_sim_live_sessions)                    \
  X(zunta_sim_live_session)                     \
  X(zunta_sim_schedule_info)                    \
  X(zunta_sim_schedule_section)                 \
  X(zunta_sim_schedule_user_argin)              \
  X(zunta_sim_schedule_instruction_argin)       \
  X(zunta_sim_schedule_instruction_argin_count) \
  X(zunta_sim_schedule_has_mem)                 \
  X(zunta_sim_destroyed_schedule_names)         \
  X(zunta_sim_fail_runs)                        \
  X(zunta_sim_refuse_activations)               \
  X(zunta_sim_set_activation_capacity)          \
  X(zunta_sim_set_hw_error)                     \
  X(zunta_sim_set_hw_error_mask)                \
  X(zunta_sim_clear_hw_errors)                  \
  X(zunta_sim_set_counter)                      \
  X(zunta_sim_set_instruction_counter)          \
  X(zunta_sim_instruction_counter)              \
  X(zunta_sim_fifo_tail)                        \
  X(zunta_sim_fifo_set_signal)                  \
  X(zunta_sim_fifo_base)                        \
  X(zunta_sim_diag)                             \
  X(zunta_sim_tensor_prop)                      \
  X(zunta_sim_tensor_prop_count)                \
  X(zunta_sim_session)                          \
  X(zunta_sim_local_rank)                       \
  X(zunta_sim_peer_count)

struct ZuntaSimHooks {
// The leading :: makes decltype read the global function's type although the member has the same
// name. Nothing is evaluated, so this does not require linking the library.
#define ZUNTA_SIM_HOOK_SLOT(name) decltype(&::name) name = nullptr;
  ZUNTA_SIM_HOOKS(ZUNTA_SIM_HOOK_SLOT)
#undef ZUNTA_SIM_HOOK_SLOT

  // The hooks of the loaded library; false when it is not loaded or is not
  // the simulated device (a hook is missing).
  bool find() {
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so the hooks act
    // on the device the runtime drives and not on a fresh copy.
    void* library = dlopen("libc_zunta_runtime.so", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    bool complete = true;
#define ZUNTA_SIM_HOOK_FIND(name)                                   \
  name = reinterpret_cast<decltype(name)>(dlsym(library, #name));   \
  complete = complete && name != nullptr;
    // Lookup goes on after a miss: on a false result the hooks that were found are set and the
    // missing ones are null.
    ZUNTA_SIM_HOOKS(ZUNTA_SIM_HOOK_FIND)
#undef ZUNTA_SIM_HOOK_FIND
    dlclose(library);  // drops only the reference taken here
    // The pointers stay usable only while whoever opened the library keeps it open.
    return complete;
  }
};
