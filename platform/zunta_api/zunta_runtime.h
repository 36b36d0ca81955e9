// The device runtime library's C interface ("libc_zunta_runtime"): status
// codes, handles, the records that the runtime builds or reads in place, and
// one prototype per entry point.
//
// The runtime never links against the library: it opens it with dlopen and
// binds each entry point by name, so the prototypes here only give the slot
// types of its function table. The simulated device in platform/zunta_runtime
// implements every one of them.
//
// Record layouts are fixed: the runtime fills several of them in place, so
// their sizes and offsets are checked at the bottom of this file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zunta_api/tensor_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Status

typedef enum zunta_errno_e : int32_t {
  ZUNTA_SUCCESS = 0,
  ZUNTA_ERROR_INVALID_ARGUMENT = 1,  // a null, out-of-range or malformed argument
  ZUNTA_ERROR_INVALID_HANDLE = 2,    // a handle this library did not make, or one already released
  ZUNTA_ERROR_NOT_FOUND = 3,         // no such schedule, FIFO, peer or message
  ZUNTA_ERROR_EXISTS = 4,            // a schedule of that name is already defined
  ZUNTA_ERROR_OUT_OF_MEMORY = 5,
  ZUNTA_ERROR_NOT_SUPPORTED = 6,     // an entry point this library does not implement
  ZUNTA_ERROR_REFUSED = 7,           // activation refused for lack of room
  ZUNTA_ERROR_CANCELLED = 8,         // queued work dropped by zunta_cancel_all
  ZUNTA_ERROR_RUN_FAILED = 9,        // a schedule run failed on the device
  ZUNTA_ERROR_CALLBACK_FAILED = 10,  // a host callback reported failure
  ZUNTA_ERROR_NOT_RESIDENT = 11,     // a virtual node this session does not own
} zunta_errno_t;

// ---------------------------------------------------------------------------
// Handles. All are opaque; the library owns what they point to.

typedef struct zunta_context_s* zunta_context_t;          // one device session
typedef struct zunta_schedule_attr_s* zunta_schedule_attr_t;
typedef struct zunta_section_list_s* zunta_section_list_t;
typedef struct zunta_tensor_prop_dict_s* zunta_tensor_prop_dict_t;
typedef struct zunta_mem_s* zunta_mem_t;                   // a device memory object
typedef struct zunta_comm_id_s* zunta_comm_id_t;
typedef struct zunta_diag_attr_s* zunta_diag_attr_t;

typedef enum zunta_schedule_attr_flag_e : uint32_t {
  ZUNTA_SCHEDULE_ATTR_DEV_PROG_CTRL = 0,  // the device sequences the schedule's sections itself
} zunta_schedule_attr_flag_t;

// ---------------------------------------------------------------------------
// Events

// The event state that asynchronous operations record into: two 64-bit words,
// both -1 when fresh. The words belong to the library once the state has been
// handed to an operation; the caller only keeps the memory alive.
typedef struct event_handle_s {
  int64_t word[2];
} event_handle_s;

// An event handle: the state and an owner word that the library never reads.
// Has the representation of a shared owner of the state (pointer, control
// block), so a caller's shared pointer can be passed as is.
typedef struct event_handle_t {
  event_handle_s* state;
  void* owner;
} event_handle_t;

typedef struct zunta_event_handle_list_s {
  uint64_t count;
  const event_handle_t* events;
} zunta_event_handle_list_s;

// A host function run in queue order on the library's callback thread.
// Returns 0 for success; anything else fails the event it was enqueued with.
typedef int (*zunta_cpu_func_t)(void* arg);

// ---------------------------------------------------------------------------
// Raw data

// One byte copy between a host buffer and device memory.
typedef struct zunta_raw_data_t {
  uint32_t vsnode_id;
  uint32_t reserved;
  uint64_t sym_vaddr;
  uint64_t size;
  void* usr_buf;
} zunta_raw_data_t;

typedef struct zunta_raw_data_list_s {
  uint64_t count;
  zunta_raw_data_t* entries;
} zunta_raw_data_list_s;

