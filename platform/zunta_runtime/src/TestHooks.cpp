// The simulated device's test hooks (zunta_sim.h).
#include <cstring>
#include <vector>

#include "platform/zunta_runtime/src/Memory.h"
#include "platform/zunta_runtime/src/Sim.h"

using namespace zunta_sim;

namespace {

// The caller must hold ctx->mu and keep it for as long as it uses the result, which points into
// the session's map. A null name counts as not found. The map's transparent comparison takes the C
// string as it is, without building a std::string.
const Schedule* find(zunta_context_t ctx, const char* name) {
  if (name == nullptr) return nullptr;
  auto it = ctx->schedules.find(name);
  return it == ctx->schedules.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

zunta_errno_t zunta_sim_reset(void) {
  // Refused while a session lives, since the reset restarts memory-object addresses from their
  // base and wipes device memory, both of which a live session may still rely on.
  if (!live_contexts().empty()) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Runs before the memory is cleared, so the controls are already reset even when the clearing
  // fails and the call reports out of memory.
  reset_controls();
  return device_memory().clear() ? ZUNTA_SUCCESS : ZUNTA_ERROR_OUT_OF_MEMORY;
}

zunta_errno_t zunta_sim_write_memory(uint32_t vsnode, uint64_t address, const void* src, uint64_t size) {
  // A null source is accepted only for a size of 0. Range and node are checked first, so a false
  // from write() can be reported as lack of memory rather than as a bad argument.
  if (!DeviceMemory::valid_range(address, size) || !DeviceMemory::valid_node(vsnode) || (size != 0 && src == nullptr)) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  return device_memory().write(vsnode, address, src, size) ? ZUNTA_SUCCESS : ZUNTA_ERROR_OUT_OF_MEMORY;
}

zunta_errno_t zunta_sim_read_memory(uint32_t vsnode, uint64_t address, void* dst, uint64_t size) {
  if (!DeviceMemory::valid_range(address, size) || !DeviceMemory::valid_node(vsnode) || (size != 0 && dst == nullptr)) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  device_memory().read(vsnode, address, dst, size);
  return ZUNTA_SUCCESS;
}

uint64_t zunta_sim_memory_pages(uint32_t vsnode) { return device_memory().page_count(vsnode); }

bool zunta_sim_machine_shared(void) { return device_memory().shared(); }

// Only the function and its user pointer are given, so `plays` stays null and the hook plays every
// section.
void zunta_sim_set_section_hook(zunta_sim_section_hook_t hook, void* user) { set_section_hook({hook, user}); }

void zunta_sim_fail_calls(const char* function, uint32_t count, zunta_errno_t status) {
  if (function != nullptr) inject_call_failures(function, count, status);
}

void zunta_sim_enable_call_log(bool enable) { set_call_log(enable); }
void zunta_sim_clear_call_log(void) { clear_call_log(); }

// Copies the log whole or not at all, without a terminator, and returns its size either way. For a
// log of 4 bytes a capacity of 3 copies nothing and returns 4. A caller can ask for the size with
// a null buffer first, but must compare the second result with its capacity, since other threads
// may add lines in between.
uint64_t zunta_sim_call_log(char* buffer, uint64_t capacity) {
  const std::string log = call_log();
  if (buffer != nullptr && capacity >= log.size()) std::memcpy(buffer, log.data(), log.size());
  return log.size();
}

bool zunta_sim_profiling(void) { return profiling(); }
uint64_t zunta_sim_live_sessions(void) { return live_contexts().size(); }

// Gives a session only when there is exactly one; none and several both give null, so a caller
// cannot pick up the wrong one by chance.
zunta_context_t zunta_sim_live_session(void) {
  const std::vector<zunta_context_t> live = live_contexts();
  return live.size() == 1 ? live.front() : nullptr;
}

zunta_errno_t zunta_sim_schedule_info(zunta_context_t ctx, const char* schedule, zunta_sim_schedule_info_s* info) {
  // The handle is checked before ctx is dereferenced to reach its mutex. The registry's lock is
  // released again by then, so the caller must keep the session from being destroyed during the
  // call; the other hooks that take a session rely on the same.
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (info == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Held until every field is copied, so the flags and counts describe the schedule at one moment.
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  if (s == nullptr) return ZUNTA_ERROR_NOT_FOUND;
  *info = zunta_sim_schedule_info_s{};
  info->defined = s->defined;
  info->active = s->active;
  info->dev_prog_ctrl = s->dev_prog_ctrl;
  info->num_sections = s->sections.size();
  info->run_count = s->run_count;
  info->configure_count = s->configure_count;
  info->num_mems = s->mems.size();
  return ZUNTA_SUCCESS;
}

uint64_t zunta_sim_destroyed_schedule_names(zunta_context_t ctx) {
  if (!is_handle(ctx, Kind::kContext)) return 0;
  std::lock_guard lock(ctx->mu);
  return ctx->destroyed_schedules.size();
}

zunta_errno_t zunta_sim_schedule_section(zunta_context_t ctx, const char* schedule, uint64_t index,
                                         uint32_t* section_id) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  // An unknown schedule and an index past its end give the same status, so a caller can walk the
  // sections by counting up from 0 until ZUNTA_ERROR_NOT_FOUND.
  if (s == nullptr || index >= s->sections.size()) return ZUNTA_ERROR_NOT_FOUND;
  // The output may be null, which turns the call into a plain test of whether the section exists.
  if (section_id != nullptr) *section_id = s->sections[index];
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_sim_schedule_user_argin(zunta_context_t ctx, const char* schedule, uint32_t argin_id,
                                            uint32_t* value) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  if (s == nullptr) return ZUNTA_ERROR_NOT_FOUND;
  auto it = s->user_argins.find(argin_id);
  // An argin that was never set is reported as not found, which keeps it apart from one set to 0.
  if (it == s->user_argins.end()) return ZUNTA_ERROR_NOT_FOUND;
  if (value != nullptr) *value = it->second;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_sim_schedule_instruction_argin(zunta_context_t ctx, const char* schedule, uint32_t instruction,
                                                   uint32_t argin_id, uint32_t* value) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  // The vector grows on demand, so an instruction past its end may simply have no argins yet. The
  // bound must be tested before indexing.
  if (s == nullptr || instruction >= s->instruction_argins.size()) return ZUNTA_ERROR_NOT_FOUND;
  auto it = s->instruction_argins[instruction].find(argin_id);
  if (it == s->instruction_argins[instruction].end()) return ZUNTA_ERROR_NOT_FOUND;
  if (value != nullptr) *value = it->second;
  return ZUNTA_SUCCESS;
}

// Unlike the lookup of a single argin, an instruction beyond the vector is no error here: with two
// instructions stored, asking for instruction 5 gives a count of 0 and success, while
// zunta_sim_schedule_instruction_argin answers ZUNTA_ERROR_NOT_FOUND.
zunta_errno_t zunta_sim_schedule_instruction_argin_count(zunta_context_t ctx, const char* schedule,
                                                         uint32_t instruction, uint64_t* count) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (count == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  if (s == nullptr) return ZUNTA_ERROR_NOT_FOUND;
  *count = instruction < s->instruction_argins.size() ? s->instruction_argins[instruction].size() : 0;
  return ZUNTA_SUCCESS;
}

bool zunta_sim_schedule_has_mem(zunta_context_t ctx, const char* schedule, zunta_mem_t mem) {
  if (!is_handle(ctx, Kind::kContext)) return false;
  std::lock_guard lock(ctx->mu);
  const Schedule* s = find(ctx, schedule);
  // The memory handle is only compared by address, never dereferenced, so a handle already
  // destroyed can be asked about too.
  return s != nullptr && s->mems.count(mem) != 0;
}

void zunta_sim_fail_runs(zunta_context_t ctx, const char* schedule, uint32_t count) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  // A null name sets the count shared by all schedules, which Injections::take() spends only once
  // the schedule's own count is used up. Either count is replaced, not added to, so 0 cancels what
  // is left.
  if (schedule == nullptr) {
    ctx->run_failures.any = count;
  } else {
    ctx->run_failures.by_name[schedule] = count;
  }
}

void zunta_sim_refuse_activations(zunta_context_t ctx, const char* schedule, uint32_t count) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  // Same rule as for failing runs, but kept in a separate set of counts, so the two kinds of
  // failure do not use each other up.
  if (schedule == nullptr) {
    ctx->activation_refusals.any = count;
  } else {
    ctx->activation_refusals.by_name[schedule] = count;
  }
}

