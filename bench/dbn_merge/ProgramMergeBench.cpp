// Whole merges of two synthetic programs (20,000 symbols, 8 vsnodes, 1,000
// section calls each): the topology passes, segment layout and schedule
// rewrite together, against the peer of copying both inputs into one
// message.
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <memory>
#include <vector>

#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

struct Programs {
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<dbn2_0_0::DbnMain::Reader> roots;

  Programs() {
    fx::SyntheticSpec spec;
    spec.symbols = 20000;
    spec.section_calls = 1000;
    spec.vsnodes = 8;
    spec.sections = 100;
    spec.schedules = 10;
    for (int i = 0; i < 2; ++i) {
      auto m = fx::NewMessage();
      fx::Build(fx::MakeSyntheticProgram(spec), m->initRoot<dbn2_0_0::DbnMain>());
      roots.push_back(m->getRoot<dbn2_0_0::DbnMain>().asReader());
      messages.push_back(std::move(m));
    }
  }
};

Programs& programs() {
  static Programs p;
  return p;
}

void BM_MergeTwoPrograms(benchmark::State& state) {
  dbn_merge::dbn_merging_options options;
  options.name_prefixes[1] = "second_";
  options.main_schedule_names = {{0, "main"}, {1, "main"}};
  char err[1024];
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    if (!dbn_merge::merge_dbns(programs().roots, out.initRoot<dbn2_0_0::DbnMain>(), err, &options)) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_CopyTwoPrograms(benchmark::State& state) {
  for (auto _ : state) {
    capnp::MallocMessageBuilder a;
    capnp::MallocMessageBuilder b;
    a.setRoot(programs().roots[0]);
    b.setRoot(programs().roots[1]);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

BENCHMARK(BM_CopyTwoPrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeTwoPrograms)->Unit(benchmark::kMillisecond);

}  // namespace

// Builds the programs before anything is timed.
void PrepareProgramMergeBench() { programs(); }
