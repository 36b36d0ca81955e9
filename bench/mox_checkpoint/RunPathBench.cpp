// The application's run path per request, with the weights already in HBM:
// Checkpoint::ensure_hbm_copy, Checkpoint::run of schedule "s0" and
// ModelOutput::get_output of its one 4 KiB output. The peer, timed in the
// same run, is the bare runtime doing the same device work: KivoSchedule::run
// of the same schedule and KivoSchedule::get_tensors of the same output.
// What the facade adds over it (ownership checks, the IO epoch, the output
// record, name lookups) must stay within 1.3x on the simulated device. In
// mock mode the bare side does almost nothing, so the ratio there measures
// the facade's required bookkeeping alone: it is printed with that reason.
//
// Once in mock mode and once on the simulated device; an argument "mock" or
// "simulated" runs that mode alone (for profiling). A session is
// process-wide, so each mode runs in a child process; the parent relays the
// output.
//
// The two sides alternate batch by batch, and each round's ratio sets a
// facade batch against the bare batch just before it, so that a change in
// machine load reaches both; the median round counts.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/common/RunTimes.h"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoSchedule"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/CheckpointCreation.h"
#include "testing/mox_session/MoxSession.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
using kivo::mox_api::Checkpoint;
using kivo::mox_api::MLAppImpl;
using kivo::mox_api::MoxMemoryManager;
using CheckpointLock = std::shared_ptr<kivo::runtime::RwLock<Checkpoint>>;

using qv::bench::check;

constexpr uint64_t kOutputBytes = 4096;
constexpr int kRequests = 5000;  // per timed batch: some milliseconds, past scheduler noise
constexpr int kRounds = 21;

// The caller's buffer for the output.
struct HostOutput {
  std::vector<float> values = std::vector<float>(kOutputBytes / sizeof(float));
  std::vector<uint64_t> shape{kOutputBytes / sizeof(float)};
  std::shared_ptr<const kivo::runtime::ContiguousTensorLayout> layout =
      kivo::runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  std::pair<std::shared_ptr<const kivo::runtime::ContiguousTensorLayout>, std::byte*> host() {
    return {layout, reinterpret_cast<std::byte*>(values.data())};
  }
};

// One swappable checkpoint, created as the application creates one, its
// weights in HBM and its input check off.
CheckpointLock ready_checkpoint(MoxMemoryManager& manager, const MLAppImpl& app) {
  Checkpoint::prepare_for_reallocation(manager);
  CheckpointLock lock = kivo::mox_api::CheckpointCreationForTests::wrap(app.construct_checkpoint(""));
  {
    auto c = lock->write();
    check(c->init(app, manager), "building the checkpoint");
    c->impl->free_swappable_aux_and_weights();
    manager.impl().registry.add_checkpoint(*c, /*pinned=*/false, 0);
  }
  check(Checkpoint::finalize_configuration(manager), "planning");
  auto c = lock->write();
  check(c->ensure_hbm_copy(manager, false), "the first swap-in");
  c->mark_schedule_inputs_valid(qv::nullopt);
  return lock;
}

void request_through_facade(MoxMemoryManager& manager, const CheckpointLock& lock, HostOutput& out) {
  std::shared_ptr<kivo::runtime::RwLock<kivo::mox_api::ModelOutput>> output;
  {
    auto c = lock->write();
    check(c->ensure_hbm_copy(manager, false), "ensure_hbm_copy");
    auto ran = c->run({}, {}, "s0");
    check(ran.is_ok() ? qv::Result<void>() : qv::Result<void>(*ran.error()), "run");
    output = std::move(*ran);
  }
  check(output->read()->get_output(0, out.host()), "get_output");
}

void request_bare(const kivo::runtime::KivoSchedule& schedule, const std::string& output_name, HostOutput& out) {
  check(schedule.run({}, {}, 0, nullptr), "KivoSchedule::run");
  const std::pair<std::string, kivo::runtime::KivoSchedule::HostData> tensors[] = {{output_name, out.host()}};
  check(schedule.get_tensors(kivo::runtime::KivoSchedule::XferSpan<std::string, kivo::runtime::KivoSchedule::HostData>(
                                 tensors, 1),
                             0, nullptr, nullptr),
        "KivoSchedule::get_tensors");
}

// The process's CPU time, not the wall clock: on a shared machine the time
// spent waiting for a core would land on whichever side happened to wait.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double batch_seconds(const std::function<void()>& request) {
  const double start = process_cpu_seconds();
  for (int i = 0; i < kRequests; ++i) request();
  return process_cpu_seconds() - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void compare(const std::string& mode, const std::function<void()>& bare, const std::function<void()>& facade) {
  batch_seconds(bare);  // warm-up
  batch_seconds(facade);
  std::vector<double> bare_times, facade_times, ratios;
  for (int r = 0; r < kRounds; ++r) {
    bare_times.push_back(batch_seconds(bare));
    facade_times.push_back(batch_seconds(facade));
    ratios.push_back(facade_times.back() / bare_times.back());
  }
  std::printf("\nRun path per request, %s:\n", mode.c_str());
  const auto per_request_us = [](const std::vector<double>& times) { return median(times) / kRequests * 1e6; };
  std::printf("  %-44s %8.3f us\n", "bare KivoSchedule run + get", per_request_us(bare_times));
  std::printf("  %-44s %8.3f us\n", "facade ensure_hbm_copy + run + get_output", per_request_us(facade_times));
  if (mode == "mock") {
    qv::bench::print_information_line(44, "facade vs bare KivoSchedule run + get", median(ratios),
                                      "the mock path's required bookkeeping against a bare run that does almost "
                                      "nothing");
  } else {
    qv::bench::print_ratio_line(44, "facade vs bare KivoSchedule run + get", median(ratios), 1.3);
  }
  std::fflush(stdout);
}

void run_mode(bool mock) {
  fx::TempDir dir;
  mx::CheckpointProgramOptions options;
  options.io_bytes = kOutputBytes;
  const mx::CheckpointProgram program = mx::MakeCheckpointProgram(options);
  const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());
  mx::WriteCheckpointMemCopyProgram(dir.path());
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  auto manager = mx::StartMoxSession({{dbn}}, dir.File("merged.dbn"), mock, "qv4", true);
  check(manager.is_ok() ? qv::Result<void>() : qv::Result<void>(*manager.error()), "starting the session");
  const std::shared_ptr<MLAppImpl> app = mx::MakeCheckpointApp(program, dbn, /*swappable=*/true);
  app->dbn_info->schedule_outputs["s0"] = {"h"};
  const CheckpointLock lock = ready_checkpoint(**manager, *app);
  const kivo::runtime::KivoSchedule& schedule = *lock->read()->impl->schedule_states.at(0)->schedule;
  const std::string output_name = app->dbn_info->symbol_prefix + "h";

  HostOutput out;
  compare(mock ? "mock" : "simulated", [&] { request_bare(schedule, output_name, out); },
          [&] { request_through_facade(**manager, lock, out); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "mock" && only != "simulated") {
    std::fprintf(stderr, "usage: %s [mock|simulated]\n", argv[0]);
    return 2;
  }
  for (bool mock : {true, false}) {
    if (!only.empty() && only != (mock ? "mock" : "simulated")) continue;
    const std::string what = mock ? "the mock case" : "the simulated case";
    if (!qv::bench::RunCaseInChild(what, [&] { run_mode(mock); })) return 1;
  }
  return 0;
}