void zunta_sim_set_activation_capacity(zunta_context_t ctx, uint64_t capacity) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  ctx->activation_capacity = capacity;
}

zunta_errno_t zunta_sim_set_hw_error(zunta_context_t ctx, uint32_t slot, uint32_t code, const char* text,
                                     const char* details, uint32_t value) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (slot >= ZUNTA_HW_ERROR_RECORDS) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(ctx->mu);
  zunta_hw_error_s& e = ctx->hw_errors[slot];
  // Cleared first, so that nothing of an earlier error in this slot remains in fields not set
  // below.
  e = zunta_hw_error_s{};
  e.code = code;
  // A null text is stored as an empty one, because copy_text() takes a std::string, which must not
  // be built from null. Longer text is cut to the field.
  copy_text(e.text, sizeof(e.text), text ? text : "");
  copy_text(e.details, sizeof(e.details), details ? details : "");
  e.value = value;
  // Bit n of the mask stands for slot n: slot 3 adds 0x8 and leaves the bits of other slots as
  // they were.
  ctx->hw_error_mask |= uint16_t(1u << slot);
  return ZUNTA_SUCCESS;
}

void zunta_sim_set_hw_error_mask(zunta_context_t ctx, uint16_t mask) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  // Replaces the whole mask and leaves the records alone, so a bit can be set for a slot whose
  // record is empty, or cleared for one that is filled.
  ctx->hw_error_mask = mask;
}

