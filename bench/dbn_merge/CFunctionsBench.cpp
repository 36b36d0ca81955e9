// Merges of two programs whose C sources hold 20,000 and 80,000 function
// prototypes (the second program's, which the merge renumbers), against the
// peer of copying both programs into messages: the renumbering must grow
// as the copy does. Each number grows as it moves, so that a renumbering in
// place would move the rest of the text at every function.
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

struct SourcePrograms {
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<dbn2_0_0::DbnMain::Reader> roots;

  explicit SourcePrograms(uint32_t prototypes) {
    // The first program's largest number moves every number of the second
    // by 49,999, so that each grows by a digit or more.
    const std::string first = "int32_t argin_49999(void) { return 0; }\n";
    std::string second;
    for (uint32_t k = 0; k < prototypes; ++k) {
      second += "int32_t argin_" + std::to_string(k % 50000) + "(void);\n";
    }
    for (const std::string* source : std::vector<const std::string*>{&first, &second}) {
      fx::Program p;
      p.c_functions = *source;
      auto m = fx::NewMessage();
      fx::Build(p, m->initRoot<dbn2_0_0::DbnMain>());
      roots.push_back(m->getRoot<dbn2_0_0::DbnMain>().asReader());
      messages.push_back(std::move(m));
    }
  }
};

SourcePrograms& source_programs(uint32_t prototypes) {
  static SourcePrograms small(20000);
  static SourcePrograms large(80000);
  return prototypes == 80000 ? large : small;
}

void MergeSources(benchmark::State& state, uint32_t prototypes) {
  char err[1024];
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    if (!dbn_merge::merge_dbns(source_programs(prototypes).roots, out.initRoot<dbn2_0_0::DbnMain>(), err, nullptr)) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void CopySources(benchmark::State& state, uint32_t prototypes) {
  for (auto _ : state) {
    for (auto root : source_programs(prototypes).roots) {
      capnp::MallocMessageBuilder out;
      out.setRoot(root);
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_MergeCSources(benchmark::State& state) { MergeSources(state, 20000); }
void BM_MergeCSourcesFourTimes(benchmark::State& state) { MergeSources(state, 80000); }
void BM_CopyCSources(benchmark::State& state) { CopySources(state, 20000); }
void BM_CopyCSourcesFourTimes(benchmark::State& state) { CopySources(state, 80000); }

BENCHMARK(BM_CopyCSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyCSourcesFourTimes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeCSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeCSourcesFourTimes)->Unit(benchmark::kMillisecond);

}  // namespace

void PrepareCFunctionsBench() { source_programs(80000); }
