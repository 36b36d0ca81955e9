// Pending argin updates of a device schedule over many updates and several
// configurations: lists that grow far past their first room, repeated updates
// after growth, lists kept from one configuration to the next, and updates
// that repeat (or stop repeating) the order of the last configuration.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/src/lib/device/ZuntaSchedule"
#include "runtime/tests/device/DeviceFixture.h"

namespace kivo::runtime::device_test {
namespace {

using UpdateEntries = std::vector<std::pair<int64_t, uint32_t>>;

class ZuntaScheduleUpdatesTest : public DeviceTest {
 protected:
  static UpdateEntries pending(const ZuntaSchedule& schedule, uint32_t instruction) {
    UpdateEntries out;
    const zunta_argument_list_s* list = schedule.update_list(instruction);
    for (uint64_t i = 0; list != nullptr && i < list->count; ++i) out.emplace_back(list->ids[i], list->values[i]);
    return out;
  }
  static std::vector<uint32_t> pending_instructions(const ZuntaSchedule& schedule) {
    const zunta_instruction_argument_list_s* updates = schedule.instruction_updates();
    return std::vector<uint32_t>(updates->instruction_ids, updates->instruction_ids + updates->count);
  }
  void configure(ZuntaSchedule& schedule) {
    schedule.update_schedule(std::unordered_map<std::string, uint32_t>{}, 0, nullptr);
  }
  uint32_t on_device(uint32_t instruction, uint32_t id) {
    uint32_t value = 0;
    EXPECT_EQ(sim().zunta_sim_schedule_instruction_argin(ctx(), name_.c_str(), instruction, id, &value),
              ZUNTA_SUCCESS)
        << "instruction " << instruction << " argin " << id;
    return value;
  }

