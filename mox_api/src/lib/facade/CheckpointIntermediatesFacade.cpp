// The checkpoint facade's intermediate tensors. In a multi-process run the
// leader gathers the followers' copies as for checkpoint tensors, but builds
// the transfer list itself and moves every copy of one call, its own and
// the followers', in a single call of the session's runtime.
#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerTensors"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/MissingPhysicalTensor"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

namespace followers = follower_tensors_internal;

using IntermediateTransfers = std::vector<runtime::KivoRuntime::Transfer>;

enum class IntermediateCopy { kSet, kGet };

// A copy between the caller's buffer (borrowed: every copy of one key shares
// it) and one device tensor.
void add_intermediate_transfer(IntermediateTransfers& out, const CheckpointImpl::UserTensor& host,
                               runtime::KivoTensor tensor) {
  runtime::KivoRuntime::Transfer transfer;
  transfer.data = host.second;
  transfer.tensor = std::move(tensor);
  transfer.host_layout = host.first;
  out.push_back(std::move(transfer));
}

// A read leaves zero wherever no copy lands, so every buffer starts zeroed.
template <typename Tensors>
void zero_intermediate_buffers(const Tensors& tensors) {
  for (const auto& entry : tensors) std::memset(entry.second.second, 0, entry.second.first->byte_size());
}

qv::Result<void> run_intermediate_transfers(IntermediateCopy direction, const IntermediateTransfers& transfers) {
  if (transfers.empty()) return {};
  const qv::span<const runtime::KivoRuntime::Transfer> all(transfers);
  if (direction == IntermediateCopy::kSet) return global_session->set_tensors(all, 0, nullptr, nullptr);
  return global_session->get_tensors(all, 0, nullptr, nullptr);
}

// Every copy of one named tensor; the first failure ends the call before
// any data moves. A process whose virtual nodes hold none of the tensor has
// no copy: the leader then addresses the followers' copies through the
// session's allocator. No copy anywhere is an error.
qv::Result<void> gather_intermediate_by_name(const Checkpoint& checkpoint, const std::string& schedule,
                                             const std::string& name, const CheckpointImpl::UserTensor& host,
                                             IntermediateTransfers& out) {
  const size_t first = out.size();
  runtime::KivoAllocator* allocator = &global_session.allocator();
  if (!checkpoint.impl->intermediate_elsewhere(schedule, name)) {
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor leader, checkpoint.impl->intermediate_kivo_tensor(schedule, name));
    allocator = &followers::leader_allocator(leader, name);
    add_intermediate_transfer(out, host, std::move(leader));
  }
  QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor::Serialized> described,
                      checkpoint.scale_out_get_intermediate_kivo_tensors(schedule, name));
  for (size_t rank = 1; rank < described.size(); ++rank) {
    if (described[rank].layout == nullptr) continue;
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor remote, runtime::KivoTensor::make_remote(described[rank], *allocator));
    add_intermediate_transfer(out, host, std::move(remote));
  }
  if (out.size() == first) return qv::Error("No process of the job holds a copy of intermediate tensor '{}'", name);
  return {};
}

qv::Result<void> copy_intermediates_by_name(const Checkpoint& checkpoint, IntermediateCopy direction,
                                            const std::string& schedule, const CheckpointImpl::UserTensors& tensors) {
  runtime::utils::EventRAII scope(global_session.profiler(), direction == IntermediateCopy::kSet
                                                                 ? "edma_set_intermediate_tensor_impl"
                                                                 : "edma_get_intermediate_tensor_impl");
  if (direction == IntermediateCopy::kGet) zero_intermediate_buffers(tensors);
  IntermediateTransfers transfers;
  for (const auto& [name, host] : tensors) {
    QV_TRY(gather_intermediate_by_name(checkpoint, schedule, name, host, transfers));
  }
  return run_intermediate_transfers(direction, transfers);
}

