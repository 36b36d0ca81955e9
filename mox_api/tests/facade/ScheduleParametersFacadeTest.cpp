// The facade's input validity, tensor views, host attributes, argins and
// counters: the single-process forms forward to the implementation; in
// scale-out mode the view operations are refused, and what the followers
// could not be sent (a name too long for its field, an unknown counter type
// or schedule) is refused before anything is sent. The followers' counters
// merge into the leader's by a bitwise OR.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/facade/FollowerCounters"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"

namespace kivo::mox_api::test {
namespace {

// s0's inputs are {"x", ""}, s1's {"h", "x"}.
TEST(ScheduleParametersFacadeTest, SingleProcessForwardsToTheImplementation) {
  for (const auto& [pmi_size, flag] : SingleProcessModes()) {
    SCOPED_TRACE(pmi_size == nullptr ? "unset" : pmi_size);
    InAccessCase(true, [&](AccessCase& c) {
      EnterScaleOut(pmi_size, flag);
      c.app->dbn_info->schedule_argins["s0"] = {{"dbn_0_mode_argin0", 5}};
      CheckpointLock lock = Wrap(c);
      runtime::WriteGuard<Checkpoint> ckpt = lock->write();
      const CheckpointImpl& impl = *ckpt->impl;

      const int32_t s1_before = Invalid(impl, 1);
      ckpt->mark_input_valid("h");
      EXPECT_EQ(Invalid(impl, 1), s1_before - 1);
      ckpt->mark_schedule_inputs_valid(std::string("s0"));
      EXPECT_EQ(Invalid(impl, 0), 0);
      EXPECT_GT(Invalid(impl, 1), 0);
      ckpt->mark_schedule_inputs_valid(qv::nullopt);
      EXPECT_EQ(Invalid(impl, 1), 0);

      EXPECT_FALSE(ckpt->is_tensor_validated("w_hbm"));
      auto view = ckpt->mox_tensor("w_hbm", nullptr);
      ASSERT_EQ(Message(view), "ok");
      EXPECT_TRUE(ckpt->is_tensor_validated("w_hbm"));
      EXPECT_EQ(FirstMessage(ckpt->activate_tensors({{"w_hbm", std::cref(*view)}})), "ok");

      EXPECT_EQ(FirstMessage(ckpt->set_host_attributes({{"mode", 3}})), "ok");
      EXPECT_EQ(FirstMessage(ckpt->set_argins({}, "nope")),
                "Schedule nope not found! The program's schedules: \"s0\", \"s1\".");
      EXPECT_EQ(FirstMessage(ckpt->set_argins({{"mode_argin0", 11}}, "s0")), "ok");
      EXPECT_EQ(Message(ckpt->get_runtime_counters("nope", 0, "instr")),
                "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
      EXPECT_EQ(Message(ckpt->get_runtime_counters("s1", 0, "cycles")),
                Message(impl.get_runtime_counters("s1", 0, "cycles")));
    });
  }
}

// Nothing here may reach the broadcast: without MPI this process could not
// make it.
TEST(ScheduleParametersFacadeTest, ScaleOutRefusesBeforeAnythingIsSent) {
  InAccessCase(true, [](AccessCase& c) {
    CheckpointLock lock = Wrap(c);
    runtime::WriteGuard<Checkpoint> ckpt = lock->write();
    ASSERT_EQ(Message(ckpt->mox_tensor("w_hbm", nullptr)), "ok");  // validated before scale-out
    EnterScaleOut("2", true);
    EXPECT_EQ(thrown_text([&] { (void)ckpt->is_tensor_validated("w_hbm"); }),
              "[mox_api][error]: is_tensor_validated: not implemented");
    EXPECT_EQ(thrown_text([&] { (void)ckpt->mox_tensor("w_hbm", nullptr); }),
              "[mox_api][error]: mox_tensor: not implemented");
    EXPECT_EQ(thrown_text([&] { (void)ckpt->activate_tensors({}); }),
              "[mox_api][error]: activate_tensors: not implemented");

    // A name the followers cannot be given marks nothing, here either.
    const int32_t s1_before = Invalid(*ckpt->impl, 1);
    const std::string too_long(300, 'h');
    const std::string refused = "The name of 300 bytes does not fit its field of 256 bytes (at most 255 bytes)";
    EXPECT_EQ(thrown_text([&] { ckpt->mark_input_valid(too_long); }), "[mox_api][error]: " + refused);
    EXPECT_EQ(thrown_text([&] { ckpt->mark_schedule_inputs_valid(too_long); }), "[mox_api][error]: " + refused);
    EXPECT_EQ(Invalid(*ckpt->impl, 1), s1_before);

    EXPECT_EQ(Message(ckpt->get_runtime_counters("s1", 0, "cycles")),
              "Invalid counter type, choose from: [\"all\", \"instr\", \"bandwidth\", \"metapipe\", \"startdone\"]");
    const std::string schedules = " The program's schedules: \"s0\", \"s1\".";
    EXPECT_EQ(Message(ckpt->get_runtime_counters("nope", 0, "instr")), "Unknown schedule: \"nope\"!" + schedules);
    EXPECT_EQ(Message(ckpt->get_runtime_counters(too_long, 0, "instr")),
              "Unknown schedule: \"" + too_long + "\"!" + schedules);
    EXPECT_EQ(Message(ckpt->set_argins({}, too_long)),
              "The schedule name of 300 bytes does not fit its field of 256 bytes (at most 255 bytes)");
  });
}

std::unique_ptr<std::byte[]> Words(const std::vector<uint64_t>& words) {
  auto bytes = std::make_unique<std::byte[]>(words.size() * 8);
  if (!words.empty()) std::memcpy(bytes.get(), words.data(), words.size() * 8);
  return bytes;
}

// The followers' answers as the dispatcher combines them, then the merge.
qv::Result<std::map<std::string, uint64_t>> Merged(const std::map<std::string, uint64_t>& leader,
                                                   const std::vector<std::vector<uint64_t>>& followers, uint64_t n) {
  DataBuilder combined(n * 8);
  uint32_t rank = 1;
  for (const auto& answer : followers) combined.add_response(rank++, answer.size() * 8, Words(answer));
  auto buffer = combined.produce();
  if (!buffer.is_ok()) return std::move(buffer).take_error();
  return follower_counters_internal::merge_counters(leader, buffer->get(), n);
}

TEST(ScheduleParametersFacadeTest, FollowerCountersMergeByBitwiseOr) {
  struct Case {
    const char* what;
    std::map<std::string, uint64_t> leader;
    std::vector<std::vector<uint64_t>> followers;
    std::map<std::string, uint64_t> merged;
  };
  const std::vector<Case> cases = {
      {"0x0F | 0xF0", {{"a", 0x0F}, {"b", 1}}, {{0xF0, 0}}, {{"a", 0xFF}, {"b", 1}}},
      {"two followers, not a sum", {{"a", 0}}, {{3}, {5}}, {{"a", 7}}},
      {"in ascending name order", {{"b", 0}, {"a", 0}}, {{1, 2}}, {{"a", 1}, {"b", 2}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto merged = Merged(k.leader, k.followers, k.followers.front().size());
    ASSERT_EQ(Message(merged), "ok");
    EXPECT_EQ(*merged, k.merged);
  }
  // More leader counters than the followers were asked for: the buffer has
  // nothing for the rest.
  EXPECT_EQ(Message(Merged({{"a", 1}, {"b", 2}}, {{4}}, 1)),
            "The leader read 2 counters but the followers were asked for 1");
  const std::string short_answer = Message(Merged({{"a", 1}}, {{4}, {}}, 1));
  EXPECT_EQ(short_answer.rfind("Error on Rank 2: ", 0), 0u) << short_answer;
  EXPECT_NE(short_answer.find("The follower sent 0 bytes of the 8 bytes asked for"), std::string::npos);
}

}  // namespace
}  // namespace kivo::mox_api::test
