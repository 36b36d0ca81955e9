// Programs for the allocation-plan and checkpoint-creation tests: written
// from a plan description, constructed as program objects, and the session
// started on them as an application starts it. Session state is
// process-wide: call these only inside a child (ExpectPassesInChild).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/tests/program/ProgramFixture.h"
#include "testing/mox_fixtures/PlanProgram.h"

namespace kivo::mox_api::test {

using mox_fixtures::PlanGraph;
using mox_fixtures::PlanGroup;
using mox_fixtures::PlanProgramSpec;
using mox_fixtures::PlanSymbol;
using Source = MLAppImpl::AllocationPlan::Source;

// Works in `dir` (start-up writes its output directory there) as a single
// process.
inline void EnterSessionDirectory(const fx::TempDir& dir) {
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* name : {"SLURM_TMPDIR", "PMI_SIZE", "PMI_RANK"}) unsetenv(name);
}

// Starts the session on the programs constructed so far; the manager lives
// until the process ends. Throws std::runtime_error when start-up fails.
inline MoxMemoryManager& StartSession() {
  qv::Result<MoxMemoryManager> started = initialize(-1, -1);
  if (!started.is_ok()) throw std::runtime_error(qv::format("{}", *started.error()));
  return *new MoxMemoryManager(std::move(*started));
}

// A program written from `spec` at `path` and constructed.
inline std::unique_ptr<MLApp> PlanApp(const std::string& path, const PlanProgramSpec& spec) {
  EXPECT_TRUE(mox_fixtures::write_plan_program(path, spec)) << path;
  return std::make_unique<MLApp>(path, false, false);
}

// One plan row, for comparisons.
struct Row {
  uint32_t id = 0;
  uint64_t mask = 0;
  Source source = Source::kCompilerGenerated;
  uint8_t schedule = 0;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "{id " << r.id << ", mask " << r.mask << ", source " << static_cast<int>(r.source) << ", schedule "
               << static_cast<int>(r.schedule) << "}";
  }
};

inline std::vector<Row> Rows(const MLAppImpl::AllocationPlan& plan) {
  std::vector<Row> rows;
  for (size_t r = 0; r < plan.size(); ++r) {
    rows.push_back({plan.tensor_ids[r].id, plan.schedule_masks[r], plan.sources[r], plan.schedule_indices[r]});
  }
  return rows;
}

inline std::string ErrorText(const qv::Result<void>& r) { return r.is_ok() ? "ok" : r.error()->messages().front(); }

}  // namespace kivo::mox_api::test
