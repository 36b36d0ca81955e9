// A tensor-set checkpoint's memory and weights: the HBM copy of a swappable
// set with its DDR copy, and loading a safetensors directory into the set.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/checkpoint/internal/ShardMappings"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ReturningExceptions"
#include "platform/zunta_api/tensor_types.h"
#include "qvbase/strings/Strings"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

// Both constructors draw from this counter, so a copy gets an id of its own.
std::atomic<uint32_t> TensorSetCheckpointImpl::next_id_{0};

// Reads through the set at once, so it must not be null. The DDR allocation is held apart from the
// set because release_hbm_copy drops the set while the DDR copy has to live on.
TensorSetCheckpointImpl::TensorSetCheckpointImpl(std::shared_ptr<const MoxMetadata> model_metadata,
                                                 bool transpose, std::shared_ptr<const TensorSet> set)
    : id(next_id_.fetch_add(1)),
      layout(set->layout),
      tensor_set(set),
      ddr_allocation(set->ddr_allocation),
      metadata(std::move(model_metadata)),
      transpose_weights(transpose) {}

// The copy points at the same tensor set, so it also takes over values_lost, which tells whether
// that memory holds weights. The swapper is not carried over; the init overload that takes the
// other checkpoint refuses swappable ones.
TensorSetCheckpointImpl::TensorSetCheckpointImpl(const TensorSetCheckpointImpl& other)
    : id(next_id_.fetch_add(1)),
      layout(other.layout),
      tensor_set(other.tensor_set),
      ddr_allocation(other.ddr_allocation),
      metadata(other.metadata),
      transpose_weights(other.transpose_weights),
      values_lost(other.values_lost) {}

qv::Result<void> TensorSetCheckpointImpl::init(MoxMemoryManager& memory_manager, bool is_swappable,
                                               qv::optional<const MemCopyApp&> memcopy_app) {
  swappable = is_swappable;
  if (!swappable) return {};
  if (!memcopy_app) return qv::Error("A swappable tensor-set checkpoint needs the session's memory-copy program");
  // The swapper is only bound to its HBM and DDR memory here; no weights move until a load, a
  // zeroing or ensure_hbm_copy asks for it.
  QV_ASSIGN_OR_RETURN(MemCopySchedule made, memcopy_app->create_swapper(*layout->hbm_layout, nullptr));
  swapper.emplace(std::move(made));
  QV_TRY(swapper->assign_hbm_allocation(tensor_set->hbm_allocation));
  QV_TRY(swapper->ensure_ddr_allocation(memory_manager));
  // Set last, so an init that fails on the way never claims an HBM copy. Sets that are not
  // swappable return earlier and do without this flag: ensure_hbm_copy and release_hbm_copy leave
  // them alone.
  has_hbm_copy = true;
  return {};
}

qv::Result<void> TensorSetCheckpointImpl::init(MoxMemoryManager&, const TensorSetCheckpointImpl& other) {
  swappable = other.swappable;
  if (swappable) return qv::Error("Swappable TensorSetCheckpointImpl is not implemented yet");
  return {};
}

qv::Result<void> TensorSetCheckpointImpl::ensure_hbm_copy(MoxMemoryManager& memory_manager) {
  if (has_hbm_copy || !swappable) return {};
  // Passes the DDR allocation kept in this object, so the new set is made around the memory that
  // still holds the weights.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const TensorSet> fresh, layout->allocate(memory_manager, ddr_allocation));
  tensor_set = std::move(fresh);
  QV_TRY(swapper->assign_hbm_allocation(tensor_set->hbm_allocation));
  // New HBM memory holds nothing yet: the weights come back from the DDR
  // copy that the last load left there.
  QV_TRY(swapper->transfer_to_hbm());
  // Reached only once the weights are back. If the transfer fails the flag stays false, and the
  // next call allocates and transfers again instead of using unfilled memory.
  has_hbm_copy = true;
  return {};
}

// Nothing is written back to DDR here, so HBM contents that were not copied there before are lost.
// That is why write_load and zero both end with transfer_to_ddr. The swapper lets go of the
// allocation before the set that owns it is dropped.
void TensorSetCheckpointImpl::release_hbm_copy(MoxMemoryManager&) {
  if (!has_hbm_copy || !swappable) return;
  swapper->unassign_hbm_allocation();
  tensor_set = nullptr;
  has_hbm_copy = false;
}

