#include "runtime/src/lib/utils/Profiler"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "kivo/dbn_api/Logging"

namespace kivo::runtime::utils {
namespace {

uint64_t thread_id() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

timespec clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts;
}

void write_compact(std::ofstream& out, const nlohmann::json& document) {
  // Compact, keys sorted (the object type keeps them so), UTF-8 unescaped.
  out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deeper than any trace file the profiler writes; copying and writing a
// document recurse once per level, so deeper input would run off the stack.
constexpr int kMaxProfileDepth = 256;

// The whole file as one JSON document; discarded when it is not JSON, and
// `too_deep` set when it nests beyond kMaxProfileDepth.
nlohmann::json parse_profile(std::istream& in, bool& too_deep) {
  too_deep = false;
  const nlohmann::json::parser_callback_t watch_depth = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                    nlohmann::json&) {
    if (depth > kMaxProfileDepth) too_deep = true;
    return true;
  };
  return nlohmann::json::parse(in, watch_depth, /*allow_exceptions=*/false);
}

}  // namespace

int64_t timespec_to_ns(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

double Profiler::_get_timestamp_in_us() {
  return static_cast<double>(timespec_to_ns(clock_now(CLOCK_REALTIME))) / 1000;
}

void Profiler::start_profile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (is_profiling_.load()) return;
  events_.clear();
  is_profiling_.store(true);
  start_timestamp_ = _get_timestamp_in_us();
  for (const Hook& hook : start_hooks_) hook();
}

void Profiler::end_profile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KIVO_ASSERT(is_profiling_,
              "Error: Profiling session is inactive. Use `start_profile()` to enable profiling.");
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

void Profiler::reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  is_profiling_.store(false);
  events_.clear();
}

std::vector<Event> Profiler::get_events() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return events_;
}

int64_t Profiler::compute_clock_delta_ns() const {
  const timespec mono = clock_now(CLOCK_MONOTONIC);
  const timespec real = clock_now(CLOCK_REALTIME);
  return (static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(mono.tv_sec)) * 1000000000 +
         (static_cast<int64_t>(real.tv_nsec) - static_cast<int64_t>(mono.tv_nsec));
}

void Profiler::_append_event(std::string_view name, std::string_view ph, const nlohmann::json& args) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Event event;
  event.id = static_cast<int32_t>(events_.size());
  event.name = std::string(name);
  event.ph = std::string(ph);
  event.pid = std::to_string(::getpid());
  event.ts = _get_timestamp_in_us();
  event.dur = 0;
  event.tid = thread_id();
  const bool empty = args.is_null() || ((args.is_object() || args.is_array()) && args.empty());
  if (!empty) event.args = args;
  events_.push_back(std::move(event));
}

qv::Result<void> Profiler::save_profile(const std::string& path) {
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
  // The caller believes the profile saved unless told otherwise. The
  // stream keeps the system's error in errno, which the log line may change.
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) {
    const TraceFileError unsaved{path, false, errno != 0 ? errno : EIO};
    KIVO_ERROR("Failed to open output file: {}", path);
    return qv::Error(unsaved);
  }
  write_compact(out, document);
  out.close();
  if (!out) {
    const TraceFileError unsaved{path, true, errno != 0 ? errno : EIO};
    KIVO_ERROR("Failed to write output file: {}", path);
    return qv::Error(unsaved);
  }
  return {};
}

void Profiler::merge_profiles(const std::vector<std::string>& paths, const std::string& output_path) {
  KIVO_INFO("Merging {} profile files into {}", paths.size(), output_path);
  nlohmann::json result = {{"traceEvents", nlohmann::json::array()}, {"displayTimeUnit", "ms"}};
  const double kInitialMin = std::numeric_limits<double>::max();
  double min_start = kInitialMin;
  double max_end = -kInitialMin;
  uint64_t copied = 0;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) {
      KIVO_WARN("Failed to open profile file: {}, skipping", path);
      continue;
    }
    // A file that is not JSON, or whose timestamps are not numbers, is
    // skipped whole: a half-merged file would mislead more than a gap.
    bool too_deep = false;
    nlohmann::json document = parse_profile(in, too_deep);
    if (document.is_discarded()) {
      KIVO_WARN("Profile file is not valid JSON: {}, skipping", path);
      continue;
    }
    if (too_deep) {
      KIVO_WARN("Profile file nests deeper than {} levels: {}, skipping", kMaxProfileDepth, path);
      continue;
    }
    if (!document.is_object()) continue;
    auto start = document.find("startTimestamp");
    auto end = document.find("endTimestamp");
    if ((start != document.end() && !start->is_number()) || (end != document.end() && !end->is_number())) {
      KIVO_WARN("Profile file has a timestamp that is not a number: {}, skipping", path);
      continue;
    }
    auto events = document.find("traceEvents");
    if (events != document.end() && events->is_array()) {
      for (const auto& event : *events) {
        result["traceEvents"].push_back(event);
        ++copied;
      }
    }
    if (start != document.end()) min_start = std::min(min_start, start->get<double>());
    if (end != document.end()) max_end = std::max(max_end, end->get<double>());
  }
  if (min_start != kInitialMin) result["startTimestamp"] = min_start;
  if (max_end != -kInitialMin) result["endTimestamp"] = max_end;
  KIVO_INFO("Merged {} total events from {} files", copied, paths.size());
  std::ofstream out(output_path, std::ios::out | std::ios::trunc);
  if (!out) {
    KIVO_ERROR("Failed to open output file: {}", output_path);
    return;
  }
  write_compact(out, result);
  out.close();
  // A full or failing disk leaves a truncated file behind; it is not saved.
  if (!out) {
    KIVO_ERROR("Failed to write output file: {}", output_path);
    return;
  }
  KIVO_INFO("Successfully saved merged profile to {}", output_path);
}

EventRAII::EventRAII(Profiler& profiler, std::string_view name)
    : profiler_(profiler), owned_name_(name), name_(owned_name_) {
  begin();
}

void EventRAII::record_begin() { profiler_._append_event(name_, "B", nullptr); }

void EventRAII::record_end() {
  if (args_ == nullptr) {
    profiler_._append_event(name_, "E", nullptr);
  } else {
    profiler_._append_event(name_, "E", *args_);
  }
}

}  // namespace kivo::runtime::utils
