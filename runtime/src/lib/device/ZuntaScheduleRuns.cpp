// Argin updates, configuration, runs and activation of device schedules.
#include "runtime/src/lib/device/ZuntaSchedule"

#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {

void ZuntaSchedule::clear_updates() {
  if (mock()) return;
  if (!instruction_updates_) {
    instruction_updates_ = create_zunta_instruction_argument_list(*zunta_rt_, instruction_count());
  }
  instruction_updates_->count = 0;
  // Only the lists that took updates are touched, so a configuration costs
  // what it sent, not the size of the schedule.
  for (uint32_t instruction : pending_instructions_) {
    UpdateList& updates = update_list_per_instruction_[instruction];
    updates.pending = false;
    updates.last_count = updates.list->count;
  }
  pending_instructions_.clear();
  pending_positions_.clear();
  if (update_list_per_instruction_.size() != instruction_count()) {
    update_list_per_instruction_.resize(instruction_count());
    filled_entries_.resize(instruction_count());
  }
}

void ZuntaSchedule::fill_update_entry(uint64_t slot, uint32_t instruction, zunta_argument_list_s* list) {
  // Runs update the same instructions in the same order each time, so the
  // entry usually holds this list already from an earlier configuration.
  std::pair<uint32_t, const zunta_argument_list_s*>& filled = filled_entries_[slot];
  if (filled.first == instruction && filled.second == list) return;
  zunta_instruction_argument_fill_list(*zunta_rt_, instruction_updates_.get(), slot, instruction, list);
  filled = {instruction, list};
}

const zunta_argument_list_s* ZuntaSchedule::update_list(uint32_t instruction) const {
  if (instruction >= update_list_per_instruction_.size()) return nullptr;
  const UpdateList& updates = update_list_per_instruction_[instruction];
  return updates.pending ? updates.list.get() : nullptr;
}

void ZuntaSchedule::record_argin(uint32_t instruction, uint32_t argin_id, uint32_t value) {
  // In mock mode the per-instruction table stays empty (clear_updates does
  // nothing there), so an id inside it means a real device: the host is asked
  // only on the way out, not on every update of a run.
  if (instruction >= update_list_per_instruction_.size()) [[unlikely]] {
    if (mock()) return;
    KIVO_ASSERT(instruction < update_list_per_instruction_.size(), "Invalid instruction id: {}", instruction);
  }
  UpdateList& pending = update_list_per_instruction_[instruction];
  if (!pending.pending) {
    if (pending.list == nullptr) {
      const zunta_argument_list_s* reference_arg_list = section_calls_[instruction].second.get();
      KIVO_ASSERT(reference_arg_list, "Trying to set argin for instruction without argins!");
      pending.list = create_zunta_argument_list(*zunta_rt_, reference_arg_list->count);
      pending.room = reference_arg_list->count;
    }
    pending.list->count = 0;
    pending.slot = instruction_updates_->count;
    pending.pending = true;
    pending.in_order = true;
    pending_instructions_.push_back(instruction);
    fill_update_entry(pending.slot, instruction, pending.list.get());
    ++instruction_updates_->count;
  }
  zunta_argument_list_s* list = pending.list.get();
  if (pending.in_order) {
    // So far the updates repeat the list's last entries in order, and those
    // are distinct argins: one that repeats the next entry is new here too.
    const uint64_t next = list->count;
    if (next < pending.last_count && list->ids[next] == argin_id) {
      list->values[next] = value;
      list->count = next + 1;
      return;
    }
    // From here the index answers for this instruction: it takes the entries so far.
    pending.in_order = false;
    for (uint64_t i = 0; i < next; ++i) {
      pending_positions_.find_or_add(instruction, static_cast<uint32_t>(list->ids[i]), i);
    }
  }
  // The list has room for one entry per argin of the instruction. A second
  // update of an argin replaces the pending value instead of taking room.
  if (uint64_t* position = pending_positions_.find_or_add(instruction, argin_id, list->count)) {
    list->values[*position] = value;
    return;
  }
  if (list->count == pending.room) {
    // More distinct argins than the instruction has: move to a larger list
    // rather than write past the end of this one.
    ZuntaArgumentList larger = create_zunta_argument_list(*zunta_rt_, pending.room * 2);
    for (uint64_t i = 0; i < list->count; ++i) {
      larger->ids[i] = list->ids[i];
      larger->values[i] = list->values[i];
    }
    larger->count = list->count;
    fill_update_entry(pending.slot, instruction, larger.get());
    pending.list = std::move(larger);  // releases the old list
    pending.room *= 2;
    list = pending.list.get();
  }
  list->ids[list->count] = argin_id;
  list->values[list->count] = value;
  ++list->count;
}

