// Runtime construction and teardown: mock mode and the simulated device.
#include <cstdlib>

#include "runtime/tests/kivo_runtime/RuntimeFixture.h"

namespace kivo::runtime::test {
namespace {

// Tests that look at teardown hold the runtime in an inner block and read the call log after it,
// so the log then also holds what destroying the runtime did.
class ConstructionTest : public RuntimeTest {
 protected:
  // The reset must succeed before anything else runs, hence the ASSERT. The log is cleared before
  // it is switched on, so a test reads just the calls made since its own set-up.
  void SetUp() override {
    ASSERT_EQ(sim().zunta_sim_reset(), ZUNTA_SUCCESS);
    sim().zunta_sim_clear_call_log();
    sim().zunta_sim_enable_call_log(true);
  }
  // Logging is a setting of the simulator, not of the fixture object, so it is switched off here
  // rather than left on for whatever runs next.
  void TearDown() override { sim().zunta_sim_enable_call_log(false); }

  // main: two section calls; "one": a single call; "none": empty.
  ProgramBuilder Program() {
    // x and y are the two host tensors behind the dictionary count of 2 in the device test. The
    // main schedule is looked up as "" in the runtime but as "main" on the device.
    ProgramBuilder b;
    const uint32_t x = b.Symbol("x", {4, 4}, 0);
    const uint32_t y = b.Symbol("y", {4}, 256);
    b.p.main_schedule.CallSection({0, {b.Arg(x, 0), b.Arg(y, 1)}});
    b.p.main_schedule.CallSection({1, {b.Arg(y, 0)}});
    b.NewSchedule("one").CallSection({2, {b.Arg(x, 1)}});
    b.NewSchedule("none");
    return b;
  }
};

TEST_F(ConstructionTest, MockModeMakesScheduleObjectsAndNoDeviceCall) {
  // The environment belongs to the whole process and DynamicRankSetsCommunicationVariables leaves
  // this variable set, so it is removed first; otherwise the null check below could fail on an old
  // value.
  unsetenv("ZUNTA_CCL_LVUCONN");
  KivoRuntimeParameters params = Params();
  // On a device start a rank of 0 does set the variables. Giving it here makes the null check
  // below prove that mock mode skips them.
  params.dynamic_rank = 0;
  {
    auto [allocator, runtime] = Start(Program().p, true, params);
    EXPECT_TRUE(runtime->mock());
    EXPECT_EQ(runtime->zunta_runtime(), nullptr);
    // Three are the main schedule, "one" and "none"; a schedule without calls still gets its
    // object.
    EXPECT_EQ(runtime->schedules().size(), 3u);
    EXPECT_EQ(runtime->all_schedules().size(), 3u);
    EXPECT_EQ(runtime->schedule("")->instruction_count(), 2u);
    EXPECT_EQ(runtime->schedule("one")->instruction_count(), 1u);
    EXPECT_EQ(runtime->schedule("none")->instruction_count(), 0u);
    // In mock mode the communication variables are not set either.
    EXPECT_EQ(std::getenv("ZUNTA_CCL_LVUCONN"), nullptr);
    // The total is params.num_queues plus two, and ids start at 0, so the auxiliary queue has the
    // last id, 4 - 1 = 3.
    EXPECT_EQ(runtime->num_queues(), 4u);
    EXPECT_EQ(runtime->auxiliary_queue_id(), 3u);
  }
  // Read after the runtime is gone, so neither start nor teardown may have reached the device.
  EXPECT_EQ(call_log(), "");
}

TEST_F(ConstructionTest, SimulatedDeviceSessionSchedulesAndTeardown) {
  KivoRuntimeParameters params = Params();
  std::string path;
  {
    fx::Program program = Program().p;
    path = Write(program);
    auto started = KivoRuntime::initialize(path, profiler_, false, params);
    ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
    // A reference into started, which keeps ownership: the runtime lives until this block ends,
    // and the teardown checks rely on that.
    auto& runtime = started->second;
    ASSERT_NE(runtime->device_context(), nullptr);
    uint32_t session_arg = 0;
    uint64_t queues = 0, vsnodes = 0;
    ASSERT_EQ(sim().zunta_sim_session(runtime->device_context(), &session_arg, &queues, &vsnodes), ZUNTA_SUCCESS);
    EXPECT_EQ(queues, params.num_queues + 2);
    // One dictionary record per host tensor.
    EXPECT_EQ(sim().zunta_sim_tensor_prop_count(runtime->device_context()), 2u);
    zunta_tensor_prop_s prop{};
    ASSERT_EQ(sim().zunta_sim_tensor_prop(runtime->device_context(), "x", &prop), ZUNTA_SUCCESS);
    EXPECT_EQ(prop.element_size, 4u);
    // 4 x 4 = 16 elements, a count of elements and not of bytes.
    EXPECT_EQ(prop.element_count, 16u);
    EXPECT_EQ(prop.rank, 2u);
    EXPECT_EQ(prop.dims[0], 4u);
    // x has rank 2, so index 2 is the first unused dimension and must be zero.
    EXPECT_EQ(prop.dims[2], 0u);
    EXPECT_NE(runtime->diag_attr(), nullptr);  // 4.8 and later

    // Recreate rule: "main" (two instructions) was recreated; "one" (a single
    // instruction, already allocated) and "none" were left alone.
    zunta_sim_schedule_info_s info{};
    EXPECT_EQ(sim().zunta_sim_schedule_info(runtime->device_context(), "main", &info), ZUNTA_SUCCESS);
    EXPECT_EQ(info.defined, 1u);
    EXPECT_EQ(info.num_sections, 2u);
    EXPECT_TRUE(runtime->schedule("")->schedule_allocated());
    EXPECT_TRUE(runtime->schedule("one")->schedule_allocated());
    EXPECT_FALSE(runtime->schedule("none")->schedule_allocated());
    const std::string log = call_log();
    EXPECT_NE(log.find("zunta_create_dist(" + path + ", queues=4, vsnodes=0)"), std::string::npos) << log;
    // The schedule name is matched without what follows it, so a creation of "one" would be found
    // whatever its other arguments are. It counts as allocated above although the runtime never
    // created it.
    EXPECT_EQ(log.find("zunta_create_schedule(one"), std::string::npos) << log;
    EXPECT_NE(log.find("zunta_create_diag_attr"), std::string::npos) << log;
    // Drops the start-up calls so that the log read after the block holds the teardown alone.
    sim().zunta_sim_clear_call_log();
  }
  // Teardown: the schedules' device schedules go before the session.
  const std::string log = call_log();
  const size_t schedule = log.find("zunta_destroy_schedule");
  // The newline matters: "zunta_destroy" is also the beginning of "zunta_destroy_schedule", so
  // without it both searches would stop at the same position and the order check would fail.
  const size_t session = log.find("zunta_destroy\n");
  // A failed find gives npos, the largest size_t. A missing session call would therefore pass the
  // comparison below, so both positions are checked first.
  ASSERT_NE(schedule, std::string::npos) << log;
  ASSERT_NE(session, std::string::npos) << log;
  EXPECT_LT(schedule, session) << log;
  EXPECT_EQ(sim().zunta_sim_live_sessions(), 0u);
}

TEST_F(ConstructionTest, OlderDeviceRuntimeUsesPlainCreateAndNoDiagnostics) {
  KivoRuntimeParameters params = Params();
  // Just below 4.8, the first version with diagnostics.
  params.zunta_runtime_version = {4, 7, 0};
  {
    auto [allocator, runtime] = Start(Program().p, false, params);
    EXPECT_EQ(runtime->diag_attr(), nullptr);
  }
  const std::string log = call_log();
  // The parenthesis keeps this from matching zunta_create_dist or zunta_create_schedule, which
  // share the prefix.
  EXPECT_NE(log.find("zunta_create("), std::string::npos) << log;
  EXPECT_EQ(log.find("zunta_create_dist"), std::string::npos) << log;
  EXPECT_EQ(log.find("diag_attr"), std::string::npos) << log;
}

TEST_F(ConstructionTest, MetadataPathRecreatesEverySchedule) {
  KivoRuntimeParameters params = Params();
  // The program is written to the metadata file, while the runtime is started with another path,
  // device.dbn, and must report that one as its DBN path.
  const std::string metadata = Write(Program().p);
  params.dbn_metadata_path = metadata;
  auto started = KivoRuntime::initialize(dir_.File("device.dbn"), profiler_, false, params);
  ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
  auto& runtime = started->second;
  EXPECT_EQ(runtime->dbn_path(), dir_.File("device.dbn"));
  // With a metadata path the dictionary holds a single placeholder record instead of one each for
  // x and y.
  EXPECT_EQ(sim().zunta_sim_tensor_prop_count(runtime->device_context()), 1u);
  zunta_tensor_prop_s prop{};
  EXPECT_EQ(sim().zunta_sim_tensor_prop(runtime->device_context(), "dummy_symbol", &prop), ZUNTA_SUCCESS);
  // "one" has a single instruction and is left alone in an ordinary start; here it must be created
  // as well.
  EXPECT_NE(call_log().find("zunta_create_schedule(one"), std::string::npos);
}

TEST_F(ConstructionTest, DynamicRankSetsCommunicationVariables) {
  // A marker value: it survives the first start, which sets no rank, and is overwritten with "1"
  // by the second. Rank 0 thus counts as a rank that was given.
  setenv("ZUNTA_CCL_LVUCONN", "keep", 1);
  KivoRuntimeParameters params = Params();
  { auto started = Start(Program().p, false, params); }
  EXPECT_STREQ(std::getenv("ZUNTA_CCL_LVUCONN"), "keep");
  params.dynamic_rank = 0;
  { auto started = Start(Program().p, false, params); }
  EXPECT_STREQ(std::getenv("OB_RNT_SKIP_COMM_INIT"), "0");
  EXPECT_STREQ(std::getenv("ZUNTA_CCL_DYNAMIC_P2P_COMM"), "1");
  EXPECT_STREQ(std::getenv("ZUNTA_CCL_LVUCONN"), "1");
}

TEST_F(ConstructionTest, OversizedDimensionEndsStartUp) {
  ProgramBuilder b;
  // 2147483648 is 2^31, one more than the largest dimension accepted, 2^31 - 1.
  b.Symbol("huge", {2147483648ull}, 0);
  const std::string path = Write(b.p);
  const auto messages = StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, false, Params()); });
  EXPECT_EQ(messages, std::vector<std::string>{"Tensor size of 2147483648 exceeds the max expressible size of 2147483647"});
}

