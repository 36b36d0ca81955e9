// The checkpoint facade's host attributes and argins. In a multi-process run
// every process holds its own copy of the checkpoint: the leader sends the
// call, makes it on its own copy while the followers work, and merges both
// outcomes into one result.
#include <cstdint>
#include <future>
#include <string>
#include <unordered_map>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api {
namespace {

// Broadcasts one request under the dispatcher's write side, runs the
// leader's share with no dispatcher lock held, then waits for the followers.
template <typename P, typename Leader>
qv::Result<void> forward_and_merge(FuncId kind, const P& params, const PackedPayload& payload, Leader&& leader_share) {
  std::future<qv::Result<void>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(kind, params, payload_span(payload));
  }
  qv::Result<void> leader = leader_share();
  qv::Result<void> followers = answers.get();
  return mpi_util::combine_responses(leader, followers);
}

}  // namespace

qv::Result<void> Checkpoint::set_host_attributes(const std::unordered_map<std::string, int64_t>& attributes) {
  if (!scale_out_internal::scale_out_active()) return impl->set_host_attributes(attributes);
  QV_ASSIGN_OR_RETURN(PackedPayload payload, serialize_host_attributes(attributes));
  const SetHostAttributesParams params{scale_out_id};
  return forward_and_merge(FuncId::kSetHostAttributes, params, payload,
                           [&] { return impl->set_host_attributes(attributes); });
}

qv::Result<void> Checkpoint::set_argins(const std::unordered_map<std::string, runtime::KivoArgin>& argins,
                                        const std::string& schedule_name) {
  if (!scale_out_internal::scale_out_active()) return impl->set_argins(argins, schedule_name);
  QV_ASSIGN_OR_RETURN(const SetArginsParams params, SetArginsParams::make(scale_out_id, schedule_name));
  QV_ASSIGN_OR_RETURN(PackedPayload payload, serialize_argins(argins));
  return forward_and_merge(FuncId::kSetArgins, params, payload, [&] { return impl->set_argins(argins, schedule_name); });
}

}  // namespace kivo::mox_api
