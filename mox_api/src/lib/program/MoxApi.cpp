// The program facade: the local program first, then, on a scale-out leader,
// the same program on every follower.
#include "kivo/mox_api/MoxApi"

#include <future>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {

namespace {

// Sends the construction request; the future completes once every follower
// has answered.
std::future<qv::Result<void>> broadcast_construction(const MLAppConstructParams& params) {
  runtime::utils::EventRAII event(global_session.profiler(), "launch_mlapp_broadcast");
  auto dispatcher = mpi_dispatcher.write();
  return dispatcher->dispatch_mpi_broadcast(FuncId::kMLAppConstruct, params, {});
}

// The path, once a job has refused what it cannot register on every rank:
// asked before the local program is registered, which a refusal after it
// would leave in the leader's merge alone.
const std::string& refused_or_path(const std::string& path, bool swappable) {
  if (swappable && scale_out_internal::scale_out_active()) {
    log_internal::throw_error("swappable mode is not supported in scale out mode");
  }
  scale_out_internal::refuse_memcopy_program_in_scale_out();
  return path;
}

}  // namespace

MLApp::MLApp(const std::string& path, bool transpose_weights, bool swappable)
    : impl(std::in_place, refused_or_path(path, swappable), transpose_weights, swappable) {
  if (scale_out_internal::scale_out_active()) announce_to_followers(path, transpose_weights, swappable);
}

MLApp::~MLApp() = default;

void MLApp::announce_to_followers(const std::string& path, bool transpose_weights, bool swappable) {
  log_internal::warn("[Leader]: MLApp Constructed!");
  if (mpi_dispatcher.read()->rank() != 0) log_internal::throw_error("Found leader code running on non-leader node!");
  app_id = global_session.next_application_id.fetch_add(1);
  qv::Result<MLAppConstructParams> params = MLAppConstructParams::make(app_id, path, false, transpose_weights);
  if (!params.is_ok()) log_internal::throw_error(params.error()->messages().front());
  std::future<qv::Result<void>> answers = broadcast_construction(*params);
  qv::Result<void> followers = [&] {
    runtime::utils::EventRAII event(global_session.profiler(), "mlapp_wait_future");
    return answers.get();
  }();
  // A follower's failure does not fail the leader's program, but it must
  // not go unseen either: the follower has no program under this id.
  if (!followers.is_ok()) {
    log_internal::warn(qv::format("[Leader]: MLApp {} was not constructed on every follower: {}", path,
                                  followers.error()->messages().front()));
  }
}

}  // namespace kivo::mox_api