// The device library reads the DBN file itself; a file it refuses is the
// caller's to report, like any other damaged program.
TEST_F(ConstructionTest, SessionTheDeviceRefusesIsAnError) {
  const std::string path = Write(Program().p);
  const auto messages = StartFailsInChild([&] {
    // Armed inside the lambda, so the failure applies in the child that makes the start and is not
    // left waiting in the parent's simulator.
    sim().zunta_sim_fail_calls("zunta_create_dist", 1, ZUNTA_ERROR_INVALID_ARGUMENT);
    return KivoRuntime::initialize(path, profiler_, false, Params());
  });
  EXPECT_EQ(messages, std::vector<std::string>{"Unable to create runtime session for DBN at \"" + path + "\"!"});
}

// One record is reused for every dictionary entry: every entry must still
// carry its own dimensions and all 20 strides set to 1, whatever the rank and
// the order of the entries.
TEST_F(ConstructionTest, EveryTensorPropertyRecordHasAllStridesOne) {
  ProgramBuilder b;
  // A shape without dimensions is an empty product, so the scalar counts 1 element; x counts 3 x 5
  // = 15. Different ranks show whether values leak between entries.
  b.Symbol("scalar", {}, 0);
  b.Symbol("x", {3, 5}, 64);
  auto [allocator, runtime] = Start(b.p, false, Params());
  ASSERT_EQ(sim().zunta_sim_tensor_prop_count(runtime->device_context()), 2u);
  struct Expected {
    const char* name;
    std::vector<uint32_t> dims;
    uint64_t count;
  };
  for (const Expected& e : {Expected{"scalar", {}, 1}, Expected{"x", {3, 5}, 15}}) {
    SCOPED_TRACE(e.name);
    zunta_tensor_prop_s prop{};
    ASSERT_EQ(sim().zunta_sim_tensor_prop(runtime->device_context(), e.name, &prop), ZUNTA_SUCCESS);
    EXPECT_EQ(prop.rank, e.dims.size());
    EXPECT_EQ(prop.element_count, e.count);
    EXPECT_EQ(prop.reserved, 0u);
    // Strides are checked up to the device's maximum rank, dimensions just up to the tensor's own
    // rank.
    for (size_t d = 0; d < ZUNTA_MAX_TENSOR_RANK; ++d) {
      EXPECT_EQ(prop.strides[d], 1u) << "stride " << d;
      if (d < e.dims.size()) {
        EXPECT_EQ(prop.dims[d], e.dims[d]) << "dim " << d;
        EXPECT_EQ(prop.padded_dims[d], e.dims[d]) << "padded dim " << d;
      }
    }
    // The first entry past the rank, dims[0] for the scalar and dims[2] for x, must be zero. The
    // index stays in range because both ranks are below the maximum.
    EXPECT_EQ(prop.dims[e.dims.size()], 0u);
  }
}

