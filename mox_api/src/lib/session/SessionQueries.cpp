// The session's small entry points: its queries, the peers of the runtime's
// device communicator, the follower's configuration, the staging-allocator
// holder and the output directories.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api {
namespace {

// The runtime, or the session's refusal `message` before initialisation.
runtime::KivoRuntime& runtime_or_throw(const char* message) {
  // Throws even for callers that return a qv::Result, so those report failure in two ways: an
  // exception before initialisation, an error from the runtime afterwards.
  if (!global_session.is_initialized()) log_internal::throw_error(message);
  return *global_session;
}

void require_dynamic_rank(const char* operation) {
  // A negative rank counts as not set. add_peer() and remove_peers() check this before they ask
  // for the runtime, so a missing rank is reported first.
  if (config().dynamic_rank >= 0) return;
  log_internal::throw_error(std::string("Mox API: If you want to use ") + operation +
                            ", you need to first specify a valid rank ID as the local node's rank via "
                            "mox_api.dynamic_rank");
}

// The received text up to its first NUL, never past the field.
std::string received_text(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

}  // namespace

// The pointer is copied under the lock, so a caller's allocator stays alive even if set() replaces
// it right after.
std::shared_ptr<runtime::utils::LimitedMemoryAllocator> LimitedAllocatorWrapper::get() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return allocator_;
}

void LimitedAllocatorWrapper::set(std::shared_ptr<runtime::utils::LimitedMemoryAllocator> allocator) {
  std::lock_guard<std::mutex> hold(mutex_);
  allocator_ = std::move(allocator);
}

qv::Result<void> KivoRuntimeAccessor::create_directories(const std::string& path, mode_t mode) {
  for (size_t i = 0; i < path.size(); ++i) {
    // A prefix ends at each slash and at the last character: "a/_out" makes "a/" and then
    // "a/_out". An empty path makes nothing and succeeds.
    if (path[i] != '/' && i + 1 != path.size()) continue;
    const std::string prefix = path.substr(0, i + 1);
    // EEXIST lets the loop pass over parents that are already there, including the "/" of an
    // absolute path, and lets a later session reuse its directory.
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return qv::Error("Failed to create directory \"{}\": {}", prefix, errno);
  }
  return {};
}

bool initialized() { return global_session.is_initialized(); }

void cancel_all() { runtime_or_throw("Mox API: Attempting to cancel all prior to initialization").cancel_all(); }

qv::Result<HwError> get_hw_error(bool flag) {
  runtime::KivoRuntime& runtime = runtime_or_throw("Mox API: Attempting to get HW errors prior to initialization");
  qv::Result<runtime::HwErrorInfo> info = runtime.get_first_hw_error(flag);
  if (!info.is_ok()) return std::move(info).take_error();
  // The texts are moved out of the local result, which is not used again.
  return HwError{info->code, std::move(info->text), std::move(info->details), info->value};
}

std::vector<std::byte> create_local_communicator() {
  runtime::KivoRuntime& runtime =
      runtime_or_throw("Mox API: Attempting to create communicator prior to initialization");
  qv::Result<std::vector<uint8_t>> id = runtime.create_local_communicator();
  if (!id.is_ok()) {
    // The runtime's messages, newest first, without their source locations.
    std::string text;
    // Two messages "b" and "a" become "b: a"; the separator is left out before the first.
    for (const std::string& message : id.error()->messages()) text += (text.empty() ? "" : ": ") + message;
    log_internal::throw_error(text);
  }
  std::vector<std::byte> bytes(id->size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!id->empty()) std::memcpy(bytes.data(), id->data(), id->size());
  return bytes;
}

qv::Result<void> add_peer(int rank, const std::vector<std::byte>& communicator) {
  require_dynamic_rank("add_peer()");
  runtime::KivoRuntime& runtime = runtime_or_throw("Mox API: Attempting to add peer prior to initialization");
  // The runtime takes uint8_t where this interface has std::byte, so the bytes are copied over,
  // the reverse of create_local_communicator().
  std::vector<uint8_t> bytes(communicator.size());
  if (!communicator.empty()) std::memcpy(bytes.data(), communicator.data(), communicator.size());
  return runtime.add_peer(rank, std::move(bytes), 0, nullptr);
}

