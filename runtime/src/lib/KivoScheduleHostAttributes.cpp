// Host attributes: new values for the inputs of the preface functions, run
// as one transaction that recomputes dynamic dimensions, tensor layouts and
// preface argins, and is rolled back unless it completes.
#include <algorithm>
#include <map>
#include <set>

#include "kivo/dbn_api/Logging"
#include "platform/brel/Executor.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/internal/DeviceLog"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime {
namespace {

using OutputType = dbn_api::DynamicDimMetadata::PrefaceOutput::OutputType;

// A starting capacity that avoids regrowth in ordinary updates; it is not a limit, and the vectors
// grow beyond it if needed.
constexpr size_t kReservedUpdates = 4096;

// Argins that preface functions produced, handed to a host callback.
struct PrefaceArginUpdate {
  // Shared with the schedule, and able to outlive it: the callback locks its mutex and then looks
  // at its schedule pointer to learn if there is still something to update.
  std::shared_ptr<KivoSchedule::QueuedAccess> access;
  // Parallel to `values`: argin indexes[i] receives values[i], so the two must always be appended
  // together.
  std::vector<long> indexes;
  std::vector<unsigned int> values;

  explicit PrefaceArginUpdate(std::shared_ptr<KivoSchedule::QueuedAccess> a) : access(std::move(a)) {
    indexes.reserve(kReservedUpdates);
    values.reserve(kReservedUpdates);
  }
};

// Takes ownership of `arg`, which is freed on every way out. It is called by the queue or directly
// by update_argins, and so must not assume which thread it runs on.
bool send_preface_argins(void* arg) {
  std::unique_ptr<PrefaceArginUpdate> update(static_cast<PrefaceArginUpdate*>(arg));
  // Held while sending, so the schedule cannot go meanwhile. A schedule that
  // went before the queue got here took its device schedule with it: there
  // is nothing left to send the argins to.
  std::lock_guard lock(update->access->mutex);
  if (update->access->schedule == nullptr) return true;
  auto state = update->access->schedule->finalization_state();
  state->device_schedule->update_schedule(qv::span<long>(update->indexes), qv::span<unsigned int>(update->values), 0,
                                          nullptr);
  return true;
}

// Stands in when there is nothing to send, so that an event passed by the caller is still
// completed, and in its place in the queue.
bool complete_nothing(void*) { return true; }

}  // namespace

// One update of host attributes. begin_update comes first, since it stores the inputs and records
// what the functions changed; update_layout must precede update_ptensors, which reads the new
// sizes. With rollback on, destruction without commit() restores the recorded values.
class KivoSchedule::HostAttributeUpdater {
 public:
  HostAttributeUpdater(KivoSchedule& schedule, size_t attributes, bool rollback)
      : schedule_(schedule),
        rollback_(rollback),
        saved_generation_(schedule.layout_generation_),
        argin_update_(std::make_unique<PrefaceArginUpdate>(schedule.queued_access_)) {
    saved_values_.reserve(attributes);
    dimension_updates_.reserve(kReservedUpdates);
  }

  ~HostAttributeUpdater() {
    if (!rollback_) return;
    // Covers both preface inputs and dynamic dimension values, which are kept in the same list as
    // address and old value.
    for (const auto& [slot, old] : saved_values_) *slot = old;
    // The argin table forgets what this call recorded, so that a later call
    // with the same values sends them again.
    for (auto it = saved_argins_.rbegin(); it != saved_argins_.rend(); ++it) {
      if (it->had) {
        // An argin that had a value gets it back; one that this call recorded for the first time
        // is erased, because storing 0 would look like a value already sent.
        schedule_.preface_argin_values_[it->index] = it->old;
      } else {
        schedule_.preface_argin_values_.erase(it->index);
      }
    }
    schedule_.layout_generation_ = saved_generation_;
  }

  HostAttributeUpdater(const HostAttributeUpdater&) = delete;
  HostAttributeUpdater& operator=(const HostAttributeUpdater&) = delete;