// Each dimension fits the device's 31 bits, but their product does not fit 64.
TEST_F(ConstructionTest, ElementCountBeyondSixtyFourBitsIsAnError) {
  ProgramBuilder b;
  // Two such dimensions multiply to about 2^62 and still fit; the third takes the product to about
  // 2^93.
  b.Symbol("huge", {2147483647ull, 2147483647ull, 2147483647ull}, 0);
  const std::string path = Write(b.p);
  const auto messages = StartFailsInChild([&] { return KivoRuntime::initialize(path, profiler_, false, Params()); });
  EXPECT_EQ(messages, std::vector<std::string>{"Tensor \"huge\" of shape [2147483647, 2147483647, 2147483647] has "
                                               "more elements than 64 bits can count!"});
}

TEST_F(ConstructionTest, DestroyingTheRuntimeBeforeItsHandedOutSchedulesEndsTheProcess) {
  const std::string path = Write(Program().p);
  ExpectEnds(
      [&] {
        auto started = KivoRuntime::initialize(path, profiler_, true, Params());
        // This copy outlives the runtime, which is moved into the block below and destroyed at its
        // end. The runtime's own schedules are not counted, so the message says 1.
        auto copy = started->second->duplicate_schedule("one");
        { auto runtime = std::move(started->second); }
        // Reached if destroying the runtime did not end the process; the child then exits
        // normally, without the expected assertion.
        std::exit(0);
      },
      Assertion("runtime/src/lib/KivoRuntime.cpp", "caller_held == 0",
                "KivoRuntime destroyed while 1 KivoSchedule(s) it handed out are still alive; destroy them first!"));
}

