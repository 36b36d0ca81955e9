// The schema-driven merge walk over two equal inputs that each hold one
// 1,000,000-element list, against a typed Cap'n Proto loop that compares the
// same elements and copies them into an output message (the peer):
//  * a list of UInt64 (a symbol's `hostOffset`);
//  * a list of structs (a symbol's `sectionUses`, nine scalar fields each).
// Prints the ratios at the end with their limits; each walk should also stay
// under 2 s. ProgramMergeBench.cpp adds whole merges of two programs.
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "dbn/MergeCore"
#include "dbn_capnp/dbn.capnp.h"

// These are defined at global scope in their own files, outside the unnamed namespaces there, so
// that this main can link to them. The BENCHMARK lines of those files register their cases in the
// same program, which is how Summary below can look them up by name.
void PrepareProgramMergeBench();    // ProgramMergeBench.cpp
void PrepareLongScheduleBench();    // LongScheduleBench.cpp
void PrintLongScheduleTraversal();  // LongScheduleBench.cpp
void PrepareCFunctionsBench();      // CFunctionsBench.cpp

namespace {

// The length of both lists. The heading that Summary prints spells the number out, so the two must
// change together.
constexpr uint32_t kElements = 1000000;

// Two equal symbols, each in a message of its own. The readers point into memory that the builders
// own, so `messages` must live as long as `symbols` is used; the unique_ptr keeps each builder in
// place when the vector grows.
struct Inputs {
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<dbn2_0_0::DbnSymbolInfo::Reader> symbols;

  Inputs() {
    for (int i = 0; i < 2; ++i) {
      auto m = std::make_unique<capnp::MallocMessageBuilder>();
      auto s = m->initRoot<dbn2_0_0::DbnSymbolInfo>();
      auto offsets = s.initHostOffset(kElements);
      auto uses = s.initSectionUses(kElements);
      for (uint32_t k = 0; k < kElements; ++k) {
        offsets.set(k, uint64_t{k} * 64);
        // Fields not set here, such as the vsnode and the tile, keep their defaults, and both
        // defective-id lists stay empty.
        uses[k].setSection(k % 512);
        uses[k].setComponentId(k);
        uses[k].setOffset(k * 8);
      }
      symbols.push_back(s.asReader());
      messages.push_back(std::move(m));
    }
  }
};

// Built on the first call, which main makes before the timed cases run.
Inputs& inputs() {
  static Inputs in;
  return in;
}

// The generic walk over one field of the two symbols.
bool GenericWalk(const char* field) {
  // The state and the output message are new on each call, so every iteration merges from nothing
  // and its time includes allocating the output, as in the typed loops.
  dbn_merge::GlobalState state(2);
  capnp::MallocMessageBuilder out;
  auto root = capnp::toDynamic(out.initRoot<dbn2_0_0::DbnSymbolInfo>());
  std::vector<capnp::DynamicValue::Reader> values;
  for (auto s : inputs().symbols) values.push_back(capnp::toDynamic(s).get(field));
  // The field is still unset here, so this first builder is an empty list. Both callbacks below
  // assign `slot` again after they allocate, since the earlier builder would not refer to the new
  // list.
  capnp::DynamicValue::Builder slot = root.get(field);
  dbn_merge::LocalState context;
  context.global = &state;
  context.path = std::string("DbnSymbolInfo::") + field;
  // The callbacks hold references to locals of this function, so the context must not be used
  // after it returns.
  context.set_output = [&](capnp::DynamicValue::Reader v) {
    root.set(field, v);
    slot = root.get(field);
  };
  // Allocates `n` elements without filling them, where set_output copies a whole value.
  context.init_output = [&](uint32_t n) { slot = root.init(field, n); };
  return dbn_merge::merge_value(values, slot, nullptr, context);
}

void BM_GenericScalarList(benchmark::State& state) {
  for (auto _ : state) {
    if (!GenericWalk("hostOffset")) state.SkipWithError("merge failed");
  }
}

void BM_TypedScalarList(benchmark::State& state) {
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    auto a = inputs().symbols[0].getHostOffset();
    auto b = inputs().symbols[1].getHostOffset();
    auto list = out.initRoot<dbn2_0_0::DbnSymbolInfo>().initHostOffset(a.size());
    for (uint32_t k = 0; k < a.size(); ++k) {
      // Comparing before copying gives the peer the same two tasks as the merge, which must find
      // its inputs equal to keep one value.
      if (a[k] != b[k]) state.SkipWithError("lists differ");
      list.set(k, a[k]);
    }
    benchmark::DoNotOptimize(list);
  }
}

void BM_GenericStructList(benchmark::State& state) {
  for (auto _ : state) {
    if (!GenericWalk("sectionUses")) state.SkipWithError("merge failed");
  }
}

