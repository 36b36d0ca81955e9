/*
 * Brings up the process-wide session in a fixed order: set the architecture, register the
 * programs, merge their files, start a runtime on the merged file, hand it to the session, then
 * build the memory manager on the session's allocator. A step that reports an error ends the
 * sequence, and what earlier steps registered stays registered. The second entry point joins at
 * the merge, using the paths the session already holds.
 */
#include "testing/mox_session/MoxSession.h"

#include <dlfcn.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "dbn/dbn_merging"
#include "kivo/mox_api/GlobalSession"
#include "runtime/src/lib/KivoRuntime"

namespace qv::testing::mox {

using kivo::mox_api::global_session;
using kivo::mox_api::MoxMemoryManager;
namespace runtime = kivo::runtime;

namespace {

// The simulated device library, opened before the runtime opens it by name
// (sanitizer builds hide the binary's run path from dlopen).
void load_simulated_device() {
  // The loader's own search comes first, the directory from the environment second. The handle is
  // never closed, so the library stays loaded, and RTLD_GLOBAL lets libraries loaded later resolve
  // against its symbols.
  if (dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL) != nullptr) return;
  if (const char* dir = std::getenv("QV_TEST_BINARY_DIR")) {
    const std::string path = std::string(dir) + "/lib/libc_zunta_runtime.so";
    dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  }
}

Result<void> merge(const std::vector<std::string>& paths, const std::string& merged_path) {
  // Kept in a local so that the address of its merge options stays valid throughout the merge.
  const kivo::mox_api::KivoRuntimeAccessor::Registrations registered = global_session.registrations();
  std::string error(4096, '\0');
  if (!dbn_merge::merge_dbns(paths, merged_path, error.data(), &registered.merge_options)) {
    // c_str() ends the message at its first NUL; passing the string itself would carry all 4096
    // characters.
    return Error("merging into {}: {}", merged_path, error.c_str());
  }
  return {};
}

// Merges the paths in the order they were registered. Registration has to come first, because
// merge() reads the options the session has built from it.
Result<void> register_and_merge(const std::vector<MoxProgram>& programs, const std::string& merged_path,
                                const std::string& arch, bool with_memcopy) {
  std::vector<std::string> paths;
  for (const MoxProgram& p : programs) {
    auto added = global_session.add_dbn(p.path, p.lvu_count, p.device_symbol_count, arch, nullopt);
    if (!added.is_ok()) return std::move(added).take_error().and_then("registering {}", p.path);
    paths.push_back(p.path);
  }
  if (with_memcopy) {
    auto established = global_session.establish_memcopy_dbn(true);
    if (!established.is_ok()) return std::move(established).take_error();
    // Registered right after the programs: the last path.
    paths.push_back(global_session.registrations().dbn_paths.back());
  }
  return merge(paths, merged_path);
}

Result<MoxMemoryManager*> start_merged(const std::string& merged_path, bool mock) {
  if (!mock) load_simulated_device();
  runtime::KivoRuntimeParameters params;
  params.num_queues = kivo::mox_api::config().checkpoint_loading_threads;
  params.num_worker_threads = kivo::mox_api::config().tensor_loading_threads;
  params.runtime_dtype_conversion = kivo::mox_api::config().runtime_dtype_conversion;
  params.allocator_type = runtime::memory_management::BlockAllocatorType::kFirstFitBlockAllocator;
  auto started = runtime::KivoRuntime::initialize(merged_path, global_session.profiler(), mock, params);
  if (!started.is_ok()) return std::move(started).take_error().and_then("starting the runtime on {}", merged_path);
  // These are references into `started`, and the next call moves both objects to the session. The
  // manager below therefore asks the session for the allocator instead of using the moved-from
  // local.
  auto& [allocator, runtime] = *started;
  auto installed = global_session.install_runtime(std::move(allocator), std::move(runtime));
  if (!installed.is_ok()) return std::move(installed).take_error();
  // Never freed, like the session's runtime; held here so that a process
  // that exits normally (an MPI job's rank) does not report it as a leak.
  static auto* const managers = new std::vector<MoxMemoryManager*>;
  managers->push_back(new MoxMemoryManager(global_session.allocator()));
  return managers->back();
}

}  // namespace

Result<MoxMemoryManager*> StartMoxSession(const std::vector<MoxProgram>& programs, const std::string& merged_path,
                                              bool mock, const std::string& arch, bool with_memcopy) {
  if (!spec::ArchSpec::is_arch_set()) spec::ArchSpec::set_arch(spec::ArchVersion::parse(arch));
  auto merged = register_and_merge(programs, merged_path, arch, with_memcopy);
  if (!merged.is_ok()) return std::move(merged).take_error();
  return start_merged(merged_path, mock);
}

Result<MoxMemoryManager*> StartRegisteredMoxSession(const std::string& merged_path, bool mock) {
  // The session's list already includes a memory-copy program that was established, so none is
  // appended here.
  auto merged = merge(global_session.registrations().dbn_paths, merged_path);
  if (!merged.is_ok()) return std::move(merged).take_error();
  return start_merged(merged_path, mock);
}

}  // namespace qv::testing::mox