  // True in *changed when a preface function ran.
  qv::Result<void> begin_update(const std::unordered_map<std::string, HostAttribute>& attributes, bool skip_missing,
                                bool& changed) {
    changed = false;
    QV_ASSIGN_OR_RETURN(const std::set<uint32_t> to_run, set_inputs(attributes, skip_missing));
    if (to_run.empty()) return {};
    // Set before the functions run, so it is true even when one of them fails; the callers look at
    // the error first.
    changed = true;
    return run_prefaces(to_run);
  }

  // Stores the attributes' values as preface inputs; returns the functions
  // whose inputs changed.
  qv::Result<std::set<uint32_t>> set_inputs(const std::unordered_map<std::string, HostAttribute>& attributes,
                                            bool skip_missing) {
    KivoSchedule& s = schedule_;
    // A set, so a function runs once however many of its inputs change: new values for inputs 0
    // and 1 of function 7 give just {7}. It also fixes the order of the runs, by ascending id.
    std::set<uint32_t> to_run;
    for (const auto& [name, attribute] : attributes) {
      auto uses = s.host_attribute_uses_.find(name);
      if (uses == s.host_attribute_uses_.end()) {
        if (skip_missing) continue;
        return qv::Error("Attempting to set host attribute \"{}\" on schedule \"{}\", but this attribute doesn't exist!",
                         name, s.name_);
      }
      // One attribute may feed several functions, or several inputs of one; each use has its own
      // slot and is checked and stored separately.
      for (const auto& [function_id, input] : uses->second) {
        KIVO_TRACE("Setting attribute \"{}\" ({},  {}) to: {}", name, function_id, input, attribute);
        PrefaceData& data = s.preface_data_.at(static_cast<uint32_t>(function_id));
        const auto dtype = data.metadata.inputs[input].dtype;
        // The value is stored as raw 64 bits, so the dtype must match exactly; there is no
        // conversion. The check comes before the slot is written.
        if (dtype != attribute.dtype) {
          return qv::Error(
              "Attempted to set host attribute \"{}\" of schedule \"{}\" to {}, but this attribute must be of dtype {}!",
              name, s.name_, attribute, dtype);
        }
        uint64_t& slot = data.values[input];
        // An unchanged input does not cause a run. If this holds for every use of every attribute,
        // the update ends with nothing to do.
        if (slot == attribute.value) continue;
        // The address of the slot is recorded, so the input vector must not be resized until the
        // updater is gone.
        if (rollback_) saved_values_.emplace_back(&slot, slot);
        slot = attribute.value;
        to_run.insert(static_cast<uint32_t>(function_id));
      }
    }
    return to_run;
  }

  // What the preface functions of one update have written so far: a second
  // write must agree with the first.
  struct Written {
    // Argins and dimensions are numbered separately, so index 3 in one map has nothing to do with
    // index 3 in the other.
    std::unordered_map<int64_t, uint64_t> argins;
    std::unordered_map<uint64_t, uint64_t> dims;
  };

  qv::Result<void> run_prefaces(const std::set<uint32_t>& to_run) {
    KivoSchedule& s = schedule_;
    utils::EventRAII scope(s.runtime_->profiler(), "running_preface_functions");
    // One flag per physical tensor, cleared here and set by apply_output. Both check_groups and
    // update_ptensors walk this vector, so they need a run of the functions before them.
    changed_tensors_.assign(s.physical_tensors_.size(), false);
    Written written;
    const auto& executor = s.runtime_->dbn_properties().preface_executor;
    for (uint32_t id : to_run) {
      KIVO_TRACE("Running preface function {}!", id);
      PrefaceData& data = s.preface_data_.at(id);
      std::vector<uint64_t> outputs(data.metadata.outputs.size(), 0);
      std::string error;
      // A copy of the shared pointer keeps the executor alive for the length of the call.
      std::shared_ptr<brel::Executor> hold = executor;
      if (hold == nullptr || !hold->run(error, data.function, data.values.data(), data.values.size(), outputs.data(),
                                        static_cast<uint32_t>(outputs.size()))) {
        if (hold == nullptr) error = "no preface executor";
        return qv::Error("Failed to run preface function {} for schedule \"{}\": {}", id, s.name_, error);
      }
      // Outputs are applied only after the function has succeeded, so the buffer of a failed run
      // is never used.
      for (size_t o = 0; o < outputs.size(); ++o) apply_output(data.metadata.outputs[o], outputs[o], written);
    }
    return {};
  }

