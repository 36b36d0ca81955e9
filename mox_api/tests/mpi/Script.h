// What the scripted follower answers to the test kinds, written by the leader
// side of the MPI job tests into a request's parameter area.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivo/mox_api/MoxTypes"

namespace kivo::mox_api::test {

// Test kinds, outside FuncId.
inline constexpr auto kScripted = static_cast<FuncId>(1000);   // answer as Script says
inline constexpr auto kEchoId = static_cast<FuncId>(1001);     // body: the 8-byte request id
inline constexpr auto kEchoPayload = static_cast<FuncId>(1002);  // body: the payload
// Body: the parameter area, then the payload, of the last checkpoint request
// (kinds 5, 24, 25 and 26) the follower answered.
inline constexpr auto kLastRecord = static_cast<FuncId>(1003);

// A checkpoint request (kinds 5, 24, 25 and 26) whose payload holds this
// text, or a kind 24 naming it as its input, fails on rank 2, as a follower
// whose own call fails (or that does not know the input) would.
inline constexpr std::string_view kFailOnRank2 = "fail_on_rank2";

inline constexpr int kMaxScriptRanks = 8;

// A configuration request (kind 0) whose scale_out_error_trunc holds this
// value announces the leader's start-up: after answering it, the follower
// meets the leader at the barrier, as the follower program does after its
// own start-up.
inline constexpr uint32_t kMeetAtBarrier = 4242;
// As kMeetAtBarrier, with the follower's own start-up taking
// kLateStartUpMs first.
inline constexpr uint32_t kMeetAtBarrierLate = 4243;
inline constexpr int kLateStartUpMs = 1500;
inline constexpr int kBodyTag = 7;

// One follower's answer. The body is `sent` bytes, byte i = rank * 16 + i.
struct ScriptedAnswer {
  uint8_t ok = 1;
  uint8_t has_body = 0;
  uint8_t unterminated_error = 0;  // the whole error field filled, no NUL
  uint8_t foreign_first = 0;       // first an answer to a request that does not exist
  uint8_t twice = 0;               // the answer sent twice
  int32_t body_tag = kBodyTag;
  uint64_t announced = 0;          // body_size of the header
  int64_t sent = -1;               // body bytes sent after the header; -1: none
  uint32_t delay_ms = 0;           // before answering
  uint32_t header_bytes = 0;       // how much of the header is sent; 0: all of it
  uint32_t header_excess = 0;      // bytes sent after the whole header, in the same message
  char error[64] = {};
};

struct Script {
  ScriptedAnswer per_rank[kMaxScriptRanks];  // index: the follower's rank
};

// The request record of kScripted.
struct ScriptParams {
  using Builder = VoidBuilder;
  static constexpr size_t kWireSize = sizeof(Script);
  Script script;
};
static_assert(sizeof(Script) <= kParamsAreaSize);

inline std::byte body_byte(int rank, uint64_t i) { return std::byte(static_cast<uint8_t>(rank * 16 + i)); }

// Each rank's proof that it got to its normal end: "<dir>/rank<r>.done".
inline void write_completion_marker(int rank) {
  const char* dir = std::getenv("QV_MPI_MARKER_DIR");
  if (dir == nullptr) return;
  const std::string path = std::string(dir) + "/rank" + std::to_string(rank) + ".done";
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

}  // namespace kivo::mox_api::test
