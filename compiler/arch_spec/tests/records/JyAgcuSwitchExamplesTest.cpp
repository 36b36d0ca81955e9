// Worked examples of the jy switch, control-unit, address-generator and AGCU
// records: bit positions, fields wider than 32 bits with their high
// registers, ids, registered places, patches, field records, dumps and the
// checks that end the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Drives jy records through numbering, registration, building, patching, field collection, parsing
// and dumping, and compares the results with literal numbers. Table rows name a record and a leaf
// by string and go to a shared checker, while tests that look inside a record hold the object
// itself. Order matters: SetUniqueId comes before SetExternalStorage, which comes before
// CollectPatches, CollectFields or an offset query; Build and Parse need neither. Registration
// uses the static BaseConstruct::external_storage_, so tests clear it around their own
// registrations. Cases meant to end the process run through RunToDeath, so that the suite itself
// goes on.
constexpr std::uint64_t kBit43 = std::uint64_t{1} << 43;
constexpr std::uint64_t kBit47 = std::uint64_t{1} << 47;
// Top bit of the 55-bit alu_imm_value. With this value the first bit of the field is set, and with
// the value 1 its last bit, 54 places later.
constexpr std::uint64_t kBit54 = std::uint64_t{1} << 54;
// Top bit of the 64-bit CU_ECF_pshim_steering, the widest value a std::uint64_t can hold.
constexpr std::uint64_t kBit63 = std::uint64_t{1} << 63;