// One region of an all-reduce: the same fields as a raw copy, with the
// region's element type in place of the host buffer.
typedef struct zunta_reduce_data_t {
  uint32_t vsnode_id;
  uint32_t reserved;
  uint64_t sym_vaddr;
  uint64_t size;
  tensor_dtype_t dtype;
  uint8_t padding[7];
} zunta_reduce_data_t;

// ---------------------------------------------------------------------------
// Argument lists

// A list of (argin id, value) entries. Made by zunta_argument_create_list with
// room for a fixed number of entries; `count` entries are in use. Callers may
// write entries and `count` directly, never beyond the room they asked for.
typedef struct zunta_argument_list_s {
  uint64_t count;
  int64_t* ids;
  uint32_t* values;
} zunta_argument_list_s;
typedef zunta_argument_list_s* zunta_argument_list_t;

// Per-instruction argument lists: entry i gives argument list lists[i] to
// instruction instruction_ids[i].
typedef struct zunta_instruction_argument_list_s {
  uint64_t count;
  uint32_t* instruction_ids;
  zunta_argument_list_s** lists;
} zunta_instruction_argument_list_s;
typedef zunta_instruction_argument_list_s* zunta_instruction_argument_list_t;

// Device memory objects that a schedule touches.
typedef struct zunta_mem_list_s {
  uint64_t count;
  const zunta_mem_t* handles;
} zunta_mem_list_s;

// Instructions of one run, in the order they run.
typedef struct zunta_run_list_s {
  uint64_t count;
  const uint32_t* instruction_ids;
} zunta_run_list_s;

// Schedules to (de)activate. The library writes each schedule's memory usage;
// -1 marks an activation refused for lack of room.
typedef struct zunta_schedule_list_s {
  const char* const* names;
  int64_t* mem_usage;
  uint64_t count;
} zunta_schedule_list_s;

// ---------------------------------------------------------------------------
// Tensor properties handed to session creation, one record per host tensor.

typedef struct zunta_tensor_prop_s {
  uint64_t element_size;   // bytes per element
  uint64_t element_count;  // product of the dimensions, 1 for rank 0
  uint64_t rank;
  uint64_t reserved;
  uint32_t dims[ZUNTA_MAX_TENSOR_RANK];     // a 0 follows the last dimension when rank < 20
  uint32_t strides[ZUNTA_MAX_TENSOR_RANK];  // all 1
  uint32_t padded_dims[ZUNTA_MAX_TENSOR_RANK];
  tensor_dtype_t dtype;
  tensor_morder_t morder;
} zunta_tensor_prop_s;

// ---------------------------------------------------------------------------
// Counters

typedef enum zunta_hw_unit_kind_e : uint32_t {
  ZUNTA_HW_UNIT_AGCU = 0,
  ZUNTA_HW_UNIT_SWITCH = 1,
  ZUNTA_HW_UNIT_PMU = 2,
  ZUNTA_HW_UNIT_PCU = 3,
} zunta_hw_unit_kind_t;

typedef struct zunta_hw_unit_s {
  uint32_t kind;  // zunta_hw_unit_kind_t
  uint32_t vsnode_id;
  uint32_t tile_id;
  uint32_t row;
  uint32_t col;
} zunta_hw_unit_s;

// ---------------------------------------------------------------------------
// Hardware errors

#define ZUNTA_HW_ERROR_RECORDS 15

typedef struct zunta_hw_error_s {
  uint32_t code;
  char text[255];     // zero-terminated inside the field
  char details[513];  // zero-terminated inside the field
  uint32_t value;
} zunta_hw_error_s;

typedef struct zunta_hw_error_map_s {
  zunta_hw_error_s errors[ZUNTA_HW_ERROR_RECORDS];
  uint16_t mask;  // bit i set: errors[i] holds an error
} zunta_hw_error_map_s;

// ---------------------------------------------------------------------------
// Peers

typedef struct zunta_peer_list_s {
  uint64_t count;
  const int32_t* ranks;
  const void* const* comm_ids;  // serialized communicator ids
  const uint64_t* comm_id_sizes;
} zunta_peer_list_s;

// ---------------------------------------------------------------------------
// FIFOs

