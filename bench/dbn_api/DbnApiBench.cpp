// The DBN reader on a large synthetic program (about 100k symbols, 5k section
// calls, 64 vsnodes):
//  * opening it, against a plain read() of the whole file (the floor);
//  * opening it and asking one query, which first checks the whole message
//    (the bounded walk and the count of what the answers would take),
//    against opening it and a raw Cap'n Proto pass over the fields the main
//    queries read;
//  * get_device_symbol_properties + get_dbn_schedules + get_segments, against a
//    raw Cap'n Proto pass over an open message that touches the same fields
//    (the peer);
//  * the reader pass of runtime start-up (open, schedules, device and host
//    symbol properties) on programs of 25k and 100k symbols: four times the
//    program should grow at most 1.15 times as much as the raw pass over the
//    same two files (the peer), measured in the same run. The growth of
//    read() over them shows how much the memory system gives any reader of
//    the larger file (no limit).
// Prints the ratios at the end, with the limits they should stay within.
#include <benchmark/benchmark.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/ReaderPass.h"
#include "bench/common/SummaryReporter.h"
#include "kivo/dbn_api/KivoDbnApi"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

// Synthetic programs by their symbol count, the rest in proportion (at 100k
// symbols: 5k section calls of 500 sections, 64 vsnodes).
struct Files {
  fx::TempDir dir;
  std::map<uint32_t, std::string> paths;

  std::string const& path(uint32_t symbols) {
    auto found = paths.find(symbols);
    if (found != paths.end()) return found->second;
    fx::SyntheticSpec spec;
    spec.symbols = symbols;
    spec.section_calls = symbols / 20;
    spec.sections = symbols / 200;
    std::string const file = dir.File("synthetic_" + std::to_string(symbols) + ".dbn");
    fx::WriteProgram(fx::MakeSyntheticProgram(spec), file);
    return paths.emplace(symbols, file).first->second;
  }
};

Files& files() {
  static Files f;
  return f;
}

constexpr uint32_t kSymbols = 100000;

