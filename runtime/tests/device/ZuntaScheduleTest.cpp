// Device schedules through the simulated device: construction, creation,
// argin updates, configuration, runs and activation.
#include <algorithm>

#include "runtime/src/lib/device/ZuntaSchedule"
#include "runtime/tests/device/DeviceFixture.h"
#include "testing/support/ChildProcess.h"

namespace kivo::runtime::device_test {
namespace {

using Calls = std::vector<DeviceSectionCall>;

// Copies a device list into pairs, keeping its order. A null list gives an empty vector just like
// a list without entries, so tests that care about the difference compare the pointer itself.
std::vector<std::pair<int64_t, uint32_t>> entries(const zunta_argument_list_s* list) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (uint64_t i = 0; list != nullptr && i < list->count; ++i) out.emplace_back(list->ids[i], list->values[i]);
  return out;
}

// Both helpers ask the simulated device, not the schedule object, so they show what was really
// sent.
class ZuntaScheduleTest : public DeviceTest {
 protected:
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. On
  // failure the result is 0, next to the reported error.
  uint32_t instruction_argin(const std::string& schedule, uint32_t instruction, uint32_t id) {
    uint32_t value = 0;
    EXPECT_EQ(sim().zunta_sim_schedule_instruction_argin(ctx(), schedule.c_str(), instruction, id, &value),
              ZUNTA_SUCCESS)
        << schedule << " instruction " << instruction << " argin " << id;
    return value;
  }
  zunta_sim_schedule_info_s info(const std::string& schedule) {
    zunta_sim_schedule_info_s out{};
    EXPECT_EQ(sim().zunta_sim_schedule_info(ctx(), schedule.c_str(), &out), ZUNTA_SUCCESS);
    return out;
  }

