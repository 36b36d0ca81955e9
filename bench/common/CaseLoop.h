// The timed loop of a benchmark over a prepared case: `body(c)` once per
// iteration; a case that could not be prepared (null) or a body that returns
// false skips the benchmark with the given text. True when every iteration ran.
#pragma once

#include <benchmark/benchmark.h>

namespace qv::bench {

template <typename Case, typename Body>
bool RunCaseLoop(benchmark::State& state, Case* c, const char* not_prepared, Body body) {
  if (c == nullptr) {
    state.SkipWithError(not_prepared);
    return false;
  }
  for (auto _ : state) {
    if (!body(*c)) {
      state.SkipWithError("the copy failed");
      return false;
    }
  }
  return true;
}

}  // namespace qv::bench
