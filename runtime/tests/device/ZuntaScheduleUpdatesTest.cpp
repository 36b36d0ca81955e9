// Pending argin updates of a device schedule over many updates and several
// configurations: lists that grow far past their first room, repeated updates
// after growth, and lists kept from one configuration to the next.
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

}  // namespace
}  // namespace kivo::runtime::device_test
