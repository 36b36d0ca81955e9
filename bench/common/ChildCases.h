// Benchmark cases that need a process of their own (a started session is
// process-wide): each runs in a child whose output is relayed, and reports
// the figures the parent compares as "<KEY> <case> <value>" lines.
//
//   std::optional<std::string> out = qv::bench::RunCaseInChild("the 16 MiB case", [&] { run_size(16, argc, argv); });
//   if (!out) return 1;
//   std::optional<double> us = qv::bench::ReportedValue(*out, "HOST_US");
//   reported += *out;  // then, with the other sizes' outputs added:
//   std::optional<double> growth = qv::bench::ReportedRatio(reported, "HOST_US", "64MiB", "16MiB");
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "bench/common/SummaryReporter.h"
#include "testing/support/ChildProcess.h"

namespace qv::bench {

// The child's standard output, already relayed; empty (with the child's
// standard error printed) when it did not end normally.
inline std::optional<std::string> RunCaseInChild(const std::string& what, const std::function<void()>& body) {
  const qv::testing::ChildResult r = qv::testing::RunInChild(body);
  std::fputs(r.out.c_str(), stdout);
  if (!r.exited || r.exit_code != 0) {
    std::fprintf(stderr, "%s failed:\n%s\n", what.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return r.out;
}

// Inside the child: runs the cases registered so far through `reporter`,
// prints its summary and flushes the output for the parent.
inline void RunRegisteredCases(int argc, char** argv, SummaryReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  std::fflush(stdout);
}

// The value of the first "<key> <case> <value>" line of `out`.
inline std::optional<double> ReportedValue(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + " ");
  if (at == std::string::npos) return std::nullopt;
  const size_t value = out.find(' ', at + key.size() + 1);
  if (value == std::string::npos) return std::nullopt;
  return std::stod(out.substr(value + 1));
}

// The value of the "<key> <name> <value>" line of `out` for case `name`, when
// one child reports several cases under the same key.
inline std::optional<double> ReportedValue(const std::string& out, const std::string& key, const std::string& name) {
  const std::string line = key + " " + name + " ";
  const size_t at = out.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + line.size()));
}

// The figure `key` of case `over` divided by that of case `under`, if both
// were reported in `out` and `under`'s is above zero.
inline std::optional<double> ReportedRatio(const std::string& out, const std::string& key, const std::string& over,
                                           const std::string& under) {
  const std::optional<double> a = ReportedValue(out, key, over);
  const std::optional<double> b = ReportedValue(out, key, under);
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

}  // namespace qv::bench