TEST(JyAgcuSwitchRecords, LeavesLandOnTheirBits) {
  // A row sets the named leaves and lists the image bits expected to be one, counted from the
  // record's start. A leaf is laid down highest bit first and an array highest index first. In
  // Switch_dest_struct, hopCreditLimit[2] = 0x33 fills bits 0 to 7 and sets 2, 3, 6 and 7; [1] =
  // 0x22 starts at bit 8 and sets 10 and 14; [0] = 0x11 starts at bit 16 and sets 19 and 23. A
  // value with only its top or bottom bit set pins one end of a field, so a pair of such rows
  // fixes both ends of an array.
  const BitCase cases[] = {
      {"jy::Switch_source_struct", {{"bitfile_type", 1}}, {1}},
      {"jy::Switch_dest_struct",
       {{"hopCreditLimit[0]", 0x11}, {"hopCreditLimit[1]", 0x22}, {"hopCreditLimit[2]", 0x33}},
       {2, 3, 6, 7, 10, 14, 19, 23}},
      {"jy::switch_peu_struct", {{"pwr_offset", 0xff}}, Span(15, 22)},
      {"jy::switch_virt_struct", {{"filler", 0x3fffff}}, Span(0, 21)},
      {"jy::switch_virt_struct", {{"EastPortEnable", 1}}, {28}},
      {"jy::switch_virt_struct", {{"SouthPortEnable", 1}}, {31}},
      {"jy::Switch_CtlXbar_struct", {{"InstrCounterEnableXbarMuxsel[1]", 16}}, {6}},
      {"jy::Switch_CtlXbar_struct", {{"InstrCounterEnableXbarMuxsel[0]", 1}}, {15}},
      {"jy::Switch_CtlXbar_struct", {{"Or_mask[155]", 1}}, {220}},
      {"jy::Switch_CtlXbar_struct", {{"Or_mask[0]", 1}}, {375}},
      {"jy::Switch_CtlXbar_struct", {{"ctlMuxsel[15][7]", 0x80}}, {376}},
      {"jy::Switch_CtlXbar_struct", {{"ctlMuxsel[0][0]", 1}}, {1399}},
      {"jy::switch_flow_table_struct", {{"srcport_flowTable[7][31]", 0x80}}, {0}},
      {"jy::switch_flow_table_struct", {{"srcport_flowTable[0][0]", 1}}, {2047}},
      {"jy::switch_flow_table_struct", {{"destport_flowIDTable[3][31]", 16}}, {2048}},
      {"jy::switch_flow_table_struct", {{"destport_flowIDTable[0][0]", 1}}, {2687}},
      {"jy::switch_CounterChain_struct", {{"barrier_mask[3][7]", 1}}, {685}},
      {"jy::switch_CounterChain_struct", {{"barrier_mask[0][0]", 1}}, {716}},
      {"jy::switch_config_struct", {{"ecf_instr_config[1]", kBit47}}, {0}},
      {"jy::switch_config_struct", {{"ecf_instr_config[0]", 1}}, {95}},
      {"jy::switch_config_struct", {{"ecf_udc_config[7]", 0x2000}}, {96}},
      {"jy::switch_config_struct", {{"srcport_config[0].bitfile_type", 3}}, {1236, 1237}},
      {"jy::switch_config_struct", {{"destport_config[7].hopCreditLimit[2]", 0x80}}, {2670}},
      {"jy::CU_ECF_struct", {{"CU_ECF_pshim_steering", kBit63}, {"CU_ECF_Quiesce_Checkpoint", 1}}, {0, 64}},
      {"jy::CU_CSF_ECF_Config_struct", {{"CU_padded_flop", 15}}, Span(0, 3)},
      {"jy::CU_CSF_ECF_Config_struct", {{"CU_ECF_config.CU_ECF_pshim_steering", 1}}, {67}},
      {"jy::CU_CSF_ECF_Config_struct", {{"CU_ECF_config.CU_ECF_pshim_steering", kBit63}}, {4}},
      {"jy::AGU_DestID_struct", {{"destID", 4096}}, {1}},
      {"jy::AGU_DestID_struct", {{"destID", 1}}, {13}},
      {"jy::AGU_Vcontext_struct", {{"header_mux_value[5]", 4}}, {0}},
      {"jy::AGU_Vcontext_struct", {{"header_mux_value[0]", 1}}, {17}},
      {"jy::AGU_Vcontext_struct", {{"P2PStream_Remote_ch", 2048}}, {72}},
      {"jy::AGU_Vcontext_struct", {{"EnableScalarDestID", 1}}, {109}},
      {"jy::AGU_CounterChain_struct", {{"CounterChain_max_value[4]", kBit43}}, {10}},
      {"jy::AGU_CounterChain_struct", {{"CounterChain_max_value[0]", 1}}, {229}},
      {"jy::AGU_CounterChain_struct", {{"CounterChain_init_retained_ecfs[4]", 1}}, {464}},
      {"jy::AGU_CounterChain_struct", {{"CounterChain_init_retained_ecfs[0]", 1}}, {468}},
      {"jy::AGU_ControlBox_struct", {{"udc_token_barrier_mask[2][5]", 1}}, {206}},
      {"jy::AGU_ControlBox_struct", {{"udc_token_barrier_mask[0][0]", 1}}, {223}},
      {"jy::AGU_ControlBox_struct", {{"EFCounter_max_value", 1}}, {252}},
      {"jy::AGU_Vag_struct", {{"agu_Counterchain_config.CounterChain_max_value[0]", 1}}, {482}},
      {"jy::AGU_Vag_struct", {{"AGU_DestID_config.SW_Routing", 1}}, {832}},
      {"jy::AGU_Vag_struct", {{"AGU_ScalarDestID_config.destID", 1}}, {859}},
      {"jy::AGU_SelAddrlen_struct", {{"addr_select", 4}}, {0}},
      {"jy::AGU_SelAddrlen_struct", {{"len_imm_value", 1}}, {37}},
      {"jy::AGU_Alu_struct", {{"alu_imm_value", kBit54}}, {0}},
      {"jy::AGU_Alu_struct", {{"alu_imm_value", 1}}, {54}},
      {"jy::AGU_Alu_struct", {{"alu_opcode", 16}}, {70}},
      {"jy::AGU_Alu_struct", {{"stages_result[5]", 2}}, {75}},
      {"jy::AGU_Alu_struct", {{"stages_result[0]", 1}}, {86}},
      {"jy::AGU_CSF_struct", {{"AGU_Vag_config[0].AGU_ScalarDestID_config.destID", 1}}, {6879}},
      {"jy::AGU_CSF_struct", {{"AGU_Alu_config[7][5].alu_imm_value", kBit54}}, {6880}},
      {"jy::AGU_CSF_struct", {{"AGU_Alu_config[0][0].stages_result[0]", 1}}, {11055}},
      {"jy::AGU_CSF_struct", {{"AGU_SelAddrlen_config[7].addr_select", 4}}, {11056}},
      {"jy::AGU_CSF_struct", {{"AGU_SelAddrlen_config[0].len_imm_value", 1}}, {11359}},
      {"jy::AGU_CSF_struct", {{"ControlOutXbar_select[63]", 32}}, {11360}},
      {"jy::AGU_CSF_struct", {{"ControlOutXbar_select[0]", 1}}, {11743}},
      {"jy::AGU_ECF_VAG_RETAIN_struct", {{"AGU_ECF_VAG_CB_config[5].CB_init_count_value", 0x2000}}, {0}},
      {"jy::AGU_ECF_VAG_RETAIN_struct", {{"AGU_ECF_VAG_CB_config[0].CB_init_count_value", 0x2000}}, {70}},
      {"jy::AGU_ECF_VAG_RETAIN_struct", {{"AGU_ECF_VAG_CC_config[4].CC_count_value", kBit43}}, {84}},
      {"jy::AGU_ECF_VAG_RETAIN_struct", {{"AGU_ECF_VAG_CC_config[0].CC_count_value", 1}}, {303}},
      {"jy::AGCU_Config_struct", {{"AGCU_AGU_config[1].AGU_padded_flop", 8}}, {0}},
      {"jy::AGCU_Config_struct", {{"AGCU_AGU_config[1].AGU_CSF_config.ControlOutXbar_select[0]", 1}}, {16699}},
      {"jy::AGCU_Config_struct", {{"AGCU_AGU_config[0].AGU_padded_flop", 8}}, {16700}},
      {"jy::AGCU_Config_struct", {{"AGCU_AGU_config[0].AGU_CSF_config.ControlOutXbar_select[0]", 1}}, {33399}},
      {"jy::AGCU_Config_struct", {{"AGCU_CU_config.CU_padded_flop", 8}}, {33400}},
      {"jy::AGCU_Config_struct", {{"AGCU_CU_config.CU_CSF_config.CHOG_Priority", 1}}, {33743}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

// Ids, offsets and registers advance by different rules. An id goes to containers as well as
// leaves, an offset grows by the width of what came before, and a register goes to leaves only,
// with two for a leaf wider than 32 bits. A change to a field's width or to the nesting therefore
// moves the three columns by different amounts.
TEST(JyAgcuSwitchRecords, RegistrationPlacesLeaves) {
  // The numbers before the leaf name are the starting id counter, bit offset and register; those
  // after it are the leaf's expected id, offset and register. With base 1000 and register 7,
  // CU_padded_flop takes 1000 and 7. The 64-bit pshim steering starts 4 bits later at 1004 and
  // takes registers 8 and 9, so CU_ECF_Quiesce_Checkpoint lands on 1068 and 10. Counting up from 0
  // never gives -1, so a -1 marks a column the row leaves open.
  const PlaceCase cases[] = {
      {"jy::Switch_dest_struct", 0, 0, 0, "hopCreditLimit[2]", 2, 0, 0},
      {"jy::Switch_dest_struct", 0, 0, 0, "hopCreditLimit[1]", 3, 8, 1},
      {"jy::Switch_dest_struct", 0, 0, 0, "hopCreditLimit[0]", 4, 16, 2},
      {"jy::switch_flow_table_struct", 0, 0, 0, "srcport_flowTable[7][31]", 2, 0, 0},
      {"jy::switch_flow_table_struct", 0, 0, 0, "srcport_flowTable[0][0]", 257, 2040, 255},
      {"jy::switch_config_struct", 0, 0, 0, "ecf_instr_config[1]", 2, 0, 0},
      {"jy::switch_config_struct", 0, 0, 0, "ecf_instr_config[0]", 3, 48, 2},
      {"jy::switch_config_struct", 0, 0, 0, "ecf_udc_config[7]", -1, 96, 4},
      {"jy::CU_ECF_struct", 0, 0, 0, "CU_ECF_pshim_steering", 1, 0, 0},
      {"jy::CU_ECF_struct", 0, 0, 0, "CU_ECF_Quiesce_Checkpoint", 2, 64, 2},
      {"jy::CU_CSF_ECF_Config_struct", 0, 1000, 7, "CU_padded_flop", 1, 1000, 7},
      {"jy::CU_CSF_ECF_Config_struct", 0, 1000, 7, "CU_ECF_config.CU_ECF_pshim_steering", 3, 1004, 8},
      {"jy::CU_CSF_ECF_Config_struct", 0, 1000, 7, "CU_ECF_config.CU_ECF_Quiesce_Checkpoint", 4, 1068, 10},
      {"jy::CU_CSF_ECF_Config_struct", 0, 1000, 7, "CU_CSF_config.ControlIn_Program_Done_select", 6, 1069, 11},
      {"jy::CU_CSF_ECF_Config_struct", 0, 1000, 7, "CU_CSF_config.CHOG_Priority", 46, 1340, 51},
      {"jy::CU_CSF_ECF_Config_struct", 0, 65195, 0, "CU_CSF_config.CHOG_Priority", -1, 65535, 44},
      {"jy::AGU_Vag_struct", 0, 0, 0, "agu_ControlBox_config.streamingControlFlow", 2, 0, 0},
      {"jy::AGU_Vag_struct", 0, 0, 0, "AGU_DestID_config.SW_Routing", 178, 832, -1},
      {"jy::AGU_Vag_struct", 0, 0, 0, "AGU_ScalarDestID_config.destID", 182, 847, 167},
      {"jy::AGU_CSF_struct", 0, 0, 0, "AGU_Alu_config[7][5].alu_imm_value", 1469, 6880, 1344},
      {"jy::AGU_CSF_struct", 0, 0, 0, "AGU_Alu_config[0][0].stages_result[0]", -1, 11054, 2063},
      {"jy::AGU_CSF_struct", 0, 0, 0, "AGU_SelAddrlen_config[0].len_imm_value", -1, 11328, 2087},
      {"jy::AGU_CSF_struct", 0, 0, 0, "ControlOutXbar_select[63]", 2277, 11360, 2088},
      {"jy::AGU_CSF_struct", 0, 0, 0, "ControlOutXbar_select[0]", 2340, 11738, 2151},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_P2P_FIFO_RETAIN_config[7].AGU_ECF_P2P_FIFO_tail", -1, 0, 0},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_P2P_FIFO_RETAIN_config[7].AGU_ECF_P2P_FIFO_base_low", -1, 119, 4},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_P2P_FIFO_RETAIN_config[0].AGU_ECF_P2P_FIFO_base_low", -1, -1, 39},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_SLB_RETAIN_config[0].AGU_ECF_SLB_vsid", -1, 2438, 175},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_SLB_RETAIN_config[0].AGU_ECF_SLB_pa", -1, 2485, 182},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_VAG_RETAIN_config[7].AGU_ECF_VAG_CB_config[5].CB_init_count_value", -1,
       2520, 184},
      {"jy::AGU_ECF_struct", 0, 0, 0, "AGU_ECF_VAG_RETAIN_config[0].AGU_ECF_VAG_CC_config[0].CC_count_value", -1, 4908,
       310},
      {"jy::AGCU_Config_struct", 0, 0, 0, "AGCU_AGU_config[1].AGU_padded_flop", 3, 0, 0},
      {"jy::AGCU_Config_struct", 0, 0, 0, "AGCU_AGU_config[0].AGU_padded_flop", 2726, 16700, 2465},
      {"jy::AGCU_Config_struct", 0, 0, 0, "AGCU_CU_config.CU_padded_flop", 5449, 33400, 4930},
      {"jy::AGCU_Config_struct", 0, 0, 0, "AGCU_CU_config.CU_ECF_config.CU_ECF_pshim_steering", -1, 33404, 4931},
      {"jy::AGCU_Config_struct", 0, 0, 0, "AGCU_CU_config.CU_CSF_config.CHOG_Priority", 5494, 33740, 4974},
      {"jy::AGCU_Config_struct", 0, 31795, 0, "AGCU_CU_config.CU_CSF_config.CHOG_Priority", -1, 65535, -1},
  };
  for (const PlaceCase& c : cases) CheckPlace(c);
  // The storage is static and outlives this test, so it is emptied here for whichever test runs
  // next.
  BaseConstruct::external_storage_.clear();
}

