// The merge of two trace files (`Profiler::merge_profiles`) holding 2 MB and
// 8 MB of empty events ("{}", the smallest event and the most per byte),
// against the peer of parsing the same files into documents: the merge must
// grow as the parse does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/utils/Profiler"

namespace {

using kivo::runtime::utils::Profiler;

// A private directory of the inputs, removed at exit.
struct Inputs {
  std::string dir;
  Inputs() {
    char pattern[] = "/tmp/profile-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir = pattern;
    for (size_t megabytes : {2, 8}) {
      for (int rank = 0; rank < 2; ++rank) {
        std::ofstream out(file(megabytes, rank));
        std::string events;
        events.reserve(megabytes << 20);
        while (events.size() < (megabytes << 20) / 2) events += "{},";
        events += "{}";
        out << R"({"traceEvents":[)" << events << R"(],"startTimestamp":1.5,"endTimestamp":2.5})";
      }
    }
  }
  ~Inputs() {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  std::string file(size_t megabytes, int rank) const {
    return dir + "/rank" + std::to_string(rank) + "_" + std::to_string(megabytes) + ".json";
  }
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

void MergeProfiles(benchmark::State& state, size_t megabytes) {
  const std::vector<std::string> files = {inputs().file(megabytes, 0), inputs().file(megabytes, 1)};
  const std::string merged = inputs().dir + "/merged.json";
  for (auto _ : state) Profiler::merge_profiles(files, merged);
}

void ParseProfiles(benchmark::State& state, size_t megabytes) {
  for (auto _ : state) {
    for (int rank = 0; rank < 2; ++rank) {
      std::ifstream in(inputs().file(megabytes, rank));
      nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
      benchmark::DoNotOptimize(document);
    }
  }
}

void BM_MergeProfiles(benchmark::State& state) { MergeProfiles(state, 2); }
void BM_MergeProfilesFourTimes(benchmark::State& state) { MergeProfiles(state, 8); }
void BM_ParseProfiles(benchmark::State& state) { ParseProfiles(state, 2); }
void BM_ParseProfilesFourTimes(benchmark::State& state) { ParseProfiles(state, 8); }

BENCHMARK(BM_ParseProfiles)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseProfilesFourTimes)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeProfiles)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeProfilesFourTimes)->Repetitions(5)->Unit(benchmark::kMillisecond);

// Medians of runs interleaved in random order: the machine's load changes
// within a run.
class GrowthReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nMerge of two trace files of empty events vs parsing them:\n");
    qv::bench::print_growths(times_, 28,
                             {{"merge, 8 MB vs 2 MB", "BM_MergeProfilesFourTimes/repeats:5", "BM_MergeProfiles/repeats:5",
                               "parsing", "BM_ParseProfilesFourTimes/repeats:5", "BM_ParseProfiles/repeats:5"}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The merge's lines at information level would time the log.
  ::kivo::logging::verbose_level = 0;
  GrowthReporter reporter;
  return qv::bench::RunInterleavedWithSummary(argc, argv, [] { inputs(); }, reporter);
}