// The allocator of the alphabetically first runtime tensor of the
// checkpoint: by id there is no named leader tensor to take it from.
qv::Result<runtime::KivoAllocator*> allocator_for_ids(const Checkpoint& checkpoint) {
  const std::set<std::string> names = checkpoint.impl->kivo_tensors();
  if (names.empty()) return qv::Error("Checkpoint has no runtime tensor to address followers' tensors through");
  QV_ASSIGN_OR_RETURN(runtime::KivoTensor first, checkpoint.impl->kivo_tensor(*names.begin()));
  return &followers::leader_allocator(first, *names.begin());
}

// Every copy of one tensor by local id. Returns the failure to remember;
// the caller goes on with the next key.
qv::Result<void> gather_intermediate_by_id(const Checkpoint& checkpoint, const std::string& schedule,
                                           runtime::physical_tensor_id_t id, const CheckpointImpl::UserTensor& host,
                                           runtime::KivoAllocator& allocator, IntermediateTransfers& out) {
  qv::Result<runtime::KivoTensor> leader = checkpoint.impl->intermediate_kivo_tensor(schedule, id);
  if (leader.is_ok()) {
    add_intermediate_transfer(out, host, std::move(*leader));
  } else if (leader.error()->find_payload<runtime::MissingPhysicalTensor>() == nullptr) {
    // Only a schedule that lacks the tensor lets the followers still hold it.
    return std::move(leader).take_error();
  }
  QV_ASSIGN_OR_RETURN(std::vector<runtime::KivoTensor::Serialized> described,
                      checkpoint.scale_out_get_intermediate_kivo_tensors(schedule, id));
  for (size_t rank = 1; rank < described.size(); ++rank) {
    if (described[rank].layout == nullptr) continue;
    // A copy that cannot be rebuilt is left out; the others still move.
    qv::Result<runtime::KivoTensor> remote = runtime::KivoTensor::make_remote(described[rank], allocator);
    if (remote.is_ok()) add_intermediate_transfer(out, host, std::move(*remote));
  }
  return {};
}

qv::Result<void> copy_intermediates_by_id(const Checkpoint& checkpoint, IntermediateCopy direction,
                                          const std::string& schedule,
                                          const CheckpointImpl::UserTensorsById& tensors) {
  runtime::utils::EventRAII scope(global_session.profiler(), direction == IntermediateCopy::kSet
                                                                 ? "edma_set_intermediate_tensor_id_impl"
                                                                 : "edma_get_intermediate_tensor_id_impl");
  if (direction == IntermediateCopy::kGet) zero_intermediate_buffers(tensors);
  QV_ASSIGN_OR_RETURN(runtime::KivoAllocator * allocator, allocator_for_ids(checkpoint));
  IntermediateTransfers transfers;
  qv::Result<void> remembered;
  for (const auto& [id, host] : tensors) {
    qv::Result<void> gathered = gather_intermediate_by_id(checkpoint, schedule, id, host, *allocator, transfers);
    if (!gathered.is_ok()) remembered = std::move(gathered);
  }
  QV_TRY(run_intermediate_transfers(direction, transfers));
  return remembered;
}

std::vector<std::string> names_of(const CheckpointImpl::IntermediateOutputs& outputs) {
  std::vector<std::string> names;
  for (const auto& entry : outputs) names.push_back(entry.first);
  return names;
}

