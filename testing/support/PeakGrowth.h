// What one step costs in memory: the rise of a process's peak resident size
// above what the process held when the step began, measured in a forked
// child so that nothing the test did before can hide it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::testing {

struct PeakGrowth {
  int64_t bytes = -1;  // -1 when the child did not answer
  std::string text;    // what the step returned (a refusal, say), or how the child ended
};

// How far this process's peak resident size rises, while `step` runs, above
// what the process holds when it begins, in bytes. The peak is first brought
// down to that, so that nothing earlier counts; since that changes the
// process's own peak, call this in a child (a test whose child sets up state
// before the step), or use the form below. Under ThreadSanitizer or
// AddressSanitizer, whose shadow memory, redzones and quarantine multiply
// whatever a step touches, it runs the step and reports 0: a bound on a
// step's own memory holds only in an uninstrumented build, whose tests check
// it.
int64_t PeakGrowthOf(const std::function<void()>& step);

// The size of a memory test's input: `bytes` where PeakGrowthOf measures, an
// eighth of it under the sanitizers, where it measures nothing and the input
// only has to take the same paths (whose instrumented walk over the full size
// would cost a minute of the sanitizer run).
uint64_t MemoryTestInputBytes(uint64_t bytes);

// Runs `step` in a child (RunInChild) and measures it as PeakGrowthOf does.
// A child that ends without an answer reports -1 and says so in the text.
PeakGrowth MeasurePeakGrowthInChild(const std::function<std::string()>& step);

}  // namespace qv::testing
