// Scale-out mode, the leader's MPI start-up, the self-tests of the
// leader-follower path, stopping the followers and the follower launch.
#include "kivo/mox_api/MPIUtil"

#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/MoxApiConfig"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {

namespace mpi_util {

int MPI_COMM_LEADER_FOLLOWER = 0;

namespace {

// The leading decimal number of an environment variable; unset or not a
// number: 0.
int pmi_env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  int value = 0;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  return error == std::errc() ? value : 0;
}

void refuse_thread_level(int provided) {
  log_internal::throw_error(qv::format(
      "MPI provides thread support level {}, but the leader's receive thread needs MPI_THREAD_MULTIPLE ({})",
      provided, MPI_THREAD_MULTIPLE));
}

// MPI with full thread support and the job's own communicator, once; also
// when another component initialised MPI first.
void start_mpi() {
  static std::mutex start_mutex;
  std::lock_guard<std::mutex> hold(start_mutex);
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized != 0) log_internal::throw_error("MPI has been finalized; scale-out mode cannot start");
  int initialized = 0;
  MPI_Initialized(&initialized);
  int provided = MPI_THREAD_SINGLE;
  if (initialized == 0) {
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
  } else {
    MPI_Query_thread(&provided);
  }
  if (provided < MPI_THREAD_MULTIPLE) refuse_thread_level(provided);
  if (MPI_COMM_LEADER_FOLLOWER == 0) {
    MPI_Comm job = 0;
    MPI_Comm_dup(MPI_COMM_WORLD, &job);
    std::atomic_ref<int>(MPI_COMM_LEADER_FOLLOWER).store(job, std::memory_order_release);
  }
}

// The delete callback of the leader's attribute on MPI_COMM_SELF, which
// MPI_Finalize deletes first, while MPI still works: a leader that finalises
// without having stopped the followers stops them here. Otherwise they would
// wait for its next request, and the job for them, for ever. MPI no longer
// keeps threads' calls apart by then, so the dispatcher keeps every MPI call
// on this thread. Nothing may leave a callback MPI calls: a failure is
// reported and finalisation goes on.
int stop_followers_at_finalize(MPI_Comm, int, void*, void*) {
  try {
    mpi_dispatcher.write()->finalizing_mpi();
    if (!scale_out_internal::scale_out_active() || mpi_dispatcher.read()->followers_stopped()) return MPI_SUCCESS;
    qv::Result<void> stopped = kill_followers();
    if (!stopped.is_ok()) {
      log_internal::warn(qv::format("Stopping the followers as MPI finalises failed: {}", *stopped.error()));
    }
  } catch (const std::exception& thrown) {
    log_internal::warn(std::string("Stopping the followers as MPI finalises failed: ") + thrown.what());
  } catch (...) {
    log_internal::warn("Stopping the followers as MPI finalises failed with an exception of an unknown type");
  }
  return MPI_SUCCESS;
}

// Once per process: every finalisation after this start stops the followers.
void stop_followers_when_finalizing() {
  static std::once_flag once;
  std::call_once(once, [] {
    int keyval = MPI_KEYVAL_INVALID;
    MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, &stop_followers_at_finalize, &keyval, nullptr);
    MPI_Comm_set_attr(MPI_COMM_SELF, keyval, nullptr);
  });
}

std::string thread_id_text() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

template <typename T>
std::future<qv::Result<T>> ready_future(qv::Result<T> value) {
  std::promise<qv::Result<T>> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

const qv::Error& not_in_scale_out() {
  static const qv::Error error("Not in scale out mode!");
  return error;
}

// Dispatches under the write side and waits without the lock.
template <typename P>
auto dispatch_and_wait(FuncId func_id, const P& params) {
  std::future<qv::Result<typename P::Builder::Output>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(func_id, params, {});
  }
  return answers.get();
}

}  // namespace

int rank() { return pmi_env_number("PMI_RANK"); }
int world_size() { return pmi_env_number("PMI_SIZE"); }
bool is_multirank() { return world_size() >= 2; }