  std::string name_ = "fwd";
};

TEST_F(ZuntaScheduleUpdatesTest, ManyArginsPastTheRoomKeepTheirOrderAndLaterUpdatesReplace) {
  // Room for two pending updates; 300 distinct argins make the list (and
  // whatever finds entries in it) grow many times over.
  const std::vector<DeviceSectionCall> calls = {{3, {{1, 0}, {2, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  constexpr uint32_t kArgins = 300, kFirstId = 100;
  for (uint32_t i = 0; i < kArgins; ++i) schedule.update_argin(0, kFirstId + i, i);
  // After the growth: every third argin again, twice, in reverse order.
  for (uint32_t round = 1; round <= 2; ++round) {
    for (uint32_t i = kArgins; i-- > 0;) {
      if (i % 3 == 0) schedule.update_argin(0, kFirstId + i, i + 1000 * round);
    }
  }
  UpdateEntries expected;
  for (uint32_t i = 0; i < kArgins; ++i) expected.emplace_back(kFirstId + i, i % 3 == 0 ? i + 2000 : i);
  EXPECT_EQ(pending(schedule, 0), expected);
  EXPECT_EQ(pending_instructions(schedule), std::vector<uint32_t>{0});
  EXPECT_EQ(schedule.instruction_updates()->lists[0], schedule.update_list(0));

  configure(schedule);  // the simulated device refuses lists written past their end
  for (const auto& [id, value] : expected) EXPECT_EQ(on_device(0, static_cast<uint32_t>(id)), value);
}

TEST_F(ZuntaScheduleUpdatesTest, EachConfigurationStartsAfreshOnTheListsKeptFromTheLast) {
  // Argin 1 belongs to both instructions: updates of one never touch the other.
  const std::vector<DeviceSectionCall> calls = {{3, {{1, 0}, {2, 0}}, {}}, {4, {{1, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  schedule.update_argin(0, 1, 10);
  schedule.update_argin(1, 1, 11);
  schedule.update_argin(0, 2, 20);
  schedule.update_argin(0, 3, 30);  // past instruction 0's room
  EXPECT_EQ(pending(schedule, 0), (UpdateEntries{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_EQ(pending(schedule, 1), (UpdateEntries{{1, 11}}));
  EXPECT_EQ(pending_instructions(schedule), (std::vector<uint32_t>{0, 1}));
  configure(schedule);
  EXPECT_EQ(schedule.update_list(0), nullptr);
  EXPECT_EQ(schedule.update_list(1), nullptr);
  EXPECT_EQ(schedule.instruction_updates()->count, 0u);

  // The next configuration: only what was updated since, in the new order;
  // argins updated last time are new entries again, not replacements.
  schedule.update_argin(1, 1, 111);
  schedule.update_argin(0, 2, 220);
  schedule.update_argin(0, 2, 221);
  schedule.update_argin(0, 1, 100);
  EXPECT_EQ(pending_instructions(schedule), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(pending(schedule, 0), (UpdateEntries{{2, 221}, {1, 100}}));
  EXPECT_EQ(pending(schedule, 1), (UpdateEntries{{1, 111}}));
  EXPECT_EQ(schedule.instruction_updates()->lists[0], schedule.update_list(1));
  EXPECT_EQ(schedule.instruction_updates()->lists[1], schedule.update_list(0));
  configure(schedule);
  EXPECT_EQ(on_device(0, 1), 100u);
  EXPECT_EQ(on_device(0, 2), 221u);
  EXPECT_EQ(on_device(0, 3), 30u);  // from the first configuration
  EXPECT_EQ(on_device(1, 1), 111u);

  // Forgotten updates leave nothing behind for the next ones.
  schedule.update_argin(0, 3, 5);
  schedule.update_argin(0, 2, 6);
  schedule.clear_updates();
  schedule.update_argin(0, 2, 7);
  EXPECT_EQ(pending(schedule, 0), (UpdateEntries{{2, 7}}));
  EXPECT_EQ(pending_instructions(schedule), std::vector<uint32_t>{0});
  configure(schedule);
  EXPECT_EQ(on_device(0, 2), 7u);
  EXPECT_EQ(on_device(0, 3), 30u);
}

// Updates of one configuration after another, whose order the pending lists
// may expect to repeat: whether or not it does, each list holds every argin
// once with its latest value, and the device ends up with every value sent.
struct Update {
  uint32_t instruction, argin, value;
};
struct RepeatCase {
  const char* name;
  std::vector<Update> before, now;  // configured in turn, then `now` again
  UpdateEntries pending0;           // instruction 0's list after `now`
  std::vector<uint32_t> instructions;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ZuntaScheduleRepeatedUpdatesTest : public ZuntaScheduleUpdatesTest,
                                         public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ZuntaScheduleRepeatedUpdatesTest, ListsHoldEachArginOnceWithItsLatestValue) {
  const RepeatCase& c = GetParam();
  const std::vector<DeviceSectionCall> calls = {{3, {{1, 0}, {2, 0}, {3, 0}}, {}}, {4, {{1, 0}, {2, 0}}, {}}};
  ZuntaSchedule schedule(host_, name_, calls);
  schedule.create_schedule({});
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> sent;
  for (const Update& u : c.before) {
    schedule.update_argin(u.instruction, u.argin, u.value);
    sent[{u.instruction, u.argin}] = u.value;
  }
  configure(schedule);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const Update& u : c.now) {
      schedule.update_argin(u.instruction, u.argin, u.value + round);
      sent[{u.instruction, u.argin}] = u.value + round;
    }
    UpdateEntries expected = c.pending0;
    for (auto& [id, value] : expected) value += round;
    EXPECT_EQ(pending(schedule, 0), expected);
    EXPECT_EQ(pending_instructions(schedule), c.instructions);
    configure(schedule);
    for (const auto& [at, value] : sent) EXPECT_EQ(on_device(at.first, at.second), value);
  }
}

const std::vector<Update> kFirst = {{0, 1, 10}, {0, 2, 20}, {0, 3, 30}, {1, 1, 11}};

INSTANTIATE_TEST_SUITE_P(
    Table, ZuntaScheduleRepeatedUpdatesTest,
    ::testing::Values(
        RepeatCase{"SameOrder", kFirst, {{0, 1, 40}, {0, 2, 50}, {0, 3, 60}, {1, 1, 70}}, {{1, 40}, {2, 50}, {3, 60}},
                   {0, 1}},
        RepeatCase{"SameOrderThenAnEarlierArginAgain", kFirst, {{0, 1, 40}, {0, 2, 50}, {0, 1, 41}},
                   {{1, 41}, {2, 50}}, {0}},
        RepeatCase{"TheLatestArginAgain", kFirst, {{0, 1, 40}, {0, 1, 41}, {0, 2, 50}}, {{1, 41}, {2, 50}}, {0}},
        RepeatCase{"OtherOrderThenAnEarlierArginAgain", kFirst, {{0, 1, 40}, {0, 3, 60}, {0, 1, 41}, {0, 2, 50}},
                   {{1, 41}, {3, 60}, {2, 50}}, {0}},
        RepeatCase{"MoreArginsThanBefore", {{0, 1, 10}, {0, 2, 20}},
                   {{0, 1, 40}, {0, 2, 50}, {0, 3, 60}, {0, 2, 51}}, {{1, 40}, {2, 51}, {3, 60}}, {0}},
        RepeatCase{"FewerArginsThanBefore", kFirst, {{0, 1, 40}}, {{1, 40}}, {0}},
        RepeatCase{"InstructionsInTheOtherOrder", kFirst, {{1, 1, 70}, {1, 2, 80}, {0, 1, 40}, {0, 2, 50}, {0, 3, 60}},
                   {{1, 40}, {2, 50}, {3, 60}}, {1, 0}},
        RepeatCase{"OnlyTheOtherInstruction", kFirst, {{1, 2, 80}, {1, 1, 70}, {1, 2, 81}}, {}, {1}}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::runtime::device_test
