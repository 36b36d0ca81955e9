// The three forms of a benchmark's summary line: a ratio to its peer held to
// a fixed limit, a growth held to its peer's growth in the same run, and a
// figure given for information with the reason it has no limit. Every
// benchmark prints its judgements through these, so one reading of the
// output holds for all of them.
#pragma once

#include <cstdio>

namespace qv::bench {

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

}  // namespace qv::bench
