// The exported component id helpers.
#include <gtest/gtest.h>

#include "dbn/dbn_component_ids"

namespace {

using dbn2_0_0::DbnTargetDev;

TEST(ComponentIds, SwitchIdIsColumnAndRow) {
  uint32_t id = 0;
  EXPECT_EQ(dbn_utils::get_switch_component_id(DbnTargetDev::JY, 5, 3, &id), 0);
  // The row sits above seven column bits: 3 * 128 + 5 = 389.
  EXPECT_EQ(id, 389u);
  // A target without a known generation still succeeds, because the switch id does not depend on
  // it.
  EXPECT_EQ(dbn_utils::get_switch_component_id(static_cast<DbnTargetDev>(9), 0, 0, &id), 0);
  EXPECT_EQ(id, 0u);
}

TEST(ComponentIds, FirstAgcuOfEachGeneration) {
  const std::pair<uint16_t, uint32_t> cases[] = {{1, 4103}, {2, 4103}, {3, 4099}, {4, 4099}, {5, 4100}};
  for (const auto& [target, expected] : cases) {
    uint32_t id = 0;
    EXPECT_EQ(dbn_utils::get_agcu_component_id(static_cast<DbnTargetDev>(target), 0, &id), 0);
    EXPECT_EQ(id, expected) << "target " << target;
  }
}

TEST(ComponentIds, OtherAgcusAndUnknownTargetsFailWithoutWritingTheId) {
  struct Case {
    uint16_t target;
    uint8_t index;
    const char* tail;
  };
  // Index 1 is tried with a known target, and index 0 with the targets just below and just above
  // the known range 1 to 5, so each case fails for one reason.
  const Case cases[] = {
      {4, 1, ": Assert failed: agcu_idx != 0.\n[error] get_agcu_component_id only supported for agcu_idx=0\n"},
      {0, 0, ": Assert failed: false.\n[error] Unknown DbnTargetDev.\n"},
      {6, 0, ": Assert failed: false.\n[error] Unknown DbnTargetDev.\n"},
  };
  for (const Case& c : cases) {
    // 77 is none of the expected ids, so a write on the failure path would show.
    uint32_t id = 77;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dbn_utils::get_agcu_component_id(static_cast<DbnTargetDev>(c.target), c.index, &id), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, 77u);
    // The source line number between this prefix and the tail is left unchecked, so moving code in
    // that file does not break the test.
    EXPECT_EQ(err.rfind("[error] common/dbn/src/lib/patching/DbnDeviceProgramControlUtils.cpp:", 0), 0u) << err;
    EXPECT_NE(err.find(c.tail), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - std::string(c.tail).size()), c.tail);
  }
}

}  // namespace