typedef struct zunta_fifo_loc_t {
  uint32_t node;
  uint32_t tile;
  uint32_t agcu;
  uint32_t index;  // the FIFO's slot in its AGCU's control block
} zunta_fifo_loc_t;

typedef uint32_t zunta_instruction_t;

// ---------------------------------------------------------------------------
// Virtual-node to device mapping

typedef struct qv_lvuset_request_s {
  uint8_t num_vsnodes;
  uint8_t reserved[7];
} qv_lvuset_request_s;

typedef struct qv_lvuset_entry_s {
  int32_t device_index;
  uint32_t reserved[3];
} qv_lvuset_entry_s;

#define QV_LVUSET_MAX_ENTRIES 80

typedef struct qv_lvuset_reply_s {
  uint8_t num_entries;  // never more than QV_LVUSET_MAX_ENTRIES
  uint8_t reserved[7];
  qv_lvuset_entry_s entries[QV_LVUSET_MAX_ENTRIES];
} qv_lvuset_reply_s;

// ---------------------------------------------------------------------------
// Entry points, in the order of the runtime's function table.

// They are the library's exports (it is built with hidden visibility).
#pragma GCC visibility push(default)

// Entry points that this interface reserves without giving them a use; the
// library answers ZUNTA_ERROR_NOT_SUPPORTED.
typedef zunta_errno_t zunta_reserved_fn_t(void);

zunta_errno_t zunta_get_raw_data(zunta_context_t ctx, const zunta_raw_data_list_s* list, bool async,
                                 uint64_t queue_id, event_handle_t* event);
zunta_errno_t zunta_set_raw_data(zunta_context_t ctx, const zunta_raw_data_list_s* list, bool async,
                                 uint64_t queue_id, event_handle_t* event);
zunta_errno_t zunta_allreduce_raw_data(zunta_context_t ctx, const zunta_reduce_data_t* entries,
                                       uint64_t count, uint32_t scale_argin, bool async,
                                       uint64_t queue_id, event_handle_t* event,
                                       const uint32_t* seed);
zunta_errno_t zunta_destroy_schedule_attr(zunta_schedule_attr_t attr);
zunta_errno_t zunta_create_schedule_attr(zunta_schedule_attr_t* attr);
zunta_errno_t zunta_set_schedule_attr_flag(zunta_schedule_attr_t attr, zunta_schedule_attr_flag_t flag,
                                           bool value, bool enable);
zunta_errno_t zunta_create_schedule(zunta_context_t ctx, const char* name, zunta_section_list_t sections,
                                    zunta_schedule_attr_t attr);
zunta_reserved_fn_t zunta_configure_schedule;
zunta_errno_t zunta_configure_schedule_list(zunta_context_t ctx, const char* name,
                                            const zunta_argument_list_s* user_argins,
                                            const zunta_instruction_argument_list_s* updates,
                                            const zunta_mem_list_s* mems, int32_t reserved0,
                                            void* reserved1, bool async, uint64_t queue_id,
                                            event_handle_t* event);
zunta_errno_t zunta_destroy_schedule(zunta_context_t ctx, const char* name);
zunta_errno_t zunta_run_schedule(zunta_context_t ctx, const char* name, const zunta_run_list_s* run_list,
                                 void* reserved0, void* reserved1, bool async, uint64_t queue_id,
                                 event_handle_t* event);
zunta_errno_t zunta_destroy(zunta_context_t ctx);
zunta_context_t zunta_create(const char* dbn_path, zunta_tensor_prop_dict_t props, void* reserved,
                             uint32_t session_arg, uint64_t num_queues, uint32_t queue_depth);

zunta_reserved_fn_t zunta_set_tensors_property;
zunta_reserved_fn_t zunta_set_tensors;
zunta_reserved_fn_t zunta_get_tensors;
zunta_reserved_fn_t zunta_run;
zunta_errno_t zunta_enqueue_cpu_func(zunta_context_t ctx, zunta_cpu_func_t fn, uint64_t queue_id,
                                     event_handle_t* event, void* arg);
zunta_reserved_fn_t zunta_set_pinned_input_tensors;
zunta_errno_t zunta_event_wait(zunta_context_t ctx, event_handle_t event);
zunta_errno_t zunta_queue_wait_events(zunta_context_t ctx, uint64_t queue_id,
                                      const zunta_event_handle_list_s* events);