// --- Events, queues and host callbacks ---------------------------------------------

bool append(void* arg) {
  // Each call appends the number of entries already there, so n calls leave 0 to n - 1.
  auto* order = static_cast<std::vector<int>*>(arg);
  order->push_back(static_cast<int>(order->size()));
  return true;
}

// Returning false reports failure: in mock mode the enqueue itself ends the process, on the device
// the wait on the event does.
bool fail(void*) { return false; }

TEST_F(ConstructionTest, MockEventsAndCallbacks) {
  auto [allocator, runtime] = Start(Program().p, true, Params());
  KivoEventHandle event = runtime->create_event_handle();
  EXPECT_EQ(event.state->word[0], -1);
  EXPECT_EQ(event.state->word[1], -1);
  KivoEventHandle copy = event;
  // Copies of a handle share one state, so waiting on either concerns the same event.
  EXPECT_EQ(copy.state, event.state);
  std::vector<int> order;
  runtime->enqueue_cpu_func(append, 0, &event, &order);
  runtime->enqueue_cpu_func(append, 1, nullptr, &order);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));  // at once, on this thread
  EXPECT_EQ(event.state->word[0], -1);         // untouched
  // The event still holds -1 in both words, yet in mock mode neither wait may block.
  runtime->wait_event(event);
  runtime->queue_wait_events(0, {&event});
  runtime->cancel_all();
  ExpectEnds([&] { runtime->enqueue_cpu_func(fail, 0, nullptr, nullptr); },
             Assertion("runtime/src/lib/KivoRuntimeEvents.cpp", "(*cpu_function)(arg)", "Failure in CPU function!"));
}

TEST_F(ConstructionTest, DeviceCallbacksRunInQueueOrder) {
  auto [allocator, runtime] = Start(Program().p, false, Params());
  std::vector<int> order;
  KivoEventHandle done = runtime->create_event_handle();
  // The event goes with the fifth and last callback, so once the wait returns, all five have run
  // and order can be read.
  for (int i = 0; i < 5; ++i) runtime->enqueue_cpu_func(append, 0, i == 4 ? &done : nullptr, &order);
  runtime->wait_event(done);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // An empty wait list still reaches the device.
  sim().zunta_sim_clear_call_log();
  runtime->queue_wait_events(1, {});
  EXPECT_NE(call_log().find("zunta_queue_wait_events"), std::string::npos);
}

TEST_F(ConstructionTest, FailingDeviceCallbackFailsItsEvent) {
  // The session's threads do not survive a fork: the whole run is the child's.
  const std::string path = Write(Program().p);
  ExpectEnds(
      [&] {
        auto started = KivoRuntime::initialize(path, profiler_, false, Params());
        KivoEventHandle done = started->second->create_event_handle();
        // The enqueue returns normally here; the failure shows up in wait_event, whose assertion
        // is the one expected below.
        started->second->enqueue_cpu_func(fail, 0, &done, nullptr);
        started->second->wait_event(done);
        std::exit(0);
      },
      Assertion("runtime/src/lib/KivoRuntimeEvents.cpp",
                "zunta_rt_->zunta_event_wait(runtime_context_.get(), reinterpret_cast<const event_handle_t &>( "
                "event_handle)) == ZUNTA_SUCCESS",
                "Failed to wait on event!"),
      /*tail_only=*/true);
}

}  // namespace
}  // namespace kivo::runtime::test
