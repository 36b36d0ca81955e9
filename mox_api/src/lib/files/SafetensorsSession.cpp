// The reader as the library offers it: with the session's profiler and its
// shard-loading switch. Everything else of the format needs no session.
#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/src/lib/files/internal/SessionSeam"

namespace kivo::mox_api {

SafetensorsFile load_safetensors_file(std::string const& path, bool writable) {
  safetensors_internal::OpenMode const mode{writable, !session_seam_internal::lazy_checkpoint_shard_loading()};
  return safetensors_internal::open_safetensors_file(path, mode, session_seam_internal::session_profiler());
}

namespace safetensors_internal {

SafetensorsFile load_safetensors_file_in(std::string const& path, MappingArena& arena) {
  OpenMode const mode{false, !session_seam_internal::lazy_checkpoint_shard_loading(), &arena};
  return open_safetensors_file(path, mode, session_seam_internal::session_profiler());
}

SafetensorsFile load_unpopulated_file_in(std::string const& path, MappingArena* arena) {
  OpenMode const mode{false, false, arena};
  return open_safetensors_file(path, mode, session_seam_internal::session_profiler());
}

void populate_unless_lazy(SafetensorsFile const& file) {
  if (file.mapping.writable || session_seam_internal::lazy_checkpoint_shard_loading()) return;
  populate(file.mapping);
}

}  // namespace safetensors_internal

}  // namespace kivo::mox_api