void ZuntaSchedule::update_named_argins(const std::vector<NamedArgin>& user_argins, uint64_t queue_id,
                                        KivoEventHandle* event) {
  if (::kivo::logging::verbose_level >= 2) {
    KIVO_DEBUG("  User Argins:");
    for (const NamedArgin& argin : user_argins) {
      KIVO_DEBUG("    Name: {}\tValue: {}", *argin.name, argin.value);
    }
  }
  const std::unordered_map<std::string, uint32_t>& indices = host_->argin_indices();
  std::vector<long> ids;
  std::vector<unsigned int> values;
  ids.reserve(user_argins.size());
  values.reserve(user_argins.size());
  for (const NamedArgin& argin : user_argins) {
    auto it = indices.find(*argin.name);
    if (it == indices.end()) continue;
    ids.push_back(static_cast<long>(it->second));
    values.push_back(static_cast<unsigned int>(argin.value));  // the device takes the low 32 bits
  }
  update_schedule(qv::span<long>(ids), qv::span<unsigned int>(values), queue_id, event);
}

void ZuntaSchedule::update_schedule(qv::span<long> user_argin_ids, qv::span<unsigned int> user_argin_vals,
                                    uint64_t queue_id, KivoEventHandle* event) {
  KIVO_ASSERT(user_argin_ids.size() == user_argin_vals.size(),
                     "BUG: user_argin_ids has a different size than user_argin_vals!");
  KIVO_DEBUG("Updating schedule \"{}\":", name_);
  if (mock()) return;
  if (::kivo::logging::verbose_level >= 2) {
    KIVO_DEBUG("  User Argins:");
    for (size_t i = 0; i < user_argin_ids.size(); ++i) {
      KIVO_DEBUG("    Id: {}\tValue: {}", user_argin_ids[i], user_argin_vals[i]);
    }
  }
  const bool has_updates = instruction_updates_->count > 0;
  const bool has_user_argins = !user_argin_ids.empty();
  if (!has_updates && !has_user_argins) {
    clear_updates();
    return;
  }
  if (has_updates && ::kivo::logging::verbose_level >= 3) {
    KIVO_TRACE("  Argin Updates:");
    for (uint64_t i = 0; i < instruction_updates_->count; ++i) {
      const uint32_t instruction = instruction_updates_->instruction_ids[i];
      const zunta_argument_list_s* list = instruction_updates_->lists[i];
      KIVO_TRACE("    Instruction {}:", instruction);
      KIVO_TRACE("      Section: {}", section_calls_[instruction].first);
      KIVO_TRACE("      Argins:");
      for (uint64_t j = 0; j < list->count; ++j) {
        KIVO_TRACE("\tId: {}\tValue: {}", list->ids[j], list->values[j]);
      }
    }
  }

  const zunta_argument_list_s user_argins{user_argin_ids.size(), user_argin_ids.data(), user_argin_vals.data()};
  if (mem_handles_stale_) {
    mem_handles_.assign(zunta_mems_.begin(), zunta_mems_.end());
    mem_handles_stale_ = false;
  }
  const std::vector<zunta_mem_t>& handles = mem_handles_;
  const zunta_mem_list_s mems{handles.size(), handles.data()};
  const char* schedule_name = device_name();
  if (::kivo::logging::verbose_level >= 2) {
    KIVO_DEBUG("[ZuntaSchedule] update_schedule configure: schedule={} n_zunta_mems={} has_updates={} "
                      "has_user_argins={}",
                      std::string_view(schedule_name), handles.size(), has_updates ? 1 : 0, has_user_argins ? 1 : 0);
    log_mems("update_schedule");
  }
  const bool async = event != nullptr;
  host_->profile_begin("runtime_configure");
  KIVO_ASSERT_AS(
      zunta_rt_->zunta_configure_schedule_list(host_->device_context(), schedule_name,
                                               has_user_argins ? &user_argins : nullptr,
                                               has_updates ? instruction_updates_.get() : nullptr,
                                               handles.empty() ? nullptr : &mems, -1, nullptr, async, queue_id,
                                               device_event(event)) == ZUNTA_SUCCESS,
      "zunta_runtime.zunta_configure_schedule_list(kivo_runtime_->runtime_context_.get(), schedule_name, "
      "user_argins_ptr, instruction_updates_ptr, mems_ptr, -1, nullptr, async, queue_id, "
      "reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
      "Unable to configure schedule!");
  host_->profile_end("runtime_configure");
  clear_updates();
}

