// Merges of one program whose schedule makes 4,000 and 16,000 section calls,
// with HBM reserved for artifacts so that the bitfile priority order walks
// the schedules, against the peer of copying the same program into a
// message: the merge must grow as its peer does. Beside it, the words the
// merge reads of its input, per word of the input, at 1,000 to 16,000 calls
// (the session bounds what the merge may read at 64 per word): a figure that
// stays level reads the schedule a fixed number of times.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

// One program as the flat words of its file.
struct FlatProgram {
  kj::Array<capnp::word> words;

  explicit FlatProgram(uint32_t calls) {
    fx::SyntheticSpec spec;
    spec.symbols = 1000;
    spec.section_calls = calls;
    spec.vsnodes = 1;
    spec.segments_per_vsnode = 1;
    spec.sections = 100;
    spec.args_per_call = 2;
    spec.schedules = 1;
    capnp::MallocMessageBuilder message;
    fx::Build(fx::MakeSyntheticProgram(spec), message.initRoot<dbn2_0_0::DbnMain>());
    words = capnp::messageToFlatArray(message);
  }
};

FlatProgram& long_schedule_program(uint32_t calls) {
  static std::map<uint32_t, std::unique_ptr<FlatProgram>> programs;
  auto& slot = programs[calls];
  if (!slot) slot = std::make_unique<FlatProgram>(calls);
  return *slot;
}

dbn_merge::dbn_merging_options artifact_merge_options() {
  dbn_merge::dbn_merging_options options;
  options.hbm_bytes_for_artifacts = uint64_t{1} << 30;
  options.main_schedule_names = {{0, "main"}};
  return options;
}

// Merges the program read with `limit` words of traversal; false when the
// merge fails (a limit too low among them).
bool merge_within(uint32_t calls, uint64_t limit, capnp::MallocMessageBuilder& out, char* err) {
  capnp::ReaderOptions reader_options;
  reader_options.traversalLimitInWords = limit;
  reader_options.nestingLimit = 2147483647;
  capnp::FlatArrayMessageReader reader(long_schedule_program(calls).words, reader_options);
  const dbn_merge::dbn_merging_options options = artifact_merge_options();
  std::vector<dbn2_0_0::DbnMain::Reader> inputs{reader.getRoot<dbn2_0_0::DbnMain>()};
  return dbn_merge::merge_dbns(inputs, out.initRoot<dbn2_0_0::DbnMain>(), err, &options);
}

// The least traversal limit that the merge passes within, found by halving.
uint64_t traversal_words(uint32_t calls) {
  uint64_t low = 0;
  uint64_t high = uint64_t{1} << 40;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    capnp::MallocMessageBuilder out;
    char err[1024];
    (merge_within(calls, mid, out, err) ? high : low) = mid;
  }
  return high;
}

void MergeLongSchedule(benchmark::State& state, uint32_t calls) {
  char err[1024];
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    if (!merge_within(calls, ~uint64_t{0}, out, err)) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void CopyLongSchedule(benchmark::State& state, uint32_t calls) {
  for (auto _ : state) {
    capnp::FlatArrayMessageReader reader(long_schedule_program(calls).words);
    capnp::MallocMessageBuilder out;
    out.setRoot(reader.getRoot<dbn2_0_0::DbnMain>());
    benchmark::DoNotOptimize(out);
  }
}

void BM_MergeLongSchedule(benchmark::State& state) { MergeLongSchedule(state, 4000); }
void BM_MergeLongScheduleFourTimes(benchmark::State& state) { MergeLongSchedule(state, 16000); }
void BM_CopyLongSchedule(benchmark::State& state) { CopyLongSchedule(state, 4000); }
void BM_CopyLongScheduleFourTimes(benchmark::State& state) { CopyLongSchedule(state, 16000); }

BENCHMARK(BM_CopyLongSchedule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLongScheduleFourTimes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLongSchedule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLongScheduleFourTimes)->Unit(benchmark::kMillisecond);

}  // namespace

// The words the merge reads per word of its input, at each size.
void PrintLongScheduleTraversal() {
  std::printf("\nWords the merge reads per word of a program with one long schedule:\n");
  for (uint32_t calls : {1000u, 4000u, 16000u}) {
    const double per_word = static_cast<double>(traversal_words(calls)) /
                            static_cast<double>(long_schedule_program(calls).words.size());
    std::printf("  %-28s %8.2f  (information: the session allows 64)\n",
                (std::to_string(calls) + " section calls").c_str(), per_word);
  }
}

void PrepareLongScheduleBench() {
  for (uint32_t calls : {1000u, 4000u, 16000u}) long_schedule_program(calls);
}