// Ids are handed out depth first: a container takes its own id, then its contents take theirs,
// with the highest array index first. The expected values below can be rebuilt from the size of
// one element.
TEST(JyAgcuSwitchRecords, NumberingOfContainers) {
  BaseConstruct::external_storage_.clear();
  jy::AGCU_Config_struct agcu;
  UniqueId counter = 0;
  agcu.SetUniqueId(counter);
  EXPECT_EQ(agcu.AGCU_AGU_config.GetUniqueId(), 1);
  EXPECT_EQ(agcu.AGCU_AGU_config.Range()[1].GetUniqueId(), 2);
  // One AGU element uses 2723 ids, its own and the 2722 inside it. Element 1 starts at 2, so
  // element 0 starts at 2 + 2723 = 2725 and AGCU_CU_config follows at 5448. The 46 ids inside that
  // record end the count at 5494.
  EXPECT_EQ(agcu.AGCU_AGU_config.Range()[0].GetUniqueId(), 2725);
  EXPECT_EQ(agcu.AGCU_CU_config.GetUniqueId(), 5448);
  EXPECT_EQ(counter, 5494);
  std::uint32_t reg = 0;
  agcu.SetExternalStorage("agcu", nullptr, 0, reg);
  // An AGU element needs 2465 registers and the control unit 45, so 2 * 2465 + 45 = 4975. The
  // reference argument is left on the next free register, one past the last one used.
  EXPECT_EQ(reg, 4975u);
  EXPECT_EQ(agcu.AGCU_AGU_config.Offset(), 0);
  EXPECT_EQ(agcu.AGCU_AGU_config.Range()[0].Offset(), 16700);
  std::vector<PatchMetadata> patches;
  agcu.CollectPatches(patches, 1, {}, {});
  // Patches and field records both come out one per register, not one per leaf, so their counts
  // equal the register count and not the lower number of leaves.
  EXPECT_EQ(patches.size(), 4975u);
  std::vector<FieldMetadata> fields;
  agcu.CollectFields(fields, false, 0);
  EXPECT_EQ(fields.size(), 4975u);
  EXPECT_EQ(fields.back().name, "agcu.AGCU_CU_config.CU_CSF_config.CHOG_Priority");

  jy::AGU_CSF_struct csf;
  counter = 0;
  csf.SetUniqueId(counter);
  EXPECT_EQ(csf.AGU_Vag_config.GetUniqueId(), 1);
  EXPECT_EQ(csf.AGU_Vag_config.Range()[7].GetUniqueId(), 2);
  // A Vag element uses 183 ids, its own and 182 inside. Index 7 comes first at 2, so index 0
  // starts at 2 + 7 * 183 = 1283.
  EXPECT_EQ(csf.AGU_Vag_config.Range()[0].GetUniqueId(), 1283);
  EXPECT_EQ(csf.AGU_Alu_config.GetUniqueId(), 1466);
  EXPECT_EQ(csf.AGU_Alu_config.Range()[7].GetUniqueId(), 1467);
  EXPECT_EQ(csf.AGU_Alu_config.Range()[7].Range()[5].GetUniqueId(), 1468);
  // In this array of arrays the rows have ids too. A stage takes 16 ids, its own and 15 inside, so
  // a row of six takes 1 + 6 * 16 = 97, and row 0 starts at 1467 + 7 * 97 = 2146.
  EXPECT_EQ(csf.AGU_Alu_config.Range()[0].GetUniqueId(), 2146);
  EXPECT_EQ(csf.AGU_SelAddrlen_config.GetUniqueId(), 2243);
  EXPECT_EQ(csf.ControlOutXbar_select.GetUniqueId(), 2276);
  EXPECT_EQ(counter, 2340);

  jy::AGU_Vag_struct vag;
  counter = 0;
  vag.SetUniqueId(counter);
  EXPECT_EQ(vag.agu_ControlBox_config.GetUniqueId(), 1);
  EXPECT_EQ(vag.agu_ControlBox_config.udc_token_barrier_mask.GetUniqueId(), 59);
  EXPECT_EQ(vag.agu_Counterchain_config.GetUniqueId(), 94);
  EXPECT_EQ(vag.AGU_Vcontext_config.GetUniqueId(), 139);
  EXPECT_EQ(vag.AGU_DestID_config.GetUniqueId(), 177);
  // The container takes 180 and its two leaves 181 and 182, which is where the counter stops.
  EXPECT_EQ(vag.AGU_ScalarDestID_config.GetUniqueId(), 180);
  EXPECT_EQ(counter, 182);

  jy::AGU_ECF_VAG_RETAIN_struct retain;
  // The counter is raised before an id is taken, so a record that starts from 40 gives its first
  // member 41. The record itself gets no number out of the counter.
  counter = 40;
  retain.SetUniqueId(counter);
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.GetUniqueId(), 41);
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.Range()[5].GetUniqueId(), 42);
  // The CB elements run from index 5 down to 0 and take two ids each, one for the element and one
  // for its leaf. Element 0 is therefore 42 + 5 * 2 = 52, and its leaf is 53.
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.Range()[0].CB_init_count_value.GetUniqueId(), 53);
  EXPECT_EQ(retain.AGU_ECF_VAG_CC_config.GetUniqueId(), 54);
  EXPECT_EQ(retain.AGU_ECF_VAG_CC_config.Range()[4].GetUniqueId(), 55);
  EXPECT_EQ(counter, 64);

  // The last id of a nested record can be summed from its parts. For AGU_CSF_ECF_Config_struct
  // that is the padded flop, two containers, 379 ids in AGU_ECF_struct and 2340 in AGU_CSF_struct:
  // 1 + 2 + 379 + 2340 = 2722.
  const std::pair<const char*, int> last_ids[] = {
      {"jy::AGU_CSF_ECF_Config_struct", 2722}, {"jy::AGU_ECF_struct", 379}, {"jy::switch_config_struct", 917},
      {"jy::CU_CSF_ECF_Config_struct", 46},    {"jy::Switch_source_struct", 1},
  };
  for (const auto& [name, last] : last_ids) {
    auto record = Find(name).make();
    counter = 0;
    record->SetUniqueId(counter);
    EXPECT_EQ(counter, last) << name;
  }
  jy::CU_ECF_struct ecf;
  counter = 5;
  ecf.SetUniqueId(counter);
  // Two leaves and no container inside, so the counter moves by exactly two.
  EXPECT_EQ(counter, 7);
  BaseConstruct::external_storage_.clear();
}

