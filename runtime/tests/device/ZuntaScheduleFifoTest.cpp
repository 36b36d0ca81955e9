// FIFO control of device schedules through the simulated device.
#include "runtime/src/lib/device/ZuntaSchedule"
#include "runtime/tests/device/DeviceFixture.h"

namespace kivo::runtime::device_test {
namespace {

// Base address handed to setup_fifo for the AGCU. Slot 0 sits at the base itself and slot 1 sits
// 16 bytes further on.
constexpr uint64_t kBase = 0xA000;

// Consumer FIFO 1 (host writes) and producer FIFO 2 (host reads), both in
// AGCU 2 of tile 4 on node 0; FIFO 3 has an unknown direction.
// The DBN reader's record of a FIFO at AGCU `agcu`, slot `slot`, tile `tile`
// of node `node` (the record's fields are named by their stored place).
dbn_api::Fifo make_fifo(int32_t agcu, int32_t slot, int32_t tile, uint32_t node, int32_t direction, uint32_t id,
                        const std::string& name) {
  dbn_api::Fifo fifo;
  fifo.agcu = agcu;
  fifo.byte1 = slot;
  fifo.byte2 = tile;
  fifo.word4 = node;
  fifo.kind = direction;
  fifo.index = id;
  fifo.name = name;
  return fifo;
}

// Slot and id are separate: the slot decides the address, while the id is the key under which the
// schedule keeps the FIFO's state.
const dbn_api::Fifo kConsumer = make_fifo(2, 0, 4, 0, 0, 1, "in0");
const dbn_api::Fifo kProducer = make_fifo(2, 1, 4, 0, 1, 2, "out0");
// Direction 2 is neither 0 nor 1. Tail updates and waits both refuse it, so neither check may
// treat an unknown direction as its own.
const dbn_api::Fifo kOdd = make_fifo(2, 2, 4, 0, 2, 3, "odd");

// payload_if gives null when the error carries something other than a string; the placeholder then
// makes the comparison fail with readable text.
std::string message_of(const qv::Error& error) {
  const std::string* text = error.payload_if<std::string>();
  return text != nullptr ? *text : "<no text>";
}

// Turns any result into text, so one comparison covers both outcomes: an unexpected success shows
// up as "<ok>". The error is dereferenced only once is_ok() has said no.
template <typename T>
std::string error_of(const qv::Result<T>& result) {
  return result.is_ok() ? "<ok>" : message_of(*result.error());
}

class FifoTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    schedule_ = std::make_unique<ZuntaSchedule>(host_, name_, std::vector<DeviceSectionCall>{{1, {}, {}}});
    // Defined on the device, which runs only schedules whose sections it knows.
    schedule_->create_schedule({});
    // Node 0, tile 4, AGCU 2. This has to come before the address queries below, because the
    // device refuses an address for an AGCU whose block was not set up.
    ASSERT_TRUE(schedule_->setup_fifo(0, 4, 2, kBase).is_ok());
    for (const dbn_api::Fifo& fifo : {kConsumer, kProducer, kOdd}) ASSERT_TRUE(schedule_->update_fifo_address(fifo).is_ok());
  }
  void TearDown() override {
    // The schedule goes first, while the device context it was created in still exists.
    schedule_.reset();
    DeviceTest::TearDown();
  }

