// Shared pieces of the runtime memory benchmarks: the ratios and growths
// printed at the end and the checks that must pass before anything is timed.
#pragma once

#include <string>
#include <vector>

namespace kivo::runtime::bench {

// A ratio of two measured values, printed after the run: held to `limit`, or
// given for information with `reason` when it has none.
struct Ratio {
  std::string label;
  std::string numerator;    // benchmark name
  std::string denominator;  // benchmark name; empty: `fixed_ns` instead
  double limit;             // the ratio must stay at or below it; 0: information, with `reason`
  bool throughput = false;  // divide items per second instead of times (scaling: higher is better)
  double fixed_ns = 0;      // a time to divide by, in nanoseconds, when there is no denominator
  std::string reason = {};  // why a ratio without a limit has none
};

// A growth of one case over another, held to 1.15 times the same growth of
// its peer's cases, printed after the ratios.
struct Growth {
  std::string label;
  std::string more;       // benchmark name: the larger amount of work
  std::string less;       // benchmark name: the smaller
  std::string peer;       // the peer's name on the line
  std::string peer_more;  // the peer's benchmark names for the same amounts
  std::string peer_less;
};

// Registers a ratio or a growth to print; call before the benchmarks run.
void add_ratio(Ratio ratio);
void add_growth(Growth growth);

// Run once before timing; they end the program when a peer disagrees.
void check_first_fit_matches_peer();
void check_region_paths_agree();

}  // namespace kivo::runtime::bench
