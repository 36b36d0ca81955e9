// Entry points of schedules: attributes, section and argument lists,
// creation, configuration, runs, activation and FIFOs.
#include <algorithm>
#include <cstring>

#include "platform/zunta_runtime/src/BlockKernels.h"
#include "platform/zunta_runtime/src/Memory.h"
#include "platform/zunta_runtime/src/Sim.h"

using namespace zunta_sim;

namespace {

// Keeps a session's schedules: callers build lists of sections and argins, define a schedule from
// them, configure it and run it. The lists are checked under the handle registry's lock, while
// schedules, counters and FIFOs are read and changed under ctx->mu. Configuring merges values into
// the Schedule; a run copies what it needs out of it, then plays the steps through a section hook
// or the block kernels without holding the lock. Most session work goes through run_or_queue, so
// its state can change between the checks made by a call and the work itself. FIFOs need their
// base set up before an address can be asked for.
constexpr uint64_t kMaxListEntries = uint64_t{1} << 24;
constexpr int64_t kActivationUsage = int64_t{1} << 20;
// The most entries of each list a thread keeps between blocking configurations.
constexpr size_t kKeptUpdates = size_t{1} << 16;

// The handle given out is the address of the record's pub member, while the registry holds the
// address of the ArgumentList. The lookup and the cast work because both are the same address, so
// pub must stay the first member.
ArgumentList* argument_list(zunta_argument_list_t handle) {
  return is_handle(handle, Kind::kArgList) ? reinterpret_cast<ArgumentList*>(handle) : nullptr;
}

// As with argument_list, this relies on pub being at the start of InstructionList. Returns null
// for a handle that is not a live instruction list.
InstructionList* instruction_list(zunta_instruction_argument_list_t handle) {
  return is_handle(handle, Kind::kInstrList) ? reinterpret_cast<InstructionList*>(handle) : nullptr;
}

// The schedule of that name; a name the session has not seen yet is a
// schedule of the DBN that nobody defined explicitly. Caller holds ctx->mu.
Schedule& schedule_for(zunta_context_s& ctx, const std::string& name) { return ctx.schedules[name]; }

// Unlike schedule_for this adds nothing to the map, so a lookup alone does not create an implicit
// schedule. Caller holds ctx.mu, and the pointer may be used only while it is held, as a destroy
// erases the entry.
const Schedule* find_schedule(const zunta_context_s& ctx, std::string_view name) {
  auto it = ctx.schedules.find(name);
  return it == ctx.schedules.end() ? nullptr : &it->second;
}

struct InstructionUpdate {
  uint32_t instruction;
  uint32_t argin_id;
  uint32_t value;
};

// The lists of one configuration, as read from the caller's lists.
struct ConfigureArgs {
  std::vector<std::pair<uint32_t, uint32_t>> user;
  std::vector<InstructionUpdate> per_instruction;
  std::vector<zunta_mem_t> handles;