  // Makes the next run record `counter` as its start.
  void set_start_counter(uint32_t counter) {
    // With a step of 0 the counter stands still between reads, so the run records exactly this
    // value.
    sim().zunta_sim_set_instruction_counter(ctx(), counter, 0);
    ASSERT_TRUE(schedule_->run({}, 0, nullptr).is_ok());
    ASSERT_EQ(schedule_->start_counter(), counter);
  }
  // Counts how often the counter read appears in the call log, so a test must call
  // start_call_log() first. Reads made before that, such as the one in set_start_counter(), are
  // not counted.
  size_t counter_reads() {
    const std::string log = call_log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find("zunta_fifo_get_instr_ctr", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  std::string name_ = "stream";
  std::unique_ptr<ZuntaSchedule> schedule_;
};

TEST_F(FifoTest, AddressesAndSignalWordsComeFromTheDevice) {
  // All three are kept, the one of unknown direction included: the direction is not checked until
  // a FIFO is used.
  ASSERT_EQ(schedule_->fifo_states().size(), 3u);
  const ZuntaSchedule::FifoState& consumer = schedule_->fifo_states().at(1);
  EXPECT_EQ(consumer.address, kBase);
  EXPECT_EQ(consumer.fifo.name, "in0");
  EXPECT_EQ(schedule_->fifo_states().at(2).address, kBase + 16);
  uint64_t base = 0;
  ASSERT_EQ(sim().zunta_sim_fifo_base(ctx(), 0, 2, &base), ZUNTA_SUCCESS);
  EXPECT_EQ(base, kBase);

  // A FIFO of an AGCU whose control block was never set up has no address.
  const dbn_api::Fifo elsewhere = make_fifo(5, 0, 4, 0, 0, 9, "lost");
  qv::Result<void> result = schedule_->update_fifo_address(elsewhere);
  EXPECT_EQ(error_of(result), "Failed to get FIFO address for 'lost': error code 3");
  // A failed query leaves no entry behind, so id 9 stays unknown to later calls.
  EXPECT_EQ(schedule_->fifo_states().count(9), 0u);

  sim().zunta_sim_fail_calls("zunta_setup_fifo", 1, ZUNTA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(error_of(schedule_->setup_fifo(0, 4, 2, kBase)), "Failed to setup FIFO CSRs for AGCU/TILE/NODE:2/4/0 error code 6");
}

TEST_F(FifoTest, UnknownIdsAndWrongDirectionsAreRefused) {
  EXPECT_EQ(error_of(schedule_->update_fifo_tail(9, 1)), "FIFO ID 9 not found");
  EXPECT_EQ(error_of(schedule_->wait_on_fifo(9, 1)), "FIFO ID 9 not found");
  EXPECT_EQ(error_of(schedule_->update_fifo_tail(2, 1)), "Cannot update tail of producer FIFO ID 2");
  // Reading the counter and waiting for write readiness refuse a FIFO with the same text as a tail
  // update, so this message does not tell which of the three calls failed.
  EXPECT_EQ(error_of(schedule_->get_instruction_counter(2)), "Cannot update tail of producer FIFO ID 2");
  EXPECT_EQ(error_of(schedule_->fifo_write_ready(3, 0, 1, true)), "Cannot update tail of producer FIFO ID 3");
  EXPECT_EQ(error_of(schedule_->wait_on_fifo(1, 1)), "Cannot wait on consumer FIFO ID 1");
  EXPECT_EQ(error_of(schedule_->wait_on_fifo(3, 1)), "Cannot wait on consumer FIFO ID 3");
}

TEST_F(FifoTest, TailsAdvanceOnTheDevice) {
  ASSERT_TRUE(schedule_->update_fifo_tail(1, 1).is_ok());
  ASSERT_TRUE(schedule_->update_fifo_tail(1, 2).is_ok());
  uint64_t tail = 0;
  ASSERT_EQ(sim().zunta_sim_fifo_tail(ctx(), fifo_location(kConsumer), &tail), ZUNTA_SUCCESS);
  // The second argument is an increment, not a position: 1 and then 2 leave the tail at 3.
  EXPECT_EQ(tail, 3u);
  sim().zunta_sim_fail_calls("zunta_update_fifo_tail", 1, ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(error_of(schedule_->update_fifo_tail(1, 1)), "Failed to update FIFO tail: error code 1");
}

TEST_F(FifoTest, WaitForDataTakesTheSignalAndClearsIt) {
  volatile uint64_t* signal = schedule_->fifo_states().at(2).signal_word;
  ASSERT_EQ(sim().zunta_sim_fifo_set_signal(ctx(), fifo_location(kProducer), 7), ZUNTA_SUCCESS);
  ASSERT_TRUE(schedule_->wait_on_fifo(2, 0).is_ok());
  EXPECT_EQ(*signal, 0u);
  // The first wait took the 7 and zeroed the word, so this one finds no data and gives up at its
  // limit. If the word were not cleared, the same signal would be taken twice.
  EXPECT_EQ(error_of(schedule_->wait_on_fifo(2, 3)), "FIFO wait timeout after 3 polls");
  EXPECT_EQ(*signal, 0u);
}

// A device library that answers an address query with a null signal word:
// waiting on that FIFO is an error, not a read through null.
utils::CompatibleZuntaRuntime& table_without_signal_words() {
  // Works on a copy of the bound table with one entry replaced, so bound_runtime() keeps the real
  // function for the other tests.
  static utils::CompatibleZuntaRuntime table = [] {
    utils::CompatibleZuntaRuntime copy = bound_runtime();
    copy.zunta_get_fifo_address = [](zunta_context_t ctx, zunta_fifo_loc_t loc, uint64_t* address,
                                     volatile uint64_t** signal_word, bool async, uint64_t queue_id,
                                     event_handle_t* event) {
      // The real query runs first, so the status and address are the device's own; the signal word
      // is nulled only afterwards.
      const zunta_errno_t status =
          bound_runtime().zunta_get_fifo_address(ctx, loc, address, signal_word, async, queue_id, event);
      *signal_word = nullptr;
      return status;
    };
    return copy;
  }();
  return table;
}

class HostWithoutSignalWords : public TestHost {
 public:
  utils::CompatibleZuntaRuntime* zunta_runtime() const override { return &table_without_signal_words(); }
};

TEST_F(FifoTest, WaitWithoutASignalWordIsAnError) {
  // Shares the fixture's device context, where SetUp has already set up the FIFO block, so this
  // second schedule can query an address without being created. It is declared before the schedule
  // and therefore outlives it.
  HostWithoutSignalWords host;
  host.context = ctx();
  ZuntaSchedule schedule(host, name_, std::vector<DeviceSectionCall>{{1, {}, {}}});
  ASSERT_TRUE(schedule.update_fifo_address(kProducer).is_ok());
  // The null word is accepted and stored here; the error comes when something waits on it.
  EXPECT_EQ(schedule.fifo_states().at(2).signal_word, nullptr);
  EXPECT_EQ(error_of(schedule.wait_on_fifo(2, 1)), "FIFO ID 2 has no signal word to wait on");
}

TEST_F(FifoTest, RunsRecordTheCounterOfTheFirstReadableFifo) {
  sim().zunta_sim_set_instruction_counter(ctx(), 41, 0);
  ASSERT_TRUE(schedule_->run({}, 0, nullptr).is_ok());
  EXPECT_EQ(schedule_->start_counter(), 41u);
  // Unreadable counters leave the start where it was.
  sim().zunta_sim_set_instruction_counter(ctx(), 50, 0);
  sim().zunta_sim_fail_calls("zunta_fifo_get_instr_ctr", 1, ZUNTA_ERROR_INVALID_ARGUMENT);
  // Failing to read the counter does not fail the run.
  ASSERT_TRUE(schedule_->run({}, 0, nullptr).is_ok());
  EXPECT_EQ(schedule_->start_counter(), 41u);
}

TEST_F(FifoTest, WriteReadyAlreadyMetReadsOnce) {
  // With the start at 10, instruction 3 needs the counter to be at least 3 + 1 past it. The first
  // read gives 14, which is 4 past, so no polling follows.
  set_start_counter(10);
  sim().zunta_sim_set_instruction_counter(ctx(), 14, 1);
  start_call_log();
  ASSERT_TRUE(schedule_->fifo_write_ready(1, 3, 5, false).is_ok());  // 14 - 10 >= 3 + 1
  EXPECT_EQ(counter_reads(), 1u);
}

TEST_F(FifoTest, WriteReadyCountsWithWrapAround) {
  // The distance is taken modulo 2^32: 5 - 4294967290 gives 11. Instruction 10 needs 11 and
  // passes; instruction 11 needs 12 and times out, as a step of 0 keeps the counter still.
  set_start_counter(4294967290u);
  sim().zunta_sim_set_instruction_counter(ctx(), 5, 0);  // 11 past the start
  EXPECT_TRUE(schedule_->fifo_write_ready(1, 10, 1, false).is_ok());
  EXPECT_EQ(error_of(schedule_->fifo_write_ready(1, 11, 2, false)),
            "FIFO write ready timeout: instruction counter did not reach expected value (instr_id=11, "
            "start_ctr=4294967290) after 2 polls");
}

TEST_F(FifoTest, AnyProgressFromTheLastCounterWrapsToZero) {
  // After 4294967295 comes 0, which is smaller as a number and yet one step ahead. A plain
  // "greater than the start" test would never see it.
  set_start_counter(4294967295u);
  sim().zunta_sim_set_instruction_counter(ctx(), 0, 0);
  EXPECT_TRUE(schedule_->fifo_write_ready(1, 0, 1, true).is_ok());
}

TEST_F(FifoTest, WriteReadySucceedsOnTheLastAllowedPoll) {
  set_start_counter(0);
  // Reads give 0, 1, 2, 3 ...: ready once the counter reaches 3, on poll 3.
  sim().zunta_sim_set_instruction_counter(ctx(), 0, 1);
  start_call_log();
  EXPECT_TRUE(schedule_->fifo_write_ready(1, 2, 3, false).is_ok());
  // One check before polling reads 0, then three polls read 1, 2 and 3. Instruction 2 needs a
  // distance of 3, so the limit of 3 is just enough, and below a limit of 2 ends at counter 2.
  EXPECT_EQ(counter_reads(), 4u);
  sim().zunta_sim_set_instruction_counter(ctx(), 0, 1);
  EXPECT_EQ(error_of(schedule_->fifo_write_ready(1, 2, 2, false)),
            "FIFO write ready timeout: instruction counter did not reach expected value (instr_id=2, start_ctr=0) "
            "after 2 polls");
  // A limit of 0 means 4294967295 polls.
  sim().zunta_sim_set_instruction_counter(ctx(), 0, 1);
  // Needs the counter at 1000, so a limit of 0 taken literally would time out here.
  EXPECT_TRUE(schedule_->fifo_write_ready(1, 999, 0, false).is_ok());
  sim().zunta_sim_set_instruction_counter(ctx(), 0, 1);
  sim().zunta_sim_fail_calls("zunta_fifo_get_instr_ctr", 1, ZUNTA_ERROR_NOT_FOUND);
  // A failed read ends the wait at once with the device's error code. Just one failure is
  // injected, so a loop that retried would have gone on reading.
  EXPECT_EQ(error_of(schedule_->fifo_write_ready(1, 2, 3, false)), "Failed to get instruction counter: error code 3");
}

// In mock mode the setup calls succeed without storing anything, so each later use of a FIFO
// reports an unknown id, whatever its direction.
TEST(FifoMock, EveryFifoIdIsUnknown) {
  TestHost host(/*mock=*/true);
  const std::string name = "stream";
  ZuntaSchedule schedule(host, name, std::vector<DeviceSectionCall>{{1, {}, {}}});
  EXPECT_TRUE(schedule.setup_fifo(0, 4, 2, kBase).is_ok());
  EXPECT_TRUE(schedule.update_fifo_address(kConsumer).is_ok());
  EXPECT_TRUE(schedule.fifo_states().empty());
  EXPECT_EQ(error_of(schedule.update_fifo_tail(1, 1)), "FIFO ID 1 not found");
  EXPECT_EQ(error_of(schedule.wait_on_fifo(2, 1)), "FIFO ID 2 not found");
  EXPECT_EQ(error_of(schedule.fifo_write_ready(1, 0, 1, true)), "FIFO ID 1 not found");
  EXPECT_EQ(error_of(schedule.get_instruction_counter(1)), "FIFO ID 1 not found");
}

}  // namespace
}  // namespace kivo::runtime::device_test
