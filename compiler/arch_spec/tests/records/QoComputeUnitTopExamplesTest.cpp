// Worked examples of the qo compute unit's top-level record and the arrays
// of its component records: where the elements of each array lie, ids of the
// two-dimensional arrays, registered places and dumps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
namespace {

// The rows pick outer elements of each array, where a wrong element width or index order shows
// most. A stage record is 82 bits wide and a group of five is 410, so from simd_structIn at 2044
// the record [2][4] starts at 2454, and [0][0] starts at 2044 + 19 * 82 = 3602 and ends at 3683.
TEST(QoComputeUnitTopRecord, LeavesLandOnTheirBits) {
  // ecf_etoe_creditIn holds four 7-bit values in positions 36 to 63, so 0x40 in [1][1] sets the
  // first of these bits and 1 in [0][0] the last.
  const BitCase cases[] = {
      {"pcu_config_struct", {{"ecf_seq_counter_in", 0x2000}}, {0}},
      {"pcu_config_struct", {{"ecf_etoe_creditIn[1][1]", 0x40}}, {36}},
      {"pcu_config_struct", {{"ecf_etoe_creditIn[0][0]", 1}}, {63}},
      {"pcu_config_struct", {{"output_structIn[1].creditDisable[3]", 1}}, {242}},
      {"pcu_config_struct", {{"output_structIn[0].creditDisable[3]", 1}}, {384}},
      {"pcu_config_struct", {{"output_structIn[0].scalar0_VIF", 1}}, {525}},
      {"pcu_config_struct", {{"simd_structIn[3][4].stage_immediate", 0x80000000}}, {2044}},
      {"pcu_config_struct", {{"simd_structIn[2][4].stage_immediate", 0x80000000}}, {2454}},
      {"pcu_config_struct", {{"simd_structIn[0][4].stage_immediate", 0x80000000}}, {3274}},
      {"pcu_config_struct", {{"simd_structIn[0][0].stage_immediate", 0x80000000}}, {3602}},
      {"pcu_config_struct", {{"simd_structIn[0][0].drain_compute_stage", 1}}, {3683}},
      {"pcu_config_struct", {{"simd_last_stage_structIn[3][0].stage_immediate", 0x80000000}}, {1784}},
      {"pcu_config_struct", {{"header_structIn[2].conv_struct.num_shift1", 32}}, {7433}},
      {"pcu_config_struct", {{"header_structIn[0].lane_mask_en_on_par_ctr_max", 1}}, {8221}},
      {"pcu_config_struct", {{"ecf_udcIn[11]", 512}}, {8222}},
      {"pcu_config_struct", {{"ecf_counterchainIn[1][7]", 0x80000000}}, {8342}},
      {"pcu_config_struct", {{"ecf_counterchainIn[0][0]", 1}}, {8853}},
      {"pcu_config_struct", {{"common_structIn.ContextTbl[3].counter_ctxt", 1}}, {4617}},
      {"pcu_config_struct", {{"common_structIn.ContextTbl[0].counter_ctxt", 1}}, {4641}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

// ecf_counterchainIn[0][0] is the last leaf, so its id and register depend on every container and
// field before it. The record uses 2556 ids but only 2199 registers, 0 to 2198, because containers
// take ids and no registers.
TEST(QoComputeUnitTopRecord, RegistrationPlacesLeaves) {
  const PlaceCase cases[] = {
      {"pcu_config_struct", 0, 0, 0, "ecf_counterchainIn[1][7]", -1, 8342, -1},
      {"pcu_config_struct", 0, 0, 0, "ecf_counterchainIn[0][0]", 2556, 8822, 2198},
      {"pcu_config_struct", 0, 0, 0, "simd_structIn[3][4].stage_immediate", 433, 2044, -1},
      {"pcu_config_struct", 0, 0, 0, "simd_last_stage_structIn[0][0].drain_compute_stage", -1, 2043, -1},
      {"pcu_config_struct", 0, 0, 0, "ecf_quiesce_checkpoint", -1, 5393, -1},
  };
  for (const PlaceCase& c : cases) CheckPlace(c);
  BaseConstruct::external_storage_.clear();
}

// Inner arrays of records draw an id, as 346 for simd_last_stage_structIn[3] shows, but inner
// arrays of plain values do not: ecf_etoe_creditIn takes 5 and its four values 6 to 9, so
// interface_struct gets 10.
TEST(QoComputeUnitTopRecord, IdsOfTheArraysOfArrays) {
  auto pcu = std::make_unique<qo::pcu_config_struct>();
  UniqueId counter = 0;
  pcu->SetUniqueId(counter);
  EXPECT_EQ(counter, 2556);
  EXPECT_EQ(pcu->ecf_etoe_creditIn.GetUniqueId(), 5);
  EXPECT_EQ(pcu->interface_struct.GetUniqueId(), 10);
  EXPECT_EQ(pcu->simd_last_stage_structIn.GetUniqueId(), 345);
  EXPECT_EQ(pcu->simd_last_stage_structIn.Range()[3].GetUniqueId(), 346);
  EXPECT_EQ(pcu->simd_last_stage_structIn.Range()[3].Range()[0].GetUniqueId(), 347);
  // A group takes 21 ids, one for the inner array, one for its single record and 19 inside the
  // record, so the next group is at 346 + 21 = 367.
  EXPECT_EQ(pcu->simd_last_stage_structIn.Range()[2].GetUniqueId(), 367);
  // The outer array, then for groups 3 down to 0 the inner array and its
  // five records, stage 4 first.
  EXPECT_EQ(pcu->simd_structIn.GetUniqueId(), 430);
  EXPECT_EQ(pcu->simd_structIn.Range()[3].GetUniqueId(), 431);
  EXPECT_EQ(pcu->simd_structIn.Range()[3].Range()[4].GetUniqueId(), 432);
  // A stage record takes its own id and 40 for its contents, so neighbours are 41 apart. A whole
  // group takes 1 + 5 * 41 = 206 ids, which puts the next one at 431 + 206 = 637.
  EXPECT_EQ(pcu->simd_structIn.Range()[3].Range()[3].GetUniqueId(), 473);
  EXPECT_EQ(pcu->simd_structIn.Range()[3].Range()[0].GetUniqueId(), 596);
  EXPECT_EQ(pcu->simd_structIn.Range()[2].GetUniqueId(), 637);
  // The four groups end at 430 + 4 * 206 = 1254, so the next array gets 1255.
  EXPECT_EQ(pcu->SeqID_structIn.GetUniqueId(), 1255);
}

TEST(QoComputeUnitTopRecord, MemberOffsets) {
  BaseConstruct::external_storage_.clear();
  auto pcu = std::make_unique<qo::pcu_config_struct>();
  UniqueId counter = 0;
  pcu->SetUniqueId(counter);
  std::uint32_t reg = 0;
  pcu->SetExternalStorage("pcu", nullptr, 0, reg);
  EXPECT_EQ(reg, 2199u);
  EXPECT_EQ(pcu->interface_struct.Offset(), 64);
  EXPECT_EQ(pcu->output_structIn.Offset(), 242);
  EXPECT_EQ(pcu->output_structIn.Range()[0].Offset(), 384);
  EXPECT_EQ(pcu->common_structIn.Offset(), 4540);
  // Offsets of nested members count from the start of the whole record and not from their parent:
  // 4540 + 77 = 4617.
  EXPECT_EQ(pcu->common_structIn.ContextTbl.Offset(), 4617);
  EXPECT_EQ(pcu->common_structIn.ContextTbl.Range()[0].Offset(), 4641);
  EXPECT_EQ(pcu->simd_structIn.Offset(), 2044);
  EXPECT_EQ(pcu->simd_structIn.Range()[1].Offset(), 2864);
  EXPECT_EQ(pcu->simd_structIn.Range()[0].Range()[0].Offset(), 3602);
  EXPECT_EQ(pcu->simd_last_stage_structIn.Offset(), 1784);
  EXPECT_EQ(pcu->header_structIn.Range()[3].Offset(), 7170);
  EXPECT_EQ(pcu->header_structIn.Range()[2].Offset(), 7433);
  EXPECT_EQ(pcu->header_structIn.Range()[1].Offset(), 7696);
  EXPECT_EQ(pcu->header_structIn.Range()[0].Offset(), 7959);
  EXPECT_EQ(pcu->ecf_udcIn.Offset(), 8222);
  EXPECT_EQ(pcu->ecf_counterchainIn.Offset(), 8342);

  std::vector<FieldMetadata> fields;
  pcu->simd_last_stage_structIn.Range()[3].CollectFields(fields, false, 0);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().name, "pcu.simd_last_stage_structIn[3][0].stage_immediate");
  fields.clear();
  pcu->output_structIn.CollectFields(fields, false, 0);
  ASSERT_FALSE(fields.empty());
  // Fields are collected in bit order, so the list opens in element 1 and closes with the last
  // field of element 0.
  EXPECT_EQ(fields.front().name, "pcu.output_structIn[1].creditDisable[3]");
  EXPECT_EQ(fields.back().name, "pcu.output_structIn[0].scalar0_VIF");
  BaseConstruct::external_storage_.clear();
}

TEST(QoComputeUnitTopRecord, Dumps) {
  auto pcu = std::make_unique<qo::pcu_config_struct>();
  std::string dump;
  pcu->ToString(0, &dump);
  // Four outer indices, each an inner bracket holding only index 0.
  const std::size_t last = dump.find("\n  simd_last_stage_structIn = [\n    0: [\n      0: {\n");
  ASSERT_NE(last, std::string::npos) << dump.substr(0, 2000);
  const std::size_t last_end = dump.find("\n  ]/260\n  simd_structIn = [\n", last);
  ASSERT_NE(last_end, std::string::npos);
  // The block ends before simd_structIn, whose groups do hold an index 1, so the check that no
  // inner index 1 appears looks at the last-stage array alone. Its 260 bits are four groups of one
  // 65-bit record.
  const std::string block = dump.substr(last, last_end - last);
  for (const char* index : {"\n    1: [\n      0: {\n", "\n    2: [\n", "\n    3: [\n", "\n    ]/65\n"}) {
    EXPECT_NE(block.find(index), std::string::npos) << index;
  }
  EXPECT_EQ(block.find("\n      1: {\n"), std::string::npos);
  EXPECT_NE(dump.find("\n    ]/410\n  ]/1640\n  SeqID_structIn = [\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  ]/1052\n  ecf_udcIn = [\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  ecf_counterchainIn = [\n    0: [\n      0: [0x0000]/0 0x0\n"), std::string::npos);
  // Two arrays of eight 32-bit values give 256 bits each and 512 together.
  const std::string tail = "    ]/256\n  ]/512\n}\n";
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
}

TEST(QoComputeUnitTopRecord, OffsetChecksAtTheTop) {
  // The last field, element 0 of ecf_counterchainIn[0], starts 8822 bits in.
  BaseConstruct::external_storage_.clear();
  auto pcu = std::make_unique<qo::pcu_config_struct>();
  UniqueId counter = 0;
  pcu->SetUniqueId(counter);
  std::uint32_t reg = 0;
  // The base puts the last field exactly at 65535, the highest offset accepted. Only the start of
  // a field is compared with the limit, since this one is 32 bits wide and still passes.
  pcu->SetExternalStorage("pcu", nullptr, 65535 - 8822, reg);
  EXPECT_EQ(reg, 2199u);
  BaseConstruct::external_storage_.clear();

  // With the base one higher, the field before the last starts at 65504 and still fits, so the
  // last field is the one that fails and its start, 65536, appears in the message.
  const Death death = RunToDeath([] {
    BaseConstruct::external_storage_.clear();
    auto record = std::make_unique<qo::pcu_config_struct>();
    UniqueId ids = 0;
    record->SetUniqueId(ids);
    std::uint32_t registers = 0;
    record->SetExternalStorage("pcu", nullptr, 65536 - 8822, registers);
  });
  ExpectCheckFail(death, "Offset out of bounds (65536 > 65535)");
}

}  // namespace
}  // namespace qv::spec::testing
