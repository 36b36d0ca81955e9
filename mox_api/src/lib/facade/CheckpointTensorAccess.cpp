// The checkpoint facade's tensor copies and symbol queries. In a
// multi-process run the leader gathers every follower's description of a
// tensor, rebuilds the followers' copies as remote tensors of its own
// allocator and hands them, after its own, to the implementation, which
// copies the caller's buffer into or out of all of them in one pass. A write
// gathers the copies of every symbol target of a tensor, and the inputs it
// reached are then marked valid on every follower as well.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerTensors"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

namespace ft = follower_tensors_internal;

// The leader's tensor of `name`, then each follower's copy in rank order. A
// process whose virtual nodes hold none of the symbol has no copy: the
// leader then addresses the followers' copies through the session's
// allocator. No copy anywhere is an error.
qv::Result<std::vector<runtime::KivoTensor>> gather_copies(const Checkpoint& checkpoint, const std::string& name) {
  std::vector<runtime::KivoTensor> copies;
  runtime::KivoAllocator* allocator = nullptr;
  if (checkpoint.impl->read_symbol_elsewhere(name)) {
    allocator = &global_session.allocator();
  } else {
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor leader, checkpoint.impl->kivo_tensor(name));
    allocator = &ft::leader_allocator(leader, name);
    copies.push_back(std::move(leader));
  }
  QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor::Serialized> described,
                      checkpoint.scale_out_get_kivo_tensors(name));
  for (size_t rank = 1; rank < described.size(); ++rank) {
    if (described[rank].layout == nullptr) continue;
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor remote, runtime::KivoTensor::make_remote(described[rank], *allocator));
    copies.push_back(std::move(remote));
  }
  if (copies.empty()) return qv::Error("No process of the job holds a copy of tensor '{}'", name);
  return copies;
}

// Per name, the copies of the symbol a read takes. A write also gathers, for
// a tensor of several symbol targets (tied weights), the copies of each
// other target under that target's name: the copies of one symbol serve no
// other. A checkpoint name's own copies are those of its first target; a
// copy's symbol name has that copy's, so each other target, the first
// included, needs its own gathered, or its write would fall back on the
// name's copies and leave the target as it was on every process.
qv::Result<CheckpointImpl::RuntimeTensors> gather_checkpoint_tensors(const Checkpoint& checkpoint,
                                                                     const CheckpointImpl::UserTensors& tensors,
                                                                     bool writing) {
  CheckpointImpl::RuntimeTensors gathered;
  for (const auto& entry : tensors) {
    const std::string& name = entry.first;
    QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> copies, gather_copies(checkpoint, name));
    gathered.insert_or_assign(name, std::move(copies));
    if (!writing) continue;
    const std::vector<std::string> targets = checkpoint.impl->symbol_targets(name);
    const bool names_a_copy = std::find(targets.begin(), targets.end(), name) != targets.end();
    for (size_t i = names_a_copy ? 0 : 1; i < targets.size(); ++i) {
      if (gathered.contains(targets[i])) continue;
      QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor> target_copies, gather_copies(checkpoint, targets[i]));
      gathered.insert_or_assign(targets[i], std::move(target_copies));
    }
  }
  return gathered;
}

}  // namespace

qv::Result<void> Checkpoint::get_tensors(const CheckpointImpl::UserTensors& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->get_tensors(tensors);
  QV_ASSIGN_OR_RETURN(CheckpointImpl::RuntimeTensors gathered, gather_checkpoint_tensors(*this, tensors, false));
  return impl->get_tensors(tensors, gathered);
}

qv::Result<void> Checkpoint::set_tensors(const CheckpointImpl::UserTensors& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->set_tensors(tensors);
  settle_follower_takeovers();
  QV_ASSIGN_OR_RETURN(CheckpointImpl::RuntimeTensors gathered, gather_checkpoint_tensors(*this, tensors, true));
  QV_TRY(impl->set_tensors(tensors, gathered));
  // The write reached the followers' copies of the inputs too, but marked
  // only the leader's valid: a run that passes no inputs would find them
  // unmarked on every follower. Each follower marks them before any run.
  for (const auto& entry : tensors) {
    for (const std::string& target : impl->symbol_targets(entry.first)) {
      if (impl->input_targets.contains(target)) mark_input_valid(target);
    }
  }
  return {};
}

qv::Result<std::vector<runtime::KivoTensor::Serialized>> Checkpoint::scale_out_get_kivo_tensors(
    const std::string& name) const {
  ft::require_scale_out("scale_out_get_kivo_tensors");
  runtime::utils::EventRAII scope(global_session.profiler(), "scale_out_get_kivo_tensors - metadata");
  // A name cut to its field would name another tensor: refused before
  // anything is sent.
  QV_ASSIGN_OR_RETURN(GetKivoTensorMetaParams params, GetKivoTensorMetaParams::make(scale_out_id, name));
  QV_ASSIGN_OR_RETURN(std::vector<std::vector<std::byte>> bodies,
                      ft::request_descriptions(FuncId::kGetKivoTensorMeta, params));
  // A follower answers with nothing only for a tensor its virtual nodes
  // hold none of; any failure of its own is an error answer.
  return ft::decode_descriptions(bodies, [](size_t) -> std::optional<qv::Error> { return std::nullopt; });
}

namespace {

using LocalLayout = std::shared_ptr<const runtime::TensorLayout> (CheckpointImpl::*)(const std::string&) const;

// The layout `local` finds in this process; in a job, for a checkpoint
// tensor that lies on other processes' virtual nodes only, the one a
// follower holding it describes.
std::shared_ptr<const runtime::TensorLayout> layout_of(const Checkpoint& checkpoint, const std::string& name,
                                                       LocalLayout local) {
  if (!scale_out_internal::scale_out_active() || !checkpoint.implementation().read_symbol_elsewhere(name)) {
    return (checkpoint.implementation().*local)(name);
  }
  qv::Result<std::vector<runtime::KivoTensor::Serialized>> described = checkpoint.scale_out_get_kivo_tensors(name);
  if (!described.is_ok()) return nullptr;
  for (const runtime::KivoTensor::Serialized& entry : *described) {
    if (entry.layout != nullptr) return entry.layout;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const runtime::TensorLayout> Checkpoint::kivo_tensor_layout(const std::string& name) const {
  return layout_of(*this, name, &CheckpointImpl::kivo_tensor_layout);
}

std::shared_ptr<const runtime::TensorLayout> Checkpoint::read_tensor_layout(const std::string& name) const {
  return layout_of(*this, name, &CheckpointImpl::read_tensor_layout);
}

qv::Result<std::shared_ptr<const runtime::ContiguousTensorLayout>> Checkpoint::symbol_id_to_ctl(
    runtime::physical_tensor_id_t id) const {
  return impl->symbol_id_to_ctl(id);
}

qv::Result<std::string> Checkpoint::symbol_id_to_name(runtime::physical_tensor_id_t id) const {
  return impl->symbol_id_to_name(id);
}

qv::Result<std::vector<runtime::physical_tensor_id_t>> Checkpoint::symbol_name_to_ids(const std::string& name) const {
  return impl->symbol_name_to_ids(name);
}

}  // namespace kivo::mox_api
