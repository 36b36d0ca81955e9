// A tensor-set checkpoint's memory and weights: the HBM copy of a swappable
// set with its DDR copy, and loading a safetensors directory into the set.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSetCheckpoint"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/MoxLog"
#include "platform/zunta_api/tensor_types.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/layout/ContiguousTensorLayout"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

std::atomic<uint32_t> TensorSetCheckpointImpl::next_id_{0};

TensorSetCheckpointImpl::TensorSetCheckpointImpl(std::shared_ptr<const MoxMetadata> model_metadata,
                                                 bool transpose, std::shared_ptr<const TensorSet> set)
    : id(next_id_.fetch_add(1)),
      layout(set->layout),
      tensor_set(set),
      ddr_allocation(set->ddr_allocation),
      metadata(std::move(model_metadata)),
      transpose_weights(transpose) {}

TensorSetCheckpointImpl::TensorSetCheckpointImpl(const TensorSetCheckpointImpl& other)
    : id(next_id_.fetch_add(1)),
      layout(other.layout),
      tensor_set(other.tensor_set),
      ddr_allocation(other.ddr_allocation),
      metadata(other.metadata),
      transpose_weights(other.transpose_weights) {}

qv::Result<void> TensorSetCheckpointImpl::init(MoxMemoryManager& memory_manager, bool is_swappable,
                                               qv::optional<const MemCopyApp&> memcopy_app) {
  swappable = is_swappable;
  if (!swappable) return {};
  if (!memcopy_app) return qv::Error("A swappable tensor-set checkpoint needs the session's memory-copy program");
  QV_ASSIGN_OR_RETURN(MemCopySchedule made, memcopy_app->create_swapper(*layout->hbm_layout, nullptr));
  swapper.emplace(std::move(made));
  QV_TRY(swapper->assign_hbm_allocation(tensor_set->hbm_allocation));
  QV_TRY(swapper->ensure_ddr_allocation(memory_manager));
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
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const TensorSet> fresh, layout->allocate(memory_manager, ddr_allocation));
  tensor_set = std::move(fresh);
  QV_TRY(swapper->assign_hbm_allocation(tensor_set->hbm_allocation));
  // New HBM memory holds nothing yet: the weights come back from the DDR
  // copy that the last load left there.
  QV_TRY(swapper->transfer_to_hbm());
  has_hbm_copy = true;
  return {};
}

void TensorSetCheckpointImpl::release_hbm_copy(MoxMemoryManager&) {
  if (!has_hbm_copy || !swappable) return;
  swapper->unassign_hbm_allocation();
  tensor_set = nullptr;
  has_hbm_copy = false;
}

std::map<std::string, bool> TensorSetCheckpointImpl::expected_targets() const {
  std::map<std::string, bool> used;
  for (const TensorSetLayout::Target& target : layout->targets) {
    const std::vector<MoxDbnTarget> targets = metadata->safetensor_to_dbn_targets(target.name);
    if (targets.empty()) used.emplace(target.name, false);
    for (const MoxDbnTarget& t : targets) used.emplace(t.name, false);
  }
  return used;
}

qv::Result<void> TensorSetCheckpointImpl::load_shards(const std::string& directory, QueueBalancer& balancer,
                                                      std::map<std::string, bool>& used) {
  return checkpoint_internal::load_each_shard(directory, [&](const std::string& shard) {
    return load_safetensors_shard(shard, balancer, false, used);
  });
}

qv::Result<void> TensorSetCheckpointImpl::load(MoxMemoryManager& memory_manager, const std::string& directory, bool) {
  runtime::utils::EventRAII scope(global_session.profiler(), "load_checkpoint");
  QV_TRY(ensure_hbm_copy(memory_manager));
  const std::string dir = directory.empty() ? path : directory;
  // An empty directory would name shards at the filesystem's root.
  if (dir.empty()) return qv::Error("no checkpoint directory given and none loaded before");
  scope.args()["path"] = dir;
  std::map<std::string, bool> used = expected_targets();
  {
    // A failed load, or an exception of the reader or the JSON library,
    // leaves no transfer queued behind the call: the balancer waits as it
    // goes.
    QueueBalancer balancer;
    QV_TRY(load_shards(dir, balancer, used));
  }
  // Targets no shard held would run on whatever the memory held before.
  std::vector<std::string> missing;
  for (const auto& [name, provided] : used) {
    if (!provided) missing.push_back(name);
  }
  if (!missing.empty()) return qv::Error("Checkpoint at \"{}\" was missing weight symbols: {}", dir, missing);
  // The DDR copy is what a later ensure_hbm_copy brings back.
  if (swappable) QV_TRY(swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  path = dir;
  return {};
}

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
    layouts.push_back(checkpoint_internal::row_major_layout(device));
    largest = std::max(largest, layouts.back()->byte_size());
  }
  const std::shared_ptr<std::byte[]> zeros(new std::byte[largest]());
  std::vector<runtime::KivoRuntime::Transfer> transfers;
  for (size_t i = 0; i < devices.size(); ++i) transfers.push_back({zeros, devices[i], "tensor set", false, layouts[i]});
  QV_TRY(global_session->set_tensors(transfers, 0, nullptr, nullptr));
  if (swappable) QV_TRY(swapper->transfer_to_ddr(), "Failed to copy weights to DDR");
  return {};
}

qv::Result<void> TensorSetCheckpointImpl::load_safetensors_shard(const std::string& file, QueueBalancer& balancer,
                                                                 bool names_are_symbols,
                                                                 std::map<std::string, bool>& used) {
  KIVO_ASSERT(tensor_set != nullptr, "tensor-set checkpoint {} loads without its HBM copy", id);
  auto mapped = std::make_shared<SafetensorsFile>(load_safetensors_file(file, false));
  for (const auto& [name, entry] : mapped->tensors) {
    const std::vector<MoxDbnTarget> targets = names_are_symbols
                                                  ? std::vector<MoxDbnTarget>{{name, MoxDbnTarget::Type::kSymbol}}
                                                  : metadata->safetensor_to_dbn_targets(name);
    if (targets.empty()) {
      log_internal::warn("Unused key " + json_internal::cut_text(name));
      continue;
    }
    QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> devices, tensor_set->kivo_tensors(name));
    if (devices.size() < targets.size()) return qv::Error("Metadata targets & Checkpoint targets size mismatch");
    for (size_t i = 0; i < targets.size(); ++i) {
      const MoxDbnTarget& target = targets[i];
      if (target.type != MoxDbnTarget::Type::kSymbol) {
        return qv::Error("Argins in TensorSetCheckpointImpl not supported yet");
      }
      const auto found = used.find(target.name);
      if (found == used.end()) {
        log_internal::warn("Unused checkpoint tensor " + json_internal::cut_text(target.name));
        continue;
      }
      if (found->second) {
        return qv::Error("Checkpoint contains multiple values for {}!", json_internal::quoted_name(target.name));
      }
      found->second = true;
      const bool transposed = checkpoint_internal::is_transposed(transpose_weights, entry, devices[i]);
      const checkpoint_internal::EntryTransfer transfer{mapped, name, entry, devices[i], target.name, transposed};
      QV_TRY(checkpoint_internal::queue_entry_transfer(balancer, transfer, checkpoint_internal::Direction::kToDevice));
    }
  }
  checkpoint_internal::wait_unless_parallel(balancer);
  return {};
}

qv::Result<void> TensorSetCheckpointImpl::save(const std::string&) const {
  return qv::Error("Checkpoint saving unimplemented");
}

}  // namespace kivo::mox_api
