// The follower answer bodies the leader reads beyond a byte copy, as they
// arrive from another process. The first byte picks the reader:
//   even: a run's answer, the checkpoints whose memory the run took over;
//   odd:  the intermediate outputs of one instruction, then the names
//         payload written back from what was read, read once more.
// Every refusal is a qv::Result; nothing may read past the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxTypes"

namespace {

using kivo::mox_api::RunParams;
using kivo::mox_api::ScheduleOutputsParams;

void fuzz_taken_over(qv::span<const std::byte> body) {
  qv::Result<std::vector<uint64_t>> ids = RunParams::read_taken_over(body);
  if (!ids.is_ok()) return;
  // What was read writes back to the same bytes.
  const std::vector<std::byte> again = RunParams::taken_over_body(*ids);
  if (again.size() != body.size()) __builtin_trap();
}

void fuzz_outputs(qv::span<const std::byte> body) {
  qv::Result<ScheduleOutputsParams::Outputs> outputs = ScheduleOutputsParams::read_answer(body);
  if (!outputs.is_ok()) return;
  const std::vector<std::byte> again = ScheduleOutputsParams::answer_body(*outputs);
  qv::Result<ScheduleOutputsParams::Outputs> reread = ScheduleOutputsParams::read_answer(again);
  if (!reread.is_ok() || *reread != *outputs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qv::span<const std::byte> body(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    fuzz_taken_over(body);
  } else {
    fuzz_outputs(body);
  }
  return 0;
}