void enable_scale_out() {
  // A follower rank must stay untouched by MPI: it may still become the
  // follower program, which initialises MPI itself.
  if (is_multirank() && rank() != 0) {
    log_internal::throw_error("enable_scale_out() should only be called on the leader (rank 0), but PMI_RANK is: " +
                              std::to_string(rank()));
  }
  mpi_dispatcher.write()->enabled = true;
  if (is_multirank() && mpi_dispatcher.read()->enabled) ensure_mpi_init();
}

void ensure_mpi_init() {
  start_mpi();
  if (mpi_dispatcher.read()->receive_thread_started) return;
  {
    auto dispatcher = mpi_dispatcher.write();
    if (!dispatcher->receive_thread_started) dispatcher->launch_leader_receive_thread();
  }
  stop_followers_when_finalizing();
}

std::future<qv::Result<void>> sync_configs() {
  if (!scale_out_internal::scale_out_active()) return ready_future(qv::Result<void>());
  qv::Result<MoxConfigParams> params = MoxConfigParams::make(config());
  if (!params.is_ok()) return ready_future(qv::Result<void>(std::move(params).take_error()));
  auto dispatcher = mpi_dispatcher.write();
  return dispatcher->dispatch_mpi_broadcast(FuncId::kSetConfigs, *params, {});
}

qv::Result<void> kill_followers() {
  if (!scale_out_internal::scale_out_active()) return not_in_scale_out();
  return dispatch_and_wait(FuncId::kKillFollowers, NoParams{});
}

qv::Result<void> test_mpi_command() {
  if (!scale_out_internal::scale_out_active()) return not_in_scale_out();
  log_internal::warn("MPI TEST COMMAND ON THREAD: " + thread_id_text());
  return dispatch_and_wait(FuncId::kTestCommand, NoParams{});
}

qv::Result<void> test_mpi_get_tensor(const runtime::ContiguousTensorLayout& layout, std::byte* out) {
  if (!scale_out_internal::scale_out_active()) return not_in_scale_out();
  log_internal::warn("MPI TEST GET TENSOR ON THREAD: " + thread_id_text());
  qv::Result<GetTensorPropParams> params = GetTensorPropParams::make(layout);
  if (!params.is_ok()) return std::move(params).take_error();
  qv::Result<std::unique_ptr<std::byte[]>> data = dispatch_and_wait(FuncId::kTestGetTensor, *params);
  if (!data.is_ok()) return std::move(data).take_error();
  const uint64_t n = params->data_size();
  for (uint64_t i = 0; i < n; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>((*data)[i]));
    log_internal::warn(qv::format("index: {}: {}", i, std::string_view(hex)));
    out[i] = (*data)[i];
  }
  return {};
}

}  // namespace mpi_util

namespace scale_out_internal {

bool scale_out_active() {
  // Every request asks: the flag first, read without the lock (the
  // dispatcher never moves nor dies), and the environment only once the
  // flag is set, as it is off in a single-process run.
  static const MPIDispatcher& dispatcher = *mpi_dispatcher.read();
  if (!dispatcher.enabled.load()) return false;
  return mpi_util::is_multirank();
}

void refuse_memcopy_program_in_scale_out() {
  if (!scale_out_active()) return;
  if (config().always_load_memcopy_dbn) log_internal::throw_error("always_load_memcopy_dbn: not implemented");
  if (config().enable_memory_debug) log_internal::throw_error("enable_memory_debug: not implemented");
}

}  // namespace scale_out_internal

void launch_follower(const std::string& follower_path) {
  if (mpi_util::rank() == 0) log_internal::throw_error("launch_follower() should only be called on non-leader ranks");
  if (!mpi_util::is_multirank()) log_internal::throw_error("launch_follower() should only be called in multirank mode");
  std::string path = follower_path;
  if (path.empty()) {
    const char* root = std::getenv("INSTALL_ROOT");
    if (root == nullptr) log_internal::throw_error("INSTALL_ROOT not set and no follower_path provided");
    path = std::string(root) + "/bin/mox-follower";
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) log_internal::throw_error("Mox-follower binary not found at: " + path);
  if ((info.st_mode & S_IXUSR) == 0) log_internal::throw_error("Mox-follower binary is not executable: " + path);
  if (::kivo::logging::verbose_level >= 2) log_internal::write_line("debug", "Launching follower from: " + path);
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  log_internal::throw_error("Failed to exec " + path + ": " + std::strerror(errno));
}

}  // namespace kivo::mox_api