void BM_TypedStructList(benchmark::State& state) {
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    auto a = inputs().symbols[0].getSectionUses();
    auto b = inputs().symbols[1].getSectionUses();
    auto list = out.initRoot<dbn2_0_0::DbnSymbolInfo>().initSectionUses(a.size());
    for (uint32_t k = 0; k < a.size(); ++k) {
      auto x = a[k];
      auto y = b[k];
      // Seven scalars are compared by value and the two defective-id lists by size only. Those
      // lists are empty in the inputs, so the copy below leaves them out.
      if (x.getSection() != y.getSection() || x.getVsnode() != y.getVsnode() || x.getTile() != y.getTile() ||
          x.getComponentId() != y.getComponentId() || x.getRegIdLo() != y.getRegIdLo() ||
          x.getRegIdHi() != y.getRegIdHi() || x.getOffset() != y.getOffset() ||
          x.getDefectiveRegIdsLo().size() != y.getDefectiveRegIdsLo().size() ||
          x.getDefectiveRegIdsHi().size() != y.getDefectiveRegIdsHi().size()) {
        state.SkipWithError("lists differ");
      }
      auto o = list[k];
      o.setSection(x.getSection());
      o.setVsnode(x.getVsnode());
      o.setTile(x.getTile());
      o.setComponentId(x.getComponentId());
      o.setRegIdLo(x.getRegIdLo());
      o.setRegIdHi(x.getRegIdHi());
      o.setOffset(x.getOffset());
    }
    benchmark::DoNotOptimize(list);
  }
}

BENCHMARK(BM_TypedScalarList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericScalarList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedStructList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericStructList)->Unit(benchmark::kMillisecond);

// No case in this program takes an argument, so the plain function names serve as the lookup
// names.
class RatioReporter : public qv::bench::SummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nGeneric merge walk over 1,000,000 elements vs typed loop:\n");
    // A ratio without a value leaves its line out. With one, 300 ms for the walk against 15 ms for
    // the typed loop would be 20, within the limit of 30.
    if (auto ratio = times_.ratio("BM_GenericScalarList", "BM_TypedScalarList")) {
      qv::bench::print_ratio_line(28, "UInt64 list", *ratio, 30.0);
    }
    if (auto ratio = times_.ratio("BM_GenericStructList", "BM_TypedStructList")) {
      qv::bench::print_ratio_line(28, "struct list (9 fields)", *ratio, 30.0);
    }
    // The heading is printed inside the condition so that it never stands without its line.
    if (auto ratio = times_.ratio("BM_MergeTwoPrograms", "BM_CopyTwoPrograms")) {
      std::printf("\nMerge of two synthetic programs vs copying both:\n");
      qv::bench::print_ratio_line(28, "whole merge", *ratio, 60.0);
    }
    // Sets one growth against another: if the merge went from 100 to 440 ms (4.4 times) and the
    // copy from 10 to 40 ms (4 times), the merge would grow 1.1 times as much as its peer.
    qv::bench::print_growths(times_, 28,
                             {{"merge, 4x vs 1x the program", "BM_MergeTwoProgramsFourTimes", "BM_MergeTwoPrograms",
                               "copying both", "BM_CopyTwoProgramsFourTimes", "BM_CopyTwoPrograms"}});
    qv::bench::print_growths(times_, 28,
                             {{"long schedule, 16k vs 4k calls", "BM_MergeLongScheduleFourTimes",
                               "BM_MergeLongSchedule", "copying it", "BM_CopyLongScheduleFourTimes",
                               "BM_CopyLongSchedule"}});
    qv::bench::print_growths(times_, 28,
                             {{"C sources, 4x the prototypes", "BM_MergeCSourcesFourTimes", "BM_MergeCSources",
                               "copying them", "BM_CopyCSourcesFourTimes", "BM_CopyCSources"}});
    // This depends on no recorded time, so it runs whichever cases were selected. It halves a
    // range of 2^40 down to 1 for each of three sizes, 40 merges each and 120 in all, after the
    // timed cases are over.
    PrintLongScheduleTraversal();
    qv::bench::print_information(times_, 28,
                                 {{"output copy, 4x vs 1x", "BM_CopyMergedOutputFourTimes", "BM_CopyMergedOutput",
                                   "the output's own growth"}});
    // std::pair deduces const char* for both members here, which gives the two entries one type
    // whatever the length of their strings.
    for (const auto& [name, label] : {std::pair{"BM_GenericScalarList", "UInt64 list, generic walk"},
                                      std::pair{"BM_GenericStructList", "struct list, generic walk"}}) {
      if (auto t = times_.time(name)) {
        // The test uses the unrounded time: 2000.04 prints as 2000.0 and still counts as OVER.
        std::printf("  %-28s %8.1f ms (limit 2000 ms) %s\n", label, *t, *t <= 2000 ? "ok" : "OVER");
      }
    }
  }
};

}  // namespace


int main(int argc, char** argv) {
  RatioReporter reporter;
  // Build the inputs before anything is timed.
  return qv::bench::RunWithSummary(
      argc, argv,
      [] {
        // RunWithSummary calls this after it has checked the flags, so an unrecognized one ends
        // the program before these large inputs are built.
        inputs();
        // Asks for the larger size, but the statics behind it build and merge both sizes. A failed
        // merge here exits the program with status 1.
        PrepareProgramMergeBench();
        // Also builds the program of 1,000 calls, which no timed case uses but the traversal
        // figures do.
        PrepareLongScheduleBench();
        PrepareCFunctionsBench();
      },
      reporter);
}
