// Programs for the program-object tests: expert programs written from a
// description, constructed in a child with fresh session state (the session
// is process-wide), on a mock chip (UseMockMode, first in each child) so that
// construction fixes the chip generation without asking the management
// service.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kivo/mox_api/MoxApi"
#include "mox_api/tests/session/SessionFixture.h"
#include "testing/mox_fixtures/ExpertProgram.h"

namespace kivo::mox_api::test {

using mox_fixtures::ExpertGraph;
using mox_fixtures::ExpertProgramSpec;

// Writes the program at `path`; the test fails when that does not work.
inline const std::string& WriteExpert(const std::string& path, const ExpertProgramSpec& spec) {
  EXPECT_TRUE(mox_fixtures::write_expert_program(path, spec)) << path;
  return path;
}

inline size_t RegisteredCount() { return global_session.registrations().dbn_paths.size(); }

}  // namespace kivo::mox_api::test
