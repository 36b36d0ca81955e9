// The session's memory-copy slot. It lives with the memory-copy program
// rather than with the session: making the program needs the areas above
// the session.
#include <string>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"

namespace kivo::mox_api {

qv::Result<void> KivoRuntimeAccessor::establish_memcopy_dbn(bool force) {
  if (!force && !config_.always_load_memcopy_dbn && !config_.enable_memory_debug) return {};
  // Lock order: the slot, then (inside add_dbn) the registration mutex.
  auto slot = memcopy_app_.write();
  if (slot->has_value()) return {};
  Registrations recorded = registrations();
  auto app = MemCopyApp::create(recorded.arch_name, recorded.lvu_count, recorded.hbm_interleave);
  if (!app.is_ok()) {
    // Which memory-copy program is looked for follows from the first DBN
    // registered: a file named after a damaged count is not the bundle's
    // fault, so the DBN and what was read of it are named.
    const std::string interleave =
        recorded.hbm_interleave.has_value() ? std::to_string(*recorded.hbm_interleave) : std::string("none");
    return std::move(app)
        .take_error()
        .and_then("the memory-copy program for the registered DBN \"{}\" (chip {}, {} virtual nodes, HBM interleave "
                  "mode {})",
                  recorded.dbn_paths.empty() ? std::string() : recorded.dbn_paths.front(), recorded.arch_name,
                  recorded.lvu_count, interleave)
        .and_then("failed to create the memcopy app");
  }
  slot->emplace(*app);
  return {};
}

const MemCopyApp* KivoRuntimeAccessor::get_memcopy_app() const {
  auto slot = memcopy_app_.read();
  return slot->has_value() ? &**slot : nullptr;
}

}  // namespace kivo::mox_api
