// Loading a checkpoint directory: the program's auxiliary tensors, every
// shard, the completeness check with its zero-filled buffers, the argins,
// and for a swappable program the copy of the fresh HBM data to DDR.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/checkpoint/internal/ExpectedSymbols"
#include "mox_api/src/lib/checkpoint/internal/LoadPlan"
#include "mox_api/src/lib/checkpoint/internal/ShardMappings"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

using checkpoint_internal::ExpectedSymbols;
using checkpoint_internal::expected_symbols;
using checkpoint_internal::row_major_layout;

std::unordered_set<std::string> weight_targets(const MoxMetadata& metadata) {
  std::unordered_set<std::string> names;
  for (const auto& [category, tensors] : metadata.category_weights_map) {
    for (const std::string& tensor : tensors) {
      for (const MoxDbnTarget& target : metadata.safetensor_to_dbn_targets(tensor)) names.insert(target.name);
    }
  }
  return names;
}

struct MissingSymbols {
  std::vector<std::string> weights;
  std::vector<std::string> buffers;
  std::vector<std::string> others;
};

MissingSymbols sort_missing(const ExpectedSymbols& expected, const MoxMetadata& metadata) {
  const std::unordered_set<std::string> weights = weight_targets(metadata);
  MissingSymbols missing;
  for (const auto& [name, provided] : expected) {
    if (provided) continue;
    if (weights.contains(name)) {
      missing.weights.push_back(name);
    } else if (metadata.buffer_symbols.contains(name)) {
      missing.buffers.push_back(name);
    } else {
      missing.others.push_back(name);
    }
  }
  return missing;
}

// The program's auxiliary tensors file, checked into `plan`; every one of
// them must come.
qv::Result<void> check_aux_tensors(CheckpointImpl& ckpt, CheckpointImpl::LoadPlan& plan) {
  ExpectedSymbols table;
  for (const std::string& name : ckpt.dbn_info->aux_tensor_names) table.emplace(name, false);
  QV_TRY(ckpt.check_safetensors_shard(ckpt.dbn_info->aux_tensors_path, true, table, plan));
  std::vector<std::string> missing;
  for (const auto& [name, loaded] : table) {
    if (!loaded) missing.push_back(name);
  }
  if (!missing.empty()) {
    return qv::Error("DBN \"{}\" was missing auxiliary tensors: {}", ckpt.dbn_info->path, missing);
  }
  return {};
}

}  // namespace

qv::Result<void> CheckpointImpl::load_aux_tensors(QueueBalancer& queues) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_aux_tensors");
  LoadPlan plan;
  QV_TRY(check_aux_tensors(*this, plan));
  return checkpoint_internal::write_planned_file(*this, plan.files.back(), queues);
}

qv::Result<void> CheckpointImpl::load_aux_tensors() {
  {
    // Waits as it goes, on success too: every transfer is on the device
    // before the DDR copy below.
    QueueBalancer queues;
    QV_TRY(load_aux_tensors(queues));
  }
  if (swappable) {
    KIVO_ASSERT(aux_swapper.has_value(), "a swappable checkpoint has no aux swapper");
    auto copied = aux_swapper->transfer_to_ddr();
    if (!copied.is_ok()) return std::move(copied).take_error().and_then("Failed to transfer AUX tensors to DDR");
  }
  return {};
}

namespace {

// `zeros` holds at least the tensor's bytes; transfers may share it.
qv::Result<void> queue_zero_fill(runtime::KivoTensor tensor, const std::string& label,
                                 std::shared_ptr<std::byte[]> zeros, QueueBalancer& queues) {
  runtime::KivoRuntime::Transfer transfer;
  transfer.host_layout = row_major_layout(tensor);
  transfer.data = std::move(zeros);
  transfer.tensor = std::move(tensor);
  transfer.name = label;
  return checkpoint_internal::queue_transfer(queues, transfer, checkpoint_internal::Direction::kToDevice);
}

}  // namespace

