// The session profiler's entry points: local actions, and their forwarding
// to the followers in scale-out mode.
#include "kivo/mox_api/SessionProfiling"

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "mox_api/src/lib/internal/ProfileFiles"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api {
namespace {

using runtime::utils::Profiler;

Profiler& own_profiler() { return global_session.profiler(); }

// Sends a profiler request to every follower; the future of their combined
// answer.
template <typename P>
std::future<qv::Result<void>> forward_request(FuncId kind, const P& params) {
  auto dispatcher = mpi_dispatcher.write();
  return dispatcher->dispatch_mpi_broadcast(kind, params, {});
}

// Forwards in scale-out mode, acts locally, then waits for the followers;
// their answer is not reported.
template <typename P, typename Local>
void forward_then_act(FuncId kind, const P& params, Local&& local) {
  if (!scale_out_internal::scale_out_active()) {
    local();
    return;
  }
  std::future<qv::Result<void>> followers = forward_request(kind, params);
  local();
  (void)followers.get();
}

// The runtime profiler ends the process when saving during a profile; a
// session caller (the Python module above all) gets an exception instead.
qv::Result<void> save_own_profile(const std::string& path) {
  if (own_profiler().is_profiling()) {
    throw std::runtime_error("Error: Profiling session is active. Use `end_profile()` before saving the profile.");
  }
  return own_profiler().save_profile(path);
}

// A profile that was not saved is the caller's to know of: the file's path
// and the system's reason, as the standard library reports a file it could
// not write.
void throw_unless_saved(const qv::Result<void>& saved) {
  if (saved.is_ok()) return;
  const runtime::utils::TraceFileError* why = saved.error()->find_payload<runtime::utils::TraceFileError>();
  if (why == nullptr) throw std::runtime_error(qv::format("{}", *saved.error()));
  throw std::filesystem::filesystem_error(qv::format("{}", *why), why->path,
                                          std::error_code(why->error_number, std::generic_category()));
}

// Cut at a NUL, "p.json\0/x" would write p.json: refused as the caller's
// argument, as the other calls that take a path refuse it.
void refuse_nul_path(const std::string& path) {
  if (path_text_internal::holds_nul(path)) {
    throw ArgumentRefusal(log_internal::error_text(path_text_internal::nul_refusal("Profile file", path)));
  }
}

}  // namespace

Profiler* profiler() { return &own_profiler(); }

namespace profiler_local {

void start_profile() { own_profiler().start_profile(); }

// The runtime profiler ends the process on these misuses; a session caller
// (the Python module above all) gets an exception instead.
void end_profile() {
  if (!own_profiler().is_profiling()) {
    throw std::runtime_error("Error: Profiling session is inactive. Use `start_profile()` to enable profiling.");
  }
  own_profiler().end_profile();
}

void save_profile(const std::string& path) {
  refuse_nul_path(path);
  throw_unless_saved(save_own_profile(path));
}

void start_event(const std::string& name) { own_profiler().start_event(name, nullptr); }
void end_event(const std::string& name) { own_profiler().end_event(name, nullptr); }

std::string rank_profile_path(const std::string& path, int rank) {
  return profile_files_internal::rank_file(path, rank);
}

}  // namespace profiler_local

namespace profiler_ns {

void start_profile() { forward_then_act(FuncId::kStartProfile, NoParams{}, [] { profiler_local::start_profile(); }); }

void end_profile() { forward_then_act(FuncId::kEndProfile, NoParams{}, [] { profiler_local::end_profile(); }); }

void start_event(const std::string& name) {
  forward_then_act(FuncId::kStartEvent, ProfilerParams::make(name), [&] { profiler_local::start_event(name); });
}

void end_event(const std::string& name) {
  forward_then_act(FuncId::kEndEvent, ProfilerParams::make(name), [&] { profiler_local::end_event(name); });
}

void save_profile(const std::string& path) {
  refuse_nul_path(path);
  if (!scale_out_internal::scale_out_active()) {
    profiler_local::save_profile(path);
    return;
  }
  const int size = scale_out_internal::leader_follower_place().size;
  std::future<qv::Result<void>> followers = forward_request(FuncId::kSaveProfile, ProfilerParams::make(path));
  const qv::Result<void> saved = save_own_profile(path);
  (void)followers.get();
  // The collated file would go beside the leader's, which could not be
  // written: nothing is collated.
  throw_unless_saved(saved);
  std::vector<std::string> files{path};
  for (int rank = 1; rank < size; ++rank) files.push_back(profile_files_internal::rank_file(path, rank));
  Profiler::merge_profiles(files, profile_files_internal::collated_file(path));
}

}  // namespace profiler_ns

}  // namespace kivo::mox_api
