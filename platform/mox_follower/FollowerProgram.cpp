#include "platform/mox_follower/FollowerProgram"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/SessionProfiling"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/PollBackoff"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/MissingPhysicalTensor"
#include "runtime/src/lib/layout/KivoTensor"
#include "runtime/src/lib/memory_management/ScheduleIds"

namespace kivo::mox_follower {
namespace {

using mox_api::FollowerResponse;

constexpr int kHeaderTag = 0;
constexpr int kBodyTag = 1;

// What a library call throws becomes the request's error.
template <typename Body>
auto catching(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& thrown) {
    return qv::Error(std::string_view(thrown.what()));
  } catch (...) {
    return qv::Error("unknown exception");
  }
}

// The next request's header, polled for ever less often (kRequestBackoff):
// MPI's own wait would spin on a core for as long as the leader has nothing
// to ask.
void wait_for_request(FollowerCommand& command, MPI_Comm comm) {
  MPI_Request request;
  MPI_Ibcast(&command, sizeof command, MPI_BYTE, 0, comm, &request);
  qv::PollBackoff backoff(mox_api::job_wait(mox_api::kRequestBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

// The barrier where the leader meets every follower after its own start-up,
// which may take seconds: polled as a request is, for the same reason.
void wait_at_barrier(MPI_Comm comm) {
  MPI_Request request;
  MPI_Ibarrier(comm, &request);
  qv::PollBackoff backoff(mox_api::job_wait(mox_api::kRequestBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

// A transfer this follower takes part in, once the leader has begun it:
// polled without sleeping (kTransferBackoff), since a large payload moves
// only while every rank drives MPI's progress, but yielding between polls
// where the job's ranks share cores (job_wait), so that a leader on this
// core gets it, which MPI's own wait never does.
void wait_for_transfer(MPI_Request& request) {
  qv::PollBackoff backoff(mox_api::job_wait(mox_api::kTransferBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

// A payload follows its header at once.
void wait_for_payload(qv::span<std::byte> payload, MPI_Comm comm) {
  MPI_Request request;
  MPI_Ibcast(payload.data(), static_cast<int>(payload.size()), MPI_PACKED, 0, comm, &request);
  wait_for_transfer(request);
}

// The resident virtual nodes of this process, for its start-up line.
std::string resident_vsnodes_text() {
  std::string text;
  const uint32_t vsnodes = mox_api::global_session.registrations().lvu_count;
  for (uint32_t v = 0; v < vsnodes; ++v) {
    if (!mox_api::global_session->is_resident_vsnode(v)) continue;
    text += text.empty() ? "" : ",";
    text += std::to_string(v);
  }
  return text;
}

// Whether a lookup by id failed only because the schedule lacks the tensor,
// as the leader tells it of its own lookup.
bool lacks_physical_tensor(const qv::Error& error) {
  return error.find_payload<runtime::MissingPhysicalTensor>() != nullptr;
}

}  // namespace

FollowerProgram::FollowerProgram(MPI_Comm comm)
    : comm_(comm), failing_(injected_failure(std::getenv(kFailKindVariable))) {
  MPI_Comm_rank(comm_, &place_.rank);
  MPI_Comm_size(comm_, &place_.size);
}

void FollowerProgram::serve() {
  while (serve_one()) {
  }
}

bool FollowerProgram::serve_one() {
  FollowerCommand command;
  wait_for_request(command, comm_);
  // The leader never sends a payload MPI cannot count; one announced anyway
  // is not received, and the request is refused.
  qv::span<std::byte> payload;
  if (command.payload_size > 0 && command.payload_size <= INT_MAX) {
    payload = payload_buffer(static_cast<size_t>(command.payload_size));
    wait_for_payload(payload, comm_);
  }
  const Answer reply = answer(command, payload);
  send(command, reply);
  return !reply.last;
}

// Every byte is received before it is read: the buffer is neither cleared
// nor given back between requests, as runs send the same sizes again.
qv::span<std::byte> FollowerProgram::payload_buffer(size_t size) {
  if (size > payload_capacity_) {
    payload_ = std::make_unique_for_overwrite<std::byte[]>(size);
    payload_capacity_ = size;
  }
  return qv::span<std::byte>(payload_.get(), size);
}

bool FollowerProgram::fails(uint32_t kind) {
  if (!failing_ || failing_->kind != kind) return false;
  ++failing_kind_seen_;
  return !failing_->nth || *failing_->nth == failing_kind_seen_;
}

Answer FollowerProgram::answer(const FollowerCommand& command, qv::span<std::byte> payload) {
  Answer reply;
  const auto kind = static_cast<uint32_t>(command.func_id);
  if (fails(kind)) {
    reply.outcome = qv::Error("Request kind {} failed as {} asks", kind, kFailKindVariable);
  } else {
    qv::Result<FollowerRequest> request = read_request(command, payload, place_);
    reply.outcome = request.is_ok() ? catching([&] { return carry_out(*request, payload); })
                                    : qv::Result<AnswerBody>(std::move(request).take_error());
  }
  // The leader meets every follower at this barrier after its own start-up,
  // whatever happened here; otherwise the job hangs.
  if (command.func_id == FuncId::kSetConfigs) wait_at_barrier(comm_);
  reply.last = command.func_id == FuncId::kKillFollowers;
  return reply;
}

qv::Result<AnswerBody> FollowerProgram::carry_out(const FollowerRequest& request, qv::span<std::byte> payload) {
  using Body = AnswerBody;
  return std::visit(
      [&](const auto& r) -> qv::Result<Body> {
        using R = std::decay_t<decltype(r)>;
        qv::Result<void> done;
        if constexpr (std::is_same_v<R, SetConfigsRequest>) {
          done = start_session(r);
        } else if constexpr (std::is_same_v<R, ConstructAppRequest>) {
          done = construct_app(r);
        } else if constexpr (std::is_same_v<R, TestGetTensorRequest>) {
          return Body(test_tensor_body(place_, r.size_bytes));
        } else if constexpr (std::is_same_v<R, ProfilerRequest>) {
          done = act_on_profiler(r);
        } else if constexpr (std::is_same_v<R, CreateCheckpointRequest>) {
          done = create_checkpoint(r);
        } else if constexpr (std::is_same_v<R, ReleaseCheckpointRequest>) {
          done = release_checkpoint(r);
        } else if constexpr (std::is_same_v<R, ConcatenateRequest>) {
          done = concatenate(r);
        } else if constexpr (std::is_same_v<R, MarkValidRequest>) {
          done = mark_valid(r);
        } else if constexpr (std::is_same_v<R, RunRequest>) {
          return run(r, payload);
        } else if constexpr (std::is_same_v<R, CountersRequest>) {
          return counters(r);
        } else if constexpr (std::is_same_v<R, TensorMetaRequest>) {
          return tensor_description(r);
        } else if constexpr (std::is_same_v<R, ScheduleOutputsRequest>) {
          return schedule_outputs(r);
        } else if constexpr (std::is_same_v<R, HostAttributesRequest>) {
          done = set_host_attributes(r);
        } else if constexpr (std::is_same_v<R, ArginsRequest>) {
          done = set_argins(r);
        } else if constexpr (std::is_same_v<R, CheckpointMemoryRequest>) {
          return take_memory(r);
        } else if constexpr (std::is_same_v<R, ReportTakeoversRequest>) {
          return report_takeovers();
        }
        if (!done.is_ok()) return std::move(done).take_error();
        return Body();
      },
      request);
}

qv::Result<void> FollowerProgram::start_session(const SetConfigsRequest& request) {
  mox_api::set_configs(request.params);
  qv::Result<mox_api::MoxMemoryManager> started = mox_api::initialize(place_.rank, place_.size);
  if (!started.is_ok()) return std::move(started).take_error();
  manager_.emplace(std::move(*started));
  std::fprintf(stderr, "mox-follower rank %d of %d: runtime started, resident virtual nodes: %s\n", place_.rank,
               place_.size, resident_vsnodes_text().c_str());
  std::fflush(stderr);
  return {};
}

qv::Result<void> FollowerProgram::construct_app(const ConstructAppRequest& request) {
  if (apps_.count(request.app_id) != 0) {
    return qv::Error("Application id {} already names a program on this follower", request.app_id);
  }
  apps_.try_emplace(request.app_id, request.path, request.transpose_weights, request.swappable);
  return {};
}

qv::Result<void> FollowerProgram::act_on_profiler(const ProfilerRequest& request) {
  namespace local = mox_api::profiler_local;
  switch (request.kind) {
    case FuncId::kStartProfile: local::start_profile(); break;
    case FuncId::kEndProfile: local::end_profile(); break;
    // Saved, and the file closed, before the answer: the leader collates
    // as soon as every follower has answered.
    case FuncId::kSaveProfile: local::save_profile(local::rank_profile_path(request.text, place_.rank)); break;
    case FuncId::kStartEvent: local::start_event(request.text); break;
    case FuncId::kEndEvent: local::end_event(request.text); break;
    default: return qv::Error("Request kind {} is no profiler request", static_cast<uint32_t>(request.kind));
  }
  return {};
}

qv::Result<mox_api::MLApp*> FollowerProgram::app(uint64_t app_id) {
  auto found = apps_.find(app_id);
  if (found == apps_.end()) return qv::Error("Application id {} names no program on this follower", app_id);
  return &found->second;
}

qv::Result<mox_api::MoxMemoryManager*> FollowerProgram::manager() {
  if (!manager_) return qv::Error("The session of this follower has not started");
  return &*manager_;
}

qv::Result<FollowerProgram::HeldCheckpoint*> FollowerProgram::checkpoint(uint64_t checkpoint_id) {
  auto found = checkpoints_.find(checkpoint_id);
  if (found == checkpoints_.end()) {
    return qv::Error("Checkpoint id {} names no checkpoint on this follower", checkpoint_id);
  }
  return &found->second;
}

qv::Result<void> FollowerProgram::create_checkpoint(const CreateCheckpointRequest& request) {
  if (checkpoints_.count(request.checkpoint_id) != 0) {
    return qv::Error("Checkpoint id {} already names a checkpoint on this follower", request.checkpoint_id);
  }
  QV_ASSIGN_OR_RETURN(mox_api::MLApp* const program, app(request.app_id));
  QV_ASSIGN_OR_RETURN(mox_api::MoxMemoryManager* const memory, manager());
  QV_ASSIGN_OR_RETURN(mox_api::MLApp::CheckpointLock created,
                      request.dummy ? program->create_dummy_checkpoint(*memory)
                                    : program->load_checkpoint(*memory, request.path));
  checkpoints_.emplace(request.checkpoint_id, HeldCheckpoint{request.app_id, std::move(created)});
  return {};
}

// The copy goes with the last reference to it; the memory manager's registry
// and cache hold none of their own.
qv::Result<void> FollowerProgram::release_checkpoint(const ReleaseCheckpointRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  if (held->app_id != request.app_id) {
    return qv::Error("Checkpoint id {} belongs to application id {} on this follower, not {}", request.checkpoint_id,
                     held->app_id, request.app_id);
  }
  checkpoints_.erase(request.checkpoint_id);
  return {};
}

qv::Result<void> FollowerProgram::concatenate(const ConcatenateRequest& request) {
  QV_ASSIGN_OR_RETURN(mox_api::MLApp* const program, app(request.app_id));
  QV_ASSIGN_OR_RETURN(mox_api::MoxMemoryManager* const memory, manager());
  QV_TRY(program->concatenate_schedules(*memory, request.names));
  return {};
}

qv::Result<void> FollowerProgram::mark_valid(const MarkValidRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  const auto guard = held->lock->read();
  if (request.one_input) {
    guard->mark_input_valid(*request.name);
  } else {
    guard->mark_schedule_inputs_valid(request.name);
  }
  return {};
}

// The inputs point into the payload, which outlives the run. The answer
// names the other checkpoints whose input and output memory the run took
// over here (their IO epoch moved): only this process saw it, and their
// outputs on the leader must go stale as they would in one process.
qv::Result<AnswerBody> FollowerProgram::run(const RunRequest& request, qv::span<std::byte> payload) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  QV_ASSIGN_OR_RETURN(mox_api::MLApp* const program, app(held->app_id));
  QV_ASSIGN_OR_RETURN(mox_api::MoxMemoryManager* const memory, manager());
  mox_api::MLAppImpl::NamedInputs inputs;
  for (const RunInput& input : request.inputs) {
    inputs.insert_or_assign(input.name, mox_api::MLAppImpl::UserTensor{input.layout, payload.data() + input.offset});
  }
  return noting_takeovers(request.checkpoint_id, [&]() -> qv::Result<void> {
    auto guard = held->lock->write();
    // The leader sends only runs its own marks allowed; this copy's marks
    // may differ (the leader's writes take no memory here), so they decide
    // nothing.
    guard->mark_schedule_inputs_valid(request.schedule);
    QV_TRY(program->run(*memory, *guard, inputs, request.instructions, request.schedule));
    return {};
  });
}

// As the leader's checkpoint does it in one process; the leader learns
// what it took over as from a run. The reader admits kinds 30, 31, 33 and
// 34 only.
qv::Result<AnswerBody> FollowerProgram::take_memory(const CheckpointMemoryRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  QV_ASSIGN_OR_RETURN(mox_api::MoxMemoryManager* const memory, manager());
  return noting_takeovers(request.checkpoint_id, [&]() -> qv::Result<void> {
    auto guard = held->lock->write();
    switch (request.kind) {
      case FuncId::kReloadCheckpoint: return guard->load(*memory, request.path);
      case FuncId::kEnsureHbmCopy: return guard->ensure_hbm_copy(*memory, true);
      case FuncId::kEnsureActivated: guard->ensure_activated(*memory); return {};
      default: guard->deactivate(*memory); return {};
    }
  });
}

qv::Result<AnswerBody> FollowerProgram::noting_takeovers(uint64_t checkpoint_id,
                                                         const std::function<qv::Result<void>()>& step) {
  const std::map<uint64_t, uint64_t> before = io_epochs(checkpoint_id);
  qv::Result<void> done = catching([&] { return step(); });
  for (const auto& [id, epoch] : io_epochs(checkpoint_id)) {
    const auto old = before.find(id);
    if (old != before.end() && old->second != epoch) unreported_takeovers_.insert(id);
  }
  QV_TRY(done);
  return report_takeovers();
}

AnswerBody FollowerProgram::report_takeovers() {
  if (unreported_takeovers_.empty()) return AnswerBody();
  const std::vector<uint64_t> ids(unreported_takeovers_.begin(), unreported_takeovers_.end());
  unreported_takeovers_.clear();
  return AnswerBody(mox_api::RunParams::taken_over_body(ids));
}

std::map<uint64_t, uint64_t> FollowerProgram::io_epochs(uint64_t except) const {
  std::map<uint64_t, uint64_t> epochs;
  for (const auto& [id, held] : checkpoints_) {
    if (id != except) epochs.emplace(id, held.lock->read()->implementation().io_epoch.load());
  }
  return epochs;
}

// As many 8-byte values as the leader asked for, in ascending counter-name
// order as the leader merges them; missing ones stay 0.
qv::Result<AnswerBody> FollowerProgram::counters(const CountersRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  QV_ASSIGN_OR_RETURN(const auto values, held->lock->read()->get_runtime_counters(
                                             request.schedule, request.instruction, request.counter_type));
  if (values.size() > request.counter_count) {
    return qv::Error("This follower read {} counters but the leader asked for {}", values.size(),
                     request.counter_count);
  }
  std::vector<std::byte> body(request.counter_count * 8);
  size_t index = 0;
  for (const auto& [name, value] : values) std::memcpy(body.data() + 8 * index++, &value, 8);
  return AnswerBody(std::move(body));
}

// One tensor's serial form. An empty body, which the leader keeps as an
// empty entry, says this follower holds no copy: an intermediate tensor
// whose schedule lacks it by id, or a checkpoint tensor whose symbol lies on
// other processes' virtual nodes only (an intermediate one too, by name).
// Any other failure is this follower's
// error: an empty body would let the leader skip a copy that exists.
qv::Result<AnswerBody> FollowerProgram::tensor_description(const TensorMetaRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  const auto guard = held->lock->read();
  const mox_api::CheckpointImpl& impl = guard->implementation();
  qv::Result<runtime::KivoTensor> tensor = qv::Error("unset");
  if (request.kind == FuncId::kGetKivoTensorMeta) {
    if (impl.read_symbol_elsewhere(request.name)) return AnswerBody(std::vector<std::byte>());
    tensor = impl.kivo_tensor(request.name);
  } else if (request.kind == FuncId::kGetIntermediateKivoTensorMeta) {
    if (impl.intermediate_elsewhere(request.schedule, request.name)) return AnswerBody(std::vector<std::byte>());
    tensor = impl.intermediate_kivo_tensor(request.schedule, request.name);
  } else {
    tensor = impl.intermediate_kivo_tensor(request.schedule, runtime::physical_tensor_id_t{request.physical_id});
    if (!tensor.is_ok() && lacks_physical_tensor(*tensor.error())) return AnswerBody(std::vector<std::byte>());
  }
  QV_TRY(tensor);
  std::vector<std::byte> body;
  tensor->serialize(body);
  return AnswerBody(std::move(body));
}

// What this process's copy of the checkpoint finds on its virtual nodes: the
// symbols the instruction writes here and the shards here of those and of
// the symbols the leader names; the leader adds it to its own.
qv::Result<AnswerBody> FollowerProgram::schedule_outputs(const ScheduleOutputsRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  const auto guard = held->lock->read();
  const mox_api::CheckpointImpl& impl = guard->implementation();
  QV_ASSIGN_OR_RETURN(mox_api::CheckpointImpl::IntermediateOutputs found,
                      impl.schedule_intermediate_outputs(request.schedule, request.instruction));
  QV_ASSIGN_OR_RETURN(mox_api::CheckpointImpl::IntermediateOutputs named,
                      impl.symbol_components(request.schedule, request.names));
  found.merge(named);
  mox_api::ScheduleOutputsParams::Outputs outputs;
  for (const auto& [name, ids] : found) {
    std::vector<uint32_t>& plain = outputs[name];
    for (const runtime::physical_tensor_id_t id : ids) plain.push_back(id.id);
  }
  return AnswerBody(mox_api::ScheduleOutputsParams::answer_body(outputs));
}

qv::Result<void> FollowerProgram::set_host_attributes(const HostAttributesRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  return held->lock->write()->set_host_attributes(request.attributes);
}

qv::Result<void> FollowerProgram::set_argins(const ArginsRequest& request) {
  QV_ASSIGN_OR_RETURN(HeldCheckpoint* const held, checkpoint(request.checkpoint_id));
  return held->lock->write()->set_argins(request.argins, request.schedule);
}

void FollowerProgram::send(const FollowerCommand& command, const Answer& reply) const {
  FollowerResponse header;
  header.request_id = command.request_id;
  header.last = reply.last ? 1 : 0;
  const std::vector<std::byte>* body = nullptr;
  if (reply.outcome.is_ok()) {
    header.ok = 1;
    if (*reply.outcome) body = &**reply.outcome;
  } else {
    const std::string text =
        cut_error_text(error_text(*reply.outcome.error()), mox_api::config().scale_out_error_trunc);
    std::memcpy(header.error, text.data(), text.size());
  }
  if (body != nullptr) {
    header.has_body = 1;
    header.body_tag = kBodyTag;
    header.body_size = body->size();
  }
  MPI_Request request;
  MPI_Isend(&header, sizeof header, MPI_BYTE, 0, kHeaderTag, comm_, &request);
  wait_for_transfer(request);
  if (body == nullptr) return;
  MPI_Isend(body->data(), static_cast<int>(body->size()), MPI_BYTE, 0, kBodyTag, comm_, &request);
  wait_for_transfer(request);
}

}  // namespace kivo::mox_follower