  template <typename Output>
  void apply_output(const Output& output, uint64_t value, Written& written) {
    KivoSchedule& s = schedule_;
    KIVO_TRACE("Setting {} to {}", output, value);
    const auto index = static_cast<int64_t>(output.index);
    if (output.type == OutputType::Argin) {
      // The first write of an index is recorded and carried on; a repeated one is only compared.
      // If one function writes 5 to argin 12, another may write 5 again without effect, while 6
      // trips the assertion.
      auto [written_it, first] = written.argins.try_emplace(index, value);
      if (!first) {
        KIVO_ASSERT_AS(written_it->second == value, "written_it->second == value",
                       "Two preface functions wrote conflicting values {} and {} to argin {}", written_it->second,
                       value, index);
        return;
      }
      // Argins are sent to the device as 32-bit values, so the low half of the output is what gets
      // recorded and queued.
      const auto low = static_cast<uint32_t>(value);
      auto stored = s.preface_argin_values_.find(index);
      // Nothing is queued when the table already records this value, which keeps the transfer down
      // to the argins that changed.
      if (stored != s.preface_argin_values_.end() && stored->second == value) return;
      if (rollback_) {
        // Notes if there was an entry at all, apart from its value: the 0 used for a missing entry
        // must not be taken for a recorded 0.
        saved_argins_.push_back({index, stored != s.preface_argin_values_.end(),
                                 stored != s.preface_argin_values_.end() ? stored->second : 0});
      }
      s.preface_argin_values_[index] = low;
      argin_update_->indexes.push_back(static_cast<long>(index));
      argin_update_->values.push_back(low);
    } else if (output.type == OutputType::DynamicDimension) {
      // A function may compute a dimension that this schedule does not use; such an output is
      // ignored.
      auto dim = s.dynamic_dims_.find(output.index);
      if (dim == s.dynamic_dims_.end()) return;
      auto [written_it, first] = written.dims.try_emplace(output.index, value);
      if (!first) {
        KIVO_ASSERT_AS(written_it->second == value, "written_it->second == value",
                       "Two preface functions wrote conflicting values {} and {} to dynamic dim {}",
                       written_it->second, value, output.index);
        return;
      }
      DynamicDim& d = dim->second;
      if (d.value == value) return;
      if (rollback_) saved_values_.emplace_back(&d.value, d.value);
      d.value = value;
      // One dimension can occupy several slots of the layout generation. If it has slots 4 and 9
      // and becomes 128, the pairs (4, 128) and (9, 128) are queued, and update_layout applies
      // them.
      for (uint32_t slot : d.slots) dimension_updates_.emplace_back(slot, value);
      // Marks each tensor whose layout depends on the dimension. Only marked tensors are looked at
      // again for size and grouping.
      for (physical_tensor_raw_index_t t : d.tensors) changed_tensors_[t.index] = true;
    } else {
      KIVO_FATAL("BUG: Unknown PrefaceFunction OutputType: {}", output.type);
    }
  }

  // Applies the queued slot values to a copy and swaps that in only if it finalises, so the
  // schedule keeps a complete generation when a new dimension does not fit a layout.
  qv::Result<void> update_layout() {
    KivoSchedule& s = schedule_;
    utils::EventRAII scope(s.runtime_->profiler(), "update_tensor_layouts");
    MutableLayoutGeneration copy = s.layout_generation_.mutable_copy();
    for (const auto& [slot, value] : dimension_updates_) copy.value(slot) = value;
    auto generation = MutableLayoutGeneration::finalize(std::move(copy));
    if (!generation.is_ok()) return std::move(generation).take_error();
    s.layout_generation_ = std::move(*generation);
    return {};
  }

