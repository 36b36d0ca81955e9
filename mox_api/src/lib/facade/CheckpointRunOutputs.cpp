// Runs of a checkpoint's schedules through the facade: on this process
// alone, or sent to the followers first and merged with their outcome. The
// run's outputs record the IO epoch that the run starts, which in a job
// also counts the followers' takeovers of the checkpoint's IO memory, told
// by their answers to every request that takes memory, failed ones too. A
// run that fails on a follower leaves the checkpoint's inputs and outputs
// without value; one that fails on the leader alone, its outputs, as in one
// process (every follower wrote the inputs).
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerTakeovers"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/Strings"
#include "qvbase/types/Optional"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

using OutputLock = std::shared_ptr<runtime::RwLock<ModelOutput>>;

OutputLock make_output(const Checkpoint& checkpoint, const std::vector<std::string>& output_names,
                       qv::optional<uint8_t> slot) {
  std::shared_ptr<runtime::RwLock<Checkpoint>> self = checkpoint.self_lock.lock();
  if (!self) log_internal::throw_error("A checkpoint ran without the lock that holds it - broken invariant");
  return std::make_shared<runtime::RwLock<ModelOutput>>(std::move(self), output_names, checkpoint.job_io_epoch(),
                                                        slot);
}

// The run on this process, with the slot when the index resolved it.
qv::Result<void> run_here(const Checkpoint& checkpoint, const CheckpointImpl::UserTensors& inputs,
                          const std::vector<uint32_t>& instructions, const std::string& schedule_name,
                          qv::optional<uint8_t> slot) {
  if (slot.has_value()) return checkpoint.impl->run(inputs, instructions, schedule_name, *slot);
  return checkpoint.impl->run(inputs, instructions, schedule_name);
}

// Sends the run to every follower; the future completes once all answered.
qv::Result<std::future<qv::Result<VectorBuilder::Output>>> send_run_to_followers(const Checkpoint& checkpoint,
                                                                 const CheckpointImpl::UserTensors& inputs,
                                                                 const std::vector<uint32_t>& instructions,
                                                                 const std::string& schedule_name) {
  qv::Result<RunParams> params = qv::Error("not made");
  qv::Result<PackedPayload> payload = qv::Error("not made");
  {
    runtime::utils::EventRAII event(global_session.profiler(), "run_serialization");
    params = RunParams::make(checkpoint.scale_out_id, schedule_name, instructions);
    payload = serialize_tensors(inputs, checkpoint.scale_out_id);
  }
  QV_TRY(params);
  QV_TRY(payload);
  runtime::utils::EventRAII event(global_session.profiler(), "run_instr_broadcast");
  auto dispatcher = mpi_dispatcher.write();
  return dispatcher->dispatch_mpi_broadcast(FuncId::kRun, *params, payload_span(*payload));
}

}  // namespace

qv::Result<OutputLock> Checkpoint::run(const CheckpointImpl::UserTensors& inputs,
                                       const std::vector<uint32_t>& instructions, const std::string& schedule_name) {
  // A schedule the run index holds needs no lookup of its name; any other
  // is looked up in the program's record.
  const qv::optional<uint8_t> slot = impl->indexed_run(schedule_name);
  const std::vector<std::string>* output_names = slot.has_value() ? impl->run_index[*slot].outputs : nullptr;
  if (output_names == nullptr) {
    const auto& schedule_outputs = impl->dbn_info->schedule_outputs;
    const auto found = schedule_outputs.find(schedule_name);
    if (found == schedule_outputs.end()) {
      return qv::Error("Unknown schedule: {}!{}", log_internal::double_quoted(qv::nul_escaped(schedule_name)),
                       log_internal::known_schedules(schedule_outputs));
    }
    output_names = &found->second;
  }
  // Outputs of an earlier run read the same buffers: they must see that
  // this run is about to rewrite them, also when no ensure_hbm_copy came
  // in between.
  ++impl->io_epoch;
  settle_follower_takeovers();
  if (!scale_out_internal::scale_out_active()) {
    OutputLock output = make_output(*this, *output_names, slot);
    QV_TRY(run_here(*this, inputs, instructions, schedule_name, slot));
    return output;
  }
  // The leader's marks decide, as one process's would: a run it refuses is
  // sent to no follower, whose marks may differ (a write through the leader
  // takes no memory on a follower). Inputs the refused run wrote reach the
  // followers' copies as a write does.
  QV_ASSIGN_OR_RETURN(const uint8_t resolved, impl->write_run_inputs(inputs, instructions, schedule_name, slot));
  qv::Result<void> refused = impl->check_run_inputs(schedule_name, resolved);
  if (!refused.is_ok()) {
    if (!inputs.empty()) QV_TRY(set_tensors(inputs));
    return std::move(refused).take_error();
  }
  QV_ASSIGN_OR_RETURN(std::future<qv::Result<VectorBuilder::Output>> answers,
                      send_run_to_followers(*this, inputs, instructions, schedule_name));
  OutputLock output = make_output(*this, *output_names, slot);
  qv::Result<void> leader = impl->run_checked(instructions, schedule_name, resolved);
  qv::Result<VectorBuilder::Output> followers = [&] {
    runtime::utils::EventRAII event(global_session.profiler(), "run_future_wait");
    return answers.get();
  }();
  // Also after a failure: a follower's run may have taken memory over
  // before it failed, as one process's would.
  qv::Result<void> noted = follower_takeovers_internal::settle(followers, scale_out_id);
  // A follower that failed may have failed before it wrote the inputs, ran,
  // or even took the IO memory back from another checkpoint: what the leader
  // wrote and made lies on its own virtual nodes only, beside whatever those
  // followers' memory holds. Reading or running on it would mix in another
  // checkpoint's shards, so the inputs and outputs hold no value of this
  // checkpoint until written again.
  if (!followers.is_ok()) impl->forget_inputs();
  // Every follower's run took the IO memory: what this run wrote and made
  // is this checkpoint's on every rank.
  if (followers.is_ok()) impl->io_taken_on_followers.store(false);
  QV_TRY(mpi_util::combine_responses(leader, followers));
  QV_TRY(mpi_util::combine_responses(leader, noted));
  return output;
}

uint64_t Checkpoint::job_io_epoch() const {
  const uint64_t own = impl->io_epoch;
  if (!scale_out_internal::scale_out_active()) return own;
  // Both counts only grow, so their sum moves whenever either does.
  return own + follower_takeovers_internal::count(scale_out_id);
}

void Checkpoint::settle_follower_takeovers() const {
  if (!scale_out_internal::scale_out_active()) return;
  impl->note_follower_takeovers(follower_takeovers_internal::count(scale_out_id));
}

}  // namespace kivo::mox_api
