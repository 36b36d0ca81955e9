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

// Prints a summary line "  <what> <ratio>x  (limit <limit>x) ok|OVER" with
// `what` padded to `width`. True when the ratio is within the limit. Limits
// with two decimals: 1.15 must not read as 1.1.
inline bool print_ratio_line(int width, const char* what, double ratio, double limit) {
  const bool ok = ratio <= limit;
  std::printf("  %-*s %6.2fx  (limit %.2fx) %s\n", width, what, ratio, limit, ok ? "ok" : "OVER");
  return ok;
}

// How far a growth (the time for more work over the time for less) may
// exceed the same growth of its peer measured in the same run. A fixed
// multiple of the work would judge the memory system rather than the code:
// on a shared machine memcpy alone grows 4.3x to 7x for 4x the bytes across
// cache sizes, and the peer meets the same caches with the same sizes.
inline constexpr double kGrowthOverPeer = 1.15;

// Prints "  <what> <growth>x  vs <peer> <peer growth>x  (limit <limit>x:
// 1.15x the peer's) ok|OVER". True when the growth is within the limit.
inline bool print_growth_line(int width, const char* what, double growth, const char* peer, double peer_growth) {
  const double limit = kGrowthOverPeer * peer_growth;
  const bool ok = growth <= limit;
  std::printf("  %-*s %6.2fx  vs %s %.2fx  (limit %.2fx: %.2fx the peer's) %s\n", width, what, growth, peer,
              peer_growth, limit, kGrowthOverPeer, ok ? "ok" : "OVER");
  return ok;
}

// Prints "  <what> <ratio>x  (information: <reason>)": a figure held to no
// limit, with the reason. Either the path is required to do work its peer
// does not (a limit would fail the requirement, not the code), or the figure
// explains a limited line beside it.
inline void print_information_line(int width, const char* what, double ratio, const char* reason) {
  std::printf("  %-*s %6.2fx  (information: %s)\n", width, what, ratio, reason);
}

// Prints "  <what> <ratio>x  (no limit)": a figure printed beside the
// limited ones.
inline void print_note_line(int width, const char* what, double ratio) {
  std::printf("  %-*s %6.2fx  (no limit)\n", width, what, ratio);
}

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