TEST(JyAgcuSwitchRecords, WalksSeeLeafIdsOnly) {
  jy::AGU_Alu_struct alu;
  // Id 9 is missing because it belongs to the stages_result array, which is a container. Its six
  // entries are 10 to 15.
  EXPECT_EQ(WalkedIds(alu, 0), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}));

  jy::AGU_Vag_struct vag;
  const std::vector<int> ids = WalkedIds(vag, 0);
  // The record numbers 182 ids, of which 158 are leaves; the other 24 belong to arrays and nested
  // records and must not show up in the walk.
  ASSERT_EQ(ids.size(), 158u);
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 8), (std::vector<int>{2, 3, 4, 6, 7, 8, 9, 10}));
  std::vector<int> tail;
  for (int id = 147; id <= 176; ++id) tail.push_back(id);
  // The gaps at 177 and 180 are the ids of AGU_DestID_config and AGU_ScalarDestID_config
  // themselves.
  for (int id : {178, 179, 181, 182}) tail.push_back(id);
  EXPECT_EQ(std::vector<int>(ids.end() - static_cast<std::ptrdiff_t>(tail.size()), ids.end()), tail);
}

// Fields wider than 32 bits: two registers, two patches, two field records.
TEST(JyAgcuSwitchRecords, WideFieldsTakeTwoRegisters) {
  BaseConstruct::external_storage_.clear();
  jy::AGU_Alu_struct alu;
  // Sets the lowest and the highest bit of the 55-bit field, so that both halves of the split
  // carry a one.
  alu.alu_imm_value = kBit54 + 1;
  UniqueId counter = 0;
  alu.SetUniqueId(counter);
  std::uint32_t reg = 0;
  alu.SetExternalStorage("", nullptr, 0, reg);
  // Fourteen leaves need fifteen registers, since the immediate takes registers 0 and 1.
  EXPECT_EQ(reg, 15u);
  std::vector<PatchMetadata> patches;
  alu.CollectPatches(patches, 9, {}, {});
  ASSERT_EQ(patches.size(), 15u);
  // The second argument comes back as the id of the patch; it is not the unique id of the leaf.
  EXPECT_EQ(patches[0].id, 9u);
  EXPECT_EQ(patches[0].reg, 0u);
  EXPECT_EQ(patches[0].value, 1u);
  EXPECT_EQ(patches[1].reg, 1u);
  // The high register holds the value shifted right by 32, so bit 54 becomes bit 22, which is
  // 4194304. The low half comes first in the list.
  EXPECT_EQ(patches[1].value, 4194304u);
  for (std::size_t i = 2; i < patches.size(); ++i) {
    EXPECT_EQ(patches[i].reg, i);
    EXPECT_EQ(patches[i].value, 0u);
  }
  // A register base moves the low registers only.
  patches.clear();
  // The third argument is added to the low register, so 0 becomes 100 and 2 becomes 102. The
  // fourth replaces the value of the high half: patch 1 stays on register 1 and carries 7 in place
  // of 4194304.
  alu.CollectPatches(patches, 9, 100u, 7u);
  EXPECT_EQ(patches[0].reg, 100u);
  EXPECT_EQ(patches[1].reg, 1u);
  EXPECT_EQ(patches[1].value, 7u);
  EXPECT_EQ(patches[2].reg, 102u);

  // cc is numbered from 0 again and so reuses an id that alu has already registered under. The
  // storage is emptied before the second registration.
  BaseConstruct::external_storage_.clear();
  jy::AGU_ECF_VAG_CC_struct cc;
  counter = 0;
  cc.SetUniqueId(counter);
  reg = 0;
  cc.SetExternalStorage("", nullptr, 0, reg);
  // The first value is the smallest that needs the high register, and it leaves the low one at 0.
  // The second fills all 44 bits: 32 ones go low and the remaining 12 go high as 0xfff.
  for (const auto& [value, low, high] : {std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>{
                                             std::uint64_t{1} << 32, 0u, 1u},
                                         {(std::uint64_t{1} << 44) - 1, 0xffffffffu, 0xfffu}}) {
    cc.CC_count_value = value;
    // CollectPatches appends to the vector, so without this the patches of the previous value
    // would still be counted.
    patches.clear();
    cc.CollectPatches(patches, 3, {}, {});
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].reg, 0u);
    EXPECT_EQ(patches[0].value, low);
    EXPECT_EQ(patches[1].reg, 1u);
    EXPECT_EQ(patches[1].value, high);
  }

  std::size_t pos = 0;
  jy::AGU_ECF_SLB_struct slb;
  // Parse reads a text of 0 and 1 characters and moves pos past what it consumed. With ones
  // throughout, a leaf must read back as the largest value of its width: 35 bits for vsid and pa,
  // 4 for pshim_ch and 5 for ssize.
  slb.Parse(std::string(82, '1'), &pos);
  EXPECT_EQ(pos, 82u);
  EXPECT_EQ(slb.AGU_ECF_SLB_vsid.ToNumber(), (std::uint64_t{1} << 35) - 1);
  EXPECT_EQ(slb.AGU_ECF_SLB_pa.ToNumber(), (std::uint64_t{1} << 35) - 1);
  EXPECT_EQ(slb.AGU_ECF_SLB_pshim_ch.ToNumber(), 15u);
  EXPECT_EQ(slb.AGU_ECF_SLB_ssize.ToNumber(), 31u);
  pos = 0;
  // One character more than the record needs. The parser must stop after 44 and leave the extra
  // one unread.
  cc.Parse(std::string(45, '1'), &pos);
  EXPECT_EQ(pos, 44u);
  EXPECT_EQ(cc.CC_count_value.ToNumber(), (std::uint64_t{1} << 44) - 1);
  BaseConstruct::external_storage_.clear();
}