// Builds the checklist of a load: each target name mapped to false until a shard provides it. A
// tensor with targets x and y adds both of them, while one without metadata targets stands under
// its own name. Names met twice keep a single entry.
std::map<std::string, bool> TensorSetCheckpointImpl::expected_targets() const {
  std::map<std::string, bool> used;
  for (const TensorSetLayout::Target& target : layout->targets) {
    const std::vector<MoxDbnTarget> targets = metadata->safetensor_to_dbn_targets(target.name);
    if (targets.empty()) used.emplace(target.name, false);
    for (const MoxDbnTarget& t : targets) used.emplace(t.name, false);
  }
  return used;
}

// A load checked whole before its first byte reaches the device: every
// shard opened (unpopulated) and its entries' targets, types, shapes and
// bytes accepted by the runtime.
struct TensorSetCheckpointImpl::LoadPlan {
  struct Transfer {
    std::string tensor;  // the entry's name in the file
    std::string target;
    runtime::KivoTensor device;
    bool transposed = false;
  };
  // Keeps the mapping open between check and write, so the bytes written come from the same opened
  // file whose entries were checked.
  struct File {
    std::shared_ptr<SafetensorsFile> file;
    std::string context;  // put above what writing it fails with
    std::vector<Transfer> transfers;
  };
  // The directory actually used, after an empty argument fell back to the last path.
  std::string directory;
  std::vector<File> files;
};

// Checks one shard and, on success, appends exactly one File to the plan, even when it has no
// transfers; callers rely on this when they take plan.files.back(). The map `used` must be the
// same one for all shards of a load, since it is what reveals a target provided twice.
qv::Result<void> TensorSetCheckpointImpl::check_shard(const std::string& file, bool names_are_symbols,
                                                      std::map<std::string, bool>& used, LoadPlan& plan) const {
  KIVO_ASSERT(tensor_set != nullptr, "tensor-set checkpoint {} loads without its HBM copy", id);
  auto mapped = std::make_shared<SafetensorsFile>(checkpoint_internal::open_unpopulated_shard_file(file));
  LoadPlan::File planned{mapped, std::string(), {}};
  for (const auto& [name, entry] : mapped->tensors) {
    // With names_are_symbols each entry fills the one symbol of its own name; otherwise the
    // metadata may spread an entry over several targets, or over none.
    const std::vector<MoxDbnTarget> targets = names_are_symbols
                                                  ? std::vector<MoxDbnTarget>{{name, MoxDbnTarget::Type::kSymbol}}
                                                  : metadata->safetensor_to_dbn_targets(name);
    if (targets.empty()) {
      log_internal::warn("Unused key " + json_internal::cut_text(name));
      continue;
    }
    QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> devices, tensor_set->kivo_tensors(name));
    // Devices and targets are paired by position. Three devices for two targets pass and the third
    // is ignored, but one device for two targets would make devices[i] below read past the end.
    if (devices.size() < targets.size()) return qv::Error("Metadata targets & Checkpoint targets size mismatch");
    for (size_t i = 0; i < targets.size(); ++i) {
      const MoxDbnTarget& target = targets[i];
      if (target.type != MoxDbnTarget::Type::kSymbol) {
        return qv::Error("Argins in TensorSetCheckpointImpl not supported yet");
      }
      const auto found = used.find(target.name);
      // A target the set does not expect is skipped with a warning, so a directory may hold more
      // than this set needs.
      if (found == used.end()) {
        log_internal::warn("Unused checkpoint tensor " + json_internal::cut_text(target.name));
        continue;
      }
      // Without this, two shards holding the same target would both be written, and the later one
      // would silently win.
      if (found->second) {
        return qv::Error("Checkpoint contains multiple values for {}!", json_internal::quoted_name(target.name));
      }
      found->second = true;
      // Decided per target, as it depends on the device tensor, and stored in the plan so that the
      // write uses the same orientation that was checked.
      const bool transposed = checkpoint_internal::is_transposed(transpose_weights, entry, devices[i]);
      QV_TRY(checkpoint_internal::check_entry_transfer({mapped, name, entry, devices[i], target.name, transposed}));
      planned.transfers.push_back({name, target.name, devices[i], transposed});
    }
  }
  plan.files.push_back(std::move(planned));
  return {};
}

