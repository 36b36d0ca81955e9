// Each benchmark case's real time per iteration, kept by a reporter while the
// runs are printed, so that a summary after the table can divide a case by its
// peer and hold the ratio to a limit, and set a growth against its peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/SummaryLines.h"

namespace qv::bench {

class RunTimes {
 public:
  using Run = benchmark::BenchmarkReporter::Run;

  // What stands for a case run with repetitions: its last run, their mean or
  // their median.
  enum class Repeated { kLastRun, kMean, kMedian };

  // What a case is known by: its function name ("BM_Run") or its full name
  // with its arguments ("BM_Run/16").
  enum class Key { kFunctionName, kFullName };

  explicit RunTimes(Repeated repeated = Repeated::kLastRun, Key key = Key::kFunctionName)
      : repeated_(repeated), key_(key) {}

  // Cases known by their full names, so that a case with one argument is set
  // against its peer with the same; the last run stands for a repeated case.
  static RunTimes by_full_name() { return RunTimes(Repeated::kLastRun, Key::kFullName); }

  // Keeps the times of `runs`, by the name `key` says.
  void record(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      const bool chosen = (repeated_ == Repeated::kMean && aggregate && run.aggregate_name == "mean") ||
                          (repeated_ == Repeated::kMedian && aggregate && run.aggregate_name == "median");
      if ((run.run_type == Run::RT_Iteration && run.iterations > 0) || chosen) {
        times_[key_ == Key::kFullName ? run.run_name.str() : run.run_name.function_name] =
            run.GetAdjustedRealTime();
      }
    }
  }

  // The time of a case, if it ran.
  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

  // The time of `over` divided by that of `under`, if both ran and `under`
  // took any time.
  std::optional<double> ratio(const std::string& over, const std::string& under) const {
    std::optional<double> a = time(over);
    std::optional<double> b = time(under);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

 private:
  Repeated repeated_;
  Key key_;
  std::map<std::string, double> times_;
};

// One summary line: the time of case `over` divided by that of `under`, held
// to `limit`.
struct RatioLimit {
  const char* what;
  const char* over;
  const char* under;
  double limit;
};

// Prints the line of each ratio whose two cases ran.
inline void print_ratios(const RunTimes& times, int width, std::initializer_list<RatioLimit> ratios) {
  for (const RatioLimit& r : ratios) {
    if (std::optional<double> ratio = times.ratio(r.over, r.under)) print_ratio_line(width, r.what, *ratio, r.limit);
  }
}

// One growth line: case `more` over case `less`, held to kGrowthOverPeer
// times the peer's `peer_more` over `peer_less` (the same amounts of work).
struct Growth {
  const char* what;
  const char* more;
  const char* less;
  const char* peer;
  const char* peer_more;
  const char* peer_less;
};

// Prints the line of each growth whose four cases ran.
inline void print_growths(const RunTimes& times, int width, std::initializer_list<Growth> growths) {
  for (const Growth& g : growths) {
    std::optional<double> ours = times.ratio(g.more, g.less);
    std::optional<double> peer = times.ratio(g.peer_more, g.peer_less);
    if (ours && peer) print_growth_line(width, g.what, *ours, g.peer, *peer);
  }
}

// One figure printed with the reason no limit fits it.
struct Information {
  const char* what;
  const char* over;
  const char* under;
  const char* reason;
};

// Prints the line of each figure whose two cases ran.
inline void print_information(const RunTimes& times, int width, std::initializer_list<Information> figures) {
  for (const Information& f : figures) {
    if (std::optional<double> ratio = times.ratio(f.over, f.under)) {
      print_information_line(width, f.what, *ratio, f.reason);
    }
  }
}

}  // namespace qv::bench