TEST(JyAgcuSwitchRecords, FieldRecords) {
  // The last five numbers are the part, then the part's 512-bit chunk, its first bit in that
  // chunk, its width and its register. Part 0 is the low 32 bits and sits after part 1 in the
  // image. CC_count_value starts at bit 4908, so its 12 high bits are at 9 * 512 + 300 and its low
  // 32 bits follow at 9 * 512 + 312. The registers go the other way, 310 for the low part and 311
  // for the high one.
  const FieldPartCase cases[] = {
      {"jy::AGU_Alu_struct", "", 0, 0, "alu_imm_value", 0, 0, 23, 32, 0},
      {"jy::AGU_Alu_struct", "", 0, 0, "alu_imm_value", 1, 0, 0, 23, 1},
      {"jy::AGU_ECF_struct", "", 0, 0, "AGU_ECF_VAG_RETAIN_config[0].AGU_ECF_VAG_CC_config[0].CC_count_value", 0, 9,
       312, 32, 310},
      {"jy::AGU_ECF_struct", "", 0, 0, "AGU_ECF_VAG_RETAIN_config[0].AGU_ECF_VAG_CC_config[0].CC_count_value", 1, 9,
       300, 12, 311},
      {"jy::AGU_ECF_struct", "", 0, 0, "AGU_ECF_P2P_FIFO_RETAIN_config[7].AGU_ECF_P2P_FIFO_tail", 0, 0, 0, 32, 0},
      {"jy::switch_config_struct", "", 0, 0, "ecf_instr_config[1]", 0, 0, 16, 32, 0},
      {"jy::switch_config_struct", "", 0, 0, "ecf_instr_config[1]", 1, 0, 0, 16, 1},
      {"jy::CU_CSF_ECF_Config_struct", "", 0, 0, "CU_ECF_config.CU_ECF_pshim_steering", 0, 0, 36, 32, 1},
      {"jy::CU_CSF_ECF_Config_struct", "", 0, 0, "CU_ECF_config.CU_ECF_pshim_steering", 1, 0, 4, 32, 2},
  };
  for (const FieldPartCase& c : cases) CheckFieldPart(c);

  // One P2P FIFO tail with all 32 bits set: one patch with all of them.
  BaseConstruct::external_storage_.clear();
  jy::AGU_ECF_P2P_FIFO_RETAIN_struct fifo;
  fifo.AGU_ECF_P2P_FIFO_tail = 0xffffffff;
  UniqueId counter = 0;
  fifo.SetUniqueId(counter);
  std::uint32_t reg = 0;
  fifo.SetExternalStorage("", nullptr, 0, reg);
  std::vector<PatchMetadata> patches;
  fifo.CollectPatches(patches, 0, {}, {});
  // All five leaves of this record fit into one register each; 32 bits is the widest leaf that is
  // not split.
  ASSERT_EQ(patches.size(), 5u);
  EXPECT_EQ(patches[0].value, 0xffffffffu);
  BaseConstruct::external_storage_.clear();
}