struct Fixture {
  std::string const& path = files().path(kSymbols);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void ReadFile(std::string const& path, benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    std::unique_ptr<char[]> buffer(new char[st.st_size]);
    ssize_t done = 0;
    while (done < st.st_size) {
      ssize_t n = ::read(fd, buffer.get() + done, st.st_size - done);
      if (n <= 0) break;
      done += n;
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
  }
}

void BM_ReadFile(benchmark::State& state) { ReadFile(fixture().path, state); }

void BM_ReadFileGrowth(benchmark::State& state) { ReadFile(files().path(static_cast<uint32_t>(state.range(0))), state); }

void BM_Open(benchmark::State& state) {
  std::string const& path = fixture().path;
  for (auto _ : state) {
    kivo::dbn_api::KivoDbnApi dbn(path);
    benchmark::DoNotOptimize(&dbn);
  }
}

void BM_OpenAndFirstQuery(benchmark::State& state) {
  std::string const& path = fixture().path;
  for (auto _ : state) {
    kivo::dbn_api::KivoDbnApi dbn(path);
    benchmark::DoNotOptimize(dbn.get_nvsnodes());
  }
}

void BM_Queries(benchmark::State& state) {
  kivo::dbn_api::KivoDbnApi dbn(fixture().path);
  for (auto _ : state) {
    auto symbols = dbn.get_device_symbol_properties();
    auto schedules = dbn.get_dbn_schedules();
    auto segments = dbn.get_segments();
    benchmark::DoNotOptimize(symbols.data());
    benchmark::DoNotOptimize(schedules.size());
    benchmark::DoNotOptimize(segments.data());
  }
}

// The same fields, read with the generated accessors and folded into a sum.
uint64_t RawPass(dbn2_0_0::DbnTopoInfo::Reader topo) {
  uint64_t sum = 0;
  auto symbols = topo.getSymbols();
  auto vsnodes = topo.getVsnodeInfo();
  // Symbols as get_device_symbol_properties reads them.
  for (auto s : symbols) {
    sum += s.getName().size() + s.getSize() + s.getInitFuncId() + static_cast<uint16_t>(s.getSourceAnnotation());
    auto device = s.getDeviceFormat();
    for (uint64_t d : device.getDims()) sum += d;
    for (uint64_t d : device.getDynamicDims()) sum += d;
    sum += static_cast<uint16_t>(device.getDtype()) + static_cast<uint16_t>(device.getMemoryLayout());
    auto segment = vsnodes[s.getVsnodeId()].getSegments()[s.getSegmentId()];
    sum += segment.getVaddr() + s.getSegmentOffset() + static_cast<uint16_t>(segment.getMemLocation()) +
           segment.getPoolId() + segment.getVsnodeId();
    auto host = s.getHostFormat();
    for (uint64_t d : host.getDims()) sum += d;
    for (uint64_t d : host.getDynamicDims()) sum += d;
    for (uint64_t d : s.getHostOffset()) sum += d;
    for (uint64_t d : s.getDynamicHostOffset()) sum += d;
  }
  // Schedules as get_dbn_schedules reads them.
  auto argins = topo.getArgins();
  auto sections = topo.getSections();
  for (auto table : topo.getSymbolGroupingTables()) sum += table.getGroupSymbolId();
  for (auto entry : topo.getAllReduceSectionNumOperands()) sum += entry.getSectionIndex();
  for (auto fifo : topo.getHostFifos()) sum += fifo.getSectionIndex();
  auto schedule_pass = [&](dbn2_0_0::DbnSchedule::Reader schedule) {
    sum += schedule.getName().size();
    auto calls = schedule.getSectionCalls();
    auto schedule_calls = schedule.getScheduleCalls();
    for (auto instruction : schedule.getInstructions()) {
      if (static_cast<uint16_t>(instruction.getType()) == 2) {
        sum += topo.getSchedules()[schedule_calls[instruction.getIndex()].getScheduleIndex()].getName().size();
        continue;
      }
      auto call = calls[instruction.getIndex()];
      for (uint32_t symbol : sections[call.getSectionIndex()].getSymbolIds()) sum += symbol;
      for (auto arg : call.getArgs()) {
        sum += arg.getAddress() + arg.getArginIdLo() + arg.getArginIdHi() + arg.getOffset() +
               static_cast<uint16_t>(arg.getKind());
        for (auto dst : argins[arg.getArginIdLo()].getDestinations()) sum += dst.getVsnodeId();
        for (auto dst : argins[arg.getArginIdHi()].getDestinations()) sum += dst.getVsnodeId();
        auto symbol = symbols[arg.getSymbolIndex()];
        sum += vsnodes[symbol.getVsnodeId()].getSegments()[symbol.getSegmentId()].getVaddr() +
               symbol.getSegmentOffset();
      }
    }
  };
  schedule_pass(topo.getMainSchedule());
  for (auto schedule : topo.getSchedules()) schedule_pass(schedule);
  // Segments as get_segments reads them.
  for (auto s : symbols) {
    if (s.getInitFuncId() != 0) sum += s.getSegmentOffset() + s.getSize() + s.getVsnodeId() + s.getSegmentId();
  }
  for (auto vsnode : vsnodes) {
    for (auto segment : vsnode.getSegments()) {
      sum += segment.getVaddr() + segment.getSize() + segment.getId() + segment.getVsnodeId() +
             static_cast<uint16_t>(segment.getMemLocation()) + segment.getPoolId();
    }
  }
  return sum;
}

void RawPassOver(std::string const& path, benchmark::State& state) {
  int fd = ::open(path.c_str(), O_RDONLY);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~uint64_t{0};
  options.nestingLimit = 0x7fffffff;
  capnp::StreamFdMessageReader message(kj::AutoCloseFd(fd), options);
  auto topo = message.getRoot<dbn2_0_0::DbnMain>().getTopoInfo()[0];
  for (auto _ : state) benchmark::DoNotOptimize(RawPass(topo));
}

void BM_RawPass(benchmark::State& state) { RawPassOver(fixture().path, state); }

void BM_OpenAndRawPass(benchmark::State& state) {
  std::string const& path = fixture().path;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    capnp::ReaderOptions options;
    options.traversalLimitInWords = ~uint64_t{0};
    options.nestingLimit = 0x7fffffff;
    capnp::StreamFdMessageReader message(kj::AutoCloseFd(fd), options);
    benchmark::DoNotOptimize(RawPass(message.getRoot<dbn2_0_0::DbnMain>().getTopoInfo()[0]));
  }
}

void BM_RawPassGrowth(benchmark::State& state) {
  RawPassOver(files().path(static_cast<uint32_t>(state.range(0))), state);
}

void BM_ReaderPass(benchmark::State& state) {
  std::string const& path = files().path(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::bench::ReaderPass(path));
}

BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFirstQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndRawPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderPass)->Arg(kSymbols / 4)->Arg(kSymbols)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileGrowth)->Arg(kSymbols / 4)->Arg(kSymbols)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPassGrowth)->Arg(kSymbols / 4)->Arg(kSymbols)->Unit(benchmark::kMillisecond);

// Prints the reader's ratios after the table.
class RatioReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nDBN reader ratios:\n");
    qv::bench::print_ratios(times_, 32,
                            {{"open vs read()", "BM_Open", "BM_ReadFile", 1.5},
                             {"queries vs raw Cap'n Proto pass", "BM_Queries", "BM_RawPass", 3.0},
                             {"open, first query vs raw pass", "BM_OpenAndFirstQuery", "BM_OpenAndRawPass", 1.5}});
    qv::bench::print_growths(times_, 32,
                             {{"reader pass, 100k vs 25k symbols", "BM_ReaderPass/100000", "BM_ReaderPass/25000",
                               "raw pass", "BM_RawPassGrowth/100000", "BM_RawPassGrowth/25000"}});
    // What the memory system gives any reader of the larger file.
    qv::bench::print_information(times_, 32,
                                 {{"read(), 100k vs 25k symbols", "BM_ReadFileGrowth/100000", "BM_ReadFileGrowth/25000",
                                   "the floor's own growth over the same two files"}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  // Write the file before anything is timed.
  return qv::bench::RunWithSummary(
      argc, argv,
      [] {
        fixture();
        files().path(kSymbols / 4);
      },
      reporter);
}
