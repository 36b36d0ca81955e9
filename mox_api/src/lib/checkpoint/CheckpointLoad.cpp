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

}  // namespace

qv::Result<void> CheckpointImpl::load_aux_tensors(QueueBalancer& queues) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_aux_tensors");
  ExpectedSymbols table;
  for (const std::string& name : dbn_info->aux_tensor_names) table.emplace(name, false);
  QV_TRY(load_safetensors_shard(dbn_info->aux_tensors_path, queues, true, table));
  std::vector<std::string> missing;
  for (const auto& [name, loaded] : table) {
    if (!loaded) missing.push_back(name);
  }
  if (!missing.empty()) return qv::Error("DBN \"{}\" was missing auxiliary tensors: {}", dbn_info->path, missing);
  return {};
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
                                                      const std::string& directory, QueueBalancer& queues) const {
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
  for (const std::string& name : missing.buffers) QV_TRY(zero_fill_buffer(name, queues));
  // The memory may have held another checkpoint's values a moment ago: what
  // the warning names as zero-initialized is zeroed. Argins have no memory
  // here (the program's own values are pushed below), and a symbol on other
  // processes' nodes is zeroed by them.
  for (const std::string& name : missing.others) {
    if (!dbn_info->tensor_schedules.contains(name) || dbn_info->tensors_on_other_nodes.contains(name)) continue;
    QV_TRY(zero_fill_buffer(name, queues));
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

qv::Result<void> CheckpointImpl::load_shards(const std::string& directory, QueueBalancer& queues,
                                             std::map<std::string, bool>& expected) {
  return checkpoint_internal::load_each_shard(directory, [&](const std::string& shard) {
    return load_safetensors_shard(shard, queues, false, expected);
  });
}

qv::Result<void> CheckpointImpl::load(MoxMemoryManager& memory_manager, const std::string& directory) {
  (void)memory_manager;
  runtime::utils::EventRAII scope(global_session.profiler(), "load_checkpoint");
  if (shared_allocations.use_count() > 1) return qv::Error("Cannot call CheckpointImpl::load() when weights are shared!");
  const std::string dir = directory.empty() ? path : directory;
  // A checkpoint made without a directory would name shards at the
  // filesystem's root.
  if (dir.empty()) return qv::Error("no checkpoint directory given and none loaded before");
  if (path_text_internal::holds_nul(dir)) {
    return qv::Error(ArgumentError{path_text_internal::nul_refusal("Checkpoint directory", dir)});
  }
  scope.args()["path"] = dir;
  {
    // A failed load, or an exception of the reader or the JSON library,
    // leaves no transfer queued behind the call: the balancer waits as it
    // goes.
    QueueBalancer queues;
    // Gone before that wait: the last transfer to let go of a reservation
    // unmaps it, off this thread, as it did a file mapped by itself.
    checkpoint_internal::ShardMappings mappings;
    QV_TRY(load_aux_tensors(queues), "Failed to load auxiliary tensors!");
    ExpectedSymbols expected = expected_symbols(*dbn_info->mox_metadata);
    QV_TRY(load_shards(dir, queues, expected));
    QV_TRY(check_loaded_symbols(expected, dir, queues));
    push_argins(queues);
  }
  path = dir;
  if (swappable) {
    QV_TRY(weights_swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
    QV_TRY(aux_swapper->transfer_to_ddr(), "Failed to copy AUX tensors to DDR");
  }
  return {};
}

}  // namespace kivo::mox_api
