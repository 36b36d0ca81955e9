// Test hooks of the simulated device ("libc_zunta_runtime.so" built from
// platform/zunta_runtime). The runtime never needs them; tests find them with
// dlsym in the library the runtime opened (see zunta_sim_hooks.h), or link the
// library directly.
//
// What the simulated device models:
// - Device memory: sparse 64 KiB pages per virtual node, keyed by device
//   virtual address, zero until written. Raw-data transfers, all-reduces,
//   peer transfers and the hooks below all read and write the same bytes.
//   Device memory objects (zunta_mem_alloc) get distinct 2 MiB-aligned
//   ranges above 0x4000'0000'0000; an access that starts inside an object's
//   range reaches the object's bytes whatever virtual node it names (which
//   node an object serves depends on the caller's node-to-device mapping).
//   Pages take memory as they are written (up to 1 TiB of them in a
//   process, less where the host refuses to reserve that much); a write
//   beyond that fails with ZUNTA_ERROR_OUT_OF_MEMORY.
// - One machine for a job: when QVML_SERVER names the unix socket of the
//   management-service stand-in (testing/python_support, "unix://PATH" or
//   "unix:PATH"), the nodes' memory is the machine that the stand-in serves
//   to every process of the job (of its user), as every process of a host
//   drives the one device: what one process writes, the others read. A
//   process outside an MPI job has a machine of its own (how a job is
//   recognised: src/MachineJoin.h). The stand-in wipes and drops a job's
//   machine when the job's last process has ended. A session made for some virtual nodes only
//   (zunta_create_dist) may then move raw data of every node; without a
//   shared machine the other nodes' memory lies in other processes, and such
//   transfers fail with ZUNTA_ERROR_NOT_RESIDENT. Without such a stand-in
//   (no variable, another target, a stand-in without a machine) each process
//   has memory of its own. Memory objects are always the process's own.
// - Queues: one worker thread per queue runs its work in order; host
//   callbacks of a session run on its one callback thread in queue order.
//   Calls without the async flag run at once on the calling thread and do
//   not wait behind queued work. The threads start on first use; one the
//   system refuses (its thread limit) fails the work with
//   ZUNTA_ERROR_OUT_OF_MEMORY: a queue's, as the call's status; the callback
//   thread, as the callback's event status.
// - Schedules: defined by zunta_create_schedule, or implicitly by the first
//   call that names them (schedules that exist only in the DBN; destroying
//   one succeeds, destroying it again fails until it is defined anew). A run runs
//   the given instructions (all when none are given) in order, each running
//   its section (below) and advancing the session's instruction counter by
//   one. The schedules of the DBN are not read, so the sections of an
//   implicit schedule are unknown: a run of one fails with
//   ZUNTA_ERROR_NOT_SUPPORTED and runs nothing.
// - Activation: any number of schedules may be active unless a capacity is
//   set; an activation beyond it is refused (memory usage -1,
//   ZUNTA_ERROR_REFUSED). A successful activation reports 1 MiB of usage.
// - Hardware errors: get_hw_error_map reports the injected records; its flag
//   set clears them after reporting.
// - Peers: an in-process mailbox. A session's rank is the local rank given to
//   zunta_comm_add_peer; zunta_send_raw_data posts one message per entry,
//   zunta_recv_raw_data blocks until the matching message (sender rank,
//   receiver rank, tag) arrives.
// - All-reduce: all entries must have one size and element type; each ends
//   up holding the element-wise sum over the entries times the scale.
// - FIFOs: zunta_setup_fifo records a control-block base per (node, AGCU);
//   a FIFO's address is that base plus 16 bytes per FIFO index.
// - Sections: while a test's section hook is installed, it plays every
//   section and nothing else runs. A test either installs its own hook or
//   gives sections the ready-made "copy and add" behaviour
//   (zunta_sim_set_copy_add_sections), which makes a run move data: inputs,
//   argins and outputs then flow through it like through a compiled program.
//   Without a hook, and for the sections the copy-and-add list leaves out,
//   the device runs the block kernels below and does nothing for any other
//   section.
// - Block kernels: the sections of the memory-copy program, and sections
//   named "add_f32" of any program. When a session
//   is created the device reads its DBN (a path it cannot open leaves it
//   without kernels; content it cannot read refuses the session, and
//   zunta_create returns null). Sections are recognised by name, which a
//   merge keeps; the tensors of their calls by the end of their symbol names,
//   which a merge prefixes: "hbm_v_p_s" and "ddr_v_p_s" (stream s of HBM
//   pool p on virtual node v, n blocks of 512 bytes, n the value of the argin
//   named like the tensor with "len" for the side word), "checksum_v" and
//   "fill_value_v" (8 bytes). A stripped program keeps neither symbols nor
//   schedules: when no memory-copy call names an address argin, the argins are read by
//   name, "<tensor>_<access>_<use>_lo" and "..._hi" (access "read" or
//   "write", prefixed alike), the node from the tensor's name. An
//   instruction finds each tensor's address in
//   its argins (the low and high argins of the call's argument; an argin the
//   instruction does not have reads as 0). Kernels, per instruction:
//     "memcopy_copy"     every stream's n blocks from the tensor the call
//                        reads to the one it writes (hbm to ddr or back);
//     "memcopy_fill"     the 8 bytes of the node's fill value, repeated over
//                        every hbm stream's n blocks;
//     "memcopy_checksum" the sum, modulo 2^64, of the little-endian 64-bit
//                        words of every hbm stream's n blocks, added into the
//                        node's 8-byte checksum; the first instruction of a
//                        run that writes a checksum starts it from 0, so a
//                        run leaves each node the sum over all its streams.
//     "add_f32"          every tensor the call writes gets, element by
//                        element, the float32 sum of the tensors the call
//                        reads (read before any is written), as many
//                        elements as the written symbol's size holds: a
//                        program computes y = x + w from its own sections.
//                        Its tensors are the call's arguments whatever their
//                        names, the sizes their symbols'; in a stripped
//                        program the address argins named
//                        "<name>addf32_<v>_<n>_<access>_<use>_lo" and
//                        "..._hi" (n float32 values on virtual node v).
//   An instruction that lacks a tensor its kernel needs (a stream with one
//   side, no fill value or checksum, two of them, no addend or sum, an
//   addend shorter than a sum, an operand over 64 MiB), or whose tensor's range
//   lies outside the program's segments and the memory objects, fails the
//   run. A session made for some virtual nodes only runs the part of each
//   instruction on its nodes: the tensors on other nodes are another
//   process's, and an instruction with none on its nodes does nothing. Copies
//   leave unwritten pages unwritten, so a copy of a large, mostly unwritten
//   range costs only its written pages. When the copies of one run move a
//   quarter of the host's last-level cache or more, their stores bypass the
//   cache, as memcpy's do for large copies: the bytes are the same.
#pragma once