qv::Result<void> CheckpointImpl::zero_fill_buffer(const std::string& name, QueueBalancer& queues) const {
  QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, load_tensor(name));
  std::shared_ptr<std::byte[]> zeros(new std::byte[row_major_layout(tensor)->byte_size()]());
  return queue_zero_fill(std::move(tensor), dbn_info->symbol_prefix + name, std::move(zeros), queues);
}

// The program's per-schedule values go first and the checkpoint's after them:
// the program's are defaults, and an argin the weights set must keep the
// value read from them on the device.
void CheckpointImpl::push_argins(QueueBalancer& queues) {
  for (qv::optional<ScheduleState>& state : schedule_states) {
    const uint64_t queue = queues.least_used_queue();
    auto& [event, load] = queues.queue_state(queue);
    const auto app_argins = dbn_info->schedule_argins.find(state->name);
    if (app_argins != dbn_info->schedule_argins.end()) {
      state->schedule->set_argins(app_argins->second, queue, event.get());
      load += 1024 * app_argins->second.size();
    }
    state->schedule->set_argins(argins, queue, event.get());
    load += 1024 * argins.size();
  }
}

qv::Result<void> CheckpointImpl::check_loaded_symbols(const std::map<std::string, bool>& expected,
                                                      const std::string& directory, LoadPlan& plan) const {
  const MoxMetadata& metadata = *dbn_info->mox_metadata;
  const MissingSymbols missing = sort_missing(expected, metadata);
  if (!missing.weights.empty()) {
    return qv::Error("Checkpoint at \"{}\" was missing weight symbols: {}", directory, missing.weights);
  }
  if (!missing.others.empty()) {
    if (!metadata.buffer_symbols.empty()) {
      return qv::Error("Checkpoint at \"{}\" was missing unexpected symbols: {}", directory, missing.others);
    }
    log_internal::warn(qv::format("Checkpoint at \"{}\" missing non-weight symbols (zero-initialized): {}", directory,
                                  missing.others));
  }
  for (const std::string& name : missing.buffers) {
    QV_TRY(load_tensor(name));
    plan.zeroed.push_back(name);
  }
  // The memory may have held another checkpoint's values a moment ago: what
  // the warning names as zero-initialized is zeroed. Argins have no memory
  // here (the program's own values are pushed below), and a symbol on other
  // processes' nodes is zeroed by them.
  for (const std::string& name : missing.others) {
    if (!dbn_info->tensor_schedules.contains(name) || dbn_info->tensors_on_other_nodes.contains(name)) continue;
    QV_TRY(load_tensor(name));
    plan.zeroed.push_back(name);
  }
  return {};
}

qv::Result<void> CheckpointImpl::zero_unloaded() {
  runtime::utils::EventRAII scope(global_session.profiler(), "zero_unloaded_checkpoint");
  std::set<std::string> names;
  for (const auto& [name, provided] : expected_symbols(*dbn_info->mox_metadata)) {
    if (!provided) names.insert(name);
  }
  names.insert(dbn_info->aux_tensor_names.begin(), dbn_info->aux_tensor_names.end());
  // Argins have no memory here, and a symbol on other processes' nodes is
  // zeroed by them. One zero buffer, of the largest tensor, serves all.
  std::vector<std::pair<std::string, runtime::KivoTensor>> tensors;
  uint64_t largest = 0;
  for (const std::string& name : names) {
    if (!dbn_info->tensor_schedules.contains(name) || dbn_info->tensors_on_other_nodes.contains(name)) continue;
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, load_tensor(name));
    largest = std::max(largest, row_major_layout(tensor)->byte_size());
    tensors.emplace_back(dbn_info->symbol_prefix + name, std::move(tensor));
  }
  {
    std::shared_ptr<std::byte[]> zeros(new std::byte[largest]());
    QueueBalancer queues;  // waits as it goes, also after a failure
    for (auto& [label, tensor] : tensors) QV_TRY(queue_zero_fill(std::move(tensor), label, zeros, queues));
  }
  if (swappable) {
    QV_TRY(weights_swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
    QV_TRY(aux_swapper->transfer_to_ddr(), "Failed to copy AUX tensors to DDR");
  }
  return {};
}

