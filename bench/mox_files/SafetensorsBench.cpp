// The safetensors reader:
//  * load_safetensors_file on files of 12,500 and 50,000 tiny entries, against
//    nlohmann::json::parse of the same header bytes (the peer); a regular
//    header is read in one SAX pass without the document, so the reader
//    may be faster than the peer;
//  * a read-only open (mapping populated) of 256 MiB and 1 GiB files whose
//    pages are in the page cache, against read() of the same file into a
//    buffer (the floor); the lazy open and a bare populated mmap (the
//    kernel's part alone) print beside.
// Prints the ratios at the end, with the limits they should stay within;
// each growth is held to 1.15x its peer's growth over the same sizes.
//
// Every case runs nine repetitions, the repetitions of all cases in a random
// interleaved order, and the medians count. Run one case after another, a
// size's repetitions met one stretch of the shared machine's load, and a
// growth figure set two such stretches against each other: the bare
// populated mmap, the kernel's work alone, "grew" anywhere from 4.3x to 5.2x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace {

namespace mf = kivo::mox_fixtures;

constexpr int64_t kEntryCounts[] = {12'500, 50'000};
constexpr int64_t kFileMiB[] = {256, 1024};

struct Files {
  std::string dir;
  std::map<int64_t, std::string> by_entries;
  std::map<int64_t, std::string> headers;  // the header bytes of each
  std::map<int64_t, std::string> by_mib;

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mox_files_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    for (int64_t n : kEntryCounts) write_entries(n);
    for (int64_t mib : kFileMiB) write_big(mib);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Four-byte entries named like the layers of a model with many experts.
  void write_entries(int64_t n) {
    mf::SafetensorsFileSpec spec;
    spec.entries.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      std::string name = "model.layers." + std::to_string(i / 256) + ".mlp.experts." + std::to_string(i % 256) +
                         ".down_proj.weight";
      spec.entries.push_back({std::move(name), "F32", {1}, mf::pattern_bytes(4), std::nullopt});
    }
    headers[n] = mf::safetensors_header(spec);
    by_entries[n] = dir + "/entries_" + std::to_string(n) + ".safetensors";
    if (!mf::write_safetensors(by_entries[n], spec)) std::abort();
  }

  // One tensor filling the file, written in chunks so that the image never
  // sits in memory whole.
  void write_big(int64_t mib) {
    uint64_t const size = static_cast<uint64_t>(mib) << 20;
    mf::SafetensorsFileSpec spec;
    spec.entries.push_back({"w", "U8", {size}, {}, std::vector<uint64_t>{0, size}});
    spec.data_size = 0;
    std::string const head = mf::safetensors_image(spec);  // length and header, no data
    std::string const path = dir + "/big_" + std::to_string(mib) + ".safetensors";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(head.data(), 1, head.size(), f) != head.size()) std::abort();
    std::vector<char> chunk(1 << 20, 1);
    for (int64_t i = 0; i < mib; ++i) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) std::abort();
    }
    if (std::fclose(f) != 0) std::abort();
    by_mib[mib] = path;
  }
};

Files& files() {
  static Files f;
  return f;
}

