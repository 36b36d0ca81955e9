// Reading metadata files written by the fixture builder: a scratch
// directory, and one construction's outcome (the thrown text, or "ok") with
// what it wrote to standard error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/MoxMetadata"
#include "testing/mox_fixtures/MetadataBuilder.h"

namespace kivo::mox_api::test {

using mox_fixtures::ComponentSpec;
using mox_fixtures::MetadataBuilder;
using mox_fixtures::TargetSpec;

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/mox-meta-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    EXPECT_FALSE(path_.empty());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Attempt {
  std::string outcome;  // "ok", the runtime_error's text, or "json <id>: <what>"
  std::string err;      // standard error during construction
  std::shared_ptr<MoxMetadata> metadata;
};

inline Attempt Read(const std::string& dbn_path) {
  Attempt a;
  ::testing::internal::CaptureStderr();
  try {
    a.metadata = std::make_shared<MoxMetadata>(dbn_path);
    a.outcome = "ok";
  } catch (const nlohmann::json::exception& e) {
    a.outcome = "json " + std::to_string(e.id) + ": " + e.what();
  } catch (const std::runtime_error& e) {
    a.outcome = e.what();
  }
  a.err = ::testing::internal::GetCapturedStderr();
  return a;
}

// A "json <id>: <what>" outcome as the reader throws it for the metadata
// file `meta`: the library's text, naming the file.
inline std::string InMetadataFile(const std::string& json_outcome, const std::string& meta) {
  return json_outcome + " (in model metadata file \"" + meta + "\")";
}

// Writes `b` for `dbn_path` and reads it back.
inline Attempt WriteAndRead(const MetadataBuilder& b, const std::string& dbn_path, bool aux_file = true) {
  EXPECT_TRUE(b.write(dbn_path, aux_file));
  return Read(dbn_path);
}

}  // namespace kivo::mox_api::test