TEST(JyAgcuSwitchRecords, Dumps) {
  // A leaf prints as [offset:register]/width value, with the offset in hex and a register pair for
  // a wide leaf. Arrays print from index 0 up although index 0 lies last in the image: CB element
  // 0 is at 0x46 = 70 = 5 * 14. The first flag says whether the record is registered; without
  // that, offset and width print as 0 but the value still appears. A false second flag goes with
  // an excerpt, such as 13 of the 50 lines of CU_CSF_ECF_Config_struct.
  const DumpLinesCase cases[] = {
      {"jy::CU_ECF_struct",
       {},
       true,
       0,
       true,
       {"{", "  CU_ECF_pshim_steering = [0x0000:0-1]/64 0x0", "  CU_ECF_Quiesce_Checkpoint = [0x0040:2]/1 0x0", "}"}},
      {"jy::AGU_ECF_VAG_RETAIN_struct",
       {},
       true,
       0,
       true,
       {"{",
        "  AGU_ECF_VAG_CB_config = [",
        "    0: {",
        "      CB_init_count_value = [0x0046:5]/14 0x0",
        "    }",
        "    1: {",
        "      CB_init_count_value = [0x0038:4]/14 0x0",
        "    }",
        "    2: {",
        "      CB_init_count_value = [0x002a:3]/14 0x0",
        "    }",
        "    3: {",
        "      CB_init_count_value = [0x001c:2]/14 0x0",
        "    }",
        "    4: {",
        "      CB_init_count_value = [0x000e:1]/14 0x0",
        "    }",
        "    5: {",
        "      CB_init_count_value = [0x0000:0]/14 0x0",
        "    }",
        "  ]/84",
        "  AGU_ECF_VAG_CC_config = [",
        "    0: {",
        "      CC_count_value = [0x0104:14-15]/44 0x0",
        "    }",
        "    1: {",
        "      CC_count_value = [0x00d8:12-13]/44 0x0",
        "    }",
        "    2: {",
        "      CC_count_value = [0x00ac:10-11]/44 0x0",
        "    }",
        "    3: {",
        "      CC_count_value = [0x0080:8-9]/44 0x0",
        "    }",
        "    4: {",
        "      CC_count_value = [0x0054:6-7]/44 0x0",
        "    }",
        "  ]/220",
        "}"}},
      {"jy::Switch_dest_struct",
       {{"hopCreditLimit[0]", 0x11}, {"hopCreditLimit[1]", 0x22}, {"hopCreditLimit[2]", 0x33}},
       true,
       0,
       true,
       {"{", "  hopCreditLimit = [", "    0: [0x0010:2]/8 0x11", "    1: [0x0008:1]/8 0x22", "    2: [0x0000:0]/8 0x33",
        "  ]/24", "}"}},
      {"jy::switch_config_struct",
       {},
       true,
       0,
       false,
       {"{", "  ecf_instr_config = [", "    0: [0x0030:2-3]/48 0x0", "    1: [0x0000:0-1]/48 0x0", "  ]/96"}},
      {"jy::CU_CSF_ECF_Config_struct",
       {},
       true,
       0,
       false,
       {"{", "  CU_padded_flop = [0x0000:0]/4 0x0", "  CU_ECF_config = {",
        "    CU_ECF_pshim_steering = [0x0004:1-2]/64 0x0", "    CU_ECF_Quiesce_Checkpoint = [0x0044:3]/1 0x0", "  }",
        "  CU_CSF_config = {", "    ControlIn_Program_Done_select = [0x0045:4]/8 0x0",
        "    ControlIn_Program_Load_NoMem_Idle_select = [0x004d:5]/8 0x0", "    Disable_CHOG = [0x0153:43]/1 0x0",
        "    CHOG_Priority = [0x0154:44]/4 0x0", "  }", "}"}},
      {"jy::CU_ECF_struct",
       {{"CU_ECF_pshim_steering", 0xabc}},
       false,
       0,
       true,
       {"{", "  CU_ECF_pshim_steering = [0x0000]/0 0xabc", "  CU_ECF_Quiesce_Checkpoint = [0x0000]/0 0x0", "}"}},
  };
  for (const DumpLinesCase& c : cases) CheckDumpLines(c);

  // Lines of whole dumps.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"jy::CU_CSF_ECF_Config_struct", 50}, {"jy::AGU_SelAddrlen_struct", 5},    {"jy::AGU_Alu_struct", 18},
      {"jy::AGU_CSF_struct", 2706},         {"jy::AGU_CSF_ECF_Config_struct", 3229}, {"jy::AGCU_Config_struct", 6512},
  };
  for (const auto& [name, lines] : sizes) {
    // The records are numbered from the same start in each pass, so their ids repeat and the
    // previous entries have to go first.
    BaseConstruct::external_storage_.clear();
    auto record = Find(name).make();
    (void)Register(*record, Find(name), 0, 0, 0);
    std::string dump;
    record->ToString(0, &dump);
    EXPECT_EQ(Lines(dump).size(), lines) << name;
  }
  BaseConstruct::external_storage_.clear();
}