void zunta_sim_clear_hw_errors(zunta_context_t ctx) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  // Records and mask are cleared under one lock, so no other holder of the mutex sees a set bit
  // with its record already gone.
  std::memset(ctx->hw_errors, 0, sizeof(ctx->hw_errors));
  ctx->hw_error_mask = 0;
}

void zunta_sim_set_counter(zunta_context_t ctx, const zunta_hw_unit_s* unit, uint32_t csr_offset, uint64_t value) {
  if (!is_handle(ctx, Kind::kContext) || unit == nullptr) return;
  std::lock_guard lock(ctx->mu);
  // The braces build a CounterKey, six numbers of one type, so the compiler would not notice two
  // of them swapped; a reader must use this same order. Setting a counter again overwrites its
  // value.
  ctx->counters[{unit->kind, unit->vsnode_id, unit->tile_id, unit->row, unit->col, csr_offset}] = value;
}

void zunta_sim_set_instruction_counter(zunta_context_t ctx, uint32_t value, uint32_t step_per_read) {
  if (!is_handle(ctx, Kind::kContext)) return;
  std::lock_guard lock(ctx->mu);
  // Value and step change under one lock, so a reader holding the mutex cannot combine the new
  // value with the old step.
  ctx->instruction_counter = value;
  ctx->instruction_step = step_per_read;
}

uint32_t zunta_sim_instruction_counter(zunta_context_t ctx) {
  if (!is_handle(ctx, Kind::kContext)) return 0;
  std::lock_guard lock(ctx->mu);
  // Looks at the counter without adding the step, so a test can check it without disturbing it.
  return ctx->instruction_counter;
}

