// The checkpoint facade's hold on the device: ownership of its memory and
// the HBM copy of its weights, activation of its schedules with eviction of
// the least recently activated checkpoints, and the thin operations that
// need the HBM copy first. In a job a reload, and a caller's own HBM copy,
// activation and deactivation, happen on every rank; the checksum and fill
// of a memory area, which would cover this process's virtual nodes only,
// are refused.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointRegistry"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerTakeovers"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "mox_api/src/lib/internal/ReturningExceptions"
#include "mox_api/src/lib/internal/ScaleOut"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

// The write locks of the checkpoints whose memory an acquisition may take
// over, by id, taken before any block changes owner.
using DisplacementLocks = std::map<uint64_t, LockedCheckpoint>;

// Takes, in ascending id order, the write lock of every live checkpoint of
// `ids` but `self` (which the caller holds). One that the calling thread
// holds itself is refused before anything changed: waiting for it would
// wait for ever, and taking its memory without telling it would leave it
// believing it still owns it.
qv::Result<DisplacementLocks> lock_checkpoints_to_displace(const Checkpoint& self, MoxMemoryManager& memory_manager,
                                                           const std::unordered_set<uint64_t>& ids) {
  const std::set<uint64_t> ordered(ids.begin(), ids.end());
  CheckpointRegistry& registry = memory_manager.impl().registry;
  DisplacementLocks locks;
  for (const uint64_t id : ordered) {
    if (id == self.id()) continue;
    const auto found = registry.entries.find(id);
    if (found == registry.entries.end()) continue;
    std::shared_ptr<runtime::RwLock<Checkpoint>> live = found->second.checkpoint.lock();
    if (live == nullptr) continue;
    if (live->held_by_this_thread()) {
      return qv::Error(
          "Checkpoint {} needs the memory of checkpoint {}, whose lock this thread holds: a run or load takes the "
          "write lock of every checkpoint whose memory it takes over, so the caller may hold no other checkpoint's "
          "lock",
          self.id(), id);
    }
    // As the registry takes it: without profiler event or name.
    runtime::WriteGuard<Checkpoint> guard = live->write();
    locks.emplace(id, LockedCheckpoint{std::move(live), std::move(guard)});
  }
  return locks;
}

// Tells every checkpoint whose memory `self` took that it is gone, through
// the locks taken before. This checkpoint is already locked by the caller:
// finding it among the displaced would deadlock.
void tell_checkpoints_displaced_by(const Checkpoint& self, MoxMemoryManager& memory_manager,
                                   const std::unordered_set<uint64_t>& displaced, DisplacementLocks& locks) {
  for (const uint64_t id : displaced) {
    if (id == self.id()) log_internal::throw_error("Self-locking detected - broken invariant");
    if (auto held = locks.find(id); held != locks.end()) {
      held->second->impl->memory_ownership_lost();
      continue;
    }
    qv::optional<LockedCheckpoint> other = memory_manager.impl().registry.write_lock(memory_manager, id);
    if (other) (*other)->impl->memory_ownership_lost();
  }
}

// Activates one schedule, deactivating the least recently activated
// checkpoints until it fits or none is left. False when it still does not fit.
bool activate_evicting(MoxMemoryManager& memory_manager, runtime::KivoSchedule& schedule) {
  CheckpointLruCache& cache = memory_manager.impl().lru_cache;
  bool fits = schedule.activate(0, nullptr);
  while (!fits) {
    std::shared_ptr<runtime::RwLock<Checkpoint>> victim = cache.least_recently_used();
    if (!victim) break;
    const size_t size_before = cache.size();
    victim->write(&global_session.profiler(), "Checkpoint")->deactivate(memory_manager);
    if (cache.size() >= size_before) {
      log_internal::throw_error(
          "BUG: Calling deactivate() did not evict the Checkpoint from the cache. this means the Mox API is in a "
          "corrupt state. Aborting!");
    }
    fits = schedule.activate(0, nullptr);
  }
  return fits;
}

// "checkpoint 3 ("<dir>")", as a refusal names a checkpoint.
std::string checkpoint_name(uint64_t id, const std::string& path) {
  return qv::format("checkpoint {} (\"{}\")", id, qv::nul_escaped(path));
}

// The checkpoints an acquisition displaced, named while their locks are held.
std::vector<std::string> displaced_names(const std::unordered_set<uint64_t>& displaced,
                                         const DisplacementLocks& locks) {
  const std::set<uint64_t> ordered(displaced.begin(), displaced.end());
  std::vector<std::string> names;
  for (const uint64_t id : ordered) {
    const auto held = locks.find(id);
    names.push_back(held == locks.end() ? qv::format("checkpoint {}", id)
                                        : checkpoint_name(id, held->second->impl->path));
  }
  return names;
}

