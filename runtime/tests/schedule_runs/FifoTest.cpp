// FIFO streaming by name: control blocks programmed once per AGCU at start,
// commits that move the tail, producer waits and reads, and mock mode.
#include <thread>
#include <utility>

#include "runtime/tests/schedule_runs/RunsFixture.h"

namespace kivo::runtime::test {
namespace {

constexpr uint64_t kBaseOffset = 4096;

// Consumer FIFOs "in0" (AGCU 2, tile 1) and "in1" (AGCU 2, tile 3), producer
// "out0" (AGCU 3, slot 1), all of section 0 on node 0; each FIFO's data is
// the 4-word tensor of its name.
struct FifoProgram : CopyProgram {
  FifoProgram() {
    const uint32_t base = b.Symbol("fifo_base", {64}, kBaseOffset, false);
    uint64_t offset = 1024;
    for (const char* name : {"in0", "in1", "out0"}) {
      const uint32_t symbol = b.Symbol(name, {4}, offset);
      b.p.symbols[symbol].device_format->dtype = fx::DbnSymbolObjType::UINT32;
      b.p.symbols[symbol].host_format = b.p.symbols[symbol].device_format;
      const uint16_t access = name[0] == 'o' ? 1 : 0;  // the program writes producers, reads consumers
      b.p.main_schedule.section_calls[0].args.push_back(b.Arg(symbol, access));
      offset += 512;
    }
    b.p.symbols[base].annotation = fx::kFifoBasePointer;
    fx::Fifo in0;
    in0.agcu = 2;
    in0.byte2 = 1;
    in0.symbol_name = "in0";
    fx::Fifo in1 = in0;
    in1.byte2 = 3;
    in1.byte1 = 1;
    in1.symbol_name = "in1";
    fx::Fifo out0;
    out0.agcu = 3;
    out0.byte1 = 1;
    out0.kind = fx::DbnFifoKind::PRODUCER;
    out0.symbol_name = "out0";
    b.p.host_fifos = {in0, in1, out0};
    // The simulated device knows the sections of schedules of two or more
    // instructions only (those the runtime creates on it).
    b.p.main_schedule.CallSection({1, {}});
  }
};

class FifoTest : public RunsTest {
 protected:
  // The FIFO program on the simulated device, every tensor allocated, after
  // one run whose start recorded instruction counter 40.
  struct Running {
    KivoRuntime::Started started;
    KivoSchedule& schedule;
    zunta_context_t ctx;
  };
  Running StartAndRun() {
    FifoProgram c;
    KivoRuntime::Started started = Start(c.b.p, false, RunParams());
    KivoSchedule& s = *started.second->schedule("");
    AllocateAll(s, *started.first);
    zunta_context_t ctx = started.second->device_context();
    sim().zunta_sim_set_instruction_counter(ctx, 40, 0);
    EXPECT_TRUE(s.run({}, {}, 0, nullptr).is_ok());
    return {std::move(started), s, ctx};
  }

