// mox-follower: a rank other than 0 of a scale-out job, started in place of
// the application by launch_follower. It starts MPI exactly as the leader
// does (full thread support, then its own copy of the world communicator),
// serves the leader's requests until asked to stop, and finalises MPI before
// it exits, so that the launcher sees a normal end. A fatal error aborts the
// whole job with a non-zero status: a rank that vanished without finalising
// would let the others be killed while the launcher still reports success.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"

#include "platform/mox_follower/FollowerProgram"
#include "qvbase/strings/FormatAdapters"

namespace {

[[noreturn]] void abort_job(MPI_Comm comm, const char* why) {
  std::fprintf(stderr, "mox-follower: fatal error: %s\n", why);
  std::fflush(stderr);
  MPI_Abort(comm, 1);
  std::_Exit(1);  // MPI_Abort does not return
}

// The session settings in force on this rank, one "name value" line each,
// for tests to compare with what the leader set.
std::string settings_report() {
  const kivo::mox_api::MoxApiConfig& c = kivo::mox_api::config();
  std::string out;
  auto line = [&out](std::string_view name, const auto& value) { out += qv::format("{} {}\n", name, value); };
  line("override_host_size", c.override_host_size);
  line("override_ddr_size", c.override_ddr_size);
  line("override_hbm_size", c.override_hbm_size);
  line("override_host_swap_area_size", c.override_host_swap_area_size);
  line("override_ddr_swap_area_size", c.override_ddr_swap_area_size);
  line("override_hbm_swap_area_size", c.override_hbm_swap_area_size);
  line("ddr_segment_size_limit", c.ddr_segment_size_limit);
  line("hbm_lru_cache", c.hbm_lru_cache);
  line("strip_wasm", c.strip_wasm);
  line("runtime_dtype_conversion", c.runtime_dtype_conversion);
  line("bitfile_strategy", c.bitfile_strategy);
  line("target_runtime_version", c.target_runtime_version.str());
  line("checkpoint_loading_threads", c.checkpoint_loading_threads);
  line("tensor_loading_threads", c.tensor_loading_threads);
  line("try_limit_checkpoint_loading_memory", c.try_limit_checkpoint_loading_memory);
  line("parallel_checkpoint_shard_loading", c.parallel_checkpoint_shard_loading);
  line("lazy_checkpoint_shard_loading", c.lazy_checkpoint_shard_loading);
  line("dynamic_rank", c.dynamic_rank);
  line("debug_mode", c.debug_mode);
  line("memcopy_bundle_path", c.memcopy_bundle_path);
  line("always_load_memcopy_dbn", c.always_load_memcopy_dbn);
  line("enable_memory_debug", c.enable_memory_debug);
  line("migrate_syminit_to_ddr", c.migrate_syminit_to_ddr);
  line("scale_out_error_trunc", c.scale_out_error_trunc);
  return out;
}

// Tests ask every rank for proof that it reached its normal end; the proof
// holds the settings in force.
void write_completion_marker(int rank) {
  const char* dir = std::getenv("QV_MPI_MARKER_DIR");
  if (dir == nullptr) return;
  const std::string path = std::string(dir) + "/rank" + std::to_string(rank) + ".done";
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    const std::string report = settings_report();
    std::fwrite(report.data(), 1, report.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main() {
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
    std::fprintf(stderr, "mox-follower: fatal error: MPI_Init_thread failed\n");
    return 1;
  }
  if (provided < MPI_THREAD_MULTIPLE) abort_job(MPI_COMM_WORLD, "MPI does not provide MPI_THREAD_MULTIPLE");
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  if (rank == 0) abort_job(comm, "rank 0 is the leader; the follower runs on the other ranks");
  try {
    kivo::mox_follower::FollowerProgram follower(comm);
    follower.serve();
  } catch (const std::exception& thrown) {
    abort_job(comm, thrown.what());
  } catch (...) {
    abort_job(comm, "unknown exception");
  }
  MPI_Comm_free(&comm);
  MPI_Finalize();
  write_completion_marker(rank);
  return 0;
}