// Adds what each follower answers for one instruction, asked also for the
// shards of `names`, to its rank's entry of `by_rank`.
qv::Result<void> ask_followers_for_outputs(const Checkpoint& checkpoint, const std::string& schedule,
                                           uint32_t instruction, const std::vector<std::string>& names,
                                           std::vector<CheckpointImpl::IntermediateOutputs>& by_rank) {
  QV_ASSIGN_OR_RETURN(const ScheduleOutputsParams params,
                      ScheduleOutputsParams::make(checkpoint.scale_out_id, schedule, instruction));
  const std::vector<std::byte> payload = ScheduleOutputsParams::names_payload(names);
  std::future<qv::Result<VectorBuilder::Output>> answers;
  {
    runtime::WriteGuard<MPIDispatcher> dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(FuncId::kGetScheduleIntermediateOutputs, params, payload);
  }
  QV_ASSIGN_OR_RETURN(const VectorBuilder::Output bodies, answers.get());
  by_rank.resize(std::max(by_rank.size(), bodies.size()));
  for (size_t rank = 1; rank < bodies.size(); ++rank) {
    qv::Result<ScheduleOutputsParams::Outputs> found = ScheduleOutputsParams::read_answer(bodies[rank]);
    if (!found.is_ok()) {
      return std::move(found).take_error().and_then(
          qv::format("Rank {} answered the intermediate outputs of instruction {} with a malformed list", rank,
                     instruction));
    }
    for (const auto& [name, ids] : *found) {
      std::vector<runtime::physical_tensor_id_t>& held = by_rank[rank][name];
      for (const uint32_t id : ids) {
        if (std::find(held.begin(), held.end(), runtime::physical_tensor_id_t{id}) == held.end()) {
          held.push_back(runtime::physical_tensor_id_t{id});
        }
      }
    }
  }
  return {};
}

// Every symbol any rank found, with the ids of rank 0, then rank 1, ...,
// each id once.
CheckpointImpl::IntermediateOutputs merged_in_rank_order(
    const std::vector<CheckpointImpl::IntermediateOutputs>& by_rank) {
  CheckpointImpl::IntermediateOutputs merged;
  for (const CheckpointImpl::IntermediateOutputs& outputs : by_rank) {
    for (const auto& [name, ids] : outputs) {
      std::vector<runtime::physical_tensor_id_t>& all = merged[name];
      for (const runtime::physical_tensor_id_t id : ids) {
        if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
      }
    }
  }
  return merged;
}

}  // namespace

// In a multi-process run a tensor on other processes' virtual nodes only
// has the layout that a follower holding it describes.
std::shared_ptr<const runtime::TensorLayout> Checkpoint::intermediate_tensor_layout(const std::string& schedule,
                                                                                   const std::string& name) const {
  if (!scale_out_internal::scale_out_active() || !impl->intermediate_elsewhere(schedule, name)) {
    return impl->intermediate_tensor_layout(schedule, name);
  }
  qv::Result<std::vector<runtime::KivoTensor::Serialized>> described =
      scale_out_get_intermediate_kivo_tensors(schedule, name);
  if (!described.is_ok()) return nullptr;
  for (const runtime::KivoTensor::Serialized& entry : *described) {
    if (entry.layout != nullptr) return entry.layout;
  }
  return nullptr;
}

std::shared_ptr<const runtime::TensorLayout> Checkpoint::intermediate_tensor_layout(
    const std::string& schedule, runtime::physical_tensor_id_t id) const {
  return impl->intermediate_tensor_layout(schedule, id);
}

qv::Result<void> Checkpoint::set_intermediate_tensors(const std::string& schedule,
                                                      const CheckpointImpl::UserTensors& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->set_intermediate_tensors(schedule, tensors);
  return copy_intermediates_by_name(*this, IntermediateCopy::kSet, schedule, tensors);
}

qv::Result<void> Checkpoint::set_intermediate_tensors(const std::string& schedule,
                                                      const CheckpointImpl::UserTensorsById& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->set_intermediate_tensors(schedule, tensors);
  return copy_intermediates_by_id(*this, IntermediateCopy::kSet, schedule, tensors);
}

qv::Result<void> Checkpoint::get_intermediate_tensors(const std::string& schedule,
                                                      const CheckpointImpl::UserTensors& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->get_intermediate_tensors(schedule, tensors);
  return copy_intermediates_by_name(*this, IntermediateCopy::kGet, schedule, tensors);
}

qv::Result<void> Checkpoint::get_intermediate_tensors(const std::string& schedule,
                                                      const CheckpointImpl::UserTensorsById& tensors) const {
  if (!scale_out_internal::scale_out_active()) return impl->get_intermediate_tensors(schedule, tensors);
  return copy_intermediates_by_id(*this, IntermediateCopy::kGet, schedule, tensors);
}

