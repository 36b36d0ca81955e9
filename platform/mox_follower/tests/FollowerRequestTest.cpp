// The follower's reading of requests: what each kind yields, the kinds it
// refuses (unknown, not yet supported, a payload where none belongs, a body
// MPI cannot send), kind 9's pattern, and the answer's error text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/mox_follower/FollowerRequest"

namespace kivo::mox_follower {
namespace {

template <typename P>
FollowerCommand command_of(FuncId kind, const P& params) {
  FollowerCommand command;
  command.func_id = kind;
  std::memcpy(command.params, &params, sizeof params);
  return command;
}

FollowerCommand command_of(uint32_t kind) {
  FollowerCommand command;
  command.func_id = static_cast<FuncId>(kind);
  return command;
}

std::string refusal(const FollowerCommand& command, qv::span<const std::byte> payload = {},
                    FollowerPlace place = {}) {
  qv::Result<FollowerRequest> request = read_request(command, payload, place);
  return request.is_ok() ? "accepted" : error_text(*request.error());
}

TEST(FollowerRequest, RefusedKindsAndPayloads) {
  const std::vector<std::byte> payload(4);
  FollowerCommand with_payload = command_of(7);
  with_payload.payload_size = 4;
  FollowerCommand missing_payload = command_of(8);
  missing_payload.payload_size = 16;
  FollowerCommand huge_tensor = command_of(9);
  mox_api::GetTensorPropParams prop;
  prop.record.size_bytes = uint64_t{1} << 31;
  huge_tensor = command_of(FuncId::kTestGetTensor, prop);
  struct Case {
    FollowerCommand command;
    qv::span<const std::byte> payload;
    std::string expected;
  };
  const Case cases[] = {
      {command_of(3), {}, "Unknown request kind 3"},
      {command_of(1000), {}, "Unknown request kind 1000"},
      {command_of(14), {}, "Request kind 14 (tensor description) is not supported by this follower yet"},
      {command_of(6), {}, "Request kind 6 (schedule concatenation) is not supported by this follower yet"},
      {with_payload, payload, "Request kind 7 carries no payload, but 4 bytes arrived"},
      {missing_payload, {}, "Request 8 announced a payload of 16 bytes but 0 arrived"},
      {huge_tensor, {}, "Test tensor of 2147483648 bytes requested; a body holds at most 2147483647 bytes"},
      {command_of(19), {}, "Save profile request without a path"},
      {command_of(7), {}, "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command, c.payload), c.expected);
  EXPECT_EQ(refusal(command_of(7), {}, FollowerPlace{0, 2}), "Follower rank 0 is outside the job of 2 processes");
}

// Texts are read up to their field's end even without a terminator.
TEST(FollowerRequest, TextsStayInTheirFields) {
  mox_api::MLAppConstructParams app;
  app.app_id = 5;
  std::memset(app.path, 'p', sizeof app.path);
  app.swappable = 1;
  qv::Result<FollowerRequest> read = read_request(command_of(FuncId::kMLAppConstruct, app), {}, {});
  ASSERT_TRUE(read.is_ok());
  const auto& construct = std::get<ConstructAppRequest>(*read);
  EXPECT_EQ(construct.app_id, 5u);
  EXPECT_EQ(construct.path, std::string(sizeof app.path, 'p'));
  EXPECT_TRUE(construct.swappable);
  EXPECT_FALSE(construct.transpose_weights);

  mox_api::ProfilerParams event = mox_api::ProfilerParams::make(std::string(300, 'e'));
  read = read_request(command_of(FuncId::kStartEvent, event), {}, {});
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(std::get<ProfilerRequest>(*read).text, std::string(255, 'e'));
}

// Rank r of N fills every (N - 1)-th byte from r - 1 with r.
TEST(FollowerRequest, TestTensorPattern) {
  EXPECT_EQ(test_tensor_body({2, 3}, 5),
            (std::vector<std::byte>{std::byte{0}, std::byte{2}, std::byte{0}, std::byte{2}, std::byte{0}}));
  EXPECT_EQ(test_tensor_body({1, 2}, 3), std::vector<std::byte>(3, std::byte{1}));
  EXPECT_TRUE(test_tensor_body({3, 4}, 0).empty());
}

TEST(FollowerRequest, ErrorTextsAndInjectedKind) {
  EXPECT_EQ(cut_error_text("abcdef", 3), "abc");
  EXPECT_EQ(cut_error_text(std::string(5000, 'x'), 10000).size(), 4095u);
  EXPECT_EQ(cut_error_text("ab", 0), "");
  EXPECT_EQ(error_text(qv::Error("inner").and_then("outer")), "outer: inner");
  EXPECT_EQ(injected_failure_kind("18"), qv::optional<uint32_t>(18u));
  for (const char* bad : {"", "x", "18x", "-1", "99999999999"}) EXPECT_FALSE(injected_failure_kind(bad)) << bad;
  EXPECT_FALSE(injected_failure_kind(nullptr));
}

}  // namespace
}  // namespace kivo::mox_follower
