// Helpers of the reader tests: writing a program and opening it, and
// checking the exact lines of a run that ends the process.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/dbn_api/KivoDbnApi"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/support/ChildProcess.h"

namespace kivo::dbn_api::test {

namespace fx = qv::testing::dbn;

class DbnTest : public ::testing::Test {
 protected:
  // Writes `program` to a fresh file of the test's directory and opens it.
  std::unique_ptr<KivoDbnApi> Open(fx::Program const& program, fx::MessageOptions options = {}) {
    return std::make_unique<KivoDbnApi>(Write(program, options));
  }

  // Writes the program that `text` (a DbnMain struct literal) describes and opens it.
  std::unique_ptr<KivoDbnApi> OpenText(std::string_view text) {
    std::string path = NextFile();
    fx::WriteText(text, path);
    return std::make_unique<KivoDbnApi>(path);
  }

  std::string Write(fx::Program const& program, fx::MessageOptions options = {}) {
    std::string path = NextFile();
    fx::WriteProgram(program, path, options);
    return path;
  }

  std::string NextFile() { return dir_.File("p" + std::to_string(files_++) + ".dbn"); }

  fx::TempDir dir_;
  int files_ = 0;
};

// The short error line of the reader.
inline std::string ErrorLine(std::string const& message) { return "[kivo_runtime] [error]: " + message + "\n"; }

// Runs `body` in a child and checks that it ended with status 1 after writing
// exactly `expected_err` to standard error.
inline void ExpectEnds(std::function<void()> const& body, std::string const& expected_err) {
  qv::testing::ChildResult r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\nstderr: " << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, expected_err);
}

// As ExpectEnds, for a failed assertion of the reader: the two lines
//   [kivo_runtime] [error]: Assert failed: [<file>:<line>] <condition>
//   [kivo_runtime] [error]: <message>
// where only the line number is left open.
inline void ExpectAssert(std::function<void()> const& body, std::string const& file, std::string const& condition,
                         std::string const& message) {
  qv::testing::ChildResult r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\nstderr: " << r.err;
  EXPECT_EQ(r.exit_code, 1);
  std::string const head = "[kivo_runtime] [error]: Assert failed: [" + file + ":";
  std::string const tail = "] " + condition + "\n" + ErrorLine(message);
  ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  std::string const line = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  EXPECT_FALSE(line.empty());
  for (char c : line) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << r.err;
}

// A device format of the given shape, fp32 row-major unless told otherwise.
inline fx::SymbolFormat Format(std::vector<uint64_t> dims, fx::DbnSymbolObjType dtype = fx::DbnSymbolObjType::FP32,
                               fx::DbnMemoryLayout layout = fx::DbnMemoryLayout::RM) {
  fx::SymbolFormat f;
  f.dims = std::move(dims);
  f.dtype = dtype;
  f.memory_layout = layout;
  return f;
}

// One vsnode with `segments` DDR segments of 1 MiB at 0x1000000 * (k + 1).
inline fx::Vsnode Node(uint32_t vsnode_id, uint32_t segments = 1) {
  fx::Vsnode node;
  node.ntiles = 4;
  for (uint32_t k = 0; k < segments; ++k) {
    fx::Segment s;
    s.vaddr = 0x1000000ull * (k + 1);
    s.size = 1 << 20;
    s.vsnode_id = vsnode_id;
    s.id = k;
    node.segments.push_back(s);
  }
  return node;
}

}  // namespace kivo::dbn_api::test