  // Clearing a vector keeps its capacity, which is what lets the next blocking configuration on
  // the thread fill the lists without allocating.
  void clear() {
    user.clear();
    per_instruction.clear();
    handles.clear();
  }
};

// A null list means no user argins and succeeds. On an error `out` may already hold some entries,
// so callers must not apply it unless the status is success.
zunta_errno_t read_user_argins(const zunta_argument_list_s* user_argins, ConfigureArgs& out) {
  if (user_argins == nullptr) return ZUNTA_SUCCESS;
  if (user_argins->count != 0 && (user_argins->ids == nullptr || user_argins->values == nullptr)) {
    return ZUNTA_ERROR_INVALID_ARGUMENT;
  }
  out.user.reserve(user_argins->count);
  for (uint64_t i = 0; i < user_argins->count; ++i) {
    const int64_t id = user_argins->ids[i];
    // Ids are 64-bit in the caller's list but 32-bit in a schedule. Both -1 and 2^32 are refused
    // here, where a plain cast would turn them into 4294967295 and 0.
    if (id < 0 || id > int64_t{UINT32_MAX}) return ZUNTA_ERROR_INVALID_ARGUMENT;
    out.user.emplace_back(static_cast<uint32_t>(id), user_argins->values[i]);
  }
  return ZUNTA_SUCCESS;
}

// With the registry locked: the lists are checked as handles while no other
// thread can release them.
zunta_errno_t read_updates_locked(const zunta_instruction_argument_list_s* updates, ConfigureArgs& out) {
  if (updates == nullptr) return ZUNTA_SUCCESS;
  if (!is_handle_locked(updates, Kind::kInstrList)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Checked before the count is used to walk the arrays, since the public part of the list is
  // within the caller's reach.
  if (!list_intact(*reinterpret_cast<const InstructionList*>(updates))) return ZUNTA_ERROR_INVALID_ARGUMENT;
  uint64_t total = 0;
  // The first pass checks every list and adds up the counts, the second copies. The registry stays
  // locked across both, so no list can be unregistered in between and the total still fits what is
  // written.
  for (uint64_t i = 0; i < updates->count; ++i) {
    if (!is_handle_locked(updates->lists[i], Kind::kArgList)) return ZUNTA_ERROR_INVALID_HANDLE;
    const auto* args = reinterpret_cast<const ArgumentList*>(updates->lists[i]);
    if (!list_intact(*args)) return ZUNTA_ERROR_INVALID_ARGUMENT;
    total += args->pub.count;
  }
  // Sized once and written in place: a run sends its updates every time.
  out.per_instruction.resize(total);
  // Writes through a raw pointer with no bounds check of its own; `total` from the first pass is
  // what keeps it within the vector.
  InstructionUpdate* to = out.per_instruction.data();
  for (uint64_t i = 0; i < updates->count; ++i) {
    const zunta_argument_list_s& args = reinterpret_cast<const ArgumentList*>(updates->lists[i])->pub;
    const uint32_t instruction = updates->instruction_ids[i];
    for (uint64_t j = 0; j < args.count; ++j) {
      const int64_t id = args.ids[j];
      if (id < 0 || id > int64_t{UINT32_MAX}) return ZUNTA_ERROR_INVALID_ARGUMENT;
      *to++ = {instruction, static_cast<uint32_t>(id), args.values[j]};
    }
  }
  return ZUNTA_SUCCESS;
}

// With the registry locked.
zunta_errno_t read_mems_locked(const zunta_mem_list_s* mems, ConfigureArgs& out) {
  if (mems == nullptr) return ZUNTA_SUCCESS;
  if (mems->count != 0 && mems->handles == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  out.handles.reserve(mems->count);
  for (uint64_t i = 0; i < mems->count; ++i) {
    // Just the handles are stored, not the objects behind them, so the memory objects remain the
    // caller's to free.
    if (!is_handle_locked(mems->handles[i], Kind::kMem)) return ZUNTA_ERROR_INVALID_HANDLE;
    out.handles.push_back(mems->handles[i]);
  }
  return ZUNTA_SUCCESS;
}

// Checks the context and reads and checks a configuration's lists into
// `out`. Every handle is looked up under one lock of the registry: a run
// configures every time, and each lock costs more than its lookups.
zunta_errno_t read_configure_args(zunta_context_t ctx, const char* name, const zunta_argument_list_s* user_argins,
                                  const zunta_instruction_argument_list_s* updates, const zunta_mem_list_s* mems,
                                  ConfigureArgs& out) {
  // Held until return, so the checks below must use the _locked lookups. The context is checked
  // first, so a bad context is reported ahead of a missing name or a bad list.
  const auto lock = lock_registry();
  if (!is_handle_locked(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (name == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  if (const zunta_errno_t status = read_user_argins(user_argins, out); status != ZUNTA_SUCCESS) return status;
  if (const zunta_errno_t status = read_updates_locked(updates, out); status != ZUNTA_SUCCESS) return status;
  return read_mems_locked(mems, out);
}

// An update of an instruction a defined schedule does not have is refused.
// Caller holds ctx.mu.
zunta_errno_t check_instructions(const Schedule* s, const ConfigureArgs& args) {
  // An implicit schedule has no known section count, so any instruction is accepted for it. With
  // three sections defined, instructions 0 to 2 pass and 3 is refused.
  if (s != nullptr && s->defined) {
    for (const InstructionUpdate& u : args.per_instruction) {
      if (u.instruction >= s->sections.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
  }
  return ZUNTA_SUCCESS;
}

// Takes the lock itself, for callers that check first and apply later. The schedule may be
// destroyed or redefined in between, so the result holds only for the moment of the check.
zunta_errno_t check_instructions(zunta_context_s& ctx, const char* name, const ConfigureArgs& args) {
  std::lock_guard lock(ctx.mu);
  return check_instructions(find_schedule(ctx, name), args);
}

// Sets one list of updates of `instruction`, in order. A run configures the
// same argins in the same order every time: where the list's k-th update
// names the argin the previous list's k-th did, that entry is set without a
// search.
void apply_instruction_updates(Schedule& s, const InstructionUpdate* first, const InstructionUpdate* last) {
  // The range must not be empty, as its first element names the instruction for the whole range.
  const uint32_t instruction = first->instruction;
  // Both vectors grow on demand, because an implicit schedule starts without any entries and
  // zunta_create_schedule sizes only instruction_argins.
  if (instruction >= s.instruction_argins.size()) s.instruction_argins.resize(instruction + 1);
  if (instruction >= s.last_update_order.size()) s.last_update_order.resize(instruction + 1);
  std::map<uint32_t, uint32_t>& argins = s.instruction_argins[instruction];
  // Holds iterators into `argins`. Insertion into a std::map leaves them valid, but erasing an
  // argin would not, so code that removes one must drop it from this order as well.
  std::vector<std::map<uint32_t, uint32_t>::iterator>& order = s.last_update_order[instruction];
  size_t k = 0;
  for (const InstructionUpdate* u = first; u != last; ++u, ++k) {
    // If the last order was 5, 9 and the updates name 5, 7, then 5 is set directly, 7 is searched
    // for or inserted, and the order becomes 5, 7. Argin 9 keeps its old value in the map, since
    // an update changes the named argins alone.
    if (k < order.size() && order[k]->first == u->argin_id) {
      order[k]->second = u->value;
      continue;
    }
    // Also covers an argin named twice in one list: the existing entry is found and the later
    // value wins.
    auto entry = argins.try_emplace(u->argin_id).first;
    entry->second = u->value;
    if (k < order.size()) {
      order[k] = entry;
    } else {
      order.push_back(entry);
    }
  }
  // Drops what is left of a longer previous list, so the order describes exactly the list just
  // applied.
  order.resize(k);
}

// Caller holds ctx.mu.
void apply_configure(Schedule& s, const ConfigureArgs& args) {
  // Values add to those of earlier configurations: an id given again is overwritten and the others
  // stay.
  for (const auto& [id, value] : args.user) s.user_argins[id] = value;
  const std::vector<InstructionUpdate>& updates = args.per_instruction;
  // Splits the updates into stretches of the same instruction. Instructions 3, 3, 1, 3 give the
  // ranges [0,2), [2,3) and [3,4), so a later stretch for 3 is applied after the earlier one. Each
  // pass takes in at least the update at `begin`, which is why the loop always moves on and no
  // range is empty.
  for (size_t begin = 0, end = 0; begin < updates.size(); begin = end) {
    while (end < updates.size() && updates[end].instruction == updates[begin].instruction) ++end;
    apply_instruction_updates(s, updates.data() + begin, updates.data() + end);
  }
  s.mems.insert(args.handles.begin(), args.handles.end());
  ++s.configure_count;
}

// Makes an implicit schedule if the name is not there. That also covers queued work whose schedule
// was destroyed after its check.
zunta_errno_t apply_configure(zunta_context_s& ctx, const std::string& name, const ConfigureArgs& args) {
  std::lock_guard lock(ctx.mu);
  apply_configure(schedule_for(ctx, name), args);
  return ZUNTA_SUCCESS;
}

// The check and the configuration under one lock, with one lookup of the
// schedule: for a configuration applied at once with no event to record.
zunta_errno_t check_and_apply_configure(zunta_context_s& ctx, const char* name, const ConfigureArgs& args) {
  std::lock_guard lock(ctx.mu);
  auto found = ctx.schedules.find(std::string_view(name));
  const Schedule* s = found == ctx.schedules.end() ? nullptr : &found->second;
  // The schedule is created only after the check has passed, and when it was found the iterator is
  // reused, which is valid because the lock has been held since the lookup.
  if (const zunta_errno_t status = check_instructions(s, args); status != ZUNTA_SUCCESS) return status;
  apply_configure(found == ctx.schedules.end() ? schedule_for(ctx, name) : found->second, args);
  return ZUNTA_SUCCESS;
}

// One instruction as a run sees it.
struct RunStep {
  uint32_t instruction;
  uint32_t section_id;
  std::vector<zunta_sim_argin_s> argins;
};

std::vector<zunta_sim_argin_s> argins_of(const Schedule& s, uint32_t instruction) {
  // Starts from the user argins and lets the instruction's own values replace them. User argins
  // {1: 10, 2: 20} with {2: 99} for the instruction give (1, 10), (2, 99), in rising order of id
  // as the map is sorted.
  std::map<uint32_t, uint32_t> merged = s.user_argins;
  // An implicit schedule or one never configured for this instruction may have no entry here; the
  // user argins then apply alone.
  if (instruction < s.instruction_argins.size()) {
    for (const auto& [id, value] : s.instruction_argins[instruction]) merged[id] = value;
  }
  std::vector<zunta_sim_argin_s> out;
  for (const auto& [id, value] : merged) out.push_back({id, value});
  return out;
}

// A test's section hook plays every section; without one the device runs
// its block kernels and does nothing for other sections.
bool run_step(zunta_context_t ctx, const std::string& schedule, const RunStep& step, const SectionHook& hook,
              BlockRun& block_run) {
  // A hook with no `plays` function takes all sections; otherwise `plays` decides for each one,
  // and the sections it declines go on to the block kernels. The hook reports success with 0,
  // hence the comparison.
  if (hook.fn != nullptr && (hook.plays == nullptr || hook.plays(step.section_id))) {
    return hook.fn(ctx, schedule.c_str(), step.instruction, step.section_id, step.argins.data(), step.argins.size(),
                   hook.user) == 0;
  }
  auto kernel = ctx->block_program.sections.find(step.section_id);
  // A section without a block kernel counts as having run, so a schedule may mix such sections
  // with block copies.
  if (kernel == ctx->block_program.sections.end()) return true;
  return run_block_kernel(ctx->block_program, kernel->second, step.argins, block_run);
}

// Whether the block copies of a run's steps, taken together, are large
// enough to go around the cache.
bool run_bypasses_cache(zunta_context_t ctx, const std::vector<RunStep>& steps, const SectionHook& hook) {
  uint64_t bytes = 0;
  for (const RunStep& step : steps) {
    // Must be the same test as in run_step: sections the hook plays make no block copies here and
    // would otherwise inflate the sum.
    if (hook.fn != nullptr && (hook.plays == nullptr || hook.plays(step.section_id))) continue;
    auto kernel = ctx->block_program.sections.find(step.section_id);
    if (kernel != ctx->block_program.sections.end()) {
      bytes += block_copy_bytes(ctx->block_program, kernel->second, step.argins);
    }
  }
  // The decision is made for the run as a whole, so many copies that are each below the limit can
  // still go around the cache together.
  return bytes >= DeviceMemory::bypass_cache_bytes();
}

// Uses all four parts of the location and always returns true, which is why the callers ignore the
// result.
bool fifo_key_of(const zunta_fifo_loc_t& loc, FifoKey* key) {
  *key = {loc.node, loc.tile, loc.agcu, loc.index};
  return true;
}

}  // namespace

extern "C" {

zunta_errno_t zunta_create_schedule_attr(zunta_schedule_attr_t* attr) {
  ZS_ENTER("zunta_create_schedule_attr");
  if (attr == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* a = new zunta_schedule_attr_s();
  register_handle(a, Kind::kAttr);
  *attr = a;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_set_schedule_attr_flag(zunta_schedule_attr_t attr, zunta_schedule_attr_flag_t flag, bool value,
                                           bool enable) {
  ZS_ENTER_F("zunta_set_schedule_attr_flag", "%u, %d, %d", static_cast<unsigned>(flag), value, enable);
  if (!is_handle(attr, Kind::kAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (flag != ZUNTA_SCHEDULE_ATTR_DEV_PROG_CTRL) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // The flag is on only if both are true, so a value of true with enable false turns it off,
  // whatever it was before.
  attr->dev_prog_ctrl = value && enable;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_destroy_schedule_attr(zunta_schedule_attr_t attr) {
  ZS_ENTER("zunta_destroy_schedule_attr");
  if (!is_handle(attr, Kind::kAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(attr);
  delete attr;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_section_create_list(uint64_t count, zunta_section_list_t* list) {
  ZS_ENTER_F("zunta_section_create_list", "%llu", static_cast<unsigned long long>(count));
  // The limit of 2^24, or 16777216 entries, is checked before the allocation, so an absurd count
  // is refused instead of exhausting host memory.
  if (list == nullptr || count > kMaxListEntries) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* l = new zunta_section_list_s();
  // Entries start as section 0. The position in this list is the instruction number of the
  // schedule made from it: with sections {7, 7, 9}, instruction 1 runs section 7.
  l->section_ids.resize(count, 0);
  register_handle(l, Kind::kSectionList);
  *list = l;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_section_fill_list(zunta_section_list_t list, uint64_t index, uint32_t section_id) {
  ZS_ENTER_F("zunta_section_fill_list", "%llu, %u", static_cast<unsigned long long>(index), section_id);
  if (!is_handle(list, Kind::kSectionList)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (index >= list->section_ids.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
  list->section_ids[index] = section_id;
  return ZUNTA_SUCCESS;
}

// Takes the address of the handle so it can be set to null, which keeps the caller from using it
// again through that variable. Copies of the handle are not changed.
zunta_errno_t zunta_section_destroy_list(zunta_section_list_t* list) {
  ZS_ENTER("zunta_section_destroy_list");
  if (list == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  if (!is_handle(*list, Kind::kSectionList)) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(*list);
  delete *list;
  *list = nullptr;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_argument_create_list(uint64_t count, zunta_argument_list_t* list) {
  ZS_ENTER_F("zunta_argument_create_list", "%llu", static_cast<unsigned long long>(count));
  if (list == nullptr || count > kMaxListEntries) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* l = new ArgumentList();
  // `room` keeps the true size apart from pub.count, which the caller can reach through the
  // returned pointer.
  l->room = count;
  l->pub.count = count;
  // One extra slot after the last entry holds a guard value, so a write just past the end can be
  // noticed later by list_intact. It also means the arrays are never of length zero.
  l->pub.ids = new int64_t[count + 1]();
  l->pub.values = new uint32_t[count + 1]();
  l->pub.ids[count] = kIdGuard;
  l->pub.values[count] = kValueGuard;
  register_handle(l, Kind::kArgList);
  *list = &l->pub;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_argument_fill_list(zunta_argument_list_t list, uint32_t index, uint32_t argin_id,
                                       uint32_t value) {
  ZS_ENTER_F("zunta_argument_fill_list", "%u, %u, %u", index, argin_id, value);
  ArgumentList* l = argument_list(list);
  if (l == nullptr) return ZUNTA_ERROR_INVALID_HANDLE;
  // Compared with `room`, not pub.count, so a count changed by the caller cannot widen the range;
  // the guard at index `room` is out of reach of this call.
  if (index >= l->room) return ZUNTA_ERROR_INVALID_ARGUMENT;
  l->pub.ids[index] = argin_id;
  l->pub.values[index] = value;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_argument_destroy_list(zunta_argument_list_t* list) {
  ZS_ENTER("zunta_argument_destroy_list");
  if (list == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  ArgumentList* l = argument_list(*list);
  if (l == nullptr) return ZUNTA_ERROR_INVALID_HANDLE;
  // Has to be tested before the arrays are deleted, as the guards lie in them.
  const bool intact = list_intact(*l);
  unregister_handle(l);
  delete[] l->pub.ids;
  delete[] l->pub.values;
  delete l;
  *list = nullptr;
  // A damaged list is released all the same and its handle set to null; the error only reports the
  // damage, so the caller must not try the destroy again.
  return intact ? ZUNTA_SUCCESS : ZUNTA_ERROR_INVALID_ARGUMENT;
}

zunta_errno_t zunta_instruction_argument_create_list(uint64_t count, zunta_instruction_argument_list_t* list) {
  ZS_ENTER_F("zunta_instruction_argument_create_list", "%llu", static_cast<unsigned long long>(count));
  if (list == nullptr || count > kMaxListEntries) return ZUNTA_ERROR_INVALID_ARGUMENT;
  auto* l = new InstructionList();
  l->room = count;
  l->pub.count = count;
  // Zeroed with one slot to spare, as for argument lists, though no guard values are written into
  // this one here.
  l->pub.instruction_ids = new uint32_t[count + 1]();
  l->pub.lists = new zunta_argument_list_s*[count + 1]();
  register_handle(l, Kind::kInstrList);
  *list = &l->pub;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_instruction_argument_fill_list(zunta_instruction_argument_list_t list, uint64_t index,
                                                   uint32_t instruction_id, zunta_argument_list_t args) {
  ZS_ENTER_F("zunta_instruction_argument_fill_list", "%llu, %u", static_cast<unsigned long long>(index),
             instruction_id);
  {
    // Both under one lock of the registry: a run fills a list every time.
    const auto lock = lock_registry();
    if (!is_handle_locked(list, Kind::kInstrList) || !is_handle_locked(args, Kind::kArgList)) {
      return ZUNTA_ERROR_INVALID_HANDLE;
    }
  }
  InstructionList* l = reinterpret_cast<InstructionList*>(list);
  if (index >= l->room) return ZUNTA_ERROR_INVALID_ARGUMENT;
  l->pub.instruction_ids[index] = instruction_id;
  // Stores the handle, not a copy of the list. The argument list must therefore stay alive until
  // the configuration has read it, and changes made to it before then are seen.
  l->pub.lists[index] = args;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_instruction_argument_destroy_list(zunta_instruction_argument_list_t* list) {
  ZS_ENTER("zunta_instruction_argument_destroy_list");
  if (list == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  InstructionList* l = instruction_list(*list);
  if (l == nullptr) return ZUNTA_ERROR_INVALID_HANDLE;
  unregister_handle(l);
  // Frees just the arrays of this list. The argument lists it refers to are separate handles and
  // must be destroyed by themselves.
  delete[] l->pub.instruction_ids;
  delete[] l->pub.lists;
  delete l;
  *list = nullptr;
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_create_schedule(zunta_context_t ctx, const char* name, zunta_section_list_t sections,
                                    zunta_schedule_attr_t attr) {
  ZS_ENTER_F("zunta_create_schedule", "%s, sections=%llu", name ? name : "(null)",
             static_cast<unsigned long long>(is_handle(sections, Kind::kSectionList) ? sections->section_ids.size()
                                                                                     : 0));
  // The sections are required while the attribute may be null, which leaves dev_prog_ctrl off.
  if (!is_handle(ctx, Kind::kContext) || !is_handle(sections, Kind::kSectionList)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (attr != nullptr && !is_handle(attr, Kind::kAttr)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (name == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(ctx->mu);
  const Schedule* existing = find_schedule(*ctx, name);
  // Only an explicit definition blocks the name. An implicit schedule, made by an earlier
  // configuration or activation, is replaced below together with the argins, memory handles and
  // counts it had gathered.
  if (existing != nullptr && existing->defined) return ZUNTA_ERROR_EXISTS;
  Schedule s;
  s.defined = true;
  s.dev_prog_ctrl = attr != nullptr && attr->dev_prog_ctrl;
  // The ids are copied, so the caller may destroy or refill its section list as soon as the call
  // returns.
  s.sections = sections->section_ids;
  s.instruction_argins.resize(s.sections.size());
  ctx->schedules[name] = std::move(s);
  // The name is in use again, so it must no longer count as destroyed.
  ctx->destroyed_schedules.erase(name);
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_destroy_schedule(zunta_context_t ctx, const char* name) {
  ZS_ENTER_F("zunta_destroy_schedule", "%s", name ? name : "(null)");
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (name == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(ctx->mu);
  // Erased before the tests below, which is why a name found in the map succeeds in every case,
  // including one already recorded as destroyed and then used again.
  const bool known = ctx->schedules.erase(name) != 0;
  // A schedule of the DBN exists before any call names it: destroying one
  // that no call has named defines it implicitly and removes it at once.
  // Only those names are remembered once destroyed, so that a second
  // destroy fails; any other name not defined has nothing to destroy. So a
  // session that defines and destroys schedules of ever new names keeps no
  // trace of them.
  const bool of_dbn = ctx->block_program.schedule_names.contains(std::string_view(name));
  if (!known && (!of_dbn || ctx->destroyed_schedules.contains(std::string_view(name)))) {
    return ZUNTA_ERROR_NOT_FOUND;
  }
  if (of_dbn) ctx->destroyed_schedules.emplace(name);
  return ZUNTA_SUCCESS;
}

zunta_errno_t zunta_configure_schedule_list(zunta_context_t ctx, const char* name,
                                            const zunta_argument_list_s* user_argins,
                                            const zunta_instruction_argument_list_s* updates,
                                            const zunta_mem_list_s* mems, int32_t reserved0, void* reserved1,
                                            bool async, uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_configure_schedule_list", "%s, user_argins=%llu, updates=%llu, mems=%llu, async=%d, queue=%llu",
             name ? name : "(null)", static_cast<unsigned long long>(user_argins ? user_argins->count : 0),
             static_cast<unsigned long long>(updates ? updates->count : 0),
             static_cast<unsigned long long>(mems ? mems->count : 0), async,
             static_cast<unsigned long long>(queue_id));
  if (!async) {
    // Applied before the call returns: the lists are read into buffers this
    // thread keeps, so a run that configures each time allocates nothing.
    thread_local ConfigureArgs kept;
    kept.clear();
    zunta_errno_t status = read_configure_args(ctx, name, user_argins, updates, mems, kept);
    if (status == ZUNTA_SUCCESS && event == nullptr) {
      // With no event to record, checking the instructions after the queue
      // changes no answer (both refuse with the same status), so the check
      // shares the work's lock and its lookup of the schedule.
      status = run_or_queue(ctx, false, queue_id, nullptr,
                            [ctx, name] { return check_and_apply_configure(*ctx, name, kept); });
    } else if (status == ZUNTA_SUCCESS) {
      status = check_instructions(*ctx, name, kept);
      if (status == ZUNTA_SUCCESS) {
        // The lambdas in this branch name `kept` without capturing it, and a thread_local stands
        // for the copy of whichever thread executes them. This works for work run on the calling
        // thread; the queued path below owns its lists for that reason.
        status = run_or_queue(ctx, false, queue_id, event, [ctx, name] { return apply_configure(*ctx, name, kept); });
      }
    }
    // One configuration of unusual size does not hold its memory for good.
    if (kept.per_instruction.capacity() > kKeptUpdates || kept.user.capacity() > kKeptUpdates ||
        kept.handles.capacity() > kKeptUpdates) {
      // Assigning an empty object gives the capacity back, which clear() would not. The limit is
      // 2^16 entries for each list, and passing it in one list drops all three.
      kept = ConfigureArgs{};
    }
    return status;
  }
  // Everything is read now: the caller releases its lists when we return.
  ConfigureArgs args;
  if (const zunta_errno_t status = read_configure_args(ctx, name, user_argins, updates, mems, args);
      status != ZUNTA_SUCCESS) {
    return status;
  }
  if (const zunta_errno_t status = check_instructions(*ctx, name, args); status != ZUNTA_SUCCESS) return status;
  // The name is copied into a string as well, since the caller's characters may be gone by the
  // time the work runs.
  return run_or_queue(ctx, true, queue_id, event, [ctx, name = std::string(name), args = std::move(args)] {
    return apply_configure(*ctx, name, args);
  });
}

zunta_errno_t zunta_run_schedule(zunta_context_t ctx, const char* name, const zunta_run_list_s* run_list,
                                 void* reserved0, void* reserved1, bool async, uint64_t queue_id,
                                 event_handle_t* event) {
  ZS_ENTER_F("zunta_run_schedule", "%s, instructions=%lld, async=%d, queue=%llu", name ? name : "(null)",
             run_list ? static_cast<long long>(run_list->count) : -1LL, async,
             static_cast<unsigned long long>(queue_id));
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (name == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Stays empty both for a null run list and for a count of 0, and either way the whole schedule
  // is run.
  std::vector<uint32_t> given;
  if (run_list != nullptr) {
    if (run_list->count != 0 && run_list->instruction_ids == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
    given.assign(run_list->instruction_ids, run_list->instruction_ids + run_list->count);
  }
  {
    std::lock_guard lock(ctx->mu);
    const Schedule* s = find_schedule(*ctx, name);
    // A schedule known only by name is one of the DBN's own: the stand-in does
    // not read the DBN, so it cannot tell which sections such a run would start.
    if (s == nullptr || !s->defined) return ZUNTA_ERROR_NOT_SUPPORTED;
    // Reports a bad instruction from the call itself, even when the run is queued. The same test
    // is repeated in the work, because the schedule may have been redefined with fewer sections by
    // then.
    for (uint32_t i : given) {
      if (i >= s->sections.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
  }
  return run_or_queue(ctx, async, queue_id, event, [ctx, name = std::string(name), given = std::move(given)] {
    std::vector<RunStep> steps;
    {
      // Everything the run needs is copied out under this lock and the steps are then played
      // without it, so a long run does not block other calls on the session. A configuration that
      // arrives meanwhile affects later runs only.
      std::lock_guard lock(ctx->mu);
      // Comes before the schedule is looked up, so a failure set for this name ends the run before
      // any step has been built or played.
      if (ctx->run_failures.take(name)) return ZUNTA_ERROR_RUN_FAILED;
      // Destroyed while the run was queued.
      auto found = ctx->schedules.find(name);
      if (found == ctx->schedules.end() || !found->second.defined) return ZUNTA_ERROR_NOT_SUPPORTED;
      const Schedule& s = found->second;
      std::vector<uint32_t> instructions = given;
      if (instructions.empty()) {
        // Instructions run in order of their number here, whereas a given list is run in its own
        // order and may name an instruction more than once.
        for (uint32_t i = 0; i < s.sections.size(); ++i) instructions.push_back(i);
      }
      for (uint32_t i : instructions) {
        if (i >= s.sections.size()) return ZUNTA_ERROR_INVALID_ARGUMENT;
        steps.push_back({i, s.sections[i], argins_of(s, i)});
      }
    }
    // Fetched once, so the cache decision and all steps use the same hook even if another is set
    // during the run.
    const SectionHook hook = section_hook();
    BlockRun block_run;
    block_run.bypass_cache = run_bypasses_cache(ctx, steps, hook);
    block_run.resident = &ctx->resident;  // fixed when the session was made
    for (const RunStep& step : steps) {
      // The first failing step ends the run. Earlier steps keep their effects and stay counted in
      // instruction_counter, but run_count is not raised.
      if (!run_step(ctx, name, step, hook, block_run)) return ZUNTA_ERROR_RUN_FAILED;
      std::lock_guard lock(ctx->mu);
      // Raised after each step, not once at the end, so a counter read during the run shows how
      // far it has come.
      ++ctx->instruction_counter;
    }
    std::lock_guard lock(ctx->mu);
    ++schedule_for(*ctx, name).run_count;
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_modify_active_schedules(zunta_context_t ctx, zunta_schedule_list_s* deactivate,
                                            zunta_schedule_list_s* activate, void* reserved, bool async,
                                            uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_modify_active_schedules", "deactivate=%llu, activate=%llu, async=%d, queue=%llu",
             static_cast<unsigned long long>(deactivate ? deactivate->count : 0),
             static_cast<unsigned long long>(activate ? activate->count : 0), async,
             static_cast<unsigned long long>(queue_id));
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  // Both lists are checked before either is applied, so a null name in the second does not leave
  // the first half done.
  for (const zunta_schedule_list_s* list : {deactivate, activate}) {
    if (list == nullptr) continue;
    if (list->count != 0 && list->names == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
    for (uint64_t i = 0; i < list->count; ++i) {
      if (list->names[i] == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
    }
  }
  // The lambda holds the caller's own lists, unlike the configure and run calls, because it writes
  // mem_usage back into them. When queued, the lists, names and usage arrays must stay valid until
  // the work has run.
  return run_or_queue(ctx, async, queue_id, event, [ctx, deactivate, activate] {
    std::lock_guard lock(ctx->mu);
    // Deactivation comes first, so the places it frees can be used by the activations of the same
    // call. At a full capacity of 1, swapping one schedule for another works in one call.
    if (deactivate != nullptr) {
      for (uint64_t i = 0; i < deactivate->count; ++i) {
        schedule_for(*ctx, deactivate->names[i]).active = false;
        if (deactivate->mem_usage != nullptr) deactivate->mem_usage[i] = 0;
      }
    }
    zunta_errno_t status = ZUNTA_SUCCESS;
    if (activate != nullptr) {
      for (uint64_t i = 0; i < activate->count; ++i) {
        const std::string name = activate->names[i];
        Schedule& s = schedule_for(*ctx, name);
        int64_t usage = kActivationUsage;
        // A schedule that is already active takes no further place and is not refused; it just
        // reports the usual usage.
        if (!s.active) {
          // Counted anew for each name, so schedules activated earlier in this loop already use up
          // capacity.
          const uint64_t active = std::count_if(ctx->schedules.begin(), ctx->schedules.end(),
                                                [](const auto& entry) { return entry.second.active; });
          // With a capacity of 1 and one schedule active, a second name gets a usage of -1 and
          // stays inactive. The loop goes on with the remaining names, so the status is REFUSED
          // although some of them may have been activated; mem_usage tells which.
          if (ctx->activation_refusals.take(name) || active >= ctx->activation_capacity) {
            usage = -1;
            status = ZUNTA_ERROR_REFUSED;
          } else {
            s.active = true;
          }
        }
        if (activate->mem_usage != nullptr) activate->mem_usage[i] = usage;
      }
    }
    return status;
  });
}

zunta_errno_t zunta_setup_fifo(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t base_address, bool async,
                               uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_setup_fifo", "%u/%u/%u, base=0x%llx", loc.node, loc.tile, loc.agcu,
             static_cast<unsigned long long>(base_address));
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  return run_or_queue(ctx, async, queue_id, event, [ctx, loc, base_address] {
    std::lock_guard lock(ctx->mu);
    // The base is kept per node and agcu, so tile and index play no part and all FIFOs there share
    // it. Setting it again affects addresses asked for later, not those already given out.
    ctx->fifo_bases[{loc.node, loc.agcu}] = base_address;
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_get_fifo_address(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t* address,
                                     volatile uint64_t** signal_word, bool async, uint64_t queue_id,
                                     event_handle_t* event) {
  ZS_ENTER_F("zunta_get_fifo_address", "%u/%u/%u/%u", loc.node, loc.tile, loc.agcu, loc.index);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (address == nullptr || signal_word == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  // Keeps the caller's output pointers, so when queued both must stay valid until the work has
  // run, and neither holds a result before that.
  return run_or_queue(ctx, async, queue_id, event, [ctx, loc, address, signal_word] {
    std::lock_guard lock(ctx->mu);
    auto base = ctx->fifo_bases.find({loc.node, loc.agcu});
    if (base == ctx->fifo_bases.end()) return ZUNTA_ERROR_NOT_FOUND;
    FifoKey key;
    fifo_key_of(loc, &key);
    // The FIFO comes into being at its first address request. zunta_update_fifo_tail and
    // zunta_fifo_get_instr_ctr look for it without creating it, so they give NOT_FOUND until then.
    FifoState& fifo = ctx->fifos[key];
    // Slots lie 16 bytes apart: with a base of 0x1000, index 3 has the address 0x1030. The index
    // is widened first, so the product is formed in 64 bits.
    fifo.address = base->second + uint64_t{loc.index} * 16;
    *address = fifo.address;
    *signal_word = fifo.signal.get();
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_update_fifo_tail(zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t count, bool async,
                                     uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_update_fifo_tail", "%u/%u/%u/%u, %llu", loc.node, loc.tile, loc.agcu, loc.index,
             static_cast<unsigned long long>(count));
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  return run_or_queue(ctx, async, queue_id, event, [ctx, loc, count] {
    std::lock_guard lock(ctx->mu);
    FifoKey key;
    fifo_key_of(loc, &key);
    auto it = ctx->fifos.find(key);
    if (it == ctx->fifos.end()) return ZUNTA_ERROR_NOT_FOUND;
    // The count is added to the tail, so callers pass the number of new entries and not the new
    // position.
    it->second.tail += count;
    return ZUNTA_SUCCESS;
  });
}

zunta_errno_t zunta_fifo_get_instr_ctr(zunta_context_t ctx, zunta_fifo_loc_t loc, zunta_instruction_t* counter,
                                       bool async, uint64_t queue_id, event_handle_t* event) {
  ZS_ENTER_F("zunta_fifo_get_instr_ctr", "%u/%u/%u/%u", loc.node, loc.tile, loc.agcu, loc.index);
  if (!is_handle(ctx, Kind::kContext)) return ZUNTA_ERROR_INVALID_HANDLE;
  if (counter == nullptr) return ZUNTA_ERROR_INVALID_ARGUMENT;
  return run_or_queue(ctx, async, queue_id, event, [ctx, loc, counter] {
    std::lock_guard lock(ctx->mu);
    FifoKey key;
    fifo_key_of(loc, &key);
    // The FIFO only has to exist; the counter itself belongs to the session and is shared by all
    // its FIFOs and its runs.
    if (!ctx->fifos.count(key)) return ZUNTA_ERROR_NOT_FOUND;
    *counter = ctx->instruction_counter;
    // The caller gets the value from before the step: at 10 with a step of 4, this call gives 10
    // and the next gives 14, if no run has raised the counter in between.
    ctx->instruction_counter += ctx->instruction_step;
    return ZUNTA_SUCCESS;
  });
}

}  // extern "C"
