// Host attributes, argins and counters of a checkpoint: host attributes
// reach every schedule or none, argins the caller set (or the checkpoint
// loaded) survive later calls, and schedules are found by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/checkpoint/LoadSaveFixture.h"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api::test {
namespace {

uint64_t ModeOf(const CheckpointImpl& ckpt, size_t slot) {
  return ckpt.schedule_states.at(slot)->schedule->host_attributes().at("dbn_0_mode").value;
}

TEST(HostAttributesTest, EveryScheduleTakesTheNewValuesOrNoneDoes) {
  InAccessCase(false, [](AccessCase& c) {
    CheckpointImpl& ckpt = *c.ckpt;
    global_session.profiler().start_profile();
    // An empty map still visits every schedule and changes nothing.
    ASSERT_EQ(FirstMessage(ckpt.set_host_attributes({})), "ok");
    EXPECT_EQ(EventsNamed("set_host_attributes_checkpoint"), 2u);
    EXPECT_EQ(ckpt.host_attributes.at("dbn_0_mode").value, 1u);

    // One unknown name among valid ones: refused before any schedule moves.
    EXPECT_EQ(FirstMessage(ckpt.set_host_attributes({{"mode", 5}, {"nope", 1}})),
              "Host attribute \"nope\" not in any schedule!");
    EXPECT_EQ(ModeOf(ckpt, 0), 1u);
    EXPECT_EQ(ModeOf(ckpt, 1), 1u);
    EXPECT_EQ(ckpt.host_attributes.at("dbn_0_mode").value, 1u);

    ASSERT_EQ(FirstMessage(ckpt.set_host_attributes({{"mode", 3}})), "ok");
    EXPECT_EQ(ModeOf(ckpt, 0), 3u);
    EXPECT_EQ(ModeOf(ckpt, 1), 3u);
    EXPECT_EQ(ckpt.host_attributes.at("dbn_0_mode").value, 3u);
  });
}

uint32_t DeviceArgin(int slot, const std::string& argin);

// One queue shared by callbacks and argin updates, or eight with the first
// kept for the schedules' own work: both complete and reach the device.
TEST(HostAttributesTest, CompletesWithOneQueueAndWithEight) {
  for (const uint32_t queues : {1u, 8u}) {
    ExpectPassesInChild([queues] {
      fx::TempDir dir;
      CheckpointSessionOptions options = Options(false);
      options.loading_threads = queues;
      CheckpointSession s = StartCheckpointSession(dir, options);
      auto app = MakeCheckpointApp(s, false);
      auto ckpt = InitializedCheckpoint(s, app);
      ASSERT_EQ(FirstMessage(ckpt->set_host_attributes({{"mode", 4}})), "ok");
      EXPECT_EQ(DeviceArgin(0, "mode_argin0"), 4u);
      EXPECT_EQ(DeviceArgin(1, "mode_argin1"), 4u);
    });
  }
}

// Preface function `index` of the model refuses the listed "mode" values.
void RefuseModes(qv::testing::mox::CheckpointProgram& p, int index, const std::string& values) {
  std::string& source = *p.program.c_functions;
  const size_t function = source.find("int8_t preface_" + std::to_string(index) + "(");
  const std::string body = "  out[0] = in[0];\n";
  source.insert(source.find(body, function), "  if (" + values + ") return 1;\n");
}

// s0 refuses mode 9, s1 modes 8 and 9.
TEST(HostAttributesTest, AFailingScheduleRollsEveryScheduleBack) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSessionOptions options = Options(false);
    options.edit_program = [](qv::testing::mox::CheckpointProgram& p) {
      RefuseModes(p, 0, "in[0] == 9");
      RefuseModes(p, 1, "in[0] == 8 || in[0] == 9");
    };
    CheckpointSession s = StartCheckpointSession(dir, options);
    auto app = MakeCheckpointApp(s, false);
    auto ckpt = InitializedCheckpoint(s, app);
    ASSERT_EQ(FirstMessage(ckpt->set_host_attributes({{"mode", 3}})), "ok");
    struct Case {
      int64_t mode;
      const char* failing;  // the schedule the error names: the lowest failing slot
    };
    for (const Case c : {Case{8, "dbn_0_s1"}, Case{9, "dbn_0_s0"}}) {
      const std::string message = FirstMessage(ckpt->set_host_attributes({{"mode", c.mode}}));
      EXPECT_NE(message.find("Failed to run preface function"), std::string::npos) << message;
      EXPECT_NE(message.find(std::string("_") + c.failing + "\""), std::string::npos) << message;
      EXPECT_EQ(ModeOf(*ckpt, 0), 3u) << c.mode;
      EXPECT_EQ(ModeOf(*ckpt, 1), 3u) << c.mode;
      EXPECT_EQ(ckpt->host_attributes.at("dbn_0_mode").value, 3u) << c.mode;
      EXPECT_EQ(DeviceArgin(0, "mode_argin0"), 3u) << c.mode;
      EXPECT_EQ(DeviceArgin(1, "mode_argin1"), 3u) << c.mode;
    }
  });
}

