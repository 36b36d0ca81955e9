#include "testing/support/PeakGrowth.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/support/ChildProcess.h"

namespace qv::testing {
namespace {

int64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return int64_t{resident} * ::sysconf(_SC_PAGESIZE);
}

int64_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

// "5" resets the peak to the current resident size. Where the kernel refuses,
// the baseline below is still the current size, so the growth can only come
// out too large, never too small.
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The sanitizers' shadow memory, redzones and quarantine of freed blocks
// multiply whatever a step touches.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif

}  // namespace

uint64_t MemoryTestInputBytes(uint64_t bytes) { return kInstrumented ? bytes / 8 : bytes; }

int64_t PeakGrowthOf(const std::function<void()>& step) {
  if (kInstrumented) {
    step();
    return 0;
  }
  reset_peak();
  const int64_t before = resident_bytes();
  step();
  return peak_resident_bytes() - before;
}

PeakGrowth MeasurePeakGrowthInChild(const std::function<std::string()>& step) {
  const ChildResult r = RunInChild([&] {
    std::string text;
    const int64_t growth = PeakGrowthOf([&] { text = step(); });
    std::printf("%lld\n%s", static_cast<long long>(growth), text.c_str());
  });
  PeakGrowth measured;
  const size_t line = r.out.find('\n');
  if (!r.exited || r.exit_code != 0 || line == std::string::npos) {
    // Told in the text, which every caller compares, so the case fails there.
    measured.text = "(the child ended with status " + std::to_string(r.exit_code) + ", signal " +
                    std::to_string(r.signal) + ", without an answer)\n" + r.err;
    return measured;
  }
  measured.bytes = std::stoll(r.out.substr(0, line));
  measured.text = r.out.substr(line + 1);
  return measured;
}

}  // namespace qv::testing
