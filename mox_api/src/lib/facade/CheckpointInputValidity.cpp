// The checkpoint facade's input validity, tensor views and tensor
// activation. Marking inputs valid in a multi-process run waits for every
// follower before the leader marks its own: a run started right after must
// not find an input unmarked on any process.
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api {
namespace {

// A name the followers could not be given refuses the whole call: marking
// only the leader would let a run start there that the followers refuse.
RunParams validity_request(uint64_t checkpoint_id, std::string_view name) {
  qv::Result<RunParams> params = RunParams::make(checkpoint_id, name, {});
  if (!params.is_ok()) log_internal::throw_error(params.error()->messages().front());
  return *params;
}

// Sends the request and waits until every follower answered; what they
// answered changes nothing here.
void mark_on_followers(FuncId kind, const RunParams& params) {
  std::future<qv::Result<VectorBuilder::Output>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(kind, params, {});
  }
  (void)answers.get();
}

}  // namespace

void Checkpoint::mark_input_valid(const std::string& name) const {
  settle_follower_takeovers();
  if (scale_out_internal::scale_out_active()) {
    mark_on_followers(FuncId::kMarkInputValid, validity_request(scale_out_id, name));
  }
  impl->mark_input_valid(name);
}

void Checkpoint::mark_schedule_inputs_valid(qv::optional<std::string> schedule) const {
  settle_follower_takeovers();
  if (scale_out_internal::scale_out_active()) {
    RunParams params = validity_request(scale_out_id, schedule.has_value() ? std::string_view(*schedule) : "");
    params.all_schedules = schedule.has_value() ? 0 : 1;
    mark_on_followers(FuncId::kMarkScheduleInputsValid, params);
  }
  impl->mark_schedule_inputs_valid(schedule);
}

bool Checkpoint::is_tensor_validated(const std::string& name) const {
  scale_out_internal::refuse_in_scale_out("is_tensor_validated");
  return impl->is_tensor_validated(name);
}

qv::Result<MoxTensor> Checkpoint::mox_tensor(const std::string& name, MoxMemoryManager* memory_manager) {
  scale_out_internal::refuse_in_scale_out("mox_tensor");
  return impl->mox_tensor(name, memory_manager);
}

qv::Result<void> Checkpoint::activate_tensors(
    const std::map<std::string, std::reference_wrapper<const MoxTensor>>& tensors) {
  scale_out_internal::refuse_in_scale_out("activate_tensors");
  return impl->activate_tensors(tensors);
}

}  // namespace kivo::mox_api
