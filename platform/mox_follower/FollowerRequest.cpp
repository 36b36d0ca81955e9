#include "platform/mox_follower/FollowerRequest"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kivo::mox_follower {
namespace {

using mox_api::command_params;
using mox_api::field_text;

// MPI counts are signed 32-bit: a body of 2^31 bytes or more cannot be sent.
constexpr uint64_t kMaxBodyBytes = (uint64_t{1} << 31) - 1;

bool carries_payload(FuncId kind) {
  return kind == FuncId::kRun || kind == FuncId::kSetHostAttributes || kind == FuncId::kSetArgins;
}

// Kinds the leader sends whose work (checkpoints, runs, tensors,
// concatenation) this follower does not have yet.
const char* pending_kind_name(FuncId kind) {
  switch (kind) {
    case FuncId::kLoadCheckpoint: return "checkpoint load";
    case FuncId::kCreateDummyCheckpoint: return "dummy checkpoint creation";
    case FuncId::kMarkScheduleInputsValid: return "marking schedule inputs valid";
    case FuncId::kConcatenateSchedules: return "schedule concatenation";
    case FuncId::kRun: return "run";
    case FuncId::kGetRuntimeCounters: return "runtime counters";
    case FuncId::kGetKivoTensorMeta: return "tensor description";
    case FuncId::kGetIntermediateKivoTensorMeta:
    case FuncId::kGetIntermediateKivoTensorMetaById: return "intermediate tensor description";
    case FuncId::kMarkInputValid: return "marking an input valid";
    case FuncId::kSetHostAttributes: return "host attributes";
    case FuncId::kSetArgins: return "argins";
    default: return nullptr;
  }
}

qv::Result<FollowerRequest> read_test_tensor(const FollowerCommand& command) {
  const auto params = command_params<mox_api::GetTensorPropParams>(command);
  const uint64_t size = params.record.size_bytes;
  if (size > kMaxBodyBytes) {
    return qv::Error("Test tensor of {} bytes requested; a body holds at most {} bytes", size, kMaxBodyBytes);
  }
  return FollowerRequest(TestGetTensorRequest{size});
}

qv::Result<FollowerRequest> read_construct_app(const FollowerCommand& command) {
  const auto params = command_params<mox_api::MLAppConstructParams>(command);
  ConstructAppRequest request;
  request.app_id = params.app_id;
  request.path = std::string(field_text(params.path));
  request.swappable = params.swappable != 0;
  request.transpose_weights = params.transpose_weights != 0;
  return FollowerRequest(std::move(request));
}

qv::Result<FollowerRequest> read_profiler(const FollowerCommand& command) {
  ProfilerRequest request;
  request.kind = command.func_id;
  if (command.func_id == FuncId::kSaveProfile || command.func_id == FuncId::kStartEvent ||
      command.func_id == FuncId::kEndEvent) {
    request.text = std::string(field_text(command_params<mox_api::ProfilerParams>(command).name));
  }
  if (command.func_id == FuncId::kSaveProfile && request.text.empty()) {
    return qv::Error("Save profile request without a path");
  }
  return FollowerRequest(std::move(request));
}

}  // namespace

qv::Result<FollowerRequest> read_request(const FollowerCommand& command, qv::span<const std::byte> payload,
                                         FollowerPlace place) {
  const FuncId kind = command.func_id;
  const auto kind_number = static_cast<uint32_t>(kind);
  if (place.rank < 1 || place.rank >= place.size) {
    return qv::Error("Follower rank {} is outside the job of {} processes", place.rank, place.size);
  }
  if (payload.size() != command.payload_size) {
    return qv::Error("Request {} announced a payload of {} bytes but {} arrived", kind_number, command.payload_size,
                     payload.size());
  }
  if (!payload.empty() && !carries_payload(kind)) {
    return qv::Error("Request kind {} carries no payload, but {} bytes arrived", kind_number, payload.size());
  }
  if (const char* pending = pending_kind_name(kind)) {
    return qv::Error("Request kind {} ({}) is not supported by this follower yet", kind_number, pending);
  }
  switch (kind) {
    case FuncId::kSetConfigs:
      return FollowerRequest(SetConfigsRequest{command_params<mox_api::MoxConfigParams>(command)});
    case FuncId::kMLAppConstruct: return read_construct_app(command);
    case FuncId::kTestCommand: return FollowerRequest(TestCommandRequest{});
    case FuncId::kTestGetTensor: return read_test_tensor(command);
    case FuncId::kStartProfile:
    case FuncId::kEndProfile:
    case FuncId::kSaveProfile:
    case FuncId::kStartEvent:
    case FuncId::kEndEvent: return read_profiler(command);
    case FuncId::kKillFollowers: return FollowerRequest(KillFollowersRequest{});
    default: return qv::Error("Unknown request kind {}", kind_number);
  }
}

std::vector<std::byte> test_tensor_body(FollowerPlace place, uint64_t size_bytes) {
  std::vector<std::byte> body(size_bytes);
  const auto followers = static_cast<uint64_t>(place.size - 1);
  const auto slot = static_cast<uint64_t>(place.rank - 1);
  for (uint64_t i = slot; i < size_bytes; i += followers) body[i] = std::byte(static_cast<uint8_t>(place.rank));
  return body;
}

std::string error_text(const qv::Error& error) {
  std::string text;
  for (const std::string& message : error.messages()) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

std::string cut_error_text(std::string_view text, uint32_t limit) {
  const size_t keep = std::min<size_t>({text.size(), limit, mox_api::kErrorTextSize - 1});
  return std::string(text.substr(0, keep));
}

qv::optional<uint32_t> injected_failure_kind(const char* value) {
  if (value == nullptr) return qv::nullopt;
  const char* end = value + std::strlen(value);
  uint32_t kind = 0;
  auto [last, error] = std::from_chars(value, end, kind);
  if (error != std::errc() || last != end || last == value) return qv::nullopt;
  return kind;
}

}  // namespace kivo::mox_follower