qv::Result<TensorSetCheckpointImpl::LoadPlan> TensorSetCheckpointImpl::check_load(MoxMemoryManager& memory_manager,
                                                                                  const std::string& directory) {
  // Must come first: check_shard asks the tensor set for its device tensors, and a released
  // swappable set has none.
  QV_TRY(ensure_hbm_copy(memory_manager));
  LoadPlan plan;
  plan.directory = directory.empty() ? path : directory;
  // An empty directory would name shards at the filesystem's root.
  if (plan.directory.empty()) return qv::Error("no checkpoint directory given and none loaded before");
  std::map<std::string, bool> used = expected_targets();
  QV_TRY(checkpoint_internal::load_each_shard(plan.directory, [&](const std::string& shard) -> qv::Result<void> {
    QV_TRY(check_shard(shard, false, used, plan));
    // Cuts the directory and one separator off the shard's path: with "/ckpt", substr(6) turns
    // "/ckpt/a.safetensors" into "a.safetensors". The back() is the File that check_shard has just
    // appended.
    plan.files.back().context = checkpoint_internal::shard_failure(shard.substr(plan.directory.size() + 1));
    return {};
  }));
  // Targets no shard held would run on whatever the memory held before.
  std::vector<std::string> missing;
  for (const auto& [name, provided] : used) {
    if (!provided) missing.push_back(name);
  }
  // All missing names are gathered first, so one error lists the whole gap.
  if (!missing.empty()) {
    return qv::Error("Checkpoint at \"{}\" was missing weight symbols: {}", plan.directory, missing);
  }
  return plan;
}

// Uses the plan up, as it moves each file out of it; a plan can be written only once.
qv::Result<void> TensorSetCheckpointImpl::write_load(LoadPlan& plan) {
  // From the first byte on, the set holds part of the old values and part
  // of the new ones until every byte is there.
  values_lost->store(true);
  // A reload with no directory retries the one that failed.
  path = plan.directory;
  {
    // A failed load, or an exception of the runtime, leaves no transfer
    // queued behind the call: the balancer waits as it goes.
    QueueBalancer balancer;
    for (LoadPlan::File& planned : plan.files) {
      // Taken out of the plan so that the plan does not keep every shard mapped until the end of
      // the load. The transfers are handed this shared pointer along with the entry.
      const std::shared_ptr<SafetensorsFile> file = std::move(planned.file);
      // The check worked on an unpopulated mapping; contents are brought in only now that the
      // whole load has been accepted, and one shard at a time.
      safetensors_internal::populate_unless_lazy(*file);
      for (const LoadPlan::Transfer& t : planned.transfers) {
        qv::Result<void> queued = checkpoint_internal::queue_entry_transfer(
            balancer, {file, t.tensor, file->tensors.at(t.tensor), t.device, t.target, t.transposed},
            checkpoint_internal::Direction::kToDevice);
        // Returning here leaves values_lost set, which is right: earlier transfers may already
        // have overwritten part of the weights.
        if (!queued.is_ok()) return std::move(queued).take_error().and_then(planned.context);
      }
      // In the parallel case transfers may still be queued after this. The block around the
      // balancer has to close before the DDR copy below, or that copy could pick up bytes not yet
      // written.
      checkpoint_internal::wait_unless_parallel(balancer);
    }
  }
  // The DDR copy is what a later ensure_hbm_copy brings back.
  if (swappable) QV_TRY(swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  // The only place that clears the mark, so a failure anywhere above, the DDR copy included, keeps
  // it set until a later load gets this far.
  values_lost->store(false);
  return {};
}

// Unlike load, passes errors on without added context and lets exceptions through. The profiler
// event gets its path only after the check, when the directory is settled.
qv::Result<void> TensorSetCheckpointImpl::load_new(MoxMemoryManager& memory_manager, const std::string& directory) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_checkpoint");
  QV_ASSIGN_OR_RETURN(LoadPlan plan, check_load(memory_manager, directory));
  scope.args()["path"] = plan.directory;
  return write_load(plan);
}

