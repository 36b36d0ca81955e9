// The leader's count of the followers' takeovers of checkpoint memory, and
// the settling of one request's answers into it.
#include "mox_api/src/lib/facade/FollowerTakeovers"

#include <unordered_map>
#include <utility>
#include <vector>

#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/utils/Mutex"

namespace kivo::mox_api::follower_takeovers_internal {
namespace {

// Tallies, per checkpoint id, the takeovers that followers report in their answers to a broadcast.
// `send` starts a request, `settle` turns its answers into counts through `note_takeovers`, and
// `count` reads the total for one id. When the request itself failed, `settle` broadcasts a second
// one for the reports and counts those. All calls share this one process-wide map behind its
// mutex.
runtime::Mutex<std::unordered_map<uint64_t, uint64_t>>& takeover_counts() {
  static runtime::Mutex<std::unordered_map<uint64_t, uint64_t>> counts;
  return counts;
}

qv::Result<void> note_takeovers(const VectorBuilder::Output& answers, uint64_t own_id) {
  for (size_t rank = 1; rank < answers.size(); ++rank) {
    qv::Result<std::vector<uint64_t>> ids = RunParams::read_taken_over(answers[rank]);
    if (!ids.is_ok()) {
      return std::move(ids).take_error().and_then(
          qv::format("Rank {} answered with a malformed list of checkpoints taken over", rank));
    }
    // Locked only after the rank's list has parsed, so a malformed list adds nothing, while counts
    // from earlier ranks stay. With `own_id` 7, the ids {3, 7, 3} raise the count of 3 by two and
    // leave 7 alone.
    auto counts = takeover_counts().lock();
    for (const uint64_t id : *ids) {
      if (id != own_id) ++(*counts)[id];
    }
  }
  return {};
}

}  // namespace

uint64_t count(uint64_t id) {
  auto counts = takeover_counts().lock();
  const auto found = counts->find(id);
  return found == counts->end() ? 0 : found->second;
}

std::future<Answers> send(FuncId kind, const CheckpointMemoryParams& params) {
  auto dispatcher = mpi_dispatcher.write();
  return dispatcher->dispatch_mpi_broadcast(kind, params, {});
}

qv::Result<void> settle(const Answers& answers, uint64_t own_id) {
  if (answers.is_ok()) return note_takeovers(*answers, own_id);
  // The error held in `answers` is not passed on: success from here means only that the takeovers
  // were counted.
  Answers kept = send(FuncId::kReportTakeovers, CheckpointMemoryParams{}).get();
  if (!kept.is_ok()) {
    return std::move(kept).take_error().and_then("Asking the followers what a failed request took over failed");
  }
  return note_takeovers(*kept, own_id);
}

}  // namespace kivo::mox_api::follower_takeovers_internal