TEST(JyAgcuSwitchRecords, ImagesAndBytes) {
  jy::AGCU_Config_struct agcu;
  // AGU element 1 comes first in the image, and the 4-bit flop comes first in that element. The
  // value 15 therefore fills the upper half of byte 0, giving 240, and no other byte may change.
  agcu.AGCU_AGU_config.Range()[1].AGU_padded_flop = 15;
  ConfigBuilder builder;
  agcu.Build(builder);
  const std::vector<std::uint8_t> bytes = builder.to_bytes();
  // Two AGU elements of 16700 bits and a control unit of 344 make 33744 bits, which is exactly
  // 4218 bytes.
  ASSERT_EQ(bytes.size(), 4218u);
  EXPECT_EQ(bytes[0], 240);
  std::size_t nonzero = 0;
  for (std::uint8_t b : bytes) nonzero += b != 0;
  EXPECT_EQ(nonzero, 1u);

  std::string text;
  bytes2bits(bytes, &text);
  jy::AGCU_Config_struct parsed;
  std::size_t pos = 0;
  parsed.Parse(text, &pos);
  EXPECT_EQ(pos, 33744u);
  EXPECT_EQ(parsed.AGCU_AGU_config.Range()[1].AGU_padded_flop.ToNumber(), 15u);

  // Neither record fills whole bytes by itself; AGU_CSF_ECF_Config_struct, for example, has 16700
  // bits, or 2087 bytes and 4 bits. Build accepts that, and it is to_bytes that refuses.
  for (const char* name : {"jy::AGU_CSF_ECF_Config_struct", "jy::switch_config_struct"}) {
    SCOPED_TRACE(name);
    const Death death = RunToDeath([&] {
      ConfigBuilder alone;
      Find(name).make()->Build(alone);
      (void)alone.to_bytes();
    });
    ExpectCheckFail(death, "Size must be a multiple of 8, got " + std::to_string(Find(name).bits));
  }
}

