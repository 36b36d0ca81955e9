// The checkpoint facade's hardware counters. In a multi-process run the
// followers read theirs while the leader reads its own; each counter the
// leader reports is OR-ed with the followers' combined value for it.
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerCounters"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api {
namespace {

namespace fc = follower_counters_internal;

// Everything the followers need is checked before anything is sent.
qv::Result<GetCounterParams> counter_request(const Checkpoint& checkpoint, const std::string& schedule_name,
                                             uint32_t instruction, const std::string& counter_type) {
  QV_ASSIGN_OR_RETURN(const fc::CounterType type, fc::counter_type(counter_type));
  QV_ASSIGN_OR_RETURN(const uint32_t section, checkpoint.impl->instr_to_section_id(schedule_name, instruction));
  const uint64_t count = global_session->num_counters_of_type(static_cast<int>(section), type);
  return GetCounterParams::make(checkpoint.scale_out_id, schedule_name, instruction, static_cast<int32_t>(type),
                                count);
}

}  // namespace

qv::Result<std::map<std::string, uint64_t>> Checkpoint::get_runtime_counters(const std::string& schedule_name,
                                                                             uint32_t instruction,
                                                                             const std::string& counter_type) const {
  if (!scale_out_internal::scale_out_active()) {
    return impl->get_runtime_counters(schedule_name, instruction, counter_type);
  }
  QV_ASSIGN_OR_RETURN(const GetCounterParams params,
                      counter_request(*this, schedule_name, instruction, counter_type));
  std::future<qv::Result<std::unique_ptr<std::byte[]>>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(FuncId::kGetRuntimeCounters, params, {});
  }
  qv::Result<std::map<std::string, uint64_t>> leader =
      impl->get_runtime_counters(schedule_name, instruction, counter_type);
  qv::Result<std::unique_ptr<std::byte[]>> followers = answers.get();
  QV_TRY(mpi_util::combine_responses(leader, followers));
  return fc::merge_counters(std::move(*leader), followers->get(), params.counter_count);
}

}  // namespace kivo::mox_api
