// Benchmark cases that need a process of their own (a started session is
// process-wide): each runs in a child whose output is relayed, and reports
// the figures the parent compares as "<KEY> <case> <value>" lines.
//
//   std::optional<std::string> out = qv::bench::RunCaseInChild("the 16 MiB case", [&] { run_size(16, argc, argv); });
//   if (!out) return 1;
//   std::optional<double> us = qv::bench::ReportedValue(*out, "HOST_US");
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

}  // namespace qv::bench