qv::Result<void> remove_peers(const std::vector<int>& ranks) {
  require_dynamic_rank("remove_peers()");
  runtime::KivoRuntime& runtime = runtime_or_throw("Mox API: Attempting to remove peers prior to initialization");
  return runtime.remove_peers(ranks, 0, nullptr);
}

// Copies a received record into this process's configuration. Fields with a has_ flag are written
// only when it is set, so an absent one keeps its current value; the remaining ones, apart from
// the bundle path, overwrite what was there. It must run before initialize(), which derives the
// merge options and runtime parameters from these values.
void set_configs(const MoxConfigParams& params) {
  // Every write goes through config_mutable(), which refuses once the
  // runtime exists.
  if (params.has_override_host_size != 0) config_mutable().override_host_size = params.override_host_size;
  if (params.has_override_ddr_size != 0) config_mutable().override_ddr_size = params.override_ddr_size;
  if (params.has_override_hbm_size != 0) config_mutable().override_hbm_size = params.override_hbm_size;
  config_mutable().hbm_lru_cache = params.hbm_lru_cache != 0;
  // The cast checks no range. set_loader_environment() throws on a strategy it does not know, so a
  // bad number shows up during initialisation.
  config_mutable().bitfile_strategy = static_cast<BitfileStrategy>(params.bitfile_strategy);
  runtime::utils::Version version;
  // The record carries the version as raw bytes. Equal sizes ensure that the copy fills the whole
  // object and reads nothing past the field.
  static_assert(sizeof(version) == sizeof(params.target_runtime_version));
  std::memcpy(&version, params.target_runtime_version, sizeof(version));
  config_mutable().target_runtime_version = version;
  config_mutable().checkpoint_loading_threads = params.checkpoint_loading_threads;
  config_mutable().tensor_loading_threads = params.tensor_loading_threads;
  // The value becomes the limit of the LimitedMemoryAllocator that initialize() creates; while the
  // option is empty, none is created there.
  if (params.has_try_limit_checkpoint_loading_memory != 0) {
    config_mutable().try_limit_checkpoint_loading_memory = params.try_limit_checkpoint_loading_memory;
  }
  config_mutable().parallel_checkpoint_shard_loading = params.parallel_checkpoint_shard_loading != 0;
  config_mutable().lazy_checkpoint_shard_loading = params.lazy_checkpoint_shard_loading != 0;
  // Written without a flag, so a negative value clears an earlier rank and makes add_peer() and
  // remove_peers() refuse.
  config_mutable().dynamic_rank = params.dynamic_rank;
  config_mutable().debug_mode = params.debug_mode != 0;
  std::string bundle = received_text(params.memcopy_bundle_path, sizeof(params.memcopy_bundle_path));
  // This path has no flag; an empty text marks it as absent and keeps the current one.
  if (!bundle.empty()) config_mutable().memcopy_bundle_path = std::move(bundle);
  config_mutable().scale_out_error_trunc = params.scale_out_error_trunc;
  if (params.has_override_host_swap_area_size != 0) {
    config_mutable().override_host_swap_area_size = params.override_host_swap_area_size;
  }
  if (params.has_override_ddr_swap_area_size != 0) {
    config_mutable().override_ddr_swap_area_size = params.override_ddr_swap_area_size;
  }
  if (params.has_override_hbm_swap_area_size != 0) {
    config_mutable().override_hbm_swap_area_size = params.override_hbm_swap_area_size;
  }
  // Stored as sent. size_merged_segments() later rounds it up to a power of two, so 3000 becomes
  // 4096, while 0 stays 0 and means no limit.
  if (params.has_ddr_segment_size_limit != 0) config_mutable().ddr_segment_size_limit = params.ddr_segment_size_limit;
  // This flag and migrate_syminit_to_ddr reach the merge options only through
  // size_merged_segments().
  config_mutable().strip_wasm = params.strip_wasm != 0;
  config_mutable().runtime_dtype_conversion = params.runtime_dtype_conversion != 0;
  config_mutable().migrate_syminit_to_ddr = params.migrate_syminit_to_ddr != 0;
}

}  // namespace kivo::mox_api
