#include "mox_api/src/lib/files/internal/SessionSeam"

namespace kivo::mox_api::session_seam_internal {

runtime::utils::Profiler& session_profiler() {
  // Never freed, like the session's own: mappings may be released by threads
  // that outlive static destruction.
  static runtime::utils::Profiler* const profiler = new runtime::utils::Profiler();
  return *profiler;
}

bool lazy_checkpoint_shard_loading() { return false; }

}  // namespace kivo::mox_api::session_seam_internal