#include <cstdint>

#include "platform/zunta_api/zunta_runtime.h"

extern "C" {

// Everything the simulated device knows about one schedule of a session.
typedef struct zunta_sim_schedule_info_s {
  uint32_t defined;        // 1: made by zunta_create_schedule; 0: implicit
  uint32_t active;
  uint32_t dev_prog_ctrl;  // the attribute flag it was created with
  uint32_t reserved;
  uint64_t num_sections;
  uint64_t run_count;        // runs completed (failed runs not counted)
  uint64_t configure_count;  // configurations applied
  uint64_t num_mems;         // device memory objects registered with it
} zunta_sim_schedule_info_s;

typedef struct zunta_sim_argin_s {
  uint32_t id;
  uint32_t value;
} zunta_sim_argin_s;

// Called when an instruction of a schedule runs, with its argins (the
// schedule's user argins overridden by the instruction's own, sorted by id).
// Runs on the thread that runs the schedule; returns 0, or a status that
// fails the run.
typedef int (*zunta_sim_section_hook_t)(zunta_context_t ctx, const char* schedule, uint32_t instruction,
                                        uint32_t section_id, const zunta_sim_argin_s* argins,
                                        uint64_t num_argins, void* user);

// The hooks are exported beside the entry points; nothing else of the
// simulator is.
#pragma GCC visibility push(default)

// --- Process-wide -----------------------------------------------------------

// Forgets all device memory (on a shared machine, every process's), memory
// objects, injected call failures, the call log and the section hook. Only
// while no session of this process is alive.
zunta_errno_t zunta_sim_reset(void);

// Nodes from 2^20 up are refused (ZUNTA_ERROR_INVALID_ARGUMENT); a write for
// which the memory has no room left fails with ZUNTA_ERROR_OUT_OF_MEMORY.
zunta_errno_t zunta_sim_write_memory(uint32_t vsnode, uint64_t address, const void* src, uint64_t size);
zunta_errno_t zunta_sim_read_memory(uint32_t vsnode, uint64_t address, void* dst, uint64_t size);
// Pages of 64 KiB that hold written bytes of a virtual node.
uint64_t zunta_sim_memory_pages(uint32_t vsnode);
// True when this process's device memory is the machine it shares with the
// other processes of its job (see the top of this file).
bool zunta_sim_machine_shared(void);

void zunta_sim_set_section_hook(zunta_sim_section_hook_t hook, void* user);

// The ready-made section behaviour "copy and add". When an instruction runs
// a section listed here, the device reads `count` 32-bit words on virtual
// node `vsnode` at the address held by the argins (src_lo, src_hi) - low and
// high 32 bits, as a schedule's address argins hold a tensor's address -
// adds the value of argin `add_argin` to each word (nothing when it is
// ZUNTA_SIM_NO_ARGIN), adds word i of a second source at the address held
// by (src2_lo, src2_hi) to word i (no second source when src2_lo is
// ZUNTA_SIM_NO_ARGIN), and writes the words at the address held by
// (dst_lo, dst_hi); sums wrap around. An argin the instruction does not
// have reads as 0. Sections not listed run as without a hook (the block
// kernels below, else nothing). Replaces the section hook; an empty list
// (count 0) removes it.
#define ZUNTA_SIM_NO_ARGIN 0xffffffffu
typedef struct zunta_sim_copy_add_s {
  uint32_t section_id;
  uint32_t vsnode;
  uint32_t src_lo;
  uint32_t src_hi;
  uint32_t dst_lo;
  uint32_t dst_hi;
  uint32_t add_argin;
  uint32_t count;
  uint32_t src2_lo;
  uint32_t src2_hi;
} zunta_sim_copy_add_s;
void zunta_sim_set_copy_add_sections(const zunta_sim_copy_add_s* sections, uint64_t count);

// The next `count` calls of the named entry point fail with `status` without
// doing anything (entry points that return a handle return null).
void zunta_sim_fail_calls(const char* function, uint32_t count, zunta_errno_t status);

// The call log: one line per entry-point call, "name" or "name(details)".
void zunta_sim_enable_call_log(bool enable);
void zunta_sim_clear_call_log(void);
// Copies the log (lines ended by '\n') into `buffer` when it is large enough
// and returns the log's length in bytes.
uint64_t zunta_sim_call_log(char* buffer, uint64_t capacity);

bool zunta_sim_profiling(void);
uint64_t zunta_sim_live_sessions(void);
// The one live session, for a test that cannot reach the session a library
// opened (Python through ctypes); null when none or several are alive.
zunta_context_t zunta_sim_live_session(void);

// --- Per session ------------------------------------------------------------

zunta_errno_t zunta_sim_schedule_info(zunta_context_t ctx, const char* schedule, zunta_sim_schedule_info_s* info);
zunta_errno_t zunta_sim_schedule_section(zunta_context_t ctx, const char* schedule, uint64_t index,
                                         uint32_t* section_id);
zunta_errno_t zunta_sim_schedule_user_argin(zunta_context_t ctx, const char* schedule, uint32_t argin_id,
                                            uint32_t* value);
zunta_errno_t zunta_sim_schedule_instruction_argin(zunta_context_t ctx, const char* schedule, uint32_t instruction,
                                                   uint32_t argin_id, uint32_t* value);
zunta_errno_t zunta_sim_schedule_instruction_argin_count(zunta_context_t ctx, const char* schedule,
                                                         uint32_t instruction, uint64_t* count);
bool zunta_sim_schedule_has_mem(zunta_context_t ctx, const char* schedule, zunta_mem_t mem);

// How many names of destroyed schedules the session keeps, to refuse a
// second destroy: at most its DBN's schedules, however many it defined and
// destroyed.
uint64_t zunta_sim_destroyed_schedule_names(zunta_context_t ctx);

// The next `count` runs of the schedule (any schedule for a null name) fail.
void zunta_sim_fail_runs(zunta_context_t ctx, const char* schedule, uint32_t count);
// The next `count` activations of the schedule (any for a null name) are refused.
void zunta_sim_refuse_activations(zunta_context_t ctx, const char* schedule, uint32_t count);
// Most schedules active at once; UINT64_MAX (the default) for no limit.
void zunta_sim_set_activation_capacity(zunta_context_t ctx, uint64_t capacity);

// Puts an error record into slot `slot` (0 to 14) of the session's map and
// sets its mask bit. Texts longer than their fields are cut.
zunta_errno_t zunta_sim_set_hw_error(zunta_context_t ctx, uint32_t slot, uint32_t code, const char* text,
                                     const char* details, uint32_t value);
// Replaces the mask reported with the records (e.g. to set bit 15).
void zunta_sim_set_hw_error_mask(zunta_context_t ctx, uint16_t mask);
void zunta_sim_clear_hw_errors(zunta_context_t ctx);

void zunta_sim_set_counter(zunta_context_t ctx, const zunta_hw_unit_s* unit, uint32_t csr_offset, uint64_t value);

// The instruction counter that FIFO reads return. Each read returns the
// counter and then advances it by `step_per_read` (0 by default).
void zunta_sim_set_instruction_counter(zunta_context_t ctx, uint32_t value, uint32_t step_per_read);
uint32_t zunta_sim_instruction_counter(zunta_context_t ctx);

zunta_errno_t zunta_sim_fifo_tail(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t* tail);
zunta_errno_t zunta_sim_fifo_set_signal(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t value);
zunta_errno_t zunta_sim_fifo_base(zunta_context_t ctx, uint32_t node, uint32_t agcu, uint64_t* base);

// Diagnostics as last configured with zunta_configure_diag; texts are cut to
// their buffers' capacity.
zunta_errno_t zunta_sim_diag(zunta_context_t ctx, char* level, uint64_t level_capacity, char* corr_first,
                             uint64_t first_capacity, char* corr_second, uint64_t second_capacity, bool* flag,
                             uint64_t* configure_count);

zunta_errno_t zunta_sim_tensor_prop(zunta_context_t ctx, const char* name, zunta_tensor_prop_s* prop);
uint64_t zunta_sim_tensor_prop_count(zunta_context_t ctx);
// The session's creation arguments.
zunta_errno_t zunta_sim_session(zunta_context_t ctx, uint32_t* session_arg, uint64_t* num_queues,
                                uint64_t* num_resident_vsnodes);
int32_t zunta_sim_local_rank(zunta_context_t ctx);  // -1 before zunta_comm_add_peer
uint64_t zunta_sim_peer_count(zunta_context_t ctx);

#pragma GCC visibility pop

}  // extern "C"