namespace {

// Every shard of `dir`, checked into `plan` in name order, each with what
// writing it fails with put above.
qv::Result<void> check_shards(CheckpointImpl& ckpt, const std::string& dir, ExpectedSymbols& expected,
                              CheckpointImpl::LoadPlan& plan) {
  return checkpoint_internal::load_each_shard(dir, [&](const std::string& shard) -> qv::Result<void> {
    QV_TRY(ckpt.check_safetensors_shard(shard, false, expected, plan));
    plan.files.back().context = checkpoint_internal::shard_failure(shard.substr(dir.size() + 1));
    return {};
  });
}

qv::Result<void> write_files(CheckpointImpl& ckpt, CheckpointImpl::LoadPlan& plan, QueueBalancer& queues) {
  for (CheckpointImpl::LoadPlan::File& file : plan.files) {
    qv::Result<void> written = checkpoint_internal::write_planned_file(ckpt, file, queues);
    if (!written.is_ok()) return std::move(written).take_error().and_then(file.context);
  }
  return {};
}

}  // namespace

qv::Error CheckpointImpl::weights_refusal() const {
  return qv::Error(
      "The weights of checkpoint \"{}\" hold no value: a load failed after it had begun to write them. Reload the "
      "checkpoint before reading, running or saving it",
      path);
}

qv::Result<std::shared_ptr<CheckpointImpl::LoadPlan>> CheckpointImpl::check_load(const std::string& directory) {
  if (shared_allocations.use_count() > 1) return qv::Error("Cannot call CheckpointImpl::load() when weights are shared!");
  const std::string dir = directory.empty() ? path : directory;
  // A checkpoint made without a directory would name shards at the
  // filesystem's root.
  if (dir.empty()) return qv::Error("no checkpoint directory given and none loaded before");
  if (path_text_internal::holds_nul(dir)) {
    return qv::Error(ArgumentError{path_text_internal::nul_refusal("Checkpoint directory", dir)});
  }
  auto plan = std::make_shared<LoadPlan>();
  plan->directory = dir;
  // The shards' mappings go side by side; the transfers let go of them.
  checkpoint_internal::ShardMappings mappings;
  if (qv::Result<void> aux = check_aux_tensors(*this, *plan); !aux.is_ok()) {
    return std::move(aux).take_error().and_then("Failed to load auxiliary tensors!");
  }
  plan->files.back().context = "Failed to load auxiliary tensors!";
  ExpectedSymbols expected = expected_symbols(*dbn_info->mox_metadata);
  QV_TRY(check_shards(*this, dir, expected, *plan));
  QV_TRY(check_loaded_symbols(expected, dir, *plan));
  return plan;
}

qv::Result<void> CheckpointImpl::write_load(std::shared_ptr<LoadPlan> plan) {
  // From the first byte on, the device holds part of the old weights and
  // part of the new ones until every byte is there.
  weights_lost = true;
  {
    // A failed load, or an exception of the runtime, leaves no transfer
    // queued behind the call: the balancer waits as it goes.
    QueueBalancer queues;
    QV_TRY(write_files(*this, *plan, queues));
    for (const std::string& name : plan->zeroed) QV_TRY(zero_fill_buffer(name, queues));
    push_argins(queues);
  }
  path = plan->directory;
  if (swappable) {
    QV_TRY(weights_swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
    QV_TRY(aux_swapper->transfer_to_ddr(), "Failed to copy AUX tensors to DDR");
  }
  weights_lost = false;
  return {};
}

qv::Result<void> CheckpointImpl::load(MoxMemoryManager& memory_manager, const std::string& directory) {
  (void)memory_manager;
  runtime::utils::EventRAII scope(global_session.profiler(), "load_checkpoint");
  scope.args()["path"] = directory.empty() ? path : directory;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<LoadPlan> plan, check_load(directory));
  return write_load(std::move(plan));
}

}  // namespace kivo::mox_api
