// Whole merges of two synthetic programs (20,000 symbols, 8 vsnodes, 1,000
// section calls each): the topology passes, segment layout and schedule
// rewrite together, against the peer of copying both inputs into one
// message. The same at four times the program (symbols, sections, calls and
// schedules), against the copy at four times, shows whether the merge grows
// as its peer does. Copying the merged program of each size into a message
// shows how writing an output of that size grows by itself (no limit).
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

struct Programs {
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<dbn2_0_0::DbnMain::Reader> roots;

  explicit Programs(uint32_t scale) {
    fx::SyntheticSpec spec;
    spec.symbols = 20000 * scale;
    spec.section_calls = 1000 * scale;
    spec.vsnodes = 8;
    spec.sections = 100 * scale;
    spec.schedules = 10 * scale;
    for (int i = 0; i < 2; ++i) {
      auto m = fx::NewMessage();
      fx::Build(fx::MakeSyntheticProgram(spec), m->initRoot<dbn2_0_0::DbnMain>());
      roots.push_back(m->getRoot<dbn2_0_0::DbnMain>().asReader());
      messages.push_back(std::move(m));
    }
  }
};

Programs& programs(uint32_t scale = 1) {
  static Programs one(1);
  static Programs four(4);
  return scale == 4 ? four : one;
}

dbn_merge::dbn_merging_options merge_options() {
  dbn_merge::dbn_merging_options options;
  options.name_prefixes[1] = "second_";
  options.main_schedule_names = {{0, "main"}, {1, "main"}};
  return options;
}

// The merged program of each size, merged once.
capnp::MallocMessageBuilder& merged(uint32_t scale) {
  auto merge = [](uint32_t s) {
    auto out = std::make_unique<capnp::MallocMessageBuilder>();
    const dbn_merge::dbn_merging_options options = merge_options();
    char err[1024];
    if (!dbn_merge::merge_dbns(programs(s).roots, out->initRoot<dbn2_0_0::DbnMain>(), err, &options)) {
      std::fprintf(stderr, "merge failed: %s\n", err);
      std::exit(1);
    }
    return out;
  };
  static auto one = merge(1);
  static auto four = merge(4);
  return scale == 4 ? *four : *one;
}

// Zeroed space for the first segment of a timed output message, one per
// slot, reused by every iteration (a builder over it zeroes what it used when
// it goes). The output is the caller's memory, not the code's under test, and
// a fresh builder per iteration measured the allocator unevenly: glibc serves
// the 1x merged program (14 MB) from its heap again after the first
// iteration, but maps the 4x one (57 MB, above its 32 MiB ceiling for keeping
// freed space) afresh each time, so only the 4x side paid the first touch of
// every output page on every iteration. A quarter more than the output needs
// keeps it in one segment at both sizes.
kj::ArrayPtr<capnp::word> output_space(size_t slot, size_t output_words) {
  static std::array<std::vector<capnp::word>, 2> spaces;
  std::vector<capnp::word>& space = spaces.at(slot);
  const size_t words = output_words + output_words / 4 + 1024;
  if (space.size() < words) space.assign(words, capnp::word{});
  return kj::arrayPtr(space.data(), space.size());
}

void MergeTwoPrograms(benchmark::State& state, uint32_t scale) {
  const dbn_merge::dbn_merging_options options = merge_options();
  char err[1024];
  const kj::ArrayPtr<capnp::word> space = output_space(0, merged(scale).sizeInWords());
  for (auto _ : state) {
    capnp::MallocMessageBuilder out(space);
    if (!dbn_merge::merge_dbns(programs(scale).roots, out.initRoot<dbn2_0_0::DbnMain>(), err, &options)) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_MergeTwoPrograms(benchmark::State& state) { MergeTwoPrograms(state, 1); }
void BM_MergeTwoProgramsFourTimes(benchmark::State& state) { MergeTwoPrograms(state, 4); }

void CopyTwoPrograms(benchmark::State& state, uint32_t scale) {
  Programs& inputs = programs(scale);
  const kj::ArrayPtr<capnp::word> first = output_space(0, inputs.messages[0]->sizeInWords());
  const kj::ArrayPtr<capnp::word> second = output_space(1, inputs.messages[1]->sizeInWords());
  for (auto _ : state) {
    capnp::MallocMessageBuilder a(first);
    capnp::MallocMessageBuilder b(second);
    a.setRoot(inputs.roots[0]);
    b.setRoot(inputs.roots[1]);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_CopyTwoPrograms(benchmark::State& state) { CopyTwoPrograms(state, 1); }
void BM_CopyTwoProgramsFourTimes(benchmark::State& state) { CopyTwoPrograms(state, 4); }

void CopyMergedOutput(benchmark::State& state, uint32_t scale) {
  auto root = merged(scale).getRoot<dbn2_0_0::DbnMain>().asReader();
  const kj::ArrayPtr<capnp::word> space = output_space(0, merged(scale).sizeInWords());
  for (auto _ : state) {
    capnp::MallocMessageBuilder out(space);
    out.setRoot(root);
    benchmark::DoNotOptimize(out);
  }
}

void BM_CopyMergedOutput(benchmark::State& state) { CopyMergedOutput(state, 1); }
void BM_CopyMergedOutputFourTimes(benchmark::State& state) { CopyMergedOutput(state, 4); }

BENCHMARK(BM_CopyTwoPrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTwoProgramsFourTimes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeTwoPrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeTwoProgramsFourTimes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMergedOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMergedOutputFourTimes)->Unit(benchmark::kMillisecond);

}  // namespace

// Builds the programs before anything is timed.
void PrepareProgramMergeBench() { merged(4); }