qv::Result<std::vector<runtime::KivoTensor::Serialized>> Checkpoint::scale_out_get_intermediate_kivo_tensors(
    const std::string& schedule, const std::string& name) const {
  followers::require_scale_out("scale_out_get_intermediate_kivo_tensors");
  runtime::utils::EventRAII scope(global_session.profiler(), "scale_out_get_intermediate_kivo_tensors - metadata");
  // Names cut to their fields would name other tensors: refused unsent.
  QV_ASSIGN_OR_RETURN(GetIntermediateKivoTensorMetaParams params,
                      GetIntermediateKivoTensorMetaParams::make(scale_out_id, schedule, name));
  QV_ASSIGN_OR_RETURN(std::vector<std::vector<std::byte>> bodies,
                      followers::request_descriptions(FuncId::kGetIntermediateKivoTensorMeta, params));
  // A follower answers with nothing only for a tensor its virtual nodes
  // hold none of; any failure of its own is an error answer.
  return followers::decode_descriptions(bodies, [](size_t) { return std::optional<qv::Error>(); });
}

qv::Result<std::vector<runtime::KivoTensor::Serialized>> Checkpoint::scale_out_get_intermediate_kivo_tensors(
    const std::string& schedule, runtime::physical_tensor_id_t id) const {
  followers::require_scale_out("scale_out_get_intermediate_kivo_tensors");
  runtime::utils::EventRAII scope(global_session.profiler(),
                                  "scale_out_get_intermediate_kivo_tensors by id - metadata");
  QV_ASSIGN_OR_RETURN(GetIntermediateKivoTensorMetaIdParams params,
                      GetIntermediateKivoTensorMetaIdParams::make(scale_out_id, schedule, id.id));
  QV_ASSIGN_OR_RETURN(std::vector<std::vector<std::byte>> bodies,
                      followers::request_descriptions(FuncId::kGetIntermediateKivoTensorMetaById, params));
  // A follower whose schedule lacks the tensor answers with nothing: its
  // entry stays empty.
  return followers::decode_descriptions(bodies, [](size_t) { return std::optional<qv::Error>(); });
}

qv::Result<uint32_t> Checkpoint::schedule_instruction_count(const std::string& schedule) const {
  return impl->schedule_instruction_count(schedule);
}

// Each process knows only what its own virtual nodes hold: the symbols an
// instruction writes there, and their shards there. In a job the leader asks
// every follower for both, first with the names it found itself, then, for
// names only followers found, once more with those, so that every process
// adds its shards of every symbol any process found. The answer is then one
// process's, each symbol's ids in rank order.
qv::Result<CheckpointImpl::IntermediateOutputs> Checkpoint::schedule_intermediate_outputs(
    const std::string& schedule, uint32_t instruction) const {
  QV_ASSIGN_OR_RETURN(CheckpointImpl::IntermediateOutputs own,
                      impl->schedule_intermediate_outputs(schedule, instruction));
  if (!scale_out_internal::scale_out_active()) return own;
  std::vector<CheckpointImpl::IntermediateOutputs> by_rank(1, std::move(own));
  QV_TRY(ask_followers_for_outputs(*this, schedule, instruction, names_of(by_rank[0]), by_rank));
  std::vector<std::string> found_elsewhere;
  for (size_t rank = 1; rank < by_rank.size(); ++rank) {
    for (const auto& entry : by_rank[rank]) {
      if (!by_rank[0].contains(entry.first)) found_elsewhere.push_back(entry.first);
    }
  }
  std::sort(found_elsewhere.begin(), found_elsewhere.end());
  found_elsewhere.erase(std::unique(found_elsewhere.begin(), found_elsewhere.end()), found_elsewhere.end());
  if (!found_elsewhere.empty()) {
    QV_ASSIGN_OR_RETURN(CheckpointImpl::IntermediateOutputs here,
                        impl->symbol_components(schedule, found_elsewhere));
    by_rank[0].merge(here);
    QV_TRY(ask_followers_for_outputs(*this, schedule, instruction, found_elsewhere, by_rank));
  }
  return merged_in_rank_order(by_rank);
}

}  // namespace kivo::mox_api
