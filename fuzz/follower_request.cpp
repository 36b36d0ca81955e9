// The follower program's reading of a leader's request: the first 8,512
// bytes (zero-padded) are the request header, the rest the payload that
// arrived with it; the header's padding picks the follower's place. Every
// refusal is a qv::Result; nothing may read past a field or the payload, and
// a kind-9 body is built only within what a body may hold. The input's
// first bytes, up to a NUL, are also the test-only failure variable's value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "platform/mox_follower/FollowerRequest"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::mox_follower;
  (void)injected_failure(std::string(reinterpret_cast<const char*>(data), size < 64 ? size : 64).c_str());
  FollowerCommand command;
  const size_t header = size < sizeof command ? size : sizeof command;
  std::memcpy(static_cast<void*>(&command), data, header);
  const auto* payload = reinterpret_cast<const std::byte*>(data) + header;
  const FollowerPlace place{1 + static_cast<int>(command.padding % 7), 2 + static_cast<int>((command.padding >> 8) % 7)};
  qv::Result<FollowerRequest> request = read_request(command, qv::span<const std::byte>(payload, size - header), place);
  if (!request.is_ok()) {
    (void)cut_error_text(error_text(*request.error()), command.padding >> 16);
    return 0;
  }
  if (const auto* tensor = std::get_if<TestGetTensorRequest>(&*request)) {
    // Only small bodies are built here; the reader bounds the rest.
    if (tensor->size_bytes <= (1u << 16)) (void)test_tensor_body(place, tensor->size_bytes);
  }
  return 0;
}
