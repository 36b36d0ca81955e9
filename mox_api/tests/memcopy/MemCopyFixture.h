// The memory-copy test program installed, unmerged, as the session's runtime
// (prefix ""), and error texts for the memory-copy tests. Session state is
// process-wide: call these only inside a child.
#pragma once

#include <string>

#include "kivo/mox_api/MemCopyApp"
#include "mox_api/tests/session/SessionFixture.h"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace kivo::mox_api::test {

namespace mx = qv::testing::mox;

inline mx::MemCopyProgramOptions Chips(uint32_t chips) {
  mx::MemCopyProgramOptions options;
  options.chips = chips;
  return options;
}

// Writes `program` of `chips` into `dir` and starts it, in mock mode or on
// the simulated device.
inline MemCopyApp InstallMemCopyProgram(const fx::Program& program, uint32_t chips, const fx::TempDir& dir,
                                        bool mock) {
  const std::string path = dir.File(mx::MemCopyFileName("qv4", chips, 1));
  fx::WriteProgram(program, path);
  InstallRuntime(path, mock);
  return MemCopyApp{"", chips};
}

inline MemCopyApp InstallMemCopyProgram(const mx::MemCopyProgramOptions& options, const fx::TempDir& dir) {
  return InstallMemCopyProgram(mx::MakeMemCopyProgram(options), options.chips, dir, true);
}

// Every message of the chain, outermost first, joined by " <- ".
inline std::string AllMessages(const qv::Error& e) {
  std::string text;
  for (const auto& m : e.messages()) text += (text.empty() ? "" : " <- ") + m;
  return text;
}

}  // namespace kivo::mox_api::test