// A copy into HBM that failed after the blocks changed owner: this
// checkpoint holds no HBM copy, and neither do those whose blocks it took.
qv::Error copy_in_failed(const Checkpoint& checkpoint, const std::vector<std::string>& displaced, qv::Error error) {
  // Without swappable weights there is no copy in, only the schedules'
  // finalisation, whose error says so itself.
  if (!checkpoint.impl->swappable) return error;
  const std::string self = checkpoint_name(checkpoint.id(), checkpoint.impl->path);
  if (displaced.empty()) {
    return std::move(error).and_then("The HBM copy of {} failed: it holds no HBM copy; no other checkpoint was "
                                     "displaced",
                                     self);
  }
  return std::move(error).and_then(
      "The HBM copy of {} failed: it holds no HBM copy, and the checkpoints it displaced lost their HBM copy too "
      "(each copies its weights in again when next used): {}",
      self, displaced);
}

qv::Result<void> ensure_hbm_copy_here(Checkpoint& checkpoint, MoxMemoryManager& memory_manager, bool count_use) {
  CheckpointImpl* const impl = &*checkpoint.impl;
  // Every call, before any check: outputs of earlier runs must not read
  // buffers that this call may hand to someone else or rewrite.
  ++impl->io_epoch;
  if (!impl->layer_allocations) return qv::Error("Call finalize_configuration() before this operation");
  // The common request: the memory is still this checkpoint's, so nothing is
  // taken over and nobody displaced.
  if (impl->layer_allocations->memory_owned) {
    impl->count_acquisition(memory_manager, count_use);
    qv::Result<void> swapped = impl->ensure_swapped_in(memory_manager);
    if (!swapped.is_ok()) return copy_in_failed(checkpoint, {}, std::move(swapped).take_error());
    return {};
  }
  QV_ASSIGN_OR_RETURN(DisplacementLocks locks,
                      lock_checkpoints_to_displace(checkpoint, memory_manager, impl->displaceable_checkpoints()));
  std::unordered_set<uint64_t> displaced;
  try {
    impl->acquire_memory_ownership(memory_manager, displaced, CheckpointImpl::MemoryToAcquire::kAll, count_use);
  } catch (...) {
    // The blocks taken before the failure are gone for their old owners.
    tell_checkpoints_displaced_by(checkpoint, memory_manager, displaced, locks);
    throw;
  }
  tell_checkpoints_displaced_by(checkpoint, memory_manager, displaced, locks);
  const std::vector<std::string> names = displaced_names(displaced, locks);
  locks.clear();
  qv::Result<void> swapped = impl->ensure_swapped_in(memory_manager);
  if (!swapped.is_ok()) return copy_in_failed(checkpoint, names, std::move(swapped).take_error());
  return {};
}


std::string reload_directory(const CheckpointImpl& impl, const std::string& directory) {
  return qv::nul_escaped(directory.empty() ? impl.path : directory);
}

// A reload refused while its files were checked: nothing was written.
qv::Error reload_refused(const CheckpointImpl& impl, const std::string& directory, qv::Error error) {
  return std::move(error).and_then("Reloading checkpoint \"{}\" failed before anything was written: {}",
                                   reload_directory(impl, directory),
                                   impl.weights_lost ? "the checkpoint still holds no weights"
                                                     : "the old weights were kept");
}

// A reload that failed once writing began, here or on another rank.
qv::Error reload_broke_off(CheckpointImpl& impl, const std::string& directory, qv::Error error) {
  impl.weights_lost = true;
  return std::move(error).and_then(
      "Reloading checkpoint \"{}\" failed after writing began: the checkpoint now holds no weights (reads of them, "
      "runs and saves are refused) until a load succeeds",
      reload_directory(impl, directory));
}

qv::Result<std::shared_ptr<CheckpointImpl::LoadPlan>> check_reload(Checkpoint& checkpoint,
                                                                   MoxMemoryManager& memory_manager,
                                                                   const std::string& directory) {
  QV_TRY(ensure_hbm_copy_here(checkpoint, memory_manager, false));
  CheckpointImpl& impl = *checkpoint.impl;
  qv::Result<std::shared_ptr<CheckpointImpl::LoadPlan>> plan =
      step_internal::returning_exceptions([&] { return impl.check_load(directory); });
  if (!plan.is_ok()) return reload_refused(impl, directory, std::move(plan).take_error());
  return plan;
}