zunta_errno_t zunta_sim_fifo_tail(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t* tail) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  // The key order is node, tile, agcu, index, as in FifoKey. A FIFO with no entry in the map is
  // reported as not found and is not created by asking.
  auto it = ctx->fifos.find({loc.node, loc.tile, loc.agcu, loc.index});
  if (it == ctx->fifos.end()) return ZUNTA_ERROR_NOT_FOUND;
  if (tail != nullptr) *tail = it->second.tail;
  return ZUNTA_SUCCESS;
}

// Stores the value into the FIFO's separately allocated signal word through a volatile pointer, so
// the compiler must really make the store. The word's address stays the same while the FIFO's
// entry keeps it.
zunta_errno_t zunta_sim_fifo_set_signal(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t value) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  auto it = ctx->fifos.find({loc.node, loc.tile, loc.agcu, loc.index});
  if (it == ctx->fifos.end()) return ZUNTA_ERROR_NOT_FOUND;
  *static_cast<volatile uint64_t*>(it->second.signal.get()) = value;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_sim_fifo_base(zunta_context_t ctx, uint32_t node, uint32_t agcu, uint64_t* base) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  // Bases are kept per node and agcu, not per FIFO, so one base serves every tile and index of
  // that pair.
  auto it = ctx->fifo_bases.find({node, agcu});
  if (it == ctx->fifo_bases.end()) return ZUNTA_ERROR_NOT_FOUND;
  if (base != nullptr) *base = it->second;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_sim_diag(zunta_context_t ctx, char* level, uint64_t level_capacity, char* corr_first,
                             uint64_t first_capacity, char* corr_second, uint64_t second_capacity, bool* flag,
                             uint64_t* configure_count) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(ctx->mu);
  // Each output is optional: copy_text() skips a null buffer or a capacity of 0 and cuts longer
  // text. The size needed is not returned, so a caller cannot tell cut text from text that just
  // fits.
  copy_text(level, level_capacity, ctx->diag_level);
  copy_text(corr_first, first_capacity, ctx->diag_corr_first);
  copy_text(corr_second, second_capacity, ctx->diag_corr_second);
  if (flag != nullptr) *flag = ctx->diag_corr_flag;
  if (configure_count != nullptr) *configure_count = ctx->diag_configure_count;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_sim_tensor_prop(zunta_context_t ctx, const char* name, zunta_tensor_prop_s* prop) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (name == nullptr || prop == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Searched in stored order, so the first of two entries with the same name wins. The properties
  // are declared above the session's mutex, outside what it guards, hence no lock.
  for (const auto& [entry_name, entry] : ctx->tensor_props) {
    if (entry_name == name) {
      *prop = entry;
      return ZUNTA_SUCCESS;
    }
  }
  return ZUNTA_ERROR_NOT_FOUND;
}

uint64_t zunta_sim_tensor_prop_count(zunta_context_t ctx) {
  return is_handle(ctx, Kind::kContext) ? ctx->tensor_props.size() : 0;
}

zunta_errno_t zunta_sim_session(zunta_context_t ctx, uint32_t* session_arg, uint64_t* num_queues,
                                uint64_t* num_resident_vsnodes) {
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (session_arg != nullptr) *session_arg = ctx->session_arg;
  if (num_queues != nullptr) *num_queues = ctx->queues.size();
  // A count of 0 means that every virtual node is resident, as resident() treats an empty set, not
  // that none is.
  if (num_resident_vsnodes != nullptr) *num_resident_vsnodes = ctx->resident.size();
  return ZUNTA_SUCCESS;
}

int32_t zunta_sim_local_rank(zunta_context_t ctx) {
  // -1 is also the rank a session starts with, so this answer does not tell a bad handle from a
  // rank not yet set.
  if (!is_handle(ctx, Kind::kContext)) return -1;
  std::lock_guard lock(ctx->mu);
  return ctx->local_rank;
}

uint64_t zunta_sim_peer_count(zunta_context_t ctx) {
  if (!is_handle(ctx, Kind::kContext)) return 0;
  std::lock_guard lock(ctx->mu);
  return ctx->peers.size();
}

}  // extern "C"
