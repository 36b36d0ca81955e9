// A model's metadata file read by MoxMetadata against a bare JSON parse of
// the same text (the library's document, linear in the text), in the same
// run. Limit: the read's growth for 4x the input at most 1.15x the parse's.
//
// Inputs (version 6, written once before the cases run):
// - "buffer_dict": the list names one checkpoint tensor N times, that tensor
//   having N targets (N = 4,000 and 16,000);
// - "parent_tensors": one user tensor whose name is L bytes long, with C
//   components (L = 64 KiB and C = 1,000, then both 4x).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/MoxMetadata"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace {

namespace mf = kivo::mox_fixtures;
using nlohmann::json;

mf::MetadataBuilder base() {
  mf::MetadataBuilder b(6);
  b.graph("g", {"x"}, {"y"}, json::object());
  b.input("aux").input("x");
  b.aux_tensors = {"aux"};
  return b;
}

mf::MetadataBuilder buffer_dict(int n) {
  mf::MetadataBuilder b = base();
  std::vector<mf::TargetSpec> targets;
  for (int i = 0; i < n; ++i) targets.push_back({"s" + std::to_string(i)});
  b.parameter("w", targets);
  b.set("buffer_dict", json(std::vector<std::string>(static_cast<size_t>(n), "w")));
  return b;
}

mf::MetadataBuilder parent_tensors(int scale) {
  mf::MetadataBuilder b = base();
  std::vector<mf::ComponentSpec> components;
  const uint64_t count = 1000 * static_cast<uint64_t>(scale);
  for (uint64_t i = 0; i < count; ++i) components.push_back({{i}, "c" + std::to_string(i)});
  b.user_tensor(std::string(64 * 1024 * static_cast<size_t>(scale), 'u'), {count, 4}, {"e", "d"}, {std::nullopt, 0},
                components);
  return b;
}

struct Input {
  std::string dbn;   // the DBN path the metadata belongs to
  std::string text;  // the metadata file's text
};

// Case name -> its input, written under a directory of the run's own.
std::map<std::string, Input>& inputs() {
  static std::map<std::string, Input> all;
  return all;
}

void write_input(const std::string& dir, const std::string& key, const mf::MetadataBuilder& b) {
  const std::string dbn = dir + "/" + key + ".dbn";
  if (!b.write(dbn)) throw std::runtime_error("cannot write " + dbn);
  inputs()[key] = {dbn, b.text()};
}

const Input& input_of(const std::string& kind, int64_t size) {
  return inputs().at(kind + std::to_string(size));
}

void BM_ReadMetadata(benchmark::State& state, const std::string& kind) {
  const Input& in = input_of(kind, state.range(0));
  for (auto _ : state) {
    kivo::mox_api::MoxMetadata metadata(in.dbn);
    benchmark::DoNotOptimize(metadata.buffer_symbols.size());
  }
}

void BM_ParseJson(benchmark::State& state, const std::string& kind) {
  const Input& in = input_of(kind, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(in.text).size());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK_CAPTURE(BM_ReadMetadata, buffer_dict, std::string("buffer_dict"))->Arg(4000)->Arg(16000)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ParseJson, buffer_dict, std::string("buffer_dict"))->Arg(4000)->Arg(16000)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ReadMetadata, parents, std::string("parents"))->Arg(1)->Arg(4)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ParseJson, parents, std::string("parents"))->Arg(1)->Arg(4)->Apply(Sizes);

class Reporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    constexpr int kWidth = 44;
    std::printf("\nMetadata read vs a JSON parse of the same text (median of 5):\n");
    qv::bench::print_growths(
        times_, kWidth,
        {{"buffer_dict, 16,000 over 4,000 (4x)", "BM_ReadMetadata/buffer_dict/16000/repeats:5",
          "BM_ReadMetadata/buffer_dict/4000/repeats:5", "JSON parse", "BM_ParseJson/buffer_dict/16000/repeats:5",
          "BM_ParseJson/buffer_dict/4000/repeats:5"},
         {"parent_tensors, 4x name and components", "BM_ReadMetadata/parents/4/repeats:5",
          "BM_ReadMetadata/parents/1/repeats:5", "JSON parse", "BM_ParseJson/parents/4/repeats:5",
          "BM_ParseJson/parents/1/repeats:5"}});
  }
};

void Prepare() {
  char pattern[] = "/tmp/mox_metadata_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no scratch directory");
  const std::string dir = pattern;
  write_input(dir, "buffer_dict4000", buffer_dict(4000));
  write_input(dir, "buffer_dict16000", buffer_dict(16000));
  write_input(dir, "parents1", parent_tensors(1));
  write_input(dir, "parents4", parent_tensors(4));
}

}  // namespace

int main(int argc, char** argv) {
  Reporter reporter;
  return qv::bench::RunInterleavedWithSummary(argc, argv, Prepare, reporter);
}