// The whole file into `buffer` with read(), as a loader without mappings would.
void read_whole(std::string const& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  buffer.resize(st.st_size);
  ssize_t done = 0;
  while (done < st.st_size) {
    ssize_t n = ::read(fd, buffer.data() + done, st.st_size - done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
}

void BM_Load(benchmark::State& state) {
  std::string const& path = files().by_entries.at(state.range(0));
  for (auto _ : state) {
    kivo::mox_api::SafetensorsFile file = kivo::mox_api::load_safetensors_file(path, false);
    benchmark::DoNotOptimize(file.tensors.size());
  }
}

void BM_JsonParse(benchmark::State& state) {
  std::string const& header = files().headers.at(state.range(0));
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(header);
    benchmark::DoNotOptimize(parsed.size());
  }
}

void BM_Read(benchmark::State& state) {
  std::string const& path = files().by_mib.at(state.range(0));
  std::vector<char> buffer;
  read_whole(path, buffer);  // the buffer's pages exist before timing
  for (auto _ : state) {
    read_whole(path, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_OpenPopulated(benchmark::State& state) {
  std::string const& path = files().by_mib.at(state.range(0));
  for (auto _ : state) {
    kivo::mox_api::SafetensorsFile file = kivo::mox_api::load_safetensors_file(path, false);
    benchmark::DoNotOptimize(file.data.get());
  }
}

// The kernel's part of a populated open alone: one populated private
// mapping of the whole file, then its release (printed beside, no limit).
void BM_MapPopulatedOnly(benchmark::State& state) {
  std::string const& path = files().by_mib.at(state.range(0));
  int const fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  for (auto _ : state) {
    void* address = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (address == MAP_FAILED) return state.SkipWithError("mmap failed");
    benchmark::DoNotOptimize(address);
    ::munmap(address, st.st_size);
  }
  ::close(fd);
}

// As the session's lazy shard-loading switch opens it.
void BM_OpenLazy(benchmark::State& state) {
  std::string const& path = files().by_mib.at(state.range(0));
  kivo::runtime::utils::Profiler profiler;
  for (auto _ : state) {
    kivo::mox_api::SafetensorsFile file = kivo::mox_api::safetensors_internal::open_safetensors_file(
        path, {.writable = false, .populate = false}, profiler);
    benchmark::DoNotOptimize(file.data.get());
  }
}

void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_JsonParse)->Arg(12'500)->Arg(50'000)->Apply(timed);
BENCHMARK(BM_Load)->Arg(12'500)->Arg(50'000)->Apply(timed);
BENCHMARK(BM_Read)->Arg(256)->Arg(1024)->Apply(timed);
BENCHMARK(BM_OpenPopulated)->Arg(256)->Arg(1024)->Apply(timed);
BENCHMARK(BM_OpenLazy)->Arg(256)->Arg(1024)->Apply(timed);
BENCHMARK(BM_MapPopulatedOnly)->Arg(256)->Arg(1024)->Apply(timed);

class RatioReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nSafetensors reader ratios:\n");
    qv::bench::print_ratios(
        times_, 36,
        {{"load vs json parse, 12,500", "BM_Load/12500/repeats:9", "BM_JsonParse/12500/repeats:9", 1.5},
         {"load vs json parse, 50,000", "BM_Load/50000/repeats:9", "BM_JsonParse/50000/repeats:9", 1.5},
         {"populated open vs read(), 256 MiB", "BM_OpenPopulated/256/repeats:9", "BM_Read/256/repeats:9", 1.0},
         {"populated open vs read(), 1 GiB", "BM_OpenPopulated/1024/repeats:9", "BM_Read/1024/repeats:9", 1.0}});
    qv::bench::print_growths(
        times_, 36,
        {{"load growth 12,500 -> 50,000", "BM_Load/50000/repeats:9", "BM_Load/12500/repeats:9", "json parse",
          "BM_JsonParse/50000/repeats:9", "BM_JsonParse/12500/repeats:9"},
         {"populated growth 256 MiB -> 1 GiB", "BM_OpenPopulated/1024/repeats:9", "BM_OpenPopulated/256/repeats:9",
          "read()", "BM_Read/1024/repeats:9", "BM_Read/256/repeats:9"}});
    qv::bench::print_information(times_, 36,
                                 {{"bare populated mmap growth", "BM_MapPopulatedOnly/1024/repeats:9",
                                   "BM_MapPopulatedOnly/256/repeats:9", "the kernel's part of the populated growth"}});
    for (int64_t mib : kFileMiB) {
      std::string const lazy = "BM_OpenLazy/" + std::to_string(mib) + "/repeats:9";
      std::string const read = "BM_Read/" + std::to_string(mib) + "/repeats:9";
      if (std::optional<double> ratio = times_.ratio(lazy, read)) {
        const std::string what = "lazy open vs read(), " + std::to_string(mib) + " MiB";
        qv::bench::print_information_line(36, what.c_str(), *ratio,
                                          "a lazy open reads no data; the peer reads it all");
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  // Write the files (and so warm the page cache) before anything is timed.
  return qv::bench::RunInterleavedWithSummary(
      argc, argv, [] { files(); }, reporter);
}
