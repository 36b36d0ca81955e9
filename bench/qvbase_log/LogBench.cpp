// Logger costs next to their peers, measured in the same run:
//  - a dropped statement (Info at the default Error level) against spdlog's
//    own dropped call, on 1 and 8 threads;
//  - records emitted to /dev/null against one raw write(2) of the same line.
// Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "qvbase/log/Log"

namespace {

void BM_QvDropped(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    qv::log(qv::Logger::kInfo).message("dropped statement {}", i++);
  }
}
BENCHMARK(BM_QvDropped)->Threads(1)->Threads(8);

std::shared_ptr<spdlog::logger> const& spdlog_logger() {
  static auto const logger = [] {
    auto l = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::err);
    return l;
  }();
  return logger;
}

void BM_SpdlogDropped(benchmark::State& state) {
  spdlog::logger& logger = *spdlog_logger();
  int i = 0;
  for (auto _ : state) {
    logger.info("dropped statement {}", i++);
  }
}
BENCHMARK(BM_SpdlogDropped)->Threads(1)->Threads(8);

void BM_QvEmitDevNull(benchmark::State& state) {
  qv::Logger logger;
  logger.add_file_output(std::fopen("/dev/null", "w"), true);
  int i = 0;
  for (auto _ : state) {
    logger(qv::Logger::kError).message("emitted statement {}", i++ % 1000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QvEmitDevNull);

void BM_RawWriteDevNull(benchmark::State& state) {
  int const fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The same bytes a record carries.
  std::string const line = "E" + std::to_string(::getpid()) + "[base] emitted statement 123\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteDevNull);

// Keeps each run's CPU time per operation (threads' CPU time over all their
// iterations, so a cost that stays flat across thread counts reads the same).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns_per_op_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n");
    for (char const* threads : {"1", "8"}) {
      double const qv = at(std::string("BM_QvDropped/threads:") + threads);
      double const spd = at(std::string("BM_SpdlogDropped/threads:") + threads);
      std::printf("dropped statement, %s thread(s): qv %.2f ns, spdlog %.2f ns, ratio qv/spdlog %.2f\n", threads,
                  qv, spd, qv / spd);
    }
    std::printf("dropped statement, qv 8 threads / 1 thread (CPU per statement): %.2f\n",
                at("BM_QvDropped/threads:8") / at("BM_QvDropped/threads:1"));
    double const emit = at("BM_QvEmitDevNull");
    double const raw = at("BM_RawWriteDevNull");
    std::printf("emitted records to /dev/null: qv %.0f/s, raw write(2) %.0f/s, ratio qv/raw time %.2f\n",
                1e9 / emit, 1e9 / raw, emit / raw);
  }

 private:
  double at(std::string const& name) const {
    auto it = ns_per_op_.find(name);
    return it == ns_per_op_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