zunta_reserved_fn_t zunta_alloc_tensors;
zunta_reserved_fn_t zunta_free_tensors;
zunta_reserved_fn_t zunta_tensor_destroy_dict;
zunta_reserved_fn_t zunta_tensor_create_dict;
zunta_reserved_fn_t zunta_tensor_fill_dict;
zunta_errno_t zunta_tensor_prop_create_dict(uint64_t count, zunta_tensor_prop_dict_t* dict);
zunta_errno_t zunta_tensor_prop_fill_dict(zunta_tensor_prop_dict_t dict, const char* name, uint64_t index,
                                          const zunta_tensor_prop_s* prop);
zunta_reserved_fn_t zunta_tensor_get_entry_by_name;
zunta_errno_t zunta_tensor_prop_destroy_dict(zunta_tensor_prop_dict_t dict);
zunta_reserved_fn_t zunta_argument_get_entry_by_index;

zunta_errno_t zunta_section_create_list(uint64_t count, zunta_section_list_t* list);
zunta_errno_t zunta_section_fill_list(zunta_section_list_t list, uint64_t index, uint32_t section_id);
zunta_errno_t zunta_section_destroy_list(zunta_section_list_t* list);
zunta_errno_t zunta_get_counters(zunta_context_t ctx, const zunta_hw_unit_s* units, uint32_t count,
                                 const uint32_t* csr_offsets, uint64_t* values);
zunta_reserved_fn_t zunta_argument_create_dict;
zunta_errno_t zunta_argument_create_list(uint64_t count, zunta_argument_list_t* list);
zunta_reserved_fn_t zunta_argument_fill_dict;
zunta_errno_t zunta_argument_fill_list(zunta_argument_list_t list, uint32_t index, uint32_t argin_id,
                                       uint32_t value);
zunta_reserved_fn_t zunta_instruction_argument_create_dict;
zunta_errno_t zunta_instruction_argument_create_list(uint64_t count, zunta_instruction_argument_list_t* list);
zunta_reserved_fn_t zunta_argument_destroy_dict;
zunta_errno_t zunta_argument_destroy_list(zunta_argument_list_t* list);
zunta_reserved_fn_t zunta_instruction_argument_destroy_dict;
zunta_errno_t zunta_instruction_argument_destroy_list(zunta_instruction_argument_list_t* list);
zunta_reserved_fn_t zunta_instruction_argument_fill_dict;
zunta_errno_t zunta_instruction_argument_fill_list(zunta_instruction_argument_list_t list, uint64_t index,
                                                   uint32_t instruction_id, zunta_argument_list_t args);

zunta_errno_t zunta_start_profile(void);
zunta_errno_t zunta_end_profile(void);
zunta_errno_t zunta_modify_active_schedules(zunta_context_t ctx, zunta_schedule_list_s* deactivate,
                                            zunta_schedule_list_s* activate, void* reserved, bool async,
                                            uint64_t queue_id, event_handle_t* event);
zunta_errno_t zunta_cancel_all(void);
zunta_reserved_fn_t zunta_comm_size;
zunta_reserved_fn_t zunta_comm_rank;
zunta_errno_t zunta_send_raw_data(zunta_context_t ctx, zunta_raw_data_t* const* entries, uint64_t count,
                                  const int32_t* peers, const int32_t* tags, uint64_t reserved0,
                                  uint64_t reserved1, uint64_t* reserved_words);
zunta_errno_t zunta_recv_raw_data(zunta_context_t ctx, zunta_raw_data_t* const* entries, uint64_t count,
                                  const int32_t* peers, const int32_t* tags, uint64_t reserved0,
                                  uint64_t reserved1, uint64_t* reserved_words);
