/*
 * Gives the file readers the profiler of the global session and the lazy shard loading flag of the
 * configuration.
 */
#include "mox_api/src/lib/files/internal/SessionSeam"

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"

namespace kivo::mox_api::session_seam_internal {

runtime::utils::Profiler& session_profiler() { return global_session.profiler(); }

bool lazy_checkpoint_shard_loading() { return config().lazy_checkpoint_shard_loading; }

}  // namespace kivo::mox_api::session_seam_internal