  // Lives as long as the fixture and so outlasts the schedules, which are locals of the test
  // bodies.
  std::string name_ = "fwd";
};

TEST_F(ZuntaScheduleTest, RandomSeedArginsTheCallLacksAreAddedWithZero) {
  // Each call holds a section id, its argins and its random seed argin ids. In the first, seed
  // argin 5 is already given and keeps its 7, while 9 is missing and is appended with value 0.
  const Calls calls = {{3, {{5, 7}}, {5, 9}}, {4, {}, {}}, {6, {{1, 2}, {3, 4}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  ASSERT_EQ(schedule.instruction_count(), 3u);
  EXPECT_EQ(schedule.section_calls()[0].first, 3u);
  EXPECT_EQ(entries(schedule.section_calls()[0].second.get()),
            (std::vector<std::pair<int64_t, uint32_t>>{{5, 7}, {9, 0}}));
  // A call without argins still has its place, with a null list, so positions go on matching
  // instruction ids.
  EXPECT_EQ(schedule.section_calls()[1].second, nullptr);
  EXPECT_EQ(entries(schedule.section_calls()[2].second.get()),
            (std::vector<std::pair<int64_t, uint32_t>>{{1, 2}, {3, 4}}));

  // Only instructions with argins enter the instruction-argument list.
  ZuntaInstructionArgumentList list = schedule.create_instruction_argument_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2u);
  // Entries are packed: position 1 holds instruction 2, because instruction 1 has no argins. Use
  // the stored id, never the position, to find the instruction.
  EXPECT_EQ(list->instruction_ids[0], 0u);
  EXPECT_EQ(list->instruction_ids[1], 2u);
  // The entry points to the schedule's own list instead of a copy, so that list must stay alive
  // while the instruction-argument list is in use.
  EXPECT_EQ(list->lists[1], schedule.section_calls()[2].second.get());
}

TEST_F(ZuntaScheduleTest, WithoutArginsThereIsNoInstructionArgumentList) {
  const Calls calls = {{3, {}, {}}, {4, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  start_call_log();
  EXPECT_EQ(schedule.create_instruction_argument_list(), nullptr);
  // The list is created with room for both instructions and, as nothing was entered, destroyed
  // again before null is returned. Without that second call the empty list would leak.
  EXPECT_EQ(call_log(),
            "zunta_instruction_argument_create_list(2)\n"
            "zunta_instruction_argument_destroy_list\n");
}

TEST_F(ZuntaScheduleTest, CreatesConfiguresAndDestroysTheDeviceSchedule) {
  const Calls calls = {{3, {{5, 7}}, {9}}, {8, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  zunta_mem_t mem = nullptr;
  ASSERT_EQ(rt().zunta_mem_alloc(4096, 0, 1, 1, 0, &mem), ZUNTA_SUCCESS);
  // Registered before creation, since create_schedule() passes the known handles along in its
  // configuration; the check on the device below relies on it.
  schedule.register_zunta_mem(mem);
  schedule.create_schedule(ScheduleOptions{true});

  const zunta_sim_schedule_info_s s = info(name_);
  EXPECT_EQ(s.defined, 1u);
  EXPECT_EQ(s.num_sections, 2u);
  EXPECT_EQ(s.dev_prog_ctrl, 1u);
  // Creating a schedule already configures it once, so a later update brings this count to 2.
  EXPECT_EQ(s.configure_count, 1u);
  EXPECT_TRUE(sim().zunta_sim_schedule_has_mem(ctx(), name_.c_str(), mem));
  uint32_t section = 0;
  ASSERT_EQ(sim().zunta_sim_schedule_section(ctx(), name_.c_str(), 1, &section), ZUNTA_SUCCESS);
  // Index 1 is the instruction's position; 8 is the section it runs.
  EXPECT_EQ(section, 8u);
  EXPECT_EQ(instruction_argin(name_, 0, 5), 7u);
  // The seed argin reaches the device with its 0, although the call named it without a value.
  EXPECT_EQ(instruction_argin(name_, 0, 9), 0u);
  // The two spans follow each other and are not nested: creation is closed before configuration
  // opens.
  EXPECT_EQ(host_.events, (std::vector<std::string>{"B schedule_create", "E schedule_create",
                                                    "B new_schedule_configure", "E new_schedule_configure"}));

  schedule.destroy_schedule();
  zunta_sim_schedule_info_s gone;
  EXPECT_EQ(sim().zunta_sim_schedule_info(ctx(), name_.c_str(), &gone), ZUNTA_ERROR_NOT_FOUND);
  // The handle stays the caller's to free, here after the schedule that refers to it is gone.
  rt().zunta_mem_free(mem);
}

TEST_F(ZuntaScheduleTest, OneInstructionNeverGetsDeviceProgramControl) {
  const Calls calls = {{3, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  // The option asks for device program control, but the schedule sets it only when there is more
  // than one instruction.
  schedule.create_schedule(ScheduleOptions{true});
  EXPECT_EQ(info(name_).dev_prog_ctrl, 0u);
}

TEST_F(ZuntaScheduleTest, TheUnnamedScheduleIsMainOnTheDevice) {
  const std::string unnamed;
  const Calls calls = {{3, {{1, 1}}, {}}};
  ZuntaSchedule schedule(host_, unnamed, calls);
  // Creating, updating, running and destroying each have to translate the missing name to "main".
  // A step that did not would address a schedule the device does not know.
  schedule.create_schedule({});
  EXPECT_EQ(info("main").num_sections, 1u);
  // Only noted in the schedule; the device sees the 5 after update_schedule().
  schedule.update_argin(0, 1, 5);
  schedule.update_schedule(std::unordered_map<std::string, uint32_t>{}, 0, nullptr);
  EXPECT_EQ(instruction_argin("main", 0, 1), 5u);
  ASSERT_TRUE(schedule.run({}, 0, nullptr).is_ok());
  EXPECT_EQ(info("main").run_count, 1u);
  schedule.destroy_schedule();
  zunta_sim_schedule_info_s gone;
  EXPECT_EQ(sim().zunta_sim_schedule_info(ctx(), "main", &gone), ZUNTA_ERROR_NOT_FOUND);
}

TEST_F(ZuntaScheduleTest, AFailedDestroyIsOnlyLogged) {
  const Calls calls = {{3, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  // The schedule was never created on the device, and the injected error makes the destroy call
  // fail whatever the device holds.
  sim().zunta_sim_fail_calls("zunta_destroy_schedule", 1, ZUNTA_ERROR_NOT_FOUND);
  ::testing::internal::CaptureStderr();
  schedule.destroy_schedule();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The middle of the line varies, so only its beginning and end are compared.
  EXPECT_TRUE(err.starts_with("[kivo_runtime][host:")) << err;
  EXPECT_TRUE(err.ends_with("[error]: Failed to destroy schedule fwd!\n")) << err;
  // The profile span is closed even though the device call failed.
  EXPECT_EQ(host_.events, (std::vector<std::string>{"B schedule_destroy", "E schedule_destroy"}));
}

TEST_F(ZuntaScheduleTest, MemoryHandlesAreKeptOnceAndNullIsIgnored) {
  const Calls calls = {{3, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  // Stands for a handle by its value alone; it is not passed to the device, since the schedule is
  // never created.
  auto* a = reinterpret_cast<zunta_mem_t>(0x1000);
  schedule.register_zunta_mem(a);
  schedule.register_zunta_mem(a);
  schedule.register_zunta_mem(nullptr);
  EXPECT_EQ(schedule.zunta_mems().size(), 1u);
}

TEST_F(ZuntaScheduleTest, ConcatenationSharesTheSourcesArgumentLists) {
  const Calls a_calls = {{1, {{1, 1}}, {}}, {2, {}, {}}}, b_calls = {{3, {{2, 2}}, {}}};
  const std::string a_name = "a", b_name = "b", ab_name = "ab";
  ZuntaSchedule a(host_, a_name, a_calls), b(host_, b_name, b_calls);
  auto* mem = reinterpret_cast<zunta_mem_t>(0x2000);
  a.register_zunta_mem(mem);
  ZuntaSchedule* sources[] = {&a, &b};
  // Instructions are renumbered in source order: 0 and 1 come from a, and 2 is b's instruction 0.
  ZuntaSchedule ab(host_, ab_name, qv::span<ZuntaSchedule* const>(sources));
  ASSERT_EQ(ab.instruction_count(), 3u);
  // The same list object, not an equal one: the joined schedule refers to the lists its sources
  // built.
  EXPECT_EQ(ab.section_calls()[0].second, a.section_calls()[0].second);
  EXPECT_EQ(ab.section_calls()[1].second, nullptr);
  EXPECT_EQ(ab.section_calls()[2].second, b.section_calls()[0].second);
  EXPECT_EQ(ab.instr_id_to_section_id(2), 3u);
  // Memory handles and FIFO state are not carried over; whoever needs them on the joined schedule
  // has to register them there.
  EXPECT_TRUE(ab.zunta_mems().empty());
  EXPECT_TRUE(ab.fifo_states().empty());
}

TEST_F(ZuntaScheduleTest, UpdatesOfOneInstructionShareOneEntry) {
  const Calls calls = {{3, {{1, 0}, {2, 0}}, {}}, {4, {{7, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  schedule.update_argin(0, 2, 20);
  schedule.update_argin(0, 1, 10);
  // Two argins of one instruction were updated, and the instruction is still listed once. A second
  // entry would be a second list for the same instruction.
  ASSERT_EQ(schedule.instruction_updates()->count, 1u);
  EXPECT_EQ(schedule.instruction_updates()->instruction_ids[0], 0u);
  // Pending values stand in the order in which they were first set, not by argin id.
  EXPECT_EQ(entries(schedule.update_list(0)), (std::vector<std::pair<int64_t, uint32_t>>{{2, 20}, {1, 10}}));
  EXPECT_EQ(schedule.update_list(1), nullptr);

  schedule.update_schedule(std::unordered_map<std::string, uint32_t>{}, 0, nullptr);
  EXPECT_EQ(instruction_argin(name_, 0, 1), 10u);
  EXPECT_EQ(instruction_argin(name_, 0, 2), 20u);
  // Instruction 1 had no pending update and keeps the value from its call.
  EXPECT_EQ(instruction_argin(name_, 1, 7), 0u);
  // Sent: the pending updates are gone.
  EXPECT_EQ(schedule.instruction_updates()->count, 0u);
  EXPECT_EQ(schedule.update_list(0), nullptr);
}

TEST_F(ZuntaScheduleTest, UpdateListsAreNeverWrittenPastTheirRoom) {
  // One argin in the instruction, so room for one pending update.
  const Calls calls = {{3, {{1, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  schedule.update_argin(0, 1, 11);
  schedule.update_argin(0, 1, 12);  // the same argin again replaces the value
  EXPECT_EQ(entries(schedule.update_list(0)), (std::vector<std::pair<int64_t, uint32_t>>{{1, 12}}));
  schedule.update_argin(0, 2, 21);  // more argins than room: the list grows
  schedule.update_argin(0, 3, 31);
  EXPECT_EQ(entries(schedule.update_list(0)),
            (std::vector<std::pair<int64_t, uint32_t>>{{1, 12}, {2, 21}, {3, 31}}));
  EXPECT_EQ(schedule.instruction_updates()->count, 1u);
  // Growing may put the list at a new place, so the entry for the device has to be pointed at it
  // again. Otherwise it would still refer to the outgrown list.
  EXPECT_EQ(schedule.instruction_updates()->lists[0], schedule.update_list(0));
  // The simulated device refuses lists whose guard words were overwritten.
  schedule.update_schedule(std::unordered_map<std::string, uint32_t>{}, 0, nullptr);
  EXPECT_EQ(instruction_argin(name_, 0, 1), 12u);
  // Argins 2 and 3 were not in the section call at all; they reach the device through the update
  // alone.
  EXPECT_EQ(instruction_argin(name_, 0, 2), 21u);
  EXPECT_EQ(instruction_argin(name_, 0, 3), 31u);
}

TEST_F(ZuntaScheduleTest, NothingToSendMakesNoDeviceCall) {
  const Calls calls = {{3, {{1, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  start_call_log();
  schedule.update_schedule(std::unordered_map<std::string, uint32_t>{}, 2, nullptr);
  // The log starts after create_schedule(), so the configuration made there does not count.
  EXPECT_EQ(call_log(), "");
  EXPECT_EQ(schedule.instruction_updates()->count, 0u);
}

TEST_F(ZuntaScheduleTest, UserArginsGoByTheirDbnIndexAndUnknownNamesAreSkipped) {
  host_.argins = {{"lr", 4}, {"steps", 6}};
  const Calls calls = {{3, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  start_call_log();
  auto event = KivoEventHandle{std::make_shared<event_handle_s>(event_handle_s{{-1, -1}})};
  // The value for "lr" is 2^32 + 3, wider than an argin. "nope" has no DBN index and is dropped,
  // which is why the log shows two user argins instead of three.
  schedule.update_schedule(std::unordered_map<std::string, uint64_t>{{"lr", 0x1'0000'0003}, {"nope", 1}, {"steps", 9}},
                           2, &event);
  // An event makes the configuration asynchronous, so the values are read only after this wait.
  ASSERT_EQ(rt().zunta_event_wait(ctx(), *device_event(&event)), ZUNTA_SUCCESS);
  EXPECT_EQ(call_log(),
            "zunta_configure_schedule_list(fwd, user_argins=2, updates=0, mems=0, async=1, queue=2)\n"
            "zunta_event_wait\n");
  uint32_t value = 0;
  ASSERT_EQ(sim().zunta_sim_schedule_user_argin(ctx(), name_.c_str(), 4, &value), ZUNTA_SUCCESS);
  EXPECT_EQ(value, 3u);  // the low 32 bits
  ASSERT_EQ(sim().zunta_sim_schedule_user_argin(ctx(), name_.c_str(), 6, &value), ZUNTA_SUCCESS);
  EXPECT_EQ(value, 9u);
  // One configuration from creation and one from this update.
  EXPECT_EQ(info(name_).configure_count, 2u);

  // Without an event the configuration is synchronous.
  start_call_log();
  schedule.update_schedule(std::unordered_map<std::string, uint32_t>{{"lr", 5}}, 1, nullptr);
  EXPECT_EQ(call_log(), "zunta_configure_schedule_list(fwd, user_argins=1, updates=0, mems=0, async=0, queue=1)\n");
}

// Collects the section ids in the order the device runs them.
struct Seen {
  std::vector<uint32_t> sections;
};

// A plain function has no state of its own, so the collector comes in through `user`, which must
// be the Seen given to zunta_sim_set_section_hook.
int record_section(zunta_context_t, const char*, uint32_t, uint32_t section, const zunta_sim_argin_s*, uint64_t,
                   void* user) {
  static_cast<Seen*>(user)->sections.push_back(section);
  return 0;
}

TEST_F(ZuntaScheduleTest, RunsTheGivenInstructionsOrAll) {
  const Calls calls = {{10, {}, {}}, {11, {}, {}}, {12, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  Seen seen;
  // `seen` is a local of this test; the fixture's TearDown takes the hook away again, before the
  // next test can run a section with a stale pointer.
  sim().zunta_sim_set_section_hook(record_section, &seen);
  start_call_log();
  // An empty instruction list means the whole schedule and is logged as -1, not as 0 instructions.
  ASSERT_TRUE(schedule.run({}, 0, nullptr).is_ok());
  ASSERT_TRUE(schedule.run({2, 0}, 1, nullptr).is_ok());
  auto event = KivoEventHandle{std::make_shared<event_handle_s>(event_handle_s{{-1, -1}})};
  ASSERT_TRUE(schedule.run({1}, 3, &event).is_ok());
  // The last run is asynchronous. Without this wait its section might not be recorded yet when the
  // list is compared.
  ASSERT_EQ(rt().zunta_event_wait(ctx(), *device_event(&event)), ZUNTA_SUCCESS);
  // The whole schedule gives 10, 11, 12; the list {2, 0} gives 12, 10, in the order asked for; the
  // list {1} gives 11.
  EXPECT_EQ(seen.sections, (std::vector<uint32_t>{10, 11, 12, 12, 10, 11}));
  EXPECT_EQ(call_log(),
            "zunta_run_schedule(fwd, instructions=-1, async=0, queue=0)\n"
            "zunta_run_schedule(fwd, instructions=2, async=0, queue=1)\n"
            "zunta_run_schedule(fwd, instructions=1, async=1, queue=3)\n"
            "zunta_event_wait\n");
  // Each run has one profile span, synchronous or not.
  EXPECT_EQ(std::count(host_.events.begin(), host_.events.end(), "B runtime"), 3);

  // The valid ids are 0 to 2. A bad id in a run comes back as an error, whereas update_argin()
  // ends the process for one.
  qv::Result<void> bad = schedule.run({3}, 0, nullptr);
  ASSERT_FALSE(bad.is_ok());
}

TEST_F(ZuntaScheduleTest, AFailedRunIsAnErrorAndTheScheduleStaysUsable) {
  const Calls calls = {{10, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  // Makes just the next run of this schedule fail, so the second run can show that nothing was
  // left in a broken state.
  sim().zunta_sim_fail_runs(ctx(), name_.c_str(), 1);
  qv::Result<void> failed = schedule.run({}, 0, nullptr);
  ASSERT_FALSE(failed.is_ok());
  const std::string* message = failed.error()->payload_if<std::string>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message, "Failed to run schedule fwd!");
  EXPECT_TRUE(schedule.run({}, 0, nullptr).is_ok());
  // The failed run is not counted.
  EXPECT_EQ(info(name_).run_count, 1u);
}

TEST_F(ZuntaScheduleTest, ActivationRefusedForLackOfRoomIsFalse) {
  const Calls calls = {{10, {}, {}}};
  const std::string other = "other";
  ZuntaSchedule schedule(host_, name_, calls), second(host_, other, calls);
  // Room for one active schedule: the second activation is refused until the first schedule is
  // deactivated.
  sim().zunta_sim_set_activation_capacity(ctx(), 1);
  EXPECT_TRUE(schedule.activate(0, nullptr));
  // Lack of room is an expected outcome and is returned as false. Other activation failures end
  // the process, as the table of fatal cases shows.
  EXPECT_FALSE(second.activate(0, nullptr));
  schedule.deactivate(0, nullptr);
  EXPECT_TRUE(second.activate(0, nullptr));
  EXPECT_EQ(info(other).active, 1u);
  EXPECT_EQ(info(name_).active, 0u);
  EXPECT_EQ(host_.events.front(), "B schedule_activate");
  EXPECT_TRUE(std::find(host_.events.begin(), host_.events.end(), "E schedule_deactivate") != host_.events.end());
}

TEST_F(ZuntaScheduleTest, VersionCompatibilityFollowsTheTarget) {
  const Calls calls = {{10, {}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  // The host targets 4.12.5, so an older minor of the same major is fine, while a newer minor or
  // another major is not.
  EXPECT_TRUE(schedule.is_bw_compatible({4, 11, 0}));
  EXPECT_FALSE(schedule.is_bw_compatible({4, 13, 0}));
  EXPECT_FALSE(schedule.is_bw_compatible({5, 0, 0}));
}

TEST(EventHandle, HasTheRepresentationOfTheDeviceHandle) {
  KivoEventHandle handle{std::make_shared<event_handle_s>(event_handle_s{{-1, -1}})};
  KivoEventHandle copy = handle;
  // The device functions get a pointer to the runtime's handle read as their own handle type, so
  // the state pointer must be found at the same place in both. A change to KivoEventHandle that
  // moves it would break each asynchronous call.
  EXPECT_EQ(device_event(&handle)->state, handle.state.get());
  // A copied handle shares the state, so waiting on either one concerns the same event.
  EXPECT_EQ(device_event(&copy)->state, handle.state.get());
  // Null passes through as null, which is how a call without an event stays synchronous.
  EXPECT_EQ(device_event(nullptr), nullptr);
}

TEST(ZuntaScheduleMock, MakesNoDeviceCallAndSucceeds) {
  // There is no device fixture here, so the test resets the simulator and the log by itself.
  sim().zunta_sim_reset();
  sim().zunta_sim_clear_call_log();
  sim().zunta_sim_enable_call_log(true);
  TestHost host(/*mock=*/true);
  const std::string name = "fwd";
  const Calls calls = {{3, {{5, 7}}, {9}}};
  {
    // Its scope closes before the log is checked, so a device call made by the destructor would be
    // caught too.
    ZuntaSchedule schedule(host, name, calls);
    // The call does have argins, but a mock host offers no device runtime with which to build a
    // list. Code that reads these lists must therefore expect null.
    EXPECT_EQ(schedule.section_calls()[0].second, nullptr);
    EXPECT_EQ(schedule.instruction_updates(), nullptr);
    schedule.create_schedule({true});
    schedule.update_argin(0, 5, 1);
    schedule.update_argin(7, 5, 1);  // no instruction 7, but in mock mode nothing is checked
    schedule.update_schedule(std::unordered_map<std::string, uint32_t>{{"x", 1}}, 0, nullptr);
    EXPECT_TRUE(schedule.run({}, 0, nullptr).is_ok());
    EXPECT_TRUE(schedule.activate(0, nullptr));
    schedule.deactivate(0, nullptr);
    schedule.destroy_schedule();
  }
  EXPECT_EQ(sim().zunta_sim_call_log(nullptr, 0), 0u);
  EXPECT_TRUE(host.events.empty());
  // No TearDown does this here; left on, logging would continue into the tests that follow.
  sim().zunta_sim_enable_call_log(false);
}

// --- Failures that end the process ---------------------------------------------

struct FatalCase {
  std::string what;
  const char* inject;  // the device function that fails, or null
  // Takes the schedule pointer by reference so that a case can build its own schedule. Nothing
  // deletes it, as the process is meant to end inside the call.
  std::function<void(TestHost&, ZuntaSchedule*&)> act;
  std::string file;
  // The asserted expression exactly as printed, blanks included. Rewording the condition in the
  // source means changing it here too.
  std::string condition;
  std::string message;
};

class ZuntaScheduleFatal : public DeviceTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(ZuntaScheduleFatal, EndsWithTheAssertionLines) {
  const FatalCase& c = GetParam();
  // The assertion ends the process with exit code 1, so each case runs in a child and the test
  // judges what is left: the exit code and the error output.
  const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
    // Fails the first call of the named function. Cases that need the failure later leave this
    // null and inject it themselves.
    if (c.inject != nullptr) sim().zunta_sim_fail_calls(c.inject, 1, ZUNTA_ERROR_INVALID_ARGUMENT);
    ZuntaSchedule* schedule = nullptr;
    c.act(host_, schedule);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 1);
  // The complete error output is compared, so an additional log line fails the case as well. Line
  // numbers become "N" on one side and are written that way on the other.
  EXPECT_EQ(without_line_numbers(child.err), assertion(c.file, c.condition, c.message));
}

const std::string kScheduleFile = "runtime/src/lib/device/ZuntaSchedule.cpp";
const std::string kRunsFile = "runtime/src/lib/device/ZuntaScheduleRuns.cpp";
const std::string kListsFile = "runtime/src/lib/device/ArgumentLists.cpp";
// Names with static lifetime, so they outlast the schedules the cases never delete.
const std::string kFwd = "fwd";
const std::string kUnnamed;

ZuntaSchedule* make(TestHost& host, const std::string& name, Calls calls) {
  return new ZuntaSchedule(host, name, calls);
}

// Each row gives the failing device function, the steps that reach it, and the file, condition and
// message expected. The first string becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuntaScheduleFatal,
    ::testing::Values(
        FatalCase{"argument_list", "zunta_argument_create_list",
                  [](TestHost& h, ZuntaSchedule*& s) { s = make(h, kFwd, {{3, {{5, 7}}, {}}}); }, kListsFile,
                  "rt.zunta_argument_create_list(n_args, &raw_list) == ZUNTA_SUCCESS", "Unable to create argument list!"},
        FatalCase{"argument_entry", "zunta_argument_fill_list",
                  [](TestHost& h, ZuntaSchedule*& s) { s = make(h, kFwd, {{3, {{5, 7}}, {}}}); }, kListsFile,
                  "rt.zunta_argument_fill_list(list, list_index, id, value) == ZUNTA_SUCCESS",
                  "Unable to add entry for \"5\" to argin list!"},
        FatalCase{"instruction_list", "zunta_instruction_argument_create_list",
                  [](TestHost& h, ZuntaSchedule*& s) { s = make(h, kFwd, {{3, {}, {}}}); }, kListsFile,
                  "rt.zunta_instruction_argument_create_list(n_instructions, &raw_list) == ZUNTA_SUCCESS",
                  "Unable to create instruction argument list!"},
        FatalCase{"instruction_entry", "zunta_instruction_argument_fill_list",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // Instruction 0 has no argins and gets no entry, so the first fill, the one
                    // that fails, is for instruction 1, the id in the message.
                    s = make(h, kFwd, {{3, {}, {}}, {4, {{1, 1}}, {}}});
                    s->create_instruction_argument_list();
                  },
                  kListsFile,
                  "rt.zunta_instruction_argument_fill_list(list, index, instruction_id, args) == ZUNTA_SUCCESS",
                  "Unable to add entry for instruction 1 to instruction argin list!"},
        FatalCase{"attr", "zunta_create_schedule_attr",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->create_schedule({});
                  },
                  kScheduleFile, "rt.zunta_create_schedule_attr(&attr) == ZUNTA_SUCCESS",
                  "Unable to create schedule attr!"},
        FatalCase{"attr_flag", "zunta_set_schedule_attr_flag",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // Two instructions are needed: with one, the flag is never set and the
                    // injected failure would not be reached.
                    s = make(h, kFwd, {{3, {}, {}}, {4, {}, {}}});
                    s->create_schedule({true});
                  },
                  kScheduleFile,
                  "rt.zunta_set_schedule_attr_flag(attr, ZUNTA_SCHEDULE_ATTR_DEV_PROG_CTRL, true, true) == "
                  "ZUNTA_SUCCESS",
                  "Unable to set schedule attr!"},
        FatalCase{"sections", "zunta_section_create_list",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->create_schedule({});
                  },
                  kScheduleFile, "rt.zunta_section_create_list(section_calls.size(), &list) == ZUNTA_SUCCESS",
                  "Unable to create sections list!"},
        FatalCase{"section_entry", "zunta_section_fill_list",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->create_schedule({});
                  },
                  kScheduleFile, "rt.zunta_section_fill_list(list, i, section_calls.at(i).first) == ZUNTA_SUCCESS",
                  "Unable to fill in entry 0 of sections list!"},
        FatalCase{"create", "zunta_create_schedule",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // An unnamed schedule shows that the message, too, uses the name "main".
                    s = make(h, kUnnamed, {{3, {}, {}}});
                    s->create_schedule({});
                  },
                  kScheduleFile,
                  "zunta_runtime.zunta_create_schedule(kivo_runtime_->runtime_context_.get(), schedule_name, "
                  "sections_list.get(), schedule_attr.get()) == ZUNTA_SUCCESS",
                  "Failed to create schedule main!"},
        FatalCase{"configure_at_create", "zunta_configure_schedule_list",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // Creation on the device succeeds here; what fails is the configuration that
                    // create_schedule() makes straight afterwards.
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->create_schedule({});
                  },
                  kScheduleFile,
                  "zunta_runtime.zunta_configure_schedule_list(kivo_runtime_->runtime_context_.get(), "
                  "schedule_name, nullptr, instruction_args.get(), mems_ptr, -1, nullptr, false, 0, nullptr) == "
                  "ZUNTA_SUCCESS",
                  "Unable to configure schedule!"},
        FatalCase{"configure_update", nullptr,
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {{1, 1}}, {}}});
                    s->update_argin(0, 1, 2);
                    // update_argin() only fills the pending list, so the next configuration call
                    // is the one in update_schedule(). Its condition differs from the one at
                    // creation: it passes user argins, pending updates, the queue and the event.
                    sim().zunta_sim_fail_calls("zunta_configure_schedule_list", 1, ZUNTA_ERROR_INVALID_ARGUMENT);
                    s->update_schedule(std::unordered_map<std::string, uint32_t>{}, 0, nullptr);
                  },
                  kRunsFile,
                  "zunta_runtime.zunta_configure_schedule_list(kivo_runtime_->runtime_context_.get(), "
                  "schedule_name, user_argins_ptr, instruction_updates_ptr, mems_ptr, -1, nullptr, async, "
                  "queue_id, reinterpret_cast<event_handle_t *>(event_handle)) == ZUNTA_SUCCESS",
                  "Unable to configure schedule!"},
        FatalCase{"invalid_instruction", nullptr,
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // One instruction, so 0 is the only valid id. With a mock host the same call
                    // passes unchecked.
                    s = make(h, kFwd, {{3, {{1, 1}}, {}}});
                    s->update_argin(7, 1, 2);
                  },
                  kRunsFile, "instruction < update_list_per_instruction_.size()", "Invalid instruction id: 7"},
        FatalCase{"instruction_without_argins", nullptr,
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // Pending updates are sized after the argins of the section call. An
                    // instruction without any has no list to go by, and the update is refused.
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->update_argin(0, 1, 2);
                  },
                  kRunsFile, "reference_arg_list", "Trying to set argin for instruction without argins!"},
        FatalCase{"span_sizes", nullptr,
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {}, {}}});
                    // Ids and values are paired by position, so two ids with one value would leave
                    // the second id without a value.
                    std::vector<long> ids = {1, 2};
                    std::vector<unsigned int> values = {1};
                    s->update_schedule(qv::span<long>(ids), qv::span<unsigned int>(values), 0, nullptr);
                  },
                  kRunsFile, "user_argin_ids.size() == user_argin_vals.size()",
                  "BUG: user_argin_ids has a different size than user_argin_vals!"},
        FatalCase{"async_activation", nullptr,
                  [](TestHost& h, ZuntaSchedule*& s) {
                    s = make(h, kFwd, {{3, {}, {}}});
                    KivoEventHandle event{std::make_shared<event_handle_s>(event_handle_s{{-1, -1}})};
                    // Passing an event is what makes the request asynchronous; activation accepts
                    // only null.
                    s->activate(0, &event);
                  },
                  kRunsFile, "!async", "Async schedule activation is not currently supported."},
        FatalCase{"activation_failure", "zunta_modify_active_schedules",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // A refusal with a schedule_mem_usage of -1 is let through and makes
                    // activate() return false. This failure leaves another value there and so ends
                    // the process.
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->activate(0, nullptr);
                  },
                  kRunsFile, "schedule_mem_usage == -1", "Failed to activate schedule fwd!"},
        FatalCase{"deactivation_failure", "zunta_modify_active_schedules",
                  [](TestHost& h, ZuntaSchedule*& s) {
                    // Deactivation has no outcome like "no room": a device error here is fatal in
                    // any case.
                    s = make(h, kFwd, {{3, {}, {}}});
                    s->deactivate(0, nullptr);
                  },
                  kRunsFile,
                  "kivo_runtime_->zunta_rt_->zunta_modify_active_schedules( kivo_runtime_->runtime_context_.get(), "
                  "&deactivate_list, nullptr, nullptr, async, queue_id, reinterpret_cast<event_handle_t "
                  "*>(event_handle)) == ZUNTA_SUCCESS",
                  "Failed to deactivate schedule fwd!"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.what; });

}  // namespace
}  // namespace kivo::runtime::device_test