uint32_t ZuntaSchedule::instr_id_to_section_id(int instruction) const {
  // The caller checks the id; one out of range ends the process.
  return qv::span<const SectionCall>(section_calls_).at(static_cast<size_t>(instruction)).first;
}

qv::Result<void> ZuntaSchedule::run(const std::vector<uint32_t>& instruction_ids, uint64_t queue_id,
                                    KivoEventHandle* event) {
  for (uint32_t id : instruction_ids) {
    if (id >= instruction_count()) {
      return qv::Error("Cannot run instruction {} of schedule \"{}\": it has {} instructions", id, name_,
                       instruction_count());
    }
  }
  if (::kivo::logging::verbose_level >= 2) {
    // The section list exists only for this line.
    std::vector<uint32_t> sections;
    if (instruction_ids.empty()) {
      for (const SectionCall& call : section_calls_) sections.push_back(call.first);
    } else {
      for (uint32_t id : instruction_ids) sections.push_back(section_calls_[id].first);
    }
    KIVO_DEBUG("Running schedule \"{}\":", name_);
    KIVO_DEBUG("  Sections: {}", sections);
  }
  if (mock()) return {};

  host_->profile_begin("runtime");
  const zunta_run_list_s run_list{instruction_ids.size(), instruction_ids.data()};
  // The instruction counter at the start of the run, for the FIFO write waits.
  for (const auto& [fifo_id, state] : fifo_states_) {
    qv::Result<zunta_instruction_t> counter = get_instruction_counter(fifo_id);
    if (counter.is_ok()) {
      start_counter_.store(*counter, std::memory_order_relaxed);
      break;
    }
  }
  const bool async = event != nullptr;
  const zunta_errno_t status =
      zunta_rt_->zunta_run_schedule(host_->device_context(), device_name(),
                                    instruction_ids.empty() ? nullptr : &run_list, nullptr, nullptr, async, queue_id,
                                    device_event(event));
  host_->profile_end("runtime");
  if (status != ZUNTA_SUCCESS) return qv::Error("Failed to run schedule {}!", name_);
  return {};
}

bool ZuntaSchedule::activate(uint64_t queue_id, KivoEventHandle* event) {
  if (mock()) return true;
  const bool async = event != nullptr;
  KIVO_ASSERT(!async, "Async schedule activation is not currently supported.");
  const char* names[] = {name_.c_str()};
  int64_t schedule_mem_usage = 0;
  zunta_schedule_list_s activate_list{names, &schedule_mem_usage, 1};
  host_->profile_begin("schedule_activate");
  const zunta_errno_t status = zunta_rt_->zunta_modify_active_schedules(host_->device_context(), nullptr,
                                                                        &activate_list, nullptr, false, queue_id,
                                                                        nullptr);
  host_->profile_end("schedule_activate");
  if (status == ZUNTA_SUCCESS) return true;
  // A refusal for lack of room is marked by a usage of -1; anything else is fatal.
  KIVO_ASSERT(schedule_mem_usage == -1, "Failed to activate schedule {}!", name_);
  return false;
}

void ZuntaSchedule::deactivate(uint64_t queue_id, KivoEventHandle* event) {
  if (mock()) return;
  const bool async = event != nullptr;
  KIVO_ASSERT(!async, "Async schedule activation is not currently supported.");
  const char* names[] = {name_.c_str()};
  int64_t schedule_mem_usage = 0;
  zunta_schedule_list_s deactivate_list{names, &schedule_mem_usage, 1};
  host_->profile_begin("schedule_deactivate");
  KIVO_ASSERT_AS(
      zunta_rt_->zunta_modify_active_schedules(host_->device_context(), &deactivate_list, nullptr, nullptr, async,
                                               queue_id, device_event(event)) == ZUNTA_SUCCESS,
      "kivo_runtime_->zunta_rt_->zunta_modify_active_schedules( kivo_runtime_->runtime_context_.get(), "
      "&deactivate_list, nullptr, nullptr, async, queue_id, reinterpret_cast<event_handle_t *>(event_handle)) == "
      "ZUNTA_SUCCESS",
      "Failed to deactivate schedule {}!", name_);
  host_->profile_end("schedule_deactivate");
}

}  // namespace kivo::runtime
