// The program object of the checkpoint test model (testing/mox_fixtures
// CheckpointProgram), as the session's construction and plan build leave it:
// schedules "s0" and "s1" with their lists, the plan rows of the model's
// tensors, the metadata written beside the DBN. Call it once StartMoxSession
// has started the session on the model (it looks the runtime schedules up
// there); throws std::runtime_error when one is missing.
//
//   auto app = qv::testing::mox::MakeCheckpointApp(program, dbn_path, /*swappable=*/true);
//   auto checkpoint = app->construct_checkpoint("");
//   auto sets = qv::testing::mox::MakeTensorSetApp(MakeTensorSetProgram(), dbn_path, false);
//
// LayCheckpointPlan does the session's part alone, for a program object
// constructed from the model's DBN.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMetadata"
#include "runtime/src/lib/KivoRuntime"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_fixtures/TensorSetProgram.h"

namespace qv::testing::mox {

// The schedule list and the plan rows of a program object constructed from
// the model (its prefix and symbol base as registration gave them).
inline void LayCheckpointPlan(const CheckpointProgram& program, kivo::mox_api::MLAppImpl& app) {
  using kivo::mox_api::MLAppImpl;
  MLAppImpl::DbnInfo& info = *app.dbn_info;
  for (const std::string& name : program.schedules) {
    info.schedule_indices[name] = static_cast<uint8_t>(app.schedules.size());
    app.schedules.emplace_back(name, kivo::mox_api::global_session->schedule(info.symbol_prefix + name));
    if (app.schedules.back().second == nullptr) throw std::runtime_error("no runtime schedule " + name);
  }
  for (const CheckpointTensor& t : program.tensors) {
    info.tensor_schedules[t.name] = t.holder;
    info.allocation_plan->add(kivo::runtime::physical_tensor_id_t{info.symbol_base + t.id}, t.schedule_mask,
                              static_cast<MLAppImpl::AllocationPlan::Source>(t.source), t.holder);
  }
  app.plan_created = true;
}

inline std::shared_ptr<kivo::mox_api::MLAppImpl> MakeCheckpointApp(const CheckpointProgram& program,
                                                                  const std::string& dbn_path, bool swappable) {
  using kivo::mox_api::MLAppImpl;
  auto app = std::make_shared<MLAppImpl>();
  app->swappable = swappable;
  MLAppImpl::DbnInfo& info = *app->dbn_info;
  info.path = dbn_path;
  info.symbol_prefix = "dbn_0_";
  info.mox_metadata = std::make_shared<const kivo::mox_api::MoxMetadata>(dbn_path);
  info.aux_tensor_names = {"aux"};
  info.schedule_inputs = {{"s0", {"x", ""}}, {"s1", {"h", "x"}}};
  info.schedule_outputs = {{"s0", {"h"}}, {"s1", {"y"}}};
  LayCheckpointPlan(program, *app);
  return app;
}

// The same for a model with tensor-set categories (TensorSetProgram.h): the
// plan build also records the categories' information.
inline std::shared_ptr<kivo::mox_api::MLAppImpl> MakeTensorSetApp(const CheckpointProgram& program,
                                                                  const std::string& dbn_path, bool swappable) {
  auto app = MakeCheckpointApp(program, dbn_path, swappable);
  auto entries = TensorSetSymbolEntries(program);
  const qv::Result<void> recorded = app->create_tensor_set_info(entries);
  if (!recorded.is_ok()) throw std::runtime_error(qv::format("{}", *recorded.error()));
  return app;
}

}  // namespace qv::testing::mox
