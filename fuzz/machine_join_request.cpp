// The management-service stand-in's reader of a client's first line, the job
// whose machine it asks for: the bytes a connected process sent so far.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/zunta_runtime/src/MachineJoin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zunta_sim::JoinRequest request = zunta_sim::read_join_request(bytes);
  if (request.state != zunta_sim::JoinRequest::State::kRead) return 0;
  // A job read is the whole of what came, bar its newline, and no longer
  // than a request carries.
  if (request.job.size() > zunta_sim::kJobNameLimit || request.job.size() + 1 != size ||
      request.job.find_first_of(" \n") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
