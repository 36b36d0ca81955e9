// Loading one small checkpoint and dropping it, over and over in one
// process on the simulated device, as a server that serves one request per
// checkpoint does: MLApp::load_checkpoint of a program with one 16-byte
// weight, then the last reference let go. Nothing of a dropped checkpoint
// may stay behind, so a cycle must cost the same after 60,000 cycles as in
// the first 1,000, and the process must not grow.
//
// The peer is the first 1,000 cycles of the same run. The 1,000 cycles from
// 10k, 30k and 60k are each held to 1.15x of it (each window's figure is
// the median cycle of its quietest run of 100), and the resident set after
// them to 1.02x the resident set after the first 1,000 (a process that kept
// 10 bytes per cycle would be over by 60k). The windows along the way show
// whether the cost creeps up. A cycle takes about 0.3 ms, so the 61,000
// cycles take about 20 s on a quiet machine. A session is process-wide, so
// the loop runs in a child; the parent relays the output and judges the
// figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ChildCases.h"
#include "bench/common/RunTimes.h"
#include "compiler/arch_spec/ArchSpec"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/PlanProgram.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mf = kivo::mox_fixtures;
using kivo::mox_api::MLApp;
using kivo::mox_api::MoxMemoryManager;

constexpr int kWindow = 1000;
constexpr size_t kRun = 100;
// Where each window of kWindow cycles starts; the first is the peer.
constexpr int kWindowStarts[] = {0, 10000, 30000, 60000};
constexpr double kTimeLimit = 1.15;
constexpr double kResidentLimit = 1.02;

// fwd: y from x and the weight w, four float32 values each.
mf::PlanProgramSpec small_program() {
  mf::PlanProgramSpec spec;
  spec.symbols = {{"x"}, {"y"}, {"w"}};
  spec.graphs = {{"fwd", {"x"}, {"y"}, {"x", "y", "w"}}};
  spec.parameters = {{"w", {{"w", "symbol"}}}};
  return spec;
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A window's figure: the least of the medians of its runs of kRun cycles.
// The load of a shared machine comes and goes within seconds and slows
// every cycle meanwhile; the quietest run of a window shows its cycles'
// own cost, which is what grows when something stays behind.
double quietest_run_median(const std::vector<double>& cycle_us) {
  double least = median({cycle_us.begin(), cycle_us.begin() + kRun});
  for (size_t at = kRun; at + kRun <= cycle_us.size(); at += kRun) {
    least = std::min(least, median({cycle_us.begin() + at, cycle_us.begin() + at + kRun}));
  }
  return least;
}

template <typename T>
T checked(qv::Result<T> result, const char* what) {
  if (!result.is_ok()) throw std::runtime_error(qv::format("{}: {}", what, *result.error()));
  return std::move(*result);
}

// The simulated device as a user's process gets it: the management service
// is not asked, the chip is fixed.
void use_simulated_device() {
  ::unsetenv("KIVO_RUNTIME_MOCK");
  ::unsetenv("TORCH_LVU_JIT_MOCK");
  ::setenv("QVML_SERVER", "unix:///nonexistent/qvml.sock", 1);
  if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
}

// Inside the child: every window's median cycle and the resident set after
// it, reported as "CYCLE_US <start> <us>" and "RESIDENT_BYTES <start> <bytes>".
void run_cycles() {
  use_simulated_device();
  fx::TempDir dir;
  if (::chdir(dir.path().c_str()) != 0) throw std::runtime_error("cannot enter the session directory");
  const std::string dbn = dir.File("m.dbn");
  if (!mf::write_plan_program(dbn, small_program())) throw std::runtime_error("cannot write the program");
  const std::string checkpoint = dir.File("ckpt");
  std::filesystem::create_directories(checkpoint);
  const std::vector<uint8_t> weights(16, 0x3c);
  if (!mf::write_safetensors(checkpoint + "/model.safetensors", mf::packed({{"w", "F32", {4}, weights, {}}}))) {
    throw std::runtime_error("cannot write the checkpoint");
  }
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  MLApp app(dbn, false, false);
  MoxMemoryManager manager = checked(kivo::mox_api::initialize(-1, -1), "starting the session");

  std::vector<double> cycle_us;
  cycle_us.reserve(kWindow);
  int cycle = 0;
  for (int start : kWindowStarts) {
    for (; cycle < start; ++cycle) checked(app.load_checkpoint(manager, checkpoint), "a load");
    cycle_us.clear();
    for (int i = 0; i < kWindow; ++i, ++cycle) {
      const auto begin = std::chrono::steady_clock::now();
      checked(app.load_checkpoint(manager, checkpoint), "a load");  // and dropped
      cycle_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::printf("CYCLE_US %d %.3f\nRESIDENT_BYTES %d %llu\n", start, quietest_run_median(cycle_us), start,
                static_cast<unsigned long long>(resident_bytes()));
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  const std::optional<std::string> out = qv::bench::RunCaseInChild("the load-and-drop loop", run_cycles);
  if (!out) return 1;
  const std::string first = std::to_string(kWindowStarts[0]);
  std::printf("\nLoad and drop of one small checkpoint, the %d cycles from each point:\n", kWindow);
  std::printf("  %-10s %16s %16s\n", "cycles", "median cycle", "resident set");
  for (int start : kWindowStarts) {
    const std::string at = std::to_string(start);
    const std::optional<double> us = qv::bench::ReportedValue(*out, "CYCLE_US", at);
    const std::optional<double> bytes = qv::bench::ReportedValue(*out, "RESIDENT_BYTES", at);
    if (!us || !bytes) return 1;
    std::printf("  %-10d %13.1f us %12.1f MiB\n", start, *us, *bytes / (1 << 20));
  }
  std::printf("\nAgainst the first %d cycles of the same run:\n", kWindow);
  for (int start : kWindowStarts) {
    if (start == kWindowStarts[0]) continue;
    const std::string at = std::to_string(start);
    const std::string what = "cycle from " + std::to_string(start / 1000) + "k vs the first 1k";
    qv::bench::print_ratio_line(36, what.c_str(), *qv::bench::ReportedRatio(*out, "CYCLE_US", at, first),
                                      kTimeLimit);
    const std::string resident = "resident set after " + std::to_string(start / 1000 + 1) + "k vs 1k";
    qv::bench::print_ratio_line(36, resident.c_str(),
                                      *qv::bench::ReportedRatio(*out, "RESIDENT_BYTES", at, first), kResidentLimit);
  }
  return 0;
}
