// Helpers of the runtime memory tests: pools and segments, a chip generation
// with 64-byte vectors, and the exact output of runs that end the process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/Logging"
#include "kivo/dbn_api/MemoryPool"
#include "qvbase/types/Error"
#include "qvbase/types/Result"
#include "testing/support/ChildProcess.h"

namespace kivo::runtime::memory_test {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;
using dbn_api::Segment;

inline MemoryPool Ddr(uint32_t vsnode) { return MemoryPool{vsnode, MemoryLocation::kDDR, 255}; }
inline MemoryPool Hbm(uint32_t vsnode, uint8_t pool = 0) { return MemoryPool{vsnode, MemoryLocation::kHBM, pool}; }

// Sizes and regions depend on the vector width of the chosen generation:
// every supported generation has 64-byte vectors.
inline void UseChip() { qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0); }

// Sets the verbosity for the life of the object.
class Verbosity {
 public:
  explicit Verbosity(int level) : saved_(logging::verbose_level) { logging::verbose_level = level; }
  ~Verbosity() { logging::verbose_level = saved_; }
  Verbosity(const Verbosity&) = delete;
  Verbosity& operator=(const Verbosity&) = delete;

 private:
  int saved_;
};

// The texts of an error and its causes, newest first, without locations.
inline std::vector<std::string> Messages(const qv::Error& error) { return error.messages(); }

// The text of a failed result's error (not of its causes).
template <typename T>
std::string Message(const qv::Result<T>& result) {
  if (result.is_ok()) return "<ok>";
  return Messages(*result.error()).front();
}

// Whether `text` starts with `prefix`; compare with EXPECT_PRED2 to see both.
inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

// Everything `body` writes to standard error, run in a child.
inline std::string StderrOf(const std::function<void()>& body) { return qv::testing::RunInChild(body).err; }

inline std::string ErrorLine(const std::string& message) { return "[kivo_runtime] [error]: " + message + "\n"; }

// Checks that `body` ends with status 1 after the runtime's two assertion
// lines. The line number is the one part left open.
inline void ExpectAssert(const std::function<void()>& body, const std::string& file, const std::string& condition,
                         const std::string& message) {
  qv::testing::ChildResult r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\nstderr: " << r.err;
  EXPECT_EQ(r.exit_code, 1);
  const std::string head = "[kivo_runtime] [error]: Assert failed: [" + file + ":";
  const std::string tail = "] " + condition + "\n" + ErrorLine(message);
  ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  const std::string line = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << r.err;
}

// Lines of the runtime's long form at `level` for `message`, with the host and
// rank tags of this process.
inline std::string LogLine(const std::string& level, const std::string& message) {
  return "[kivo_runtime][host:" + kivo::host + "]" + kivo::rank + "[" + level + "]: " + message + "\n";
}

}  // namespace kivo::runtime::memory_test
