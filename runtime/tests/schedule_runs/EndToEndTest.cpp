// A compiled program end to end: load, bind memory, write the input, run
// with an argin, read the output back - on the simulated device (whose
// section 0 copies "x" to "y" adding argin "bias") and in mock mode. Inputs
// and outputs move only through the runtime's own tensor writes and reads.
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

  uint32_t input[4] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{"x", input}};
  ASSERT_EQ(error_of(s.set_tensors(write_x, 0, nullptr, nullptr)), "<ok>");
  ASSERT_TRUE(s.run(Argins{{"bias", 100}}, {}, 0, nullptr).is_ok());
  uint32_t output[4] = {};
  const std::pair<std::string, void*> read_y[] = {{"y", output}};
  ASSERT_EQ(error_of(s.get_tensors(read_y, 0, nullptr, nullptr)), "<ok>");
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{101, 102, 103, 104}));
  EXPECT_EQ(std::vector<uint32_t>(input, input + 4), (std::vector<uint32_t>{1, 2, 3, 4}));

  // Rebinding the output moves where the next run writes; an asynchronous
  // run completes on its event, and the runtime reads the rebound tensor.
  ASSERT_TRUE(s.allocate_tensor(*allocator, "y").is_ok());
  const uint64_t y2 = address_of(s, "y");
  ASSERT_NE(y2, y);
  KivoEventHandle event = runtime->create_event_handle();
  ASSERT_TRUE(s.run(Argins{{"bias", 7}}, {}, 1, &event).is_ok());
  runtime->wait_event(event);
  auto rebound = s.tensor("y");
  ASSERT_TRUE(rebound.is_ok());
  const KivoRuntime::TensorPair read_rebound[] = {{std::ref(*rebound), output}};
  ASSERT_EQ(error_of(runtime->get_tensors(read_rebound, 0, nullptr, nullptr)), "<ok>");
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{8, 9, 10, 11}));
}

// A one-instruction schedule gets no device schedule of the runtime's making:
// the device runs the DBN's own. A run reported done must have moved the data.
TEST_F(EndToEndTest, AOneInstructionRunReportedDoneHasRunItsSection) {
  CopyProgram c;
  const zunta_sim_copy_add_s section = c.section();
  sim().zunta_sim_set_copy_add_sections(&section, 1);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  ASSERT_EQ(s.instruction_count(), 1u);
  AllocateAll(s, *allocator);
  uint32_t input[4] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{"x", input}};
  ASSERT_EQ(error_of(s.set_tensors(write_x, 0, nullptr, nullptr)), "<ok>");
  uint32_t before[4] = {};
  const std::pair<std::string, void*> read_before[] = {{"y", before}};
  ASSERT_EQ(error_of(s.get_tensors(read_before, 0, nullptr, nullptr)), "<ok>");

  const qv::Result<void> run = s.run(Argins{{"bias", 100}}, {}, 0, nullptr);
  uint32_t output[4] = {};
  const std::pair<std::string, void*> read_y[] = {{"y", output}};
  ASSERT_EQ(error_of(s.get_tensors(read_y, 0, nullptr, nullptr)), "<ok>");
  if (run.is_ok()) {
    EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{101, 102, 103, 104}));
  } else {
    EXPECT_EQ(error_of(run), "Failed to run schedule !");
    EXPECT_EQ(std::vector<uint32_t>(output, output + 4), std::vector<uint32_t>(before, before + 4));
  }
}

TEST_F(EndToEndTest, MockModeRunsWithoutTouchingADevice) {
  CopyProgram c = Program();
  const zunta_sim_copy_add_s section = c.section();
  sim().zunta_sim_set_copy_add_sections(&section, 1);
  sim().zunta_sim_enable_call_log(true);
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  // Writes and reads do their host-side work only: the read has no device to
  // fill the buffer from, so it keeps what the caller put there.
  uint32_t input[4] = {1, 2, 3, 4};
  const std::pair<std::string, void*> write_x[] = {{"x", input}};
  ASSERT_EQ(error_of(s.set_tensors(write_x, 0, nullptr, nullptr)), "<ok>");
  ASSERT_TRUE(s.run(Argins{{"bias", 100}}, {}, 0, nullptr).is_ok());
  EXPECT_TRUE(s.finalization_state()->finalized);
  uint32_t output[4] = {9, 9, 9, 9};
  const std::pair<std::string, void*> read_y[] = {{"y", output}};
  ASSERT_EQ(error_of(s.get_tensors(read_y, 0, nullptr, nullptr)), "<ok>");
  EXPECT_EQ(std::vector<uint32_t>(output, output + 4), (std::vector<uint32_t>{9, 9, 9, 9}));
  EXPECT_EQ(std::vector<uint32_t>(input, input + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(call_log(), "");
}

}  // namespace
}  // namespace kivo::runtime::test