  // Reconciles allocations with the new layouts. It must run after update_layout, because the
  // sizes are read from the current generation.
  qv::Result<void> update_ptensors(ChangeType change_type, bool allow_deallocation) {
    KivoSchedule& s = schedule_;
    utils::EventRAII scope(s.runtime_->profiler(), "update_ptensors");
    QV_TRY(check_groups());
    for (size_t i = 0; i < changed_tensors_.size(); ++i) {
      if (!changed_tensors_[i]) continue;
      auto& [id, tensor] = s.physical_tensors_[i];
      changed_ids_.push_back(id);
      // The change type decides only which optional lists are filled; the ids of changed tensors
      // are always collected, and the checks are the same either way.
      if ((change_type & kChangedNames) != 0) changed_names_.insert(tensor.logical_name);
      const uint64_t size = s.tensor_layout_owned(tensor.layout_index)->logical_layout.byte_size();
      // Only growth matters: a tensor with 4096 bytes of memory that now needs 2048 keeps its
      // allocation, while one that needs 6144 loses it or makes the call fail. A tensor without
      // memory has nothing to outgrow.
      if (tensor.allocation != nullptr && tensor.allocation->size() < size) {
        // Under static memory management an allocation is never dropped, even if the caller allows
        // deallocation.
        if (s.static_memory_management()) {
          return qv::Error("Host attribute changes cause physical tensor {} to no longer fit in its memory allocation!",
                           qv::CompactFormat::Adapter(id));
        }
        if (!allow_deallocation) {
          return qv::Error("Host attribute changes would result in deallocation of physical tensor {}!",
                           qv::CompactFormat::Adapter(id));
        }
        // Unbinds the memory that became too small. Nothing new is allocated here; the tensor is
        // reported as deallocated, if asked for, so that the caller can bind it again.
        s.update_tensor(tensor, nullptr);
        if ((change_type & kDeallocatedIds) != 0) deallocated_ids_.push_back(id);
        if ((change_type & kDeallocatedNames) != 0) deallocated_names_.insert(tensor.logical_name);
      }
      // Checked with or without an allocation: the space planned for the tensor is fixed and
      // cannot be given up like an ordinary allocation.
      if (tensor.coalloc_chunk.has_value() && tensor.coalloc_chunk->size < size) {
        return qv::Error("Host attribute change requires the coallocation plan for tensor {} to be updated",
                         qv::CompactFormat::Adapter(id));
      }
    }
    return {};
  }

  // The members of a group must still form one: the group's layout is built
  // again whenever the group is asked for or given memory, and a failure
  // there ends the process. Checked before any allocation is dropped.
  qv::Result<void> check_groups() const {
    const KivoSchedule& s = schedule_;
    // Collected per group first, so that a group with several changed members is built once.
    std::vector<bool> touched(s.groups_.size(), false);
    for (size_t i = 0; i < changed_tensors_.size(); ++i) {
      const PhysicalTensor& tensor = s.physical_tensors_[i].second;
      if (changed_tensors_[i] && tensor.group.has_value()) touched[tensor.group->group] = true;
    }
    for (size_t g = 0; g < touched.size(); ++g) {
      if (!touched[g]) continue;
      // The layout built here is thrown away; only its success counts.
      QV_TRY(s.build_group_layout(s.groups_[g].second),
             "Host attribute changes leave symbol group {} of schedule \"{}\" without a valid layout",
             s.groups_[g].first.id, s.name_);
    }
    return {};
  }

  // Sends the preface argins: in queue order with an event, else at once.
  bool update_argins(uint64_t queue, KivoEventHandle* event) {
    // Ownership passes to send_preface_argins on both paths, which leaves `argin_update_` empty.
    // The method may therefore be called only once per updater.
    PrefaceArginUpdate* update = argin_update_.release();
    if (event != nullptr) {
      schedule_.runtime_->enqueue_cpu_func(send_preface_argins, queue, event, update);
      return true;
    }
    return send_preface_argins(update);
  }

  // To be called when no step that can fail remains; from then on the destructor restores nothing.
  void commit() { rollback_ = false; }

  // Ids come in the order of the tensor table. The names come from sets, so they are sorted and
  // each appears once, even if several shards of a tensor changed.
  HostAttributeChange change() const {
    HostAttributeChange result;
    result.changed_tensors = changed_ids_;
    result.deallocated_tensors = deallocated_ids_;
    result.changed_tensor_names.assign(changed_names_.begin(), changed_names_.end());
    result.deallocated_tensor_names.assign(deallocated_names_.begin(), deallocated_names_.end());
    return result;
  }

