// A session started on the checkpoint test model (testing/mox_fixtures
// CheckpointProgram), optionally merged with the memory-copy program, and
// the program object a checkpoint reads, filled as the session's plan build
// would fill it. Session state is process-wide: call these only inside a
// child (ExpectPassesInChild).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/tests/session/SessionFixture.h"
#include "runtime/src/lib/KivoRuntime"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api::test {

namespace mx = qv::testing::mox;

// How the session starts: mock mode or the simulated device, with the
// memory-copy program merged in (swappable checkpoints, memory debug) or not.
struct CheckpointSessionOptions {
  bool mock = true;
  bool with_memcopy = false;
  bool memory_debug = false;
  mx::CheckpointProgramOptions program = {};
  uint32_t loading_threads = 2;
  bool parallel_shard_loading = true;
  // Changes the model before it is written (shapes of its symbols, ...).
  std::function<void(mx::CheckpointProgram&)> edit_program;
};

inline CheckpointSessionOptions Options(bool mock, bool with_memcopy = false, bool memory_debug = false) {
  CheckpointSessionOptions options;
  options.mock = mock;
  options.with_memcopy = with_memcopy;
  options.memory_debug = memory_debug;
  return options;
}

struct CheckpointSession {
  mx::CheckpointProgram program;
  std::string dbn_path;
  MoxMemoryManager* manager = nullptr;
};

// Writes the model (and the memory-copy program) into `dir` and starts the
// session on them. Throws std::runtime_error when the session does not start.
inline CheckpointSession StartCheckpointSession(const fx::TempDir& dir, const CheckpointSessionOptions& options) {
  CheckpointSession s{mx::MakeCheckpointProgram(options.program), "", nullptr};
  if (options.edit_program) options.edit_program(s.program);
  s.dbn_path = mx::WriteCheckpointProgram(s.program, dir.path());
  MoxApiConfig& config = global_session.config_mutable();
  config.checkpoint_loading_threads = options.loading_threads;
  config.parallel_checkpoint_shard_loading = options.parallel_shard_loading;
  config.tensor_loading_threads = 2;
  config.enable_memory_debug = options.memory_debug;
  if (options.with_memcopy) {
    mx::WriteCheckpointMemCopyProgram(dir.path());
    config.memcopy_bundle_path = dir.path();
  }
  auto manager = mx::StartMoxSession({{s.dbn_path}}, dir.File("merged.dbn"), options.mock, "qv4", options.with_memcopy);
  if (!manager.is_ok()) throw std::runtime_error(qv::format("{}", *manager.error()));
  s.manager = *manager;
  return s;
}

// The program object of the model, as the session's construction and plan
// build leave it: schedules "s0" and "s1", their lists, the plan rows of the
// fixture's tensors.
inline std::shared_ptr<MLAppImpl> MakeCheckpointApp(const CheckpointSession& s, bool swappable) {
  auto app = std::make_shared<MLAppImpl>();
  app->swappable = swappable;
  MLAppImpl::DbnInfo& info = *app->dbn_info;
  info.path = s.dbn_path;
  info.symbol_prefix = "dbn_0_";
  info.mox_metadata = std::make_shared<const MoxMetadata>(s.dbn_path);
  info.aux_tensor_names = {"aux"};
  info.schedule_inputs = {{"s0", {"x", ""}}, {"s1", {"h", "x"}}};
  info.schedule_outputs = {{"s0", {"h"}}, {"s1", {"y"}}};
  for (const std::string& name : s.program.schedules) {
    info.schedule_indices[name] = static_cast<uint8_t>(app->schedules.size());
    app->schedules.emplace_back(name, global_session->schedule(info.symbol_prefix + name));
    if (app->schedules.back().second == nullptr) throw std::runtime_error("no runtime schedule " + name);
  }
  for (const mx::CheckpointTensor& t : s.program.tensors) {
    info.tensor_schedules[t.name] = t.holder;
    info.allocation_plan->add(runtime::physical_tensor_id_t{t.id}, t.schedule_mask,
                              static_cast<MLAppImpl::AllocationPlan::Source>(t.source), t.holder);
  }
  app->plan_created = true;
  return app;
}

// A checkpoint of `app` through the whole set-up (`init`); throws
// std::runtime_error when a step fails.
inline qv::indirect<CheckpointImpl> InitializedCheckpoint(const CheckpointSession& s,
                                                          const std::shared_ptr<MLAppImpl>& app) {
  qv::indirect<CheckpointImpl> ckpt = app->construct_checkpoint("");
  auto done = ckpt->init(app, *s.manager);
  if (!done.is_ok()) throw std::runtime_error(qv::format("{}", *done.error()));
  return ckpt;
}

// The plan row of a fixture tensor.
inline uint32_t RowOf(const CheckpointSession& s, const std::string& name) {
  for (uint32_t row = 0; row < s.program.tensors.size(); ++row) {
    if (s.program.tensors[row].name == name) return row;
  }
  throw std::out_of_range("no row " + name);
}

inline std::string FirstMessage(const qv::Result<void>& r) { return r.is_ok() ? "ok" : r.error()->messages().front(); }

}  // namespace kivo::mox_api::test