// The simulated device's value of a user argin of schedule slot `slot`.
uint32_t DeviceArgin(int slot, const std::string& argin) {
  const std::string schedule = "concatenated_schedule_" + std::to_string(slot) + "_dbn_0_s" + std::to_string(slot);
  uint32_t value = 0;
  const uint32_t id = global_session->argin_indices().at("dbn_0_" + argin);
  const auto rc = SimHooks().zunta_sim_schedule_user_argin(global_session->device_context(),
                                                           schedule.c_str(), id, &value);
  if (rc != ZUNTA_SUCCESS) throw std::runtime_error("no device argin " + argin + " of " + schedule);
  return value;
}

TEST(HostAttributesTest, ArginsKeepEarlierAndLoadedValues) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    auto app = MakeCheckpointApp(s, false);
    app->dbn_info->schedule_argins["s0"] = {{"dbn_0_mode_argin0", 5}, {"dbn_0_mode_argin1", 6}};
    auto ckpt = InitializedCheckpoint(s, app);

    EXPECT_EQ(FirstMessage(ckpt->set_argins({}, "nope")),
              "Schedule nope not found! The program's schedules: \"s0\", \"s1\".");
    EXPECT_EQ(FirstMessage(ckpt->set_argins({{"mode_argin0", 1}, {"zz", 1}}, "s0")),
              "Argin zz not found in checkpoint!");
    EXPECT_TRUE(ckpt->argins.empty());

    // As a load stores an argin read from the weights.
    ckpt->argins["dbn_0_mode_argin1"] = 77;
    ASSERT_EQ(FirstMessage(ckpt->set_argins({{"mode_argin0", 11}}, "s0")), "ok");
    EXPECT_EQ(DeviceArgin(0, "mode_argin0"), 11u);
    EXPECT_EQ(DeviceArgin(1, "mode_argin1"), 77u);

    // A second call names another argin: the first keeps its value.
    ASSERT_EQ(FirstMessage(ckpt->set_argins({{"mode_argin1", 12}}, "s0")), "ok");
    EXPECT_EQ(DeviceArgin(0, "mode_argin0"), 11u);
    EXPECT_EQ(DeviceArgin(1, "mode_argin1"), 12u);
    EXPECT_EQ(ckpt->argins.at("dbn_0_mode_argin0"), 11u);
  });
}

// The program's own argin values are defaults: a value the checkpoint's
// weights give the same argin must be the one the device keeps after a load.
TEST(HostAttributesTest, ALoadedArginWinsOverTheProgramsValue) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(false));
    auto parameters = WeightParameters();
    parameters.push_back({"t_mode", {{"mode_argin0", "argin"}}});
    std::vector<mf::SafetensorsEntrySpec> entries;
    for (const std::string& w : kWeights) entries.push_back(WeightEntry(s, w, w, 1));
    const int32_t loaded = 42;
    std::vector<uint8_t> bytes(sizeof(loaded));
    std::memcpy(bytes.data(), &loaded, sizeof(loaded));
    entries.push_back({"t_mode", "I32", {1}, bytes, std::nullopt});
    ASSERT_TRUE(mf::write_safetensors(dir.File("model.safetensors"), mf::packed(entries)));
    auto app = LoadApp(s, dir.path(), WriteMetadata(dir.path(), parameters));
    app->dbn_info->schedule_argins["s0"] = {{"dbn_0_mode_argin0", 5}};
    auto ckpt = InitializedCheckpoint(s, app);
    const qv::Result<void> r = ckpt->load(*s.manager, dir.path());
    ASSERT_TRUE(r.is_ok()) << Message(r);
    EXPECT_EQ(DeviceArgin(0, "mode_argin0"), 42u);
  });
}

TEST(HostAttributesTest, CountersAndSectionsFindTheScheduleByName) {
  InAccessCase(true, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    const std::string unknown = "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".";
    EXPECT_EQ(Message(ckpt.get_runtime_counters("nope", 0, "instr")), unknown);
    EXPECT_EQ(Message(ckpt.instr_to_section_id("nope", 0)), unknown);
    const runtime::KivoSchedule& s1 = *ckpt.schedule_states.at(1)->schedule;
    auto section = ckpt.instr_to_section_id("s1", 0);
    ASSERT_EQ(Message(section), "ok");
    EXPECT_EQ(*section, *s1.instruction_to_section_id(0));
    // An instruction past the last is refused by the caller's schedule name,
    // not the merged program's; one past 32 bits is not cut to its low bits.
    const std::string past_last = "Schedule \"s1\" does not have an instruction 7!";
    EXPECT_EQ(Message(ckpt.instr_to_section_id("s1", 7)), past_last);
    EXPECT_EQ(Message(ckpt.get_runtime_counters("s1", 7, "instr")), past_last);
    EXPECT_EQ(Message(ckpt.instr_to_section_id("s1", (uint64_t{1} << 32) + 0)),
              "Schedule \"s1\" does not have an instruction 4294967296!");
    EXPECT_EQ(Message(ckpt.get_runtime_counters("s1", 0, "bogus")), Message(s1.get_counters(0, "bogus")));
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
