// Entry points the interface reserves without a use: they exist so that
// every slot of the runtime's function table binds, and refuse every call.
#include "platform/zunta_runtime/src/Sim.h"

// Defines entry points that take no action: each expansion gives one function that passes its own
// name, turned into a string by the preprocessor, to ZS_ENTER and returns
// ZUNTA_ERROR_NOT_SUPPORTED. They look at no arguments and touch no session state.
#define ZS_RESERVED(name)             \
  zunta_errno_t name(void) {          \
    ZS_ENTER(#name)                   \
    return ZUNTA_ERROR_NOT_SUPPORTED; \
  }

extern "C" {
// With C linkage a name can have one definition in the program, so an entry point that gains a
// real body elsewhere must lose its line here, or the link fails.
ZS_RESERVED(zunta_configure_schedule)
ZS_RESERVED(zunta_set_tensors_property)
ZS_RESERVED(zunta_set_tensors)
ZS_RESERVED(zunta_get_tensors)
ZS_RESERVED(zunta_run)
ZS_RESERVED(zunta_set_pinned_input_tensors)
ZS_RESERVED(zunta_alloc_tensors)
ZS_RESERVED(zunta_free_tensors)
ZS_RESERVED(zunta_tensor_destroy_dict)
ZS_RESERVED(zunta_tensor_create_dict)
ZS_RESERVED(zunta_tensor_fill_dict)
ZS_RESERVED(zunta_tensor_get_entry_by_name)
ZS_RESERVED(zunta_argument_get_entry_by_index)
ZS_RESERVED(zunta_argument_create_dict)
ZS_RESERVED(zunta_argument_fill_dict)
ZS_RESERVED(zunta_instruction_argument_create_dict)
ZS_RESERVED(zunta_argument_destroy_dict)
ZS_RESERVED(zunta_instruction_argument_destroy_dict)
ZS_RESERVED(zunta_instruction_argument_fill_dict)
ZS_RESERVED(zunta_comm_size)
ZS_RESERVED(zunta_comm_rank)
ZS_RESERVED(zunta_mem_get_hi)
ZS_RESERVED(zunta_mem_get_lo)
ZS_RESERVED(zunta_mem_set_from_file)
ZS_RESERVED(zunta_mem_set_from_obj)
ZS_RESERVED(zunta_mem_get_to_file)
ZS_RESERVED(zunta_mem_get_to_obj)
ZS_RESERVED(zunta_mem_get_buf)
ZS_RESERVED(zunta_mem_put_buf)
ZS_RESERVED(zunta_get_inst_ctr)
}  // extern "C"