// Takes ownership of `level`, a buffer from malloc.
zunta_errno_t zunta_set_diag_log_level_attr(zunta_diag_attr_t attr, char* level);
zunta_errno_t zunta_diag_corr_attr(zunta_diag_attr_t attr, const char* first, const char* second, bool flag);
zunta_errno_t zunta_create_diag_attr(zunta_diag_attr_t* attr);
zunta_errno_t zunta_destroy_diag_attr(zunta_diag_attr_t attr);
zunta_errno_t zunta_configure_diag(zunta_context_t ctx, zunta_diag_attr_t attr);
zunta_errno_t zunta_create_comm_id(zunta_comm_id_t* comm_id);
// `*buffer` comes from malloc; the caller frees it.
zunta_errno_t zunta_serialize_comm_id(zunta_comm_id_t comm_id, void** buffer, uint64_t* size);
zunta_errno_t zunta_destroy_comm_id(zunta_comm_id_t comm_id);
zunta_errno_t zunta_comm_add_peer(zunta_context_t ctx, int32_t local_rank, const zunta_peer_list_s* peers,
                                  bool async, uint32_t queue_id, event_handle_t* event);
zunta_errno_t zunta_comm_remove_peer(zunta_context_t ctx, uint64_t count, const int32_t* ranks, bool async,
                                     uint32_t queue_id, event_handle_t* event);
zunta_context_t zunta_create_dist(const char* dbn_path, zunta_tensor_prop_dict_t props, void* reserved,
                                  uint32_t session_arg, uint64_t num_queues, uint32_t queue_depth,
                                  uint64_t num_vsnodes, const uint32_t* vsnodes);
zunta_errno_t zunta_get_hw_error_map(zunta_context_t ctx, bool flag, zunta_hw_error_map_s** map);
zunta_errno_t zunta_free_hw_error_map(zunta_hw_error_map_s* map);

zunta_errno_t zunta_mem_alloc(uint64_t size, uint64_t flags, uint32_t kind, uint32_t mask, int32_t device,
                              zunta_mem_t* mem);
zunta_errno_t zunta_mem_free(zunta_mem_t mem);
zunta_reserved_fn_t zunta_mem_get_hi;
zunta_reserved_fn_t zunta_mem_get_lo;
zunta_errno_t zunta_mem_get_addr(zunta_mem_t mem, uint64_t* address);
zunta_errno_t zunta_mem_set_from_mem_area(zunta_mem_t mem, const void* src, uint64_t size, uint64_t reserved,
                                          uint64_t offset);
zunta_reserved_fn_t zunta_mem_set_from_file;
zunta_reserved_fn_t zunta_mem_set_from_obj;
zunta_errno_t zunta_mem_get_to_mem_area(zunta_mem_t mem, void* dst, uint64_t size, uint64_t offset,
                                        uint64_t reserved);
zunta_reserved_fn_t zunta_mem_get_to_file;
zunta_reserved_fn_t zunta_mem_get_to_obj;
zunta_reserved_fn_t zunta_mem_get_buf;
zunta_reserved_fn_t zunta_mem_put_buf;
zunta_errno_t qv_create_lvuset(const qv_lvuset_request_s* request, qv_lvuset_reply_s* reply);

zunta_errno_t zunta_setup_fifo(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t base_address, bool async,
                               uint64_t queue_id, event_handle_t* event);
// `*signal_word` is a word that the device sets non-zero when a producer FIFO
// has data; it stays valid for the life of the session.
zunta_errno_t zunta_get_fifo_address(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t* address,
                                     volatile uint64_t** signal_word, bool async, uint64_t queue_id,
                                     event_handle_t* event);
zunta_errno_t zunta_update_fifo_tail(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t count, bool async,
                                     uint64_t queue_id, event_handle_t* event);
zunta_reserved_fn_t zunta_get_inst_ctr;
zunta_errno_t zunta_fifo_get_instr_ctr(zunta_context_t ctx, zunta_fifo_loc_t loc, zunta_instruction_t* counter,
                                       bool async, uint64_t queue_id, event_handle_t* event);

#pragma GCC visibility pop

}  // extern "C"

// ---------------------------------------------------------------------------
// Layouts the runtime relies on.

static_assert(sizeof(event_handle_s) == 16);
static_assert(sizeof(event_handle_t) == 16);
static_assert(sizeof(zunta_event_handle_list_s) == 16);

