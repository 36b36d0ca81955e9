// Internal state of the simulated device: handle objects, sessions, the
// registry that validates handles, and the process-wide test controls.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "platform/zunta_api/zunta_runtime.h"
#include "platform/zunta_runtime/src/BlockProgram.h"
#include "platform/zunta_runtime/src/Queues.h"
#include "platform/zunta_runtime/zunta_sim.h"

// Handle objects. Their tags are the opaque struct names of the interface.

struct zunta_schedule_attr_s {
  bool dev_prog_ctrl = false;
};

struct zunta_section_list_s {
  std::vector<uint32_t> section_ids;
};

struct zunta_tensor_prop_dict_s {
  std::vector<std::pair<std::string, zunta_tensor_prop_s>> entries;
  std::vector<bool> filled;
};

struct zunta_mem_s {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t node = 0;
  uint32_t kind = 0;
  uint32_t mask = 0;
  int32_t device = 0;
};

struct zunta_comm_id_s {
  uint64_t id = 0;
};

struct zunta_diag_attr_s {
  char* level = nullptr;  // from the caller's malloc; ours to free
  std::string corr_first;
  std::string corr_second;
  bool corr_flag = false;
};

namespace zunta_sim {

// Argument lists carry their room and a guard word behind each array, so that
// a caller that writes past the room is caught when the list is used.
inline constexpr int64_t kIdGuard = 0x6775617264696473;  // "guardids"
inline constexpr uint32_t kValueGuard = 0x67756172;      // "guar"

struct ArgumentList {
  zunta_argument_list_s pub;  // first: the handle points here
  uint64_t room = 0;
};

struct InstructionList {
  zunta_instruction_argument_list_s pub;  // first: the handle points here
  uint64_t room = 0;
};

// True when the list's count and guard words are intact.
bool list_intact(const ArgumentList& list);
bool list_intact(const InstructionList& list);

struct Schedule {
  Schedule() = default;
  Schedule(Schedule&&) = default;
  Schedule& operator=(Schedule&&) = default;
  // last_update_order points into the schedule's own maps: never copied.
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  bool defined = false;
  bool active = false;
  bool dev_prog_ctrl = false;
  std::vector<uint32_t> sections;
  std::map<uint32_t, uint32_t> user_argins;
  std::vector<std::map<uint32_t, uint32_t>> instruction_argins;  // grows on demand
  // Per instruction, the entries its last list of updates set, in the list's
  // order (entries are never erased, so these stay valid).
  std::vector<std::vector<std::map<uint32_t, uint32_t>::iterator>> last_update_order;
  std::unordered_set<zunta_mem_t> mems;
  uint64_t run_count = 0;
  uint64_t configure_count = 0;
};

struct FifoState {
  uint64_t address = 0;
  std::unique_ptr<uint64_t> signal = std::make_unique<uint64_t>(0);
  uint64_t tail = 0;
};

using FifoKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // node, tile, agcu, index
using CounterKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

// A count of injected failures, for one name or for any.
struct Injections {
  std::map<std::string, uint32_t> by_name;
  uint32_t any = 0;
  bool take(const std::string& name);
};

}  // namespace zunta_sim

struct zunta_context_s {
  std::string dbn_path;
  uint32_t session_arg = 0;
  std::unordered_set<uint32_t> resident;  // empty: every virtual node
  std::vector<std::pair<std::string, zunta_tensor_prop_s>> tensor_props;
  // The block kernels of the program, read from the DBN at creation.
  zunta_sim::BlockProgram block_program;

  // Declared before the queues: queue workers call into it until they stop.
  zunta_sim::CallbackThread callbacks;
  std::vector<std::unique_ptr<zunta_sim::WorkQueue>> queues;

  std::mutex mu;  // guards everything below
  std::map<std::string, zunta_sim::Schedule, std::less<>> schedules;  // found by any string type
  // Schedules of the DBN destroyed and not defined again: destroying one
  // once more fails. At most the DBN's schedule names.
  std::set<std::string, std::less<>> destroyed_schedules;
  zunta_sim::Injections run_failures;
  zunta_sim::Injections activation_refusals;
  uint64_t activation_capacity = UINT64_MAX;
  zunta_hw_error_s hw_errors[ZUNTA_HW_ERROR_RECORDS] = {};
  uint16_t hw_error_mask = 0;
  std::map<zunta_sim::CounterKey, uint64_t> counters;
  uint32_t instruction_counter = 0;
  uint32_t instruction_step = 0;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> fifo_bases;  // (node, agcu) -> base
  std::map<zunta_sim::FifoKey, zunta_sim::FifoState> fifos;
  std::string diag_level;
  std::string diag_corr_first;
  std::string diag_corr_second;
  bool diag_corr_flag = false;
  uint64_t diag_configure_count = 0;
  int32_t local_rank = -1;
  std::map<int32_t, uint64_t> peers;  // rank -> communicator id
};

namespace zunta_sim {

// --- Handle registry ---------------------------------------------------------

enum class Kind { kContext, kAttr, kSectionList, kPropDict, kMem, kCommId, kDiagAttr, kArgList, kInstrList, kErrorMap };

void register_handle(const void* handle, Kind kind);
void unregister_handle(const void* handle);
bool is_handle(const void* handle, Kind kind);
// For checking several handles with one lock of the registry (a
// configuration names several lists each time): is_handle_locked is
// is_handle while the caller holds lock_registry().
std::unique_lock<std::mutex> lock_registry();
bool is_handle_locked(const void* handle, Kind kind);
std::vector<zunta_context_t> live_contexts();

// --- Entry points ------------------------------------------------------------

// Logs the call (when the log is on) and answers an injected failure, if any.
std::optional<zunta_errno_t> enter(const char* function);
std::optional<zunta_errno_t> enter_f(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The first statement of an entry point: logs the call and returns an
// injected failure from the enclosing function.
#define ZS_ENTER(...)                                                         \
  if (std::optional<zunta_errno_t> injected = ::zunta_sim::enter(__VA_ARGS__)) \
    return *injected;
#define ZS_ENTER_F(...)                                                         \
  if (std::optional<zunta_errno_t> injected = ::zunta_sim::enter_f(__VA_ARGS__)) \
    return *injected;

// Runs `work` now, or queues it on `queue_id` of `ctx` recording `event`.
// Validates the queue and the event first.
zunta_errno_t run_or_queue(zunta_context_t ctx, bool async, uint64_t queue_id, event_handle_t* event,
                           WorkQueue::Work work);

// --- Process-wide controls ---------------------------------------------------

struct SectionHook {
  zunta_sim_section_hook_t fn = nullptr;
  void* user = nullptr;
  // When set, the sections it refuses run as without a hook (their block
  // kernels, if any); otherwise the hook plays every section.
  bool (*plays)(uint32_t section_id) = nullptr;
};
SectionHook section_hook();
void set_section_hook(SectionHook hook);

void set_profiling(bool on);
bool profiling();

void set_call_log(bool on);
void clear_call_log();
std::string call_log();
void inject_call_failures(const std::string& function, uint32_t count, zunta_errno_t status);
// Forgets the call log, injected call failures, the section hook and the
// memory-object address counter.
void reset_controls();

// Device virtual addresses for memory objects.
uint64_t allocate_mem_range(uint64_t size);

// Virtual nodes a session may address.
bool resident(const zunta_context_s& ctx, uint32_t vsnode);

// Copies a C string into a fixed buffer, cut and zero-terminated.
void copy_text(char* dst, uint64_t capacity, const std::string& text);

}  // namespace zunta_sim
