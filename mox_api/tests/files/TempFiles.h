// A private directory for one test's files, removed with everything in it.
// Readable and searchable by everyone, so that a child running under another
// user id can reach the files whose own modes a test sets.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_api::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mox_files_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

  // Writes the spec's file under `name` and returns its path.
  std::string write(std::string const& name, mox_fixtures::SafetensorsFileSpec const& spec) const {
    std::string const p = file(name);
    if (!mox_fixtures::write_safetensors(p, spec)) std::abort();
    return p;
  }
  std::string write_bytes(std::string const& name, std::string const& bytes) const {
    std::string const p = file(name);
    if (!mox_fixtures::write_bytes(p, bytes)) std::abort();
    return p;
  }

 private:
  std::string path_;
};

}  // namespace kivo::mox_api::test