qv::Result<void> write_reload(CheckpointImpl& impl, std::shared_ptr<CheckpointImpl::LoadPlan> plan,
                              const std::string& directory) {
  qv::Result<void> written = step_internal::returning_exceptions([&] { return impl.write_load(std::move(plan)); });
  if (!written.is_ok()) return reload_broke_off(impl, directory, std::move(written).take_error());
  return {};
}

qv::Result<void> load_here(Checkpoint& checkpoint, MoxMemoryManager& memory_manager, const std::string& directory) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<CheckpointImpl::LoadPlan> plan,
                      check_reload(checkpoint, memory_manager, directory));
  QV_TRY(write_reload(*checkpoint.impl, std::move(plan), directory));
  return checkpoint.zero_unfiled_tensor_sets(memory_manager);
}

// Whether every follower's copy takes its memory on request `kind`.
bool takes_memory(FuncId kind) { return kind == FuncId::kEnsureHbmCopy || kind == FuncId::kReloadCheckpoint; }

// Sends `kind` for `checkpoint` to every follower, does `here` on this
// process while they work, and merges the outcomes. The followers'
// takeovers are noted whatever failed, here or there; what `here` throws
// leaves only after every follower answered.
qv::Result<void> on_every_rank(const Checkpoint& checkpoint, FuncId kind, const std::string& path,
                               const std::function<qv::Result<void>()>& here) {
  namespace takeovers = follower_takeovers_internal;
  QV_ASSIGN_OR_RETURN(const CheckpointMemoryParams params, CheckpointMemoryParams::make(checkpoint.scale_out_id, path));
  // What was taken before this request is settled before the request takes
  // the memory back.
  checkpoint.settle_follower_takeovers();
  std::future<takeovers::Answers> answers = takeovers::send(kind, params);
  qv::Result<void> leader;
  std::exception_ptr thrown;
  try {
    leader = here();
  } catch (...) {
    thrown = std::current_exception();
  }
  takeovers::Answers followers = answers.get();
  qv::Result<void> noted = takeovers::settle(followers, checkpoint.scale_out_id);
  if (followers.is_ok() && takes_memory(kind)) checkpoint.impl->io_taken_on_followers.store(false);
  if (thrown) std::rethrow_exception(thrown);
  QV_TRY(mpi_util::combine_responses(leader, followers));
  QV_TRY(mpi_util::combine_responses(leader, noted));
  return {};
}

// For the steps that throw in one process: what failed on any rank is
// thrown as one report once every rank has answered.
void throwing_on_every_rank(const Checkpoint& checkpoint, FuncId kind, const std::function<void()>& step) {
  qv::Result<void> done = on_every_rank(checkpoint, kind, std::string(), [&] {
    step();
    return qv::Result<void>();
  });
  if (!done.is_ok()) log_internal::throw_error(qv::format("{}", *done.error()));
}

}  // namespace

qv::Result<void> Checkpoint::ensure_hbm_copy(MoxMemoryManager& memory_manager, bool count_use) {
  settle_follower_takeovers();
  // Taking it here alone would leave the followers' memory another
  // checkpoint's, and this one's next write would land in that one's inputs.
  // A follower's memory changes owner only on the requests the leader
  // sends, so a checkpoint that holds its IO memory here must hold it on
  // every follower too: a follower that still counted another checkpoint of
  // the program its owner would report a takeover of the memory (by a
  // program on the followers' nodes alone) as that one's, and this one's
  // inputs would read the taker's bytes as its own.
  if (!impl->holds_io_memory() && scale_out_internal::scale_out_active()) {
    return on_every_rank(*this, FuncId::kEnsureHbmCopy, std::string(),
                         [&] { return ensure_hbm_copy_here(*this, memory_manager, count_use); });
  }
  return ensure_hbm_copy_here(*this, memory_manager, count_use);
}

qv::Result<void> Checkpoint::ensure_hbm_copy_on_every_rank(MoxMemoryManager& memory_manager) {
  if (!scale_out_internal::scale_out_active()) return ensure_hbm_copy_here(*this, memory_manager, true);
  return on_every_rank(*this, FuncId::kEnsureHbmCopy, std::string(),
                       [&] { return ensure_hbm_copy_here(*this, memory_manager, true); });
}

