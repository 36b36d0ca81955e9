// The session's combining and stripping of its registered DBNs
// (combine_and_strip_dbns) against the bare work it is made of, measured in
// the same run: mapping the inputs, merge_dbns twice (the merge, then the
// stripping merge of its result) and dbn_utils::write_dbn twice. Limit: the
// session <= 1.15x the bare work, and its growth from 2 to 8 inputs (4x the
// input) at most 1.15x the bare work's growth over the same inputs.
//
// Inputs: synthetic programs (fx::MakeSyntheticProgram) written once into a
// temporary directory. The session holds one registration list per process,
// so the 2-input cases run before the 8-input ones, and each session case
// registers the inputs it lacks before it is timed.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "dbn/dbn_merging"
#include "dbn/dbn_utils"
#include "kivo/mox_api/GlobalSession"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
using kivo::mox_api::global_session;

constexpr uint32_t kMostInputs = 8;

struct Files {
  fx::TempDir dir;
  std::vector<std::string> inputs;
  Files() {
    fx::SyntheticSpec spec;
    spec.symbols = 20000;
    spec.section_calls = 1000;
    spec.vsnodes = 4;
    spec.segments_per_vsnode = 2;
    spec.sections = 100;
    spec.schedules = 10;
    const fx::Program program = fx::MakeSyntheticProgram(spec);
    for (uint32_t i = 0; i < kMostInputs; ++i) {
      inputs.push_back(dir.File("input" + std::to_string(i) + ".dbn"));
      fx::WriteProgram(program, inputs.back());
    }
  }
};

Files& files() {
  static Files f;
  return f;
}

// One input mapped read-only and read in place, as the session does.
struct Mapped {
  int fd = -1;
  void* address = MAP_FAILED;
  size_t length = 0;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader;

  explicit Mapped(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    length = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    ::madvise(address, length, MADV_WILLNEED);
    capnp::ReaderOptions options;
    options.traversalLimitInWords = UINT64_MAX;
    options.nestingLimit = 0x7FFFFFFF;
    reader = std::make_unique<capnp::FlatArrayMessageReader>(
        kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(address), length / 8), options);
  }
  ~Mapped() {
    reader.reset();
    ::munmap(address, length);
    ::close(fd);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
};

dbn_merge::dbn_merging_options MainOptions(uint32_t count) {
  dbn_merge::dbn_merging_options options;
  for (uint32_t id = 0; id < count; ++id) {
    options.main_schedule_names[id] = "__main__";
    options.name_prefixes[id] = "dbn_" + std::to_string(id) + "_";
  }
  return options;
}

void Merge(std::vector<dbn2_0_0::DbnMain::Reader>& inputs, capnp::MallocMessageBuilder& out,
           const dbn_merge::dbn_merging_options& options) {
  char error[1024] = {};
  if (!dbn_merge::merge_dbns(inputs, out.initRoot<dbn2_0_0::DbnMain>(), error, &options)) {
    throw std::runtime_error(error);
  }
}

void Write(capnp::MallocMessageBuilder& message, const std::string& path) {
  char error[1024] = {};
  if (!dbn_utils::write_dbn(message, path, error)) throw std::runtime_error(error);
}

void BM_Bare(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::vector<std::string> paths(files().inputs.begin(), files().inputs.begin() + count);
  const dbn_merge::dbn_merging_options options = MainOptions(count);
  dbn_merge::dbn_merging_options strip;
  strip.strip = true;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Mapped>> mapped;
    std::vector<dbn2_0_0::DbnMain::Reader> inputs;
    for (const std::string& path : paths) {
      mapped.push_back(std::make_unique<Mapped>(path));
      inputs.push_back(mapped.back()->reader->getRoot<dbn2_0_0::DbnMain>());
    }
    capnp::MallocMessageBuilder combined;
    Merge(inputs, combined, options);
    Write(combined, files().dir.File("bare_combined.dbn"));
    std::vector<dbn2_0_0::DbnMain::Reader> one{combined.getRoot<dbn2_0_0::DbnMain>().asReader()};
    capnp::MallocMessageBuilder stripped;
    Merge(one, stripped, strip);
    Write(stripped, files().dir.File("bare_stripped.dbn"));
  }
}

void BM_Session(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  for (size_t i = global_session.registrations().dbn_paths.size(); i < count; ++i) {
    if (!global_session.add_dbn(files().inputs[i], 4, 1, "qv4", qv::nullopt).is_ok()) {
      state.SkipWithError("registration failed");
      return;
    }
  }
  if (global_session.registrations().dbn_paths.size() != count) {
    state.SkipWithError("the session holds more inputs than this case");
    return;
  }
  for (auto _ : state) {
    global_session.combine_and_strip_dbns(files().dir.File("combined.dbn"), files().dir.File("stripped.dbn"),
                                          kivo::runtime::utils::Version{2, 30, 0});
  }
}

BENCHMARK(BM_Bare)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Session)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Bare)->Arg(8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Session)->Arg(8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

class Reporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nSession start-up merge vs the bare work (median of 5):\n");
    qv::bench::print_ratios(
        times_, 40,
        {{"combine_and_strip_dbns, 2 inputs", "BM_Session/2/repeats:5", "BM_Bare/2/repeats:5", 1.15},
         {"combine_and_strip_dbns, 8 inputs", "BM_Session/8/repeats:5", "BM_Bare/8/repeats:5", 1.15}});
    qv::bench::print_growths(times_, 40,
                             {{"8 inputs over 2 (4x the input)", "BM_Session/8/repeats:5", "BM_Session/2/repeats:5",
                               "bare work", "BM_Bare/8/repeats:5", "BM_Bare/2/repeats:5"}});
  }
};

void Prepare() {
  // Warnings of the registrations go to standard error before the table.
  (void)files();
}

}  // namespace

int main(int argc, char** argv) {
  Reporter reporter;
  return qv::bench::RunWithSummary(argc, argv, Prepare, reporter);
}
