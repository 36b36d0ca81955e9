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
#include "testing/mox_session/CheckpointApp.h"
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
// build leave it.
inline std::shared_ptr<MLAppImpl> MakeCheckpointApp(const CheckpointSession& s, bool swappable) {
  return mx::MakeCheckpointApp(s.program, s.dbn_path, swappable);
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

// What a call that may refuse either way came to: "returned <first message>"
// for a returned result, the text of a thrown one.
inline std::string Outcome(const std::function<qv::Result<void>()>& call) {
  try {
    const qv::Result<void> r = call();
    return "returned " + FirstMessage(r);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace kivo::mox_api::test
