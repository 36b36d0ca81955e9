// A compiled program end to end: load, bind memory, write the input, run
// with an argin, read the output back - on the simulated device (whose
// section 0 copies "x" to "y" adding argin "bias") and in mock mode.
//
// FOLLOW-UP: the input is written and the output read through the
// simulated device's memory hooks; once the runtime's tensor transfers are
// in the library, these steps use KivoRuntime's writes and reads instead.
#include "runtime/tests/schedule_runs/RunsFixture.h"

namespace kivo::runtime::test {
namespace {

using Argins = std::unordered_map<std::string, KivoArgin>;

class EndToEndTest : public RunsTest {
 protected:
  static CopyProgram Program() {
    CopyProgram c;
    // The simulated device knows the sections of schedules of two or more
    // instructions (those the runtime creates on it).
    c.b.p.main_schedule.CallSection({1, {}});
    return c;
  }
};

TEST_F(EndToEndTest, InputsArginsAndOutputsFlowThroughARunOnTheSimulatedDevice) {
  CopyProgram c = Program();
  const zunta_sim_copy_add_s section = c.section();
  sim().zunta_sim_set_copy_add_sections(&section, 1);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  const uint64_t x = address_of(s, "x"), y = address_of(s, "y");
  ASSERT_NE(x, y);

  const uint32_t input[4] = {1, 2, 3, 4};
  ASSERT_EQ(sim().zunta_sim_write_memory(0, x, input, sizeof(input)), ZUNTA_SUCCESS);
  ASSERT_TRUE(s.run(Argins{{"bias", 100}}, {}, 0, nullptr).is_ok());
  uint32_t output[4] = {};
  ASSERT_EQ(sim().zunta_sim_read_memory(0, y, output, sizeof(output)), ZUNTA_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{101, 102, 103, 104}));

  // Rebinding the output moves where the next run writes; an asynchronous
  // run completes on its event.
  ASSERT_TRUE(s.allocate_tensor(*allocator, "y").is_ok());
  const uint64_t y2 = address_of(s, "y");
  ASSERT_NE(y2, y);
  KivoEventHandle event = runtime->create_event_handle();
  ASSERT_TRUE(s.run(Argins{{"bias", 7}}, {}, 1, &event).is_ok());
  runtime->wait_event(event);
  ASSERT_EQ(sim().zunta_sim_read_memory(0, y2, output, sizeof(output)), ZUNTA_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{8, 9, 10, 11}));
}

TEST_F(EndToEndTest, MockModeRunsWithoutTouchingADevice) {
  CopyProgram c = Program();
  const zunta_sim_copy_add_s section = c.section();
  sim().zunta_sim_set_copy_add_sections(&section, 1);
  sim().zunta_sim_enable_call_log(true);
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  ASSERT_TRUE(s.run(Argins{{"bias", 100}}, {}, 0, nullptr).is_ok());
  EXPECT_TRUE(s.finalization_state()->finalized);
  EXPECT_EQ(call_log(), "");
  uint32_t output[4] = {9, 9, 9, 9};
  ASSERT_EQ(sim().zunta_sim_read_memory(0, address_of(s, "y"), output, sizeof(output)), ZUNTA_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kivo::runtime::test