static_assert(sizeof(zunta_raw_data_t) == 32);
static_assert(offsetof(zunta_raw_data_t, vsnode_id) == 0);
static_assert(offsetof(zunta_raw_data_t, sym_vaddr) == 8);
static_assert(offsetof(zunta_raw_data_t, size) == 16);
static_assert(offsetof(zunta_raw_data_t, usr_buf) == 24);
static_assert(sizeof(zunta_raw_data_list_s) == 16);
static_assert(offsetof(zunta_raw_data_list_s, entries) == 8);

static_assert(sizeof(zunta_reduce_data_t) == 32);
static_assert(offsetof(zunta_reduce_data_t, sym_vaddr) == 8);
static_assert(offsetof(zunta_reduce_data_t, size) == 16);
static_assert(offsetof(zunta_reduce_data_t, dtype) == 24);

static_assert(sizeof(zunta_argument_list_s) == 24);
static_assert(offsetof(zunta_argument_list_s, count) == 0);
static_assert(offsetof(zunta_argument_list_s, ids) == 8);
static_assert(offsetof(zunta_argument_list_s, values) == 16);
static_assert(sizeof(*zunta_argument_list_s{}.ids) == 8);
static_assert(sizeof(*zunta_argument_list_s{}.values) == 4);

static_assert(sizeof(zunta_instruction_argument_list_s) == 24);
static_assert(offsetof(zunta_instruction_argument_list_s, instruction_ids) == 8);
static_assert(offsetof(zunta_instruction_argument_list_s, lists) == 16);

static_assert(sizeof(zunta_mem_list_s) == 16);
static_assert(offsetof(zunta_mem_list_s, handles) == 8);
static_assert(sizeof(zunta_run_list_s) == 16);
static_assert(offsetof(zunta_run_list_s, instruction_ids) == 8);
static_assert(sizeof(zunta_schedule_list_s) == 24);
static_assert(offsetof(zunta_schedule_list_s, mem_usage) == 8);
static_assert(offsetof(zunta_schedule_list_s, count) == 16);

static_assert(offsetof(zunta_tensor_prop_s, element_size) == 0);
static_assert(offsetof(zunta_tensor_prop_s, element_count) == 8);
static_assert(offsetof(zunta_tensor_prop_s, rank) == 16);
static_assert(offsetof(zunta_tensor_prop_s, reserved) == 24);
static_assert(offsetof(zunta_tensor_prop_s, dims) == 32);
static_assert(offsetof(zunta_tensor_prop_s, strides) == 112);
static_assert(offsetof(zunta_tensor_prop_s, padded_dims) == 192);
static_assert(offsetof(zunta_tensor_prop_s, dtype) == 272);
static_assert(offsetof(zunta_tensor_prop_s, morder) == 273);
static_assert(sizeof(zunta_tensor_prop_s) == 280);

static_assert(sizeof(zunta_hw_unit_s) == 20);

static_assert(sizeof(zunta_hw_error_s) == 776);
static_assert(offsetof(zunta_hw_error_s, code) == 0);
static_assert(offsetof(zunta_hw_error_s, text) == 4);
static_assert(offsetof(zunta_hw_error_s, details) == 259);
static_assert(offsetof(zunta_hw_error_s, value) == 772);
static_assert(offsetof(zunta_hw_error_map_s, mask) == 11640);

static_assert(sizeof(zunta_peer_list_s) == 32);
static_assert(offsetof(zunta_peer_list_s, ranks) == 8);
static_assert(offsetof(zunta_peer_list_s, comm_ids) == 16);
static_assert(offsetof(zunta_peer_list_s, comm_id_sizes) == 24);

static_assert(sizeof(zunta_fifo_loc_t) == 16);
static_assert(offsetof(zunta_fifo_loc_t, node) == 0);
static_assert(offsetof(zunta_fifo_loc_t, tile) == 4);
static_assert(offsetof(zunta_fifo_loc_t, agcu) == 8);
static_assert(offsetof(zunta_fifo_loc_t, index) == 12);

static_assert(offsetof(qv_lvuset_reply_s, entries) == 8);
static_assert(sizeof(qv_lvuset_entry_s) == 16);
static_assert(sizeof(qv_lvuset_reply_s) == 1288);