  static zunta_fifo_loc_t location(const KivoSchedule& s, const std::string& name) {
    return fifo_location(s.fifos().at(name).second);
  }
  static buffer_with_shape_t buffer(std::vector<uint32_t>& data) {
    static const uint64_t shape[1] = {4};
    auto layout = ContiguousTensorLayout::owned(qv::span<const uint64_t>(shape, 1), TENSOR_DTYPE_UINT32,
                                                TENSOR_MORDER_RM);
    return {layout, reinterpret_cast<std::byte*>(data.data())};
  }
};

TEST_F(FifoTest, ControlBlocksAreProgrammedOncePerAgcuAndEveryFifoGetsItsAddress) {
  FifoProgram c;
  sim().zunta_sim_enable_call_log(true);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  const KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(count_calls("zunta_setup_fifo"), 2u);
  EXPECT_EQ(count_calls("zunta_get_fifo_address"), 3u);
  const uint64_t a = kDdrBase + kBaseOffset;
  uint64_t base = 0;
  ASSERT_EQ(sim().zunta_sim_fifo_base(runtime->device_context(), 0, 2, &base), ZUNTA_SUCCESS);
  EXPECT_EQ(base, a + 2 * 256);
  ASSERT_EQ(sim().zunta_sim_fifo_base(runtime->device_context(), 0, 3, &base), ZUNTA_SUCCESS);
  EXPECT_EQ(base, a + 3 * 256);
  EXPECT_EQ(*s.calculate_fifo_base_address(3, 5, 0, 0), a + 80 + 768);
  EXPECT_EQ(error_of(s.calculate_fifo_base_address(0, 0, 0, 1)), "No FIFO base pointer symbol found for LVU 1");
  // The device knows each FIFO by the id the reader's record gives it.
  auto state = s.finalization_state();
  EXPECT_EQ(state->device_schedule->fifo_states().size(), 3u);
  EXPECT_EQ(state->device_schedule->fifo_states().at(2).fifo.name, "out0");
}

TEST_F(FifoTest, CommitsMoveTheTailAndProducersAreWaitedOn) {
  // The run records the counter at its start; its instruction moves it on.
  Running r = StartAndRun();
  ASSERT_FALSE(HasFailure());
  KivoSchedule& s = r.schedule;
  zunta_context_t ctx = r.ctx;
  ASSERT_EQ(error_of(s.write_fifo_commit("in0", true, 4)), "<ok>");
  ASSERT_EQ(error_of(s.write_fifo_commit("in0", true, 4)), "<ok>");
  uint64_t tail = 0;
  ASSERT_EQ(sim().zunta_sim_fifo_tail(ctx, location(s, "in0"), &tail), ZUNTA_SUCCESS);
  EXPECT_EQ(tail, 2u);
  EXPECT_EQ(error_of(s.write_fifo_commit("in0", false, 4)), "Non-blocking write_fifo_commit is not yet supported");
  EXPECT_EQ(error_of(s.write_fifo_commit("out0", true, 4)), "Cannot write to producer FIFO 'out0'");
  EXPECT_EQ(error_of(s.write_fifo_commit("nope", true, 4)), "FIFO 'nope' not found in schedule ''");
  // No progress since the run's start: the commit times out with the fixed text.
  sim().zunta_sim_set_instruction_counter(ctx, 40, 0);
  ASSERT_TRUE(s.run({}, {}, 0, nullptr).is_ok());
  sim().zunta_sim_set_instruction_counter(ctx, 40, 0);
  EXPECT_EQ(error_of(s.write_fifo_commit("in1", true, 3)), "Failed while waiting for fifo section to be active.");

  std::vector<uint32_t> data(4, 0);
  EXPECT_EQ(error_of(s.read_from_fifo("in0", buffer(data), true, 3)), "Cannot read from consumer FIFO 'in0'");
  EXPECT_EQ(error_of(s.read_from_fifo("out0", {nullptr, nullptr}, true, 3)), "Invalid buffer provided for FIFO 'out0'");
  EXPECT_EQ(error_of(s.read_from_fifo("out0", buffer(data), false, 3)),
            "read_from_fifo: non-blocking solution is not supported today");
  EXPECT_EQ(error_of(s.wait_on_fifo("out0", 3)), "FIFO wait timeout after 3 polls");
  ASSERT_EQ(sim().zunta_sim_fifo_set_signal(ctx, location(s, "out0"), 1), ZUNTA_SUCCESS);
  EXPECT_TRUE(s.wait_on_fifo("out0", 3).is_ok());
  // A producer read waits for the signal, then reads the FIFO's tensor.
  const uint32_t produced[4] = {0xdeadbeef, 7, 0x80000000, 42};
  ASSERT_EQ(sim().zunta_sim_write_memory(0, address_of(s, "out0"), produced, sizeof(produced)), ZUNTA_SUCCESS);
  ASSERT_EQ(sim().zunta_sim_fifo_set_signal(ctx, location(s, "out0"), 1), ZUNTA_SUCCESS);
  ASSERT_EQ(error_of(s.read_from_fifo("out0", buffer(data), true, 3)), "<ok>");
  EXPECT_EQ(data, std::vector<uint32_t>(produced, produced + 4));
  EXPECT_EQ(error_of(s.read_from_fifo("out0", buffer(data), true, 3)), "FIFO wait timeout after 3 polls");
  EXPECT_EQ(error_of(s.wait_on_fifo("in0", 3)), "Cannot wait on consumer FIFO ID 0");
  EXPECT_EQ(error_of(s.write_to_fifo("out0", buffer(data), true, 3)), "Cannot write to producer FIFO 'out0'");
}

TEST_F(FifoTest, WrittenEntriesLandInTheFifoTensorBeforeTheTailMoves) {
  Running r = StartAndRun();
  ASSERT_FALSE(HasFailure());
  KivoSchedule& s = r.schedule;
  zunta_context_t ctx = r.ctx;
  auto on_device = [&](const std::string& name) {
    std::vector<uint32_t> words(4, 0);
    EXPECT_EQ(sim().zunta_sim_read_memory(0, address_of(s, name), words.data(), 16), ZUNTA_SUCCESS);
    return words;
  };
  auto tail = [&](const std::string& name) {
    uint64_t value = ~uint64_t{0};
    EXPECT_EQ(sim().zunta_sim_fifo_tail(ctx, location(s, name), &value), ZUNTA_SUCCESS);
    return value;
  };

  std::vector<uint32_t> first{1, 0xffffffff, 0x80000000, 0x01020304};
  ASSERT_EQ(error_of(s.write_to_fifo("in0", buffer(first), true, 4)), "<ok>");
  EXPECT_EQ(on_device("in0"), first);
  EXPECT_EQ(tail("in0"), 1u);

  // Two buffered entries and one commit: the second overwrites the first and
  // the tail moves by one; the other FIFO's tensor keeps its entry.
  std::vector<uint32_t> second{5, 6, 7, 8};
  std::vector<uint32_t> third{9, 10, 11, 12};
  ASSERT_EQ(error_of(s.write_fifo_buffer("in1", buffer(second))), "<ok>");
  ASSERT_EQ(error_of(s.write_fifo_buffer("in1", buffer(third))), "<ok>");
  EXPECT_EQ(tail("in1"), 0u);
  ASSERT_EQ(error_of(s.write_fifo_commit("in1", true, 4)), "<ok>");
  EXPECT_EQ(on_device("in1"), third);
  EXPECT_EQ(tail("in1"), 1u);
  EXPECT_EQ(on_device("in0"), first);

  // A non-blocking write still puts the entry on the device, but leaves the
  // tail where it was.
  EXPECT_EQ(error_of(s.write_to_fifo("in0", buffer(second), false, 4)),
            "Non-blocking write_to_fifo is not implemented");
  EXPECT_EQ(on_device("in0"), second);
  EXPECT_EQ(tail("in0"), 1u);

  // A buffer the tensor cannot take fails the data step; nothing moves.
  std::vector<uint32_t> wide(8, 3);
  static const uint64_t wide_shape[1] = {8};
  const buffer_with_shape_t too_wide{
      ContiguousTensorLayout::owned(qv::span<const uint64_t>(wide_shape, 1), TENSOR_DTYPE_UINT32, TENSOR_MORDER_RM),
      reinterpret_cast<std::byte*>(wide.data())};
  const std::string write_error = error_of(s.write_to_fifo("in0", too_wide, true, 4));
  EXPECT_EQ(write_error.rfind("Failed to write data to FIFO symbol 'in0': error: ", 0), 0u) << write_error;
  EXPECT_EQ(on_device("in0"), second);
  EXPECT_EQ(tail("in0"), 1u);
  ASSERT_EQ(sim().zunta_sim_fifo_set_signal(ctx, location(s, "out0"), 1), ZUNTA_SUCCESS);
  const std::string read_error = error_of(s.read_from_fifo("out0", too_wide, true, 3));
  EXPECT_EQ(read_error.rfind("Failed to read data from FIFO symbol 'out0': error: ", 0), 0u) << read_error;
  EXPECT_EQ(wide, std::vector<uint32_t>(8, 3));
}

// A commit's wait spins outside the schedule's lock, reading the counter a
// run records at its start while another thread's runs record it anew; each
// commit that got through moved the tail by one.
TEST_F(FifoTest, CommitsWaitWhileAnotherThreadRuns) {
  Running r = StartAndRun();
  ASSERT_FALSE(HasFailure());
  KivoSchedule& s = r.schedule;
  zunta_context_t ctx = r.ctx;
  constexpr int kRounds = 20;
  std::thread runner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!s.run({}, {}, 0, nullptr).is_ok()) return;
    }
  });
  uint64_t committed = 0;
  for (int i = 0; i < kRounds; ++i) committed += s.write_fifo_commit("in0", true, 4).is_ok() ? 1 : 0;
  runner.join();
  uint64_t tail = ~uint64_t{0};
  ASSERT_EQ(sim().zunta_sim_fifo_tail(ctx, location(s, "in0"), &tail), ZUNTA_SUCCESS);
  EXPECT_EQ(tail, committed);
}

TEST_F(FifoTest, MockModeKnowsNoDeviceFifo) {
  FifoProgram c;
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(s.fifos().size(), 3u);
  EXPECT_EQ(error_of(s.wait_on_fifo("out0", 1)), "FIFO ID 2 not found");
  EXPECT_EQ(error_of(s.write_fifo_commit("in0", true, 1)), "Failed while waiting for fifo section to be active.");
  // The data step does its host-side work; the wait then finds no FIFO.
  AllocateAll(s, *allocator);
  std::vector<uint32_t> data{1, 2, 3, 4};
  const std::string written = error_of(s.write_to_fifo("in0", buffer(data), true, 1));
  EXPECT_EQ(written.rfind("Failed while waiting for fifo section to be active: error: FIFO ID 0 not found", 0), 0u)
      << written;
  EXPECT_EQ(error_of(s.read_from_fifo("out0", buffer(data), true, 1)), "FIFO ID 2 not found");
  EXPECT_EQ(data, (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kivo::runtime::test
