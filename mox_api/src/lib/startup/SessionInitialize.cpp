// Session initialisation: the output directory, the target version, the
// segment sizes of the merged program, the merge, the loader environment and
// the runtime's start; and the leader's entry point around it.
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/CommonConstants"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "mox_api/src/lib/session/SessionPrograms"
#include "qvbase/sys/ThreadPool"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/RuntimeVersions"
#include "runtime/src/lib/utils/ResourceUtils"

namespace kivo::mox_api {
namespace {

using runtime::utils::Version;

// The leading decimal integer of an environment variable, if it has one.
std::optional<int64_t> leading_integer(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool multi_process() {
  const std::optional<int64_t> size = leading_integer("PMI_SIZE");
  return size.has_value() && *size >= 2;
}

// "<base>/_out/" or "<base>/_out_<rank>/" (the dynamic rank, else the rank
// of a multi-process job).
std::string output_directory(int32_t rank, int32_t world) {
  const char* slurm = std::getenv("SLURM_TMPDIR");
  const std::string base = slurm != nullptr ? slurm : ".";
  if (config().dynamic_rank >= 0) return base + qv::format("/_out_{}/", config().dynamic_rank);
  if (!multi_process()) return base + "/_out/";
  std::optional<int64_t> directory_rank = rank;
  if (rank == -1 || world == -1) directory_rank = leading_integer("PMI_RANK");
  // Without PMI_RANK nothing tells the processes apart.
  if (!directory_rank.has_value()) return base + "/_out/";
  return base + qv::format("/_out_{}/", *directory_rank);
}

qv::Result<const runtime::utils::RuntimeVersionInfo*> target_row(const Version& target) {
  if (!target.is_backward_compatible_with(Version{1, 3, 7})) {
    return qv::Error("Target runtime API version must be >= 1.3.X, but the target version provided is {}",
                     target.str());
  }
  const runtime::utils::RuntimeVersionInfo* row = runtime::utils::get_runtime_version_info_for(target);
  if (row == nullptr) {
    return qv::Error(
        "The target runtime version {} is not supported. Supported runtimes: {}. Please supply a supported version "
        "via --target-runtime-version.",
        target.str(), runtime::utils::supported_target_runtimes());
  }
  return row;
}

// The smallest power of two not below the limit; 0 for none.
qv::Result<uint64_t> ddr_limit_power_of_two(const qv::optional<uint64_t>& limit) {
  constexpr uint64_t kLargest = uint64_t{1} << 63;
  if (!limit.has_value() || *limit == 0) return uint64_t{0};
  if (*limit > kLargest) {
    return qv::Error("ddr_segment_size_limit ({}) is above the largest 64-bit power of two ({})", *limit, kLargest);
  }
  return std::bit_ceil(*limit);
}

std::string strategy_text(BitfileStrategy strategy) { return qv::format("{}", strategy); }

// The variables the device runtime reads to place program artifacts.
void set_loader_environment(BitfileStrategy strategy) {
  ::setenv("CMD_PIPELINE", "1", 0);
  ::setenv("CMD_PIPELINE_OPT", "1", 0);
  const char* const kLoaders[] = {"PROG_LOAD", "ARG_LOAD", "PROG_UNLOAD"};
  for (const char* name : kLoaders) {
    switch (strategy) {
      case BitfileStrategy::kNone:
        ::setenv(name, "DDR", 0);
        break;
      case BitfileStrategy::kStaticDistribution:
        ::unsetenv(name);
        break;
      case BitfileStrategy::kLru:
        ::setenv(name, "DDR", 1);
        break;
      default:
        log_internal::throw_error("Unknown bitfile strategy: " + strategy_text(strategy));
    }
  }
}

// The virtual nodes of "combined.dbn" that this process runs; none in a
// single process.
qv::Result<std::unordered_set<uint32_t>> resident_vsnodes(const std::string& combined, int32_t rank,
                                                         int32_t world) {
  auto dbn = dbn_api::KivoDbnApi::open_checked(combined);
  if (!dbn.is_ok()) return std::move(dbn).take_error();
  const uint64_t vsnodes = (*dbn)->get_nvsnodes();
  std::unordered_set<uint32_t> resident;
  if (rank == -1) return resident;
  if (world <= 0 || vsnodes % static_cast<uint64_t>(world) != 0) {
    return qv::Error("num_vsnodes ({}) must be divisible by world_size ({})", vsnodes, world);
  }
  const uint64_t first = static_cast<uint64_t>(rank) * vsnodes / static_cast<uint64_t>(world);
  const uint64_t end = (static_cast<uint64_t>(rank) + 1) * vsnodes / static_cast<uint64_t>(world);
  for (uint64_t v = first; v < end; ++v) resident.insert(static_cast<uint32_t>(v));
  return resident;
}

runtime::KivoRuntimeParameters runtime_parameters(const MoxApiConfig& c, const std::string& combined,
                                                  const runtime::utils::RuntimeVersionInfo& row,
                                                  std::unordered_set<uint32_t> resident) {
  runtime::KivoRuntimeParameters p;
  p.hbm_scratch = false;
  p.runtime_dtype_conversion = c.runtime_dtype_conversion;
  p.device_session_arg = 0;
  p.num_queues = c.checkpoint_loading_threads;
  p.dynamic_rank = c.dynamic_rank;
  p.num_worker_threads = c.tensor_loading_threads;
  p.schedule_options.device_program_control = !c.debug_mode;
  p.dbn_metadata_path = combined;
  p.zunta_runtime_version = row.zunta_runtime;
  p.resident_vsnodes = std::move(resident);
  return p;
}

// Whether the runtime refused to compile the merged program's preface
// functions, which the registered DBNs brought.
bool refuses_preface_functions(const qv::Error& error) {
  for (const std::string& message : error.messages()) {
    if (message.starts_with("JIT compilation failed: ")) return true;
  }
  return false;
}

// Whether the runtime compiles the preface functions of the program at
// `path` from its WebAssembly module rather than its C text.
bool prefaces_from_module(const std::string& path) {
  auto dbn = dbn_api::KivoDbnApi::open_checked(path);
  return dbn.is_ok() && !(*dbn)->get_dbn_wasm_functions().empty();
}

// `"a.dbn", "b.dbn"`, in registration order.
std::string registered_dbns(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + log_internal::double_quoted(path);
  return text;
}

// The registered DBNs whose program, merged alone as the session merges
// them, the runtime does not start on either: each started on its own
// private files with the session's parameters, then dropped.
std::vector<std::string> dbns_whose_start_fails_alone(const KivoRuntimeAccessor& session,
                                                      const std::string& combined, const std::string& stripped,
                                                      runtime::utils::Version dbn_version, bool mock,
                                                      const runtime::KivoRuntimeParameters& parameters) {
  std::vector<std::string> failing;
  for (const std::string& path : session.registrations().dbn_paths) {
    std::optional<session_internal::SessionPrograms> alone;
    try {
      alone.emplace(session_internal::write_programs_alone(session, path, combined, stripped, dbn_version));
    } catch (const std::exception& e) {
      log_internal::trace("Cannot merge " + log_internal::double_quoted(path) + " alone: " + e.what());
      continue;
    }
    runtime::KivoRuntimeParameters own = parameters;
    own.dbn_metadata_path = alone->combined.path();
    if (!runtime::KivoRuntime::initialize(alone->stripped.path(), session.profiler(), mock, own).is_ok()) {
      failing.push_back(path);
    }
  }
  return failing;
}

void trace_memory_after_start(const MoxMemoryManager& manager) {
  if (!log_internal::trace_enabled()) return;
  qv::Result<uint64_t> bytes = manager.total_bytes_allocated(0, "ddr", 255);
  log_internal::trace("Mem Size After intialize: " +
                      (bytes.is_ok() ? std::to_string(*bytes) : qv::format("{}", *bytes.error())));
}

}  // namespace

// Fills in the sizes the configuration leaves open and enters them into the
// merge options.
qv::Result<void> KivoRuntimeAccessor::size_merged_segments() {
  const uint64_t ddr = runtime::utils::available_ddr_per_vsnode();
  if (!config_.override_ddr_size.has_value()) config_.override_ddr_size = 7 * (ddr / 8);
  constexpr uint64_t k384GiB = 0x6000000000;
  if (ddr == k384GiB && qv::spec::arch_version().major == 3 && !config_.ddr_segment_size_limit.has_value()) {
    config_.ddr_segment_size_limit = uint64_t{0x2000000000};
  }
  qv::Result<uint64_t> ddr_limit = ddr_limit_power_of_two(config_.ddr_segment_size_limit);
  if (!ddr_limit.is_ok()) return std::move(ddr_limit).take_error();
  const bool hbm = qv::spec::hbm_support_present() != 0;
  uint64_t artifact_bytes = 0;
  if (hbm) {
    const uint64_t pool = runtime::utils::available_hbm_per_pool();
    if (!config_.override_hbm_size.has_value()) config_.override_hbm_size = 15 * (pool / 16);
    if (config_.bitfile_strategy == BitfileStrategy::kStaticDistribution && pool > *config_.override_hbm_size) {
      artifact_bytes = 15 * ((pool - *config_.override_hbm_size) / 16);
    }
  }
  runtime::LockGuard<Registrations> r = registrations_.lock();
  dbn_merge::dbn_merging_options& options = r->merge_options;
  options.ddr_segment_size_limit = *ddr_limit;
  if (hbm) options.hbm_bytes_for_artifacts = artifact_bytes;
  for (uint32_t vsnode = 0; vsnode < r->lvu_count; ++vsnode) {
    options.ddr_segment_size_overrides[vsnode] = *config_.override_ddr_size;
    if (config_.override_host_size.has_value()) {
      options.host_segment_size_overrides[vsnode] = *config_.override_host_size;
    }
    if (hbm) options.hbm_segment_size_overrides[vsnode] = *config_.override_hbm_size;
  }
  options.strip_wasm = config_.strip_wasm;
  options.migrate_syminit_to_ddr = config_.migrate_syminit_to_ddr;
  return {};
}

qv::Result<MoxMemoryManager> KivoRuntimeAccessor::initialize(int32_t rank, int32_t world) {
  if (registrations().dbn_paths.empty()) {
    return qv::Error("Attempting to initialize Mox API without creating any MLApps!");
  }
  if (is_initialized()) return qv::Error("Mox API is already initialized!");
  const std::string directory = output_directory(rank, world);
  if (auto made = create_directories(directory, 0775); !made.is_ok()) return std::move(made).take_error();
  if (config_.checkpoint_loading_threads == 0) config_.checkpoint_loading_threads = 1;
  if (config_.try_limit_checkpoint_loading_memory.has_value()) {
    limited_allocator.set(
        std::make_shared<runtime::utils::LimitedMemoryAllocator>(*config_.try_limit_checkpoint_loading_memory));
  }
  qv::Result<const runtime::utils::RuntimeVersionInfo*> row = target_row(config_.target_runtime_version);
  if (!row.is_ok()) return std::move(row).take_error();
  if (config_.bitfile_strategy == BitfileStrategy::kDefault) {
    config_.bitfile_strategy = BitfileStrategy::kStaticDistribution;
  }
  const std::string combined = directory + "combined.dbn";
  const std::string stripped = directory + "combined_stripped.dbn";
  // The runtime would end the process when no generation can be fixed; a
  // session's caller gets the reason as its error.
  qv::Result<bool> fixed = runtime::utils::try_set_arch_info();
  if (!fixed.is_ok()) return std::move(fixed).take_error();
  const bool mock = *fixed;
  if (auto sized = size_merged_segments(); !sized.is_ok()) return std::move(sized).take_error();
  // Read under this process's own names until the runtime has started:
  // another session in this directory may publish its programs meanwhile.
  const session_internal::SessionPrograms programs =
      session_internal::write_session_programs(*this, combined, stripped, (*row)->dbn);
  set_loader_environment(config_.bitfile_strategy);
  qv::Result<std::unordered_set<uint32_t>> resident = resident_vsnodes(programs.combined.path(), rank, world);
  if (!resident.is_ok()) return std::move(resident).take_error();
  log_internal::trace("Starting runtime session...");
  const runtime::KivoRuntimeParameters parameters =
      runtime_parameters(config_, programs.combined.path(), **row, std::move(*resident));
  qv::Result<MoxMemoryManager> started = start_runtime(programs.stripped.path(), mock, parameters);
  if (started.is_ok()) return started;
  if (!refuses_preface_functions(*started.error())) {
    // The runtime starts its worker threads before it reads the program: a
    // start the system refuses them is the system's refusal, no DBN's.
    if (!qv::ThreadPool::start(parameters.num_worker_threads).is_ok()) return started;
    // The runtime names the merged program (a private copy, already gone)
    // or the merged names of its symbols ("dbn_0_w"); the caller knows the
    // DBNs it registered, and is told those on which the runtime does not
    // start alone either, or all of them when the fault is in what they make
    // together. Each process of a job starts its share of the merged
    // program's nodes, which a DBN alone may not divide into: all are named.
    std::vector<std::string> at_fault = registrations().dbn_paths;
    if (at_fault.size() > 1 && rank == -1) {
      std::vector<std::string> failing =
          dbns_whose_start_fails_alone(*this, combined, stripped, (*row)->dbn, mock, parameters);
      if (!failing.empty()) at_fault = std::move(failing);
    }
    return std::move(started).take_error().and_then(
        "Cannot start the runtime on the registered DBNs {} (merged into {})", registered_dbns(at_fault),
        log_internal::double_quoted(combined));
  }
  // The runtime speaks of the merged program (its file, a temporary source
  // of its preface functions); the caller knows the DBNs it registered, and
  // is told those whose functions fail alone, or all of them when the fault
  // is in what they make together.
  std::vector<std::string> at_fault = registrations().dbn_paths;
  if (at_fault.size() > 1) {
    const bool wasm = prefaces_from_module(programs.stripped.path());
    std::vector<std::string> failing = dbns_whose_preface_functions_fail_alone(wasm);
    if (!failing.empty()) at_fault = std::move(failing);
  }
  return std::move(started).take_error().and_then(
      "Cannot compile the preface functions of the registered DBNs {} (merged into {})", registered_dbns(at_fault),
      log_internal::double_quoted(combined));
}

// Starts the runtime on the stripped program, keeps it, and hands out the
// memory manager over its allocator.
qv::Result<MoxMemoryManager> KivoRuntimeAccessor::start_runtime(const std::string& stripped, bool mock,
                                                                const runtime::KivoRuntimeParameters& parameters) {
  auto started = runtime::KivoRuntime::initialize(stripped, *profiler_, mock, parameters);
  if (!started.is_ok()) return std::move(started).take_error();
  auto& [allocator, runtime] = *started;
  if (auto installed = install_runtime(std::move(allocator), std::move(runtime)); !installed.is_ok()) {
    return std::move(installed).take_error();
  }
  MoxMemoryManager manager(this->allocator());
  manager.impl().lru_cache.set_enabled(config_.bitfile_strategy == BitfileStrategy::kLru);
  trace_memory_after_start(manager);
  log_internal::warn("Runtime session initialized!\nConfiguration: " + qv::format(config_));
  // Device profiling follows the session profiler from now on.
  runtime::KivoRuntime* started_runtime = operator->();
  profiler_->add_start_hook([started_runtime] { started_runtime->zunta_start_profile(); });
  profiler_->add_end_hook([started_runtime] { started_runtime->zunta_end_profile(); });
  if (profiler_->is_profiling()) started_runtime->zunta_start_profile();
  return manager;
}

qv::Result<MoxMemoryManager> initialize(int32_t rank, int32_t world) { return global_session.initialize(rank, world); }

qv::Result<MoxMemoryManager> initialize() {
  if (!scale_out_internal::scale_out_active()) return global_session.initialize(-1, -1);
  scale_out_internal::refuse_memcopy_program_in_scale_out();
  // The followers come to the barrier below only after the configuration
  // request: one that cannot be sent fails here, before anyone waits.
  if (qv::Result<MoxConfigParams> record = MoxConfigParams::make(config()); !record.is_ok()) {
    return std::move(record).take_error();
  }
  std::future<qv::Result<void>> followers = mpi_util::sync_configs();
  const scale_out_internal::CommunicatorPlace place = scale_out_internal::leader_follower_place();
  if (place.rank != 0) return qv::Error("Mox Leader initialize called from non-zero rank: {}", place.rank);
  // The followers wait at the barrier whatever happens here.
  std::exception_ptr thrown;
  std::optional<qv::Result<MoxMemoryManager>> leader;
  try {
    leader.emplace(global_session.initialize(0, place.size));
  } catch (...) {
    thrown = std::current_exception();
  }
  scale_out_internal::leader_follower_barrier();
  if (thrown) std::rethrow_exception(thrown);
  qv::Result<void> answers = followers.get();
  qv::Result<void> success;
  qv::Result<void> combined = mpi_util::combine_responses(success, answers);
  if (!combined.is_ok()) return std::move(combined).take_error();
  return std::move(*leader);
}

}  // namespace kivo::mox_api
