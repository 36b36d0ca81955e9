/*
 * Records begin and end events in memory and writes them out as one JSON trace. A session runs
 * from start_profile to end_profile, and save_profile may only follow once it has ended. EventRAII
 * feeds the event list through _append_event, one "B" and one "E" entry per scope. One recursive
 * mutex guards the events, the hooks and the session's timestamps, so a hook may call back into
 * the profiler on the same thread.
 */
#include "runtime/src/lib/utils/Profiler"

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/utils/internal/TraceFileWriter"

namespace kivo::runtime::utils {
namespace {

uint64_t thread_id() {
  // Cached per thread, so the system call is made once and not for every event.
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

timespec clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts;
}

}  // namespace

int64_t timespec_to_ns(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

double Profiler::_get_timestamp_in_us() {
  // Wall clock time; the division is done in floating point, so 1500 ns gives 1.5 and not 1.
  return static_cast<double>(timespec_to_ns(clock_now(CLOCK_REALTIME))) / 1000;
}

// Does nothing while a session is active, which keeps the events gathered so far; a new session
// drops those of the last one.
void Profiler::start_profile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (is_profiling_.load()) return;
  events_.clear();
  is_profiling_.store(true);
  start_timestamp_ = _get_timestamp_in_us();
  // Run after the flag is set, so hooks already see an active session.
  for (const Hook& hook : start_hooks_) hook();
}

void Profiler::end_profile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KIVO_ASSERT(is_profiling_,
              "Error: Profiling session is inactive. Use `start_profile()` to enable profiling.");
  // Run while the session still counts as active and before the end time is taken, so events that
  // hooks add fall inside the session.
  for (const Hook& hook : end_hooks_) hook();
  end_timestamp_ = _get_timestamp_in_us();
  is_profiling_.store(false);
}

void Profiler::add_start_hook(Hook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  start_hooks_.push_back(std::move(hook));
}

void Profiler::add_end_hook(Hook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  end_hooks_.push_back(std::move(hook));
}

// Ends the session without running the end hooks; registered hooks stay for the next one.
void Profiler::reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  is_profiling_.store(false);
  events_.clear();
}

std::vector<Event> Profiler::get_events() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return events_;
}

// What to add to a monotonic time to get wall clock time. The nanosecond part may be negative:
// 1000 s 200 ns against 400 s 500 ns gives 600 s less 300 ns, or 599999999700.
int64_t Profiler::compute_clock_delta_ns() const {
  const timespec mono = clock_now(CLOCK_MONOTONIC);
  const timespec real = clock_now(CLOCK_REALTIME);
  return (static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(mono.tv_sec)) * 1000000000 +
         (static_cast<int64_t>(real.tv_nsec) - static_cast<int64_t>(mono.tv_nsec));
}

void Profiler::_append_event(std::string_view name, std::string_view ph, const nlohmann::json& args) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Event event;
  // The index in the list, so ids start again at 0 whenever the events are cleared.
  event.id = static_cast<int32_t>(events_.size());
  event.name = std::string(name);
  event.ph = std::string(ph);
  event.pid = std::to_string(::getpid());
  event.ts = _get_timestamp_in_us();
  event.dur = 0;
  event.tid = thread_id();
  // Null, {} and [] count as no arguments, while a scalar such as 0 is kept.
  const bool empty = args.is_null() || ((args.is_object() || args.is_array()) && args.empty());
  if (!empty) event.args = args;
  events_.push_back(std::move(event));
}

qv::Result<void> Profiler::save_profile(const std::string& path) {
  // Held through the file write too, so threads that append events wait until it is done.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KIVO_ASSERT(is_profiling_ == false,
              "Error: Profiling session is active. Use `end_profile()` before saving the profile.");
  KIVO_INFO("Saving {} profile events to {}", events_.size(), path);
  nlohmann::json trace = nlohmann::json::array();
  for (const Event& e : events_) {
    trace.push_back({{"id", e.id},
                     {"name", e.name},
                     {"ph", e.ph},
                     {"pid", e.pid},
                     {"tid", e.tid},
                     {"ts", e.ts},
                     {"dur", e.dur},
                     {"args", e.args}});
  }
  nlohmann::json document = {{"traceEvents", std::move(trace)},
                             {"displayTimeUnit", "ms"},
                             {"startTimestamp", start_timestamp_},
                             {"endTimestamp", end_timestamp_},
                             {"clockDeltaNS", compute_clock_delta_ns()}};
  // The caller believes the profile saved unless told otherwise.
  const std::string text = trace_file_internal::compact(document);
  if (std::optional<TraceFileError> unsaved = trace_file_internal::write_whole(path, {text})) {
    KIVO_ERROR("Failed to {} output file: {}", unsaved->opened ? "write" : "open", path);
    return qv::Error(*unsaved);
  }
  return {};
}

// Copies the name, so the caller's text may be gone by the time the end event is recorded.
EventRAII::EventRAII(Profiler& profiler, std::string_view name)
    : profiler_(profiler), owned_name_(name), name_(owned_name_) {
  begin();
}

void EventRAII::record_begin() { profiler_._append_event(name_, "B", nullptr); }

// Arguments go with the end event, since they are filled in while the scope runs.
void EventRAII::record_end() {
  if (args_ == nullptr) {
    profiler_._append_event(name_, "E", nullptr);
  } else {
    profiler_._append_event(name_, "E", *args_);
  }
}

}  // namespace kivo::runtime::utils
