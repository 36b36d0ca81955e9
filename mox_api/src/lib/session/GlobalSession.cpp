#include "kivo/mox_api/GlobalSession"

#include <limits>

#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api {

// The runtime and the allocator it was started with. Allocated once, never
// freed: the runtime's scratch lives in the allocator, and device callbacks
// may reach both until the process ends.
struct KivoRuntimeAccessor::Installed {
  qv::indirect<runtime::KivoAllocator> allocator;
  qv::indirect<runtime::KivoRuntime> runtime;
};

namespace {

using Registrations = KivoRuntimeAccessor::Registrations;

// Why `path` cannot join the registered DBNs, if it cannot.
qv::optional<qv::Error> registration_refusal(const Registrations& r, const std::string& path, unsigned lvu_count,
                                             unsigned device_symbol_count, bool initialized) {
  if (initialized) {
    // The merge has happened: a program added now would be registered and
    // numbered but never be part of the merged DBN the runtime runs.
    return qv::Error("Can't load DBN \"{}\" because the API is already initialized!", path);
  }
  if (!r.dbn_paths.empty() && lvu_count != r.lvu_count) {
    return qv::Error(
        "Can't load DBN \"{}\" because this DBN uses {} LVUs while the previously loaded DBNs use {} LVUs. All DBNs "
        "in a process must use the same number of LVUs!",
        path, lvu_count, r.lvu_count);
  }
  // Symbol bases are 32-bit: a wrapped counter would give a later DBN the
  // base of an earlier one.
  if (device_symbol_count > std::numeric_limits<uint32_t>::max() - r.symbol_base) {
    return qv::Error(
        "Can't load DBN \"{}\" because its {} device symbols and the {} of the previously loaded DBNs exceed {}!",
        path, device_symbol_count, r.symbol_base, std::numeric_limits<uint32_t>::max());
  }
  return qv::nullopt;
}

}  // namespace

// Before the session: built first, destroyed after it.
LimitedAllocatorWrapper limited_allocator;
thread_local bool mask_limited_allocator = false;
KivoRuntimeAccessor global_session;

KivoRuntimeAccessor::KivoRuntimeAccessor() : profiler_(new runtime::utils::Profiler()) {}

// The profiler and the installed runtime are left alone on purpose.
KivoRuntimeAccessor::~KivoRuntimeAccessor() = default;

qv::Result<std::pair<std::string, unsigned>> KivoRuntimeAccessor::add_dbn(const std::string& path, unsigned lvu_count,
                                                                           unsigned device_symbol_count,
                                                                           const std::string& arch_name,
                                                                           qv::optional<uint8_t> interleave) {
  runtime::LockGuard<Registrations> r = registrations_.lock();
  qv::optional<qv::Error> refused = registration_refusal(*r, path, lvu_count, device_symbol_count, is_initialized());
  if (refused.has_value()) return std::move(*refused);
  const auto id = static_cast<uint32_t>(r->dbn_paths.size());
  std::string prefix = qv::format("dbn_{}_", id);
  if (id == 0) {
    r->lvu_count = lvu_count;
    r->arch_name = arch_name;
    r->hbm_interleave = interleave;
  }
  r->dbn_paths.push_back(path);
  r->merge_options.main_schedule_names[id] = "__main__";
  r->merge_options.name_prefixes[id] = prefix;
  log_internal::warn(qv::format("Adding DBN {} with ID {}", path, id));
  const uint32_t base = r->symbol_base;
  r->symbol_base += device_symbol_count;
  return std::pair<std::string, unsigned>(std::move(prefix), base);
}

KivoRuntimeAccessor::Registrations KivoRuntimeAccessor::registrations() const { return *registrations_.lock(); }

runtime::KivoRuntime& KivoRuntimeAccessor::operator*() const { return *operator->(); }

runtime::KivoRuntime* KivoRuntimeAccessor::operator->() const {
  Installed* installed = installed_.load(std::memory_order_acquire);
  if (installed == nullptr) {
    log_internal::throw_error("Mox API: Attempting to access runtime session prior to initialization!");
  }
  return &*installed->runtime;
}

runtime::KivoAllocator& KivoRuntimeAccessor::allocator() const {
  Installed* installed = installed_.load(std::memory_order_acquire);
  if (installed == nullptr) {
    log_internal::throw_error("Mox API: Attempting to access runtime session prior to initialization!");
  }
  return *installed->allocator;
}

qv::Result<void> KivoRuntimeAccessor::install_runtime(qv::indirect<runtime::KivoAllocator> allocator,
                                                      qv::indirect<runtime::KivoRuntime> runtime) {
  // Under the registration mutex: a registration either finishes before the
  // runtime appears or sees it and is refused.
  runtime::LockGuard<Registrations> r = registrations_.lock();
  if (is_initialized()) {
    // The refused runtime goes first: its scratch lives in its allocator.
    { qv::indirect<runtime::KivoRuntime> refused = std::move(runtime); }
    return qv::Error("Mox API: the runtime session is already initialized!");
  }
  installed_.store(new Installed{std::move(allocator), std::move(runtime)}, std::memory_order_release);
  return {};
}

MoxApiConfig& KivoRuntimeAccessor::config_mutable() {
  if (is_initialized()) {
    log_internal::throw_error("Mox API: Cannot make configuration changes because the API is already initialized!");
  }
  return config_;
}

}  // namespace kivo::mox_api