void Checkpoint::ensure_activated(MoxMemoryManager& memory_manager) {
  const size_t schedules = impl->schedule_states.size();
  active_schedules.resize(schedules, false);
  const bool all_active = std::find(active_schedules.begin(), active_schedules.end(), false) == active_schedules.end();
  if (impl->activated && all_active) return;
  log_internal::trace("Activating schedules of " + impl->path + " ...");
  runtime::utils::EventRAII scope(global_session.profiler(), "activate");
  CheckpointLruCache& cache = memory_manager.impl().lru_cache;
  // A retry must not pick this checkpoint as its own eviction victim; it
  // goes back to the front below.
  if (impl->activated) cache.remove_checkpoint(id());
  for (size_t i = 0; i < schedules; ++i) {
    if (active_schedules[i]) continue;
    CheckpointImpl::ScheduleState& state = impl->schedule_states.at(i).value();
    active_schedules[i] = activate_evicting(memory_manager, *state.schedule);
    if (!active_schedules[i]) {
      log_internal::warn("Not enough HBM available to activate schedule " + log_internal::double_quoted(state.name) +
                         "!");
    }
  }
  impl->activated = true;
  cache.add_or_update_checkpoint(*this);
}

void Checkpoint::deactivate(MoxMemoryManager& memory_manager) {
  if (!impl->activated) return;
  log_internal::warn("Deactivating schedules of " + impl->path + " ...");
  impl->activated = false;
  active_schedules.assign(impl->schedule_states.size(), false);
  CheckpointLruCache& cache = memory_manager.impl().lru_cache;
  cache.remove_checkpoint(id());
  runtime::utils::EventRAII scope(global_session.profiler(), "deactivate");
  for (qv::optional<CheckpointImpl::ScheduleState>& state : impl->schedule_states) {
    state.value().schedule->deactivate(0, nullptr);
  }
  log_internal::warn(qv::format("Checkpoint is deactivated, current cache size is {}", cache.size()));
}

void Checkpoint::ensure_activated_on_every_rank(MoxMemoryManager& memory_manager) {
  if (!scale_out_internal::scale_out_active()) return ensure_activated(memory_manager);
  throwing_on_every_rank(*this, FuncId::kEnsureActivated, [&] { ensure_activated(memory_manager); });
}

void Checkpoint::deactivate_on_every_rank(MoxMemoryManager& memory_manager) {
  if (!scale_out_internal::scale_out_active()) return deactivate(memory_manager);
  throwing_on_every_rank(*this, FuncId::kDeactivate, [&] { deactivate(memory_manager); });
}

bool Checkpoint::activated() const {
  scale_out_internal::refuse_in_scale_out("activated");
  return impl->activated;
}

bool Checkpoint::has_hbm_copy() const {
  scale_out_internal::refuse_in_scale_out("has_hbm_copy");
  return impl->has_hbm_copy();
}

qv::Result<void> Checkpoint::load(MoxMemoryManager& memory_manager, const std::string& directory) {
  if (!scale_out_internal::scale_out_active()) return load_here(*this, memory_manager, directory);
  // Before this process takes the memory back below, which would hide
  // whether the followers' takeovers reached its memory here.
  settle_follower_takeovers();
  // The request's field ends at the first NUL: a follower would load
  // another directory.
  if (path_text_internal::holds_nul(directory)) {
    return qv::Error(ArgumentError{path_text_internal::nul_refusal("Checkpoint directory", directory)});
  }
  // The leader's own files first: a reload it refuses reaches no follower,
  // and every rank keeps its weights. Once it writes, a rank that failed
  // holds other weights than the rest, whatever it kept.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<CheckpointImpl::LoadPlan> plan, check_reload(*this, memory_manager, directory));
  qv::Result<void> done = on_every_rank(*this, FuncId::kReloadCheckpoint, directory,
                                        [&] { return write_reload(*impl, std::move(plan), directory); });
  if (!done.is_ok() && !impl->weights_lost) return reload_broke_off(*impl, directory, std::move(done).take_error());
  return done;
}

qv::Result<void> Checkpoint::save(const std::string& directory) const {
  scale_out_internal::refuse_in_scale_out("save");
  return impl->save(directory, unfiled_tensor_set_symbols());
}

qv::Result<uint64_t> Checkpoint::checksum_area(const std::string& area, MoxMemoryManager& memory_manager) {
  scale_out_internal::refuse_in_scale_out("checksum_area");
  QV_TRY(ensure_hbm_copy(memory_manager, false));
  return impl->checksum_area(area, memory_manager);
}

qv::Result<void> Checkpoint::fill_area(const std::string& area, MoxMemoryManager& memory_manager, uint64_t value) {
  scale_out_internal::refuse_in_scale_out("fill_area");
  QV_TRY(ensure_hbm_copy(memory_manager, false));
  return impl->fill_area(area, memory_manager, value);
}

qv::Result<void> Checkpoint::set_io_sharing_group(MoxMemoryManager&, const std::string&) {
  log_internal::warn(
      "The set_io_sharing_group API is obsolete and has no effect. Use add_to_execution_group() instead.");
  return {};
}

}  // namespace kivo::mox_api
