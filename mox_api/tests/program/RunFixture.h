// Runs of a program object on the simulated device: the checkpoint test model
// constructed as callers construct it, the session started on what was
// registered, the plan laid by hand, and the device teaching schedule "s1"
// that y = h + w_hbm word by word (16 words), so that a run's output shows
// the weights of the checkpoint that ran. Session state is process-wide:
// use these only inside a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApi"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api::test {

using Words = std::vector<uint32_t>;

// Words in an fp32 buffer: the device adds the bit patterns.
using HostWords = HostValues<uint32_t>;

inline Words Counting(uint32_t base, size_t n = 16) {
  Words w(n);
  for (size_t i = 0; i < n; ++i) w[i] = base + static_cast<uint32_t>(i);
  return w;
}

inline Words Sum(const Words& a, const Words& b) {
  Words out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

struct ProgramRun {
  CheckpointSession s;
  std::unique_ptr<MLApp> app;
  std::string merged;
};

// The merged program's id of the argin pair through which s1's call reaches
// `tensor`.
inline std::pair<uint32_t, uint32_t> S1ArginsOf(const ProgramRun& r, const std::string& tensor) {
  const std::vector<std::string> argins = dbn_api::KivoDbnApi(r.merged).get_dbn_argins();
  const auto merged_id = [&](uint32_t local) {
    const std::string name = r.app->implementation().dbn_info->symbol_prefix + r.s.program.program.argins[local].name;
    for (uint32_t id = 0; id < argins.size(); ++id) {
      if (argins[id] == name) return id;
    }
    throw std::runtime_error("the merged program has no argin " + name);
  };
  for (const auto& arg : r.s.program.program.schedules[1].section_calls[0].args) {
    if (arg.symbol == r.s.program.tensor(tensor).id) return {merged_id(arg.argin_id_lo), merged_id(arg.argin_id_hi)};
  }
  throw std::runtime_error("s1 does not reach " + tensor);
}

inline void TeachS1(const ProgramRun& r) {
  ZuntaSimHooks& device = SimulatedDeviceMemory();
  uint32_t section = 0;
  const std::string schedule = r.app->implementation().dbn_info->symbol_prefix + "s1";
  if (device.zunta_sim_schedule_section(global_session->device_context(), schedule.c_str(), 0, &section) !=
      ZUNTA_SUCCESS) {
    throw std::runtime_error("the device has no schedule " + schedule);
  }
  const auto h = S1ArginsOf(r, "h"), y = S1ArginsOf(r, "y"), w = S1ArginsOf(r, "w_hbm");
  const zunta_sim_copy_add_s copy_add{section, 0, h.first, h.second, y.first, y.second, ZUNTA_SIM_NO_ARGIN, 16,
                                      w.first, w.second};
  device.zunta_sim_set_copy_add_sections(&copy_add, 1);
}

// The model written into `dir`, its program object constructed, the session
// started on the simulated device (LRU cache as the configured strategy
// says) and the plan laid.
inline ProgramRun StartProgramRun(const fx::TempDir& dir, bool swappable) {
  UseSimulatedDevice();
  mx::CheckpointProgramOptions options;
  options.idle_instruction = true;
  ProgramRun r{{mx::MakeCheckpointProgram(options), "", nullptr}, nullptr, dir.File("merged.dbn")};
  r.s.dbn_path = mx::WriteCheckpointProgram(r.s.program, dir.path());
  mx::WriteCheckpointMemCopyProgram(dir.path());
  MoxApiConfig& config = global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  r.app = std::make_unique<MLApp>(r.s.dbn_path, false, swappable);
  auto manager = mx::StartRegisteredMoxSession(r.merged, /*mock=*/false);
  if (!manager.is_ok()) throw std::runtime_error(qv::format("{}", *manager.error()));
  r.s.manager = *manager;
  r.s.manager->impl().lru_cache.set_enabled(mox_api::config().bitfile_strategy == BitfileStrategy::kLru);
  mx::LayCheckpointPlan(r.s.program, r.app->implementation());
  TeachS1(r);
  return r;
}

// `weights` in the first words of the checkpoint's w_hbm, the rest zero.
inline void SetWeights(ProgramRun& r, const CheckpointLock& lock, const Words& weights) {
  runtime::WriteGuard<Checkpoint> c = lock->write();
  const qv::Result<void> owned = c->ensure_hbm_copy(*r.s.manager, false);
  if (!owned.is_ok()) throw std::runtime_error(qv::format("{}", *owned.error()));
  Words all = weights;
  all.resize(r.s.program.tensor("w_hbm").bytes / 4, 0);
  HostWords w(all);
  const qv::Result<void> set = c->set_tensors({{"w_hbm", w.user()}});
  if (!set.is_ok()) throw std::runtime_error(qv::format("{}", *set.error()));
}

// A checkpoint of the program with `weights` in w_hbm.
inline CheckpointLock CheckpointWithWeights(ProgramRun& r, const Words& weights) {
  CheckpointLock lock = CreateCheckpoint(r.s, r.app->implementation());
  SetWeights(r, lock, weights);
  return lock;
}

// The words of output `index`, or the message of its failure.
inline std::pair<Words, std::string> OutputWords(const MLApp::OutputLock& output, size_t index = 0) {
  HostWords out(Words(16, 0xdeadbeef));
  const qv::Result<void> read = output->read()->get_output(index, out.user());
  return {out.values, Message(read)};
}

}  // namespace kivo::mox_api::test
