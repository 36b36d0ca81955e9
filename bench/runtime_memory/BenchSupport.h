// Shared pieces of the runtime memory benchmarks: the ratios printed at the
// end and the checks that must pass before anything is timed.
#pragma once

#include <string>
#include <vector>

namespace kivo::runtime::bench {

// A ratio of two measured values, printed with its goal after the run.
struct Ratio {
  std::string label;
  std::string numerator;    // benchmark name
  std::string denominator;  // benchmark name; empty: `fixed_ns` instead
  double goal;              // the ratio should stay at or below it (0: informative only)
  bool throughput = false;  // divide items per second instead of times (scaling: higher is better)
  double fixed_ns = 0;      // a limit to divide by, in nanoseconds, when there is no denominator
};

// Registers a ratio to print; call before the benchmarks run.
void add_ratio(Ratio ratio);

// Run once before timing; they end the program when a peer disagrees.
void check_first_fit_matches_peer();
void check_region_paths_agree();

}  // namespace kivo::runtime::bench
