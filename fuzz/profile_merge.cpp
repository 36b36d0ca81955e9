// Trace files merged by the runtime profiler: the input is one file's bytes,
// merged with a well-formed file in front of it and behind it. Files that
// are not JSON, or not the expected shape, must be skipped, never end the
// process; and the merged file, read event by event from the inputs' texts,
// must always be one JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/ScratchDir.h"
#include "runtime/src/lib/utils/Profiler"

namespace {

const std::string& scratch_dir() {
  static const qv::fuzzing::ScratchDir dir("fuzz-profile-");
  return dir.path();
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string good = scratch_dir() + "/good.json";
  const std::string input = scratch_dir() + "/input.json";
  static const std::string kGood = R"({"traceEvents":[{"name":"a","ph":"B"}],"startTimestamp":1.5})";
  write(good, reinterpret_cast<const uint8_t*>(kGood.data()), kGood.size());
  write(input, data, size);
  const std::string merged = scratch_dir() + "/merged.json";
  for (const auto& inputs : {std::vector<std::string>{good, input}, std::vector<std::string>{input, good}}) {
    kivo::runtime::utils::Profiler::merge_profiles(inputs, merged);
    std::ifstream in(merged);
    if (!nlohmann::json::accept(in)) std::abort();
  }
  return 0;
}