 private:
  // `had` tells if the table contained the index before this update, and `old` counts only if it
  // did.
  struct SavedArgin {
    int64_t index;
    bool had;
    uint32_t old;
  };

  KivoSchedule& schedule_;
  bool rollback_;
  // Raw addresses into the preface inputs and dynamic dimensions of the schedule. The containers
  // holding them must not move their elements during the update.
  std::vector<std::pair<uint64_t*, uint64_t>> saved_values_;
  std::vector<SavedArgin> saved_argins_;
  LayoutGeneration saved_generation_;
  std::unique_ptr<PrefaceArginUpdate> argin_update_;
  std::vector<bool> changed_tensors_;
  // Pairs of layout slot and new value, gathered while the functions run and consumed by
  // update_layout.
  std::vector<std::pair<uint32_t, uint64_t>> dimension_updates_;
  std::vector<physical_tensor_id_t> changed_ids_;
  std::vector<physical_tensor_id_t> deallocated_ids_;
  std::set<std::string> changed_names_;
  std::set<std::string> deallocated_names_;
};

qv::Result<KivoSchedule::HostAttributeChange> KivoSchedule::set_host_attributes(
    const std::unordered_map<std::string, HostAttribute>& attributes, ChangeType change_type, bool skip_missing,
    bool allow_deallocation, uint64_t queue, KivoEventHandle* event) {
  utils::EventRAII scope(runtime_->profiler(), "set_host_attributes");
  // Rollback is on, so each early return below undoes the recorded values through the destructor.
  HostAttributeUpdater updater(*this, attributes.size(), true);
  bool changed = false;
  if (auto begun = updater.begin_update(attributes, skip_missing, changed); !begun.is_ok()) {
    return std::move(begun).take_error();
  }
  if (!changed) {
    if (event != nullptr) runtime_->enqueue_cpu_func(complete_nothing, queue, event, nullptr);
    return HostAttributeChange{};
  }
  QV_TRY(updater.update_layout());
  if (auto fitted = updater.update_ptensors(change_type, allow_deallocation); !fitted.is_ok()) {
    return std::move(fitted).take_error();
  }
  // Sent only after layouts, groups and allocations have passed, so a call that fails earlier
  // sends no argins to the device.
  updater.update_argins(queue, event);
  updater.commit();
  return updater.change();
}

qv::Result<KivoSchedule::HostAttributeChange> KivoSchedule::set_host_attributes_no_rollback(
    const std::unordered_map<std::string, HostAttribute>& attributes, ChangeType change_type, uint64_t queue,
    KivoEventHandle* event) {
  HostAttributeUpdater updater(*this, attributes.size(), false);
  bool changed = false;
  // Missing attributes are always skipped in this variant; there is no parameter for it.
  qv::Result<void> begun = updater.begin_update(attributes, true, changed);
  if (!begun.is_ok() || !changed) {
    // The event is queued in the failure case too, so a waiter is not left hanging when the
    // functions could not run.
    if (event != nullptr) runtime_->enqueue_cpu_func(complete_nothing, queue, event, nullptr);
    if (!begun.is_ok()) return std::move(begun).take_error();
    return HostAttributeChange{};
  }
  // Hands over the event before the two steps below, so their early returns cannot leave it
  // unqueued.
  updater.update_argins(queue, event);
  QV_TRY(updater.update_layout());
  // Deallocation is not allowed here: a tensor that outgrows its memory makes the call return an
  // error and keeps its allocation.
  QV_TRY(updater.update_ptensors(change_type, false));
  return updater.change();
}

std::unordered_map<std::string, HostAttribute> KivoSchedule::host_attributes() const {
  std::unordered_map<std::string, HostAttribute> values;
  for (const auto& [name, uses] : host_attribute_uses_) {
    if (uses.empty()) continue;
    // Any use would do, as set_inputs gives all uses of a name the same value; the first one is
    // read. An attribute without uses has no stored value and is left out.
    const auto& [function_id, input] = uses.front();
    const PrefaceData& data = preface_data_.at(static_cast<uint32_t>(function_id));
    values.emplace(name, HostAttribute{data.values[input], data.metadata.inputs[input].dtype});
  }
  return values;
}

}  // namespace kivo::runtime