TEST(JyAgcuSwitchRecords, HighestOffsetsThatRegisterEveryLeaf) {
  // The limit applies to where a leaf starts, not where it ends. The last leaf of this record
  // starts at bit 340, and 65195 + 340 = 65535 is the highest offset allowed. For the AGCU record
  // the sum is 31795 + 33740.
  ExpectRegistersCompletely("jy::CU_CSF_ECF_Config_struct", 65195);
  ExpectRegistersCompletely("jy::AGCU_Config_struct", 31795);
}

TEST(JyAgcuSwitchRecords, MisuseEndsTheProcess) {
  // The second column is 1 when the record is numbered first and 0 when that step is left out. The
  // offset in the message belongs to the first leaf that starts too high: from 65470, the pshim
  // steering starts at 65474 and still passes, then the checkpoint bit at 65474 + 64 = 65538 does
  // not.
  const DeathCase cases[] = {
      {"jy::CU_CSF_ECF_Config_struct", 1, DeathCase::kRegister, 65470, "Offset out of bounds (65538 > 65535)"},
      {"jy::CU_ECF_struct", 1, DeathCase::kRegister, 65535, "Offset out of bounds (65599 > 65535)"},
      {"jy::AGCU_Config_struct", 1, DeathCase::kRegister, 31796, "Offset out of bounds (65536 > 65535)"},
      {"jy::switch_config_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::AGU_ECF_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
      {"jy::AGU_Alu_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
      {"jy::AGU_Vag_struct", 1, DeathCase::kOffset, 0, "External storage not initialized"},
  };
  for (const DeathCase& c : cases) CheckDeath(c);
}

}  // namespace
}  // namespace qv::spec::testing