// Runs check and write as separate steps, because their failures mean different things: a failed
// check has written no new weights, a failed write has destroyed the old ones. Exceptions of
// either step come back as errors, so they get the same explanation.
qv::Result<void> TensorSetCheckpointImpl::load(MoxMemoryManager& memory_manager, const std::string& directory, bool) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_checkpoint");
  const std::string shown = qv::nul_escaped(directory.empty() ? path : directory);
  scope.args()["path"] = shown;
  qv::Result<LoadPlan> plan =
      step_internal::returning_exceptions([&] { return check_load(memory_manager, directory); });
  if (!plan.is_ok()) {
    // A failed check does not touch values_lost, so its value still tells the state before this
    // call: true if an earlier load broke off while writing.
    return std::move(plan).take_error().and_then(
        "Reloading tensor-set checkpoint \"{}\" failed before anything was written: {}", shown,
        values_lost->load() ? "the tensor set still holds no weights" : "the old weights were kept");
  }
  qv::Result<void> written = step_internal::returning_exceptions([&] { return write_load(*plan); });
  if (!written.is_ok()) {
    values_lost->store(true);
    return std::move(written).take_error().and_then(
        "Reloading tensor-set checkpoint \"{}\" failed after writing began: the tensor set now holds no weights "
        "(reads of them and runs with them are refused) until a load succeeds",
        shown);
  }
  return {};
}

// Writes zeros to every device tensor of every target, then refreshes the DDR copy of a swappable
// set.
qv::Result<void> TensorSetCheckpointImpl::zero(MoxMemoryManager& memory_manager) {
  runtime::utils::EventRAII scope(global_session.profiler(), "zero_tensor_set_checkpoint");
  QV_TRY(ensure_hbm_copy(memory_manager));
  std::vector<runtime::KivoTensor> devices;
  for (const TensorSetLayout::Target& target : layout->targets) {
    QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> copies, tensor_set->kivo_tensors(target.name));
    for (runtime::KivoTensor& copy : copies) devices.push_back(std::move(copy));
  }
  // One zero buffer, of the largest tensor, serves every write.
  std::vector<std::shared_ptr<const runtime::ContiguousTensorLayout>> layouts;
  uint64_t largest = 0;
  for (const runtime::KivoTensor& device : devices) {
    // Layouts are gathered in the order of the devices, so index i below joins a tensor with its
    // own layout. For tensors of 64, 4096 and 256 bytes, largest ends at 4096.
    layouts.push_back(checkpoint_internal::row_major_layout(device));
    largest = std::max(largest, layouts.back()->byte_size());
  }
  // The trailing parentheses zero the array; without them its bytes would be indeterminate.
  const std::shared_ptr<std::byte[]> zeros(new std::byte[largest]());
  std::vector<runtime::KivoRuntime::Transfer> transfers;
  for (size_t i = 0; i < devices.size(); ++i) transfers.push_back({zeros, devices[i], "tensor set", false, layouts[i]});
  QV_TRY(global_session->set_tensors(transfers, 0, nullptr, nullptr));
  // Otherwise a later release_hbm_copy and ensure_hbm_copy would bring the earlier weights back
  // from DDR.
  if (swappable) QV_TRY(swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  return {};
}

// Loads a single shard as part of a load its caller runs. The HBM copy must already be there, and
// the caller has to look for targets left false in `used`, mark values_lost around the writes and
// refresh the DDR copy, as none of this happens here. The shard is checked whole before its first
// transfer is queued, but shards from earlier calls may already be written.
qv::Result<void> TensorSetCheckpointImpl::load_safetensors_shard(const std::string& file, QueueBalancer& balancer,
                                                                 bool names_are_symbols,
                                                                 std::map<std::string, bool>& used) {
  LoadPlan plan;
  QV_TRY(check_shard(file, names_are_symbols, used, plan));
  const std::shared_ptr<SafetensorsFile> mapped = std::move(plan.files.back().file);
  safetensors_internal::populate_unless_lazy(*mapped);
  for (const LoadPlan::Transfer& t : plan.files.back().transfers) {
    QV_TRY(checkpoint_internal::queue_entry_transfer(
        balancer, {mapped, t.tensor, mapped->tensors.at(t.tensor), t.device, t.target, t.transposed},
        checkpoint_internal::Direction::kToDevice));
  }
  // May return with transfers still queued, so the caller must wait on its balancer before using
  // the weights.
  checkpoint_internal::wait_unless_parallel(balancer);
  return {};
}

qv::Result<void> TensorSetCheckpointImpl::save(const std::string&) const {
  return qv::Error("Checkpoint saving unimplemented");
}

}  // namespace kivo::mox_api
