// Worked examples of the jye control-unit, address-generator and AGCU
// records: ids, registered places, field records, dumps and the checks that
// end the process.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
// Named, so that the helpers stay apart when test files compile together.
namespace jye_agcu_examples {
namespace {

// Numbers jye control-unit and address-generator records, registers them at chosen bit offsets and
// compares ids, offsets, field records, dumps and built images with fixed values. The tests go
// from small records up to the AGCU that holds them, so a figure proved on a part comes back as a
// step inside the whole. Two orders meet here: ids, offsets and registers run from the highest
// array element down to element 0, while a dump prints element 0 first. Registration goes through
// the static external_storage_, which the records share, so each test clears it once its
// registrations are checked.
TEST(JyeAgcuRecords, ControlUnit) {
  jye::CU_CSF_ECF_Config_struct cu;
  // The record itself takes the starting value 10 and the parts inside it take the numbers after
  // that, so the counter ends on the last id given out, 68, and not one past it.
  UniqueId counter = 10;
  cu.SetUniqueId(counter);
  EXPECT_EQ(counter, 68);
  // CU_ECF_system_socket uses id 13 for the array and 14 to 21 for its eight elements, which is
  // why its neighbour has 22.
  ExpectIds({{"CU_padded_flop", cu.CU_padded_flop, 11},
             {"CU_ECF_config", cu.CU_ECF_config, 12},
             {"CU_ECF_system_socket", cu.CU_ECF_config.CU_ECF_system_socket, 13},
             {"CU_ECF_io_msg_steering", cu.CU_ECF_config.CU_ECF_io_msg_steering, 22},
             {"CU_ECF_Quiesce_Checkpoint", cu.CU_ECF_config.CU_ECF_Quiesce_Checkpoint, 25},
             {"CU_CSF_config", cu.CU_CSF_config, 26},
             {"ControlIn_Program_Done_select", cu.CU_CSF_config.ControlIn_Program_Done_select, 27},
             {"AGU_PLN_port_select", cu.CU_CSF_config.AGU_PLN_port_select, 68}});

  // 46024 is the offset of this record inside a whole AGCU, behind two address generators of 23012
  // bits, so the offsets below hold there too.
  EXPECT_EQ(NumberAndRegister(cu, 0, "AGCU_CU_config", 46024), 57u);
  ExpectOffsets({{"CU_padded_flop", cu.CU_padded_flop, 46024},
                 {"CU_ECF_config", cu.CU_ECF_config, 46026},
                 {"CU_ECF_system_socket", cu.CU_ECF_config.CU_ECF_system_socket, 46026},
                 {"CU_ECF_Quiesce_Checkpoint", cu.CU_ECF_config.CU_ECF_Quiesce_Checkpoint, 46330},
                 {"CU_CSF_config", cu.CU_CSF_config, 46331},
                 {"Graph_Timeout_Value", cu.CU_CSF_config.Graph_Timeout_Value, 46542},
                 {"AGU_PLN_port_select", cu.CU_CSF_config.AGU_PLN_port_select, 46606}});
  std::vector<FieldMetadata> fields;
  cu.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 57u);
  // Index 0 is CU_padded_flop and indexes 1 to 8 are the socket elements from 7 down to 0. At 20
  // bits an element (160 / 8), element 0 starts at 46026 + 7 * 20 = 46166.
  EXPECT_EQ(fields[8].name, "AGCU_CU_config.CU_ECF_config.CU_ECF_system_socket[0]");
  EXPECT_EQ(fields[8].line * 512 + fields[8].bit, 46166u);
  std::vector<PatchMetadata> patches;
  cu.CollectPatches(patches, 1, {}, {});
  EXPECT_EQ(patches.size(), 57u);

  // cu already has its places, so a new record is needed to show the unregistered form: offset 0,
  // no register number and a width of 0.
  jye::CU_CSF_ECF_Config_struct fresh;
  const std::string dump = Dump(fresh);
  EXPECT_EQ(dump.rfind("{\n  CU_padded_flop = [0x0000]/0 0x0\n  CU_ECF_config = {\n    CU_ECF_system_socket = [\n"
                       "      0: [0x0000]/0 0x0\n",
                       0),
            0u)
      << dump;
  // The array reports its full 160 bits even though its unregistered elements report 0.
  EXPECT_NE(dump.find("      7: [0x0000]/0 0x0\n    ]/160\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  }\n  CU_CSF_config = {\n    ControlIn_Program_Done_select = "), std::string::npos);
  const std::string tail = "    AGU_PLN_port_select = [0x0000]/0 0x0\n  }\n}\n";
  // Comparing the end of the text, instead of searching for it, also proves that nothing follows
  // the closing braces.
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeAgcuRecords, AddressGeneratorContextsAndDestinations) {
  jye::AGU_CounterChain_struct chain;
  UniqueId counter = 0;
  chain.SetUniqueId(counter);
  EXPECT_EQ(counter, 66);
  ExpectIds({{"CounterChain_max_src", chain.CounterChain_max_src, 10},
             {"CounterChain_stride_value", chain.CounterChain_stride_value, 37},
             {"useParallel", chain.useParallel, 55},
             {"CounterChain_init_retained_ecfs", chain.CounterChain_init_retained_ecfs, 58}});

  jye::AGU_Vcontext_struct context;
  // The chain left the counter at 66; without the reset the ids below would be 66 higher.
  counter = 0;
  context.SetUniqueId(counter);
  EXPECT_EQ(counter, 41);
  EXPECT_EQ(context.ReadEnable.GetUniqueId(), 8);
  EXPECT_EQ(context.IoDevFunction.GetUniqueId(), 41);
  // 1009 is where the context starts inside an AGU_Vag_struct: the next test places one at 100 and
  // finds AGU_Vcontext_config at 1109.
  EXPECT_EQ(NumberAndRegister(context, 0, "AGU_Vcontext_config", 1009), 40u);
  EXPECT_EQ(context.ReadEnable.Offset(), 1033);
  EXPECT_EQ(context.IoDevFunction.Offset(), 1131);

  jye::AGU_DestID_struct dest;
  EXPECT_EQ(Dump(dest), "{\n  SW_Routing = [0x0000]/0 0x0\n  destID = [0x0000]/0 0x0\n}\n");
  EXPECT_EQ(NumberAndRegister(dest, 0, "AGU_ScalarDestID_config", 1147), 2u);
  // SW_Routing is one bit wide, so destID follows at 1147 + 1.
  EXPECT_EQ(dest.destID.Offset(), 1148);
  EXPECT_EQ(dest.destID.GetUniqueId(), 2);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeAgcuRecords, AddressGeneratorCsf) {
  jye::AGU_SelAddrlen_struct sel;
  EXPECT_EQ(Dump(sel),
            "{\n  addr_select = [0x0000]/0 0x0\n  len_select = [0x0000]/0 0x0\n  len_imm_value = [0x0000]/0 0x0\n}\n");
  // An indent of 1 moves the fields and the closing brace two spaces to the right but not the
  // opening brace, which in a nested dump stands on the same line as the name.
  EXPECT_EQ(Dump(sel, 1),
            "{\n    addr_select = [0x0000]/0 0x0\n    len_select = [0x0000]/0 0x0\n    len_imm_value = [0x0000]/0 "
            "0x0\n  }\n");

  jye::AGU_Vag_struct vag;
  // The expected count comes from the record table, so a change of layout has to be matched there
  // as well as in the offsets below.
  EXPECT_EQ(NumberAndRegister(vag, 0, "vag", 100), Find("jye::AGU_Vag_struct").registers);
  ExpectOffsets({{"agu_ControlBox_config", vag.agu_ControlBox_config, 100},
                 {"agu_Counterchain_config", vag.agu_Counterchain_config, 360},
                 {"AGU_Vcontext_config", vag.AGU_Vcontext_config, 1109},
                 {"AGU_DestID_config", vag.AGU_DestID_config, 1247},
                 {"AGU_ScalarDestID_config", vag.AGU_ScalarDestID_config, 1261}});
  EXPECT_EQ(vag.AGU_ScalarDestID_config.destID.Name(), "vag.AGU_ScalarDestID_config.destID");

  auto csf = std::make_unique<jye::AGU_CSF_struct>();
  UniqueId counter = 0;
  csf->SetUniqueId(counter);
  EXPECT_EQ(counter, 3045);
  EXPECT_EQ(NumberAndRegister(*csf, 0, "csf", 0), Find("jye::AGU_CSF_struct").registers);
  // Eight AGU_Vag_config elements of 1175 bits fill 0 to 9399, and element 0, placed last, starts
  // at 7 * 1175 = 8225. Its AGU_ScalarDestID_config is 1161 bits further on, at 9386, just as 1261
  // is 1161 past the base of 100 above. In AGU_Alu_config a row has 328 bits and an entry 41, so
  // [0][0] starts at 11696 + 7 * 41 = 11983.
  ExpectOffsets({{"AGU_Vag_config", csf->AGU_Vag_config, 0},
                 {"AGU_Alu_config", csf->AGU_Alu_config, 9400},
                 {"AGU_SelAddrlen_config", csf->AGU_SelAddrlen_config, 12024},
                 {"ControlOutXbar_select", csf->ControlOutXbar_select, 12328},
                 {"alu_imm_pool", csf->alu_imm_pool, 12712},
                 {"AGU_Vag_config[0]", csf->AGU_Vag_config.Range()[0], 8225},
                 {"AGU_Vag_config[0].agu_ControlBox_config", csf->AGU_Vag_config.Range()[0].agu_ControlBox_config, 8225},
                 {"AGU_Vag_config[0].AGU_ScalarDestID_config", csf->AGU_Vag_config.Range()[0].AGU_ScalarDestID_config,
                  9386},
                 {"AGU_Alu_config[0]", csf->AGU_Alu_config.Range()[0], 11696},
                 {"AGU_Alu_config[0][0]", csf->AGU_Alu_config.Range()[0].Range()[0], 11983},
                 {"AGU_SelAddrlen_config[0]", csf->AGU_SelAddrlen_config.Range()[0], 12290}});
  // Names carry the indexes used with Range(), not the position in storage, which runs the other
  // way.
  EXPECT_EQ(csf->AGU_Alu_config.Range()[2].Range()[5].alu_opcode.Name(), "csf.AGU_Alu_config[2][5].alu_opcode");
  BaseConstruct::external_storage_.clear();
}

TEST(JyeAgcuRecords, AddressGeneratorEcf) {
  jye::AGU_ECF_struct ecf;
  UniqueId counter = 0;
  ecf.SetUniqueId(counter);
  EXPECT_EQ(counter, 484);
  // An element of AGU_ECF_P2P_FIFO_RETAIN_config uses six ids, one for itself and five for its
  // fields. Element 7 begins at 2 and the eight elements end at 49, just before the next array at
  // 50.
  ExpectIds({{"AGU_ECF_P2P_FIFO_RETAIN_config", ecf.AGU_ECF_P2P_FIFO_RETAIN_config, 1},
             {"its element 7", ecf.AGU_ECF_P2P_FIFO_RETAIN_config.Range()[7], 2},
             {"AGU_ECF_P2P_SLB_RETAIN_config", ecf.AGU_ECF_P2P_SLB_RETAIN_config, 50},
             {"AGU_ECF_SLB_RETAIN_config", ecf.AGU_ECF_SLB_RETAIN_config, 107},
             {"AGU_ECF_VAG_RETAIN_config", ecf.AGU_ECF_VAG_RETAIN_config, 236},
             {"its element 0", ecf.AGU_ECF_VAG_RETAIN_config.Range()[0], 454}});

  EXPECT_EQ(NumberAndRegister(ecf, 0, "ecf", 0), 408u);
  EXPECT_EQ(ecf.AGU_ECF_SLB_RETAIN_config.Range()[0].Offset(), 3008);
  // Element 15 opens the array, and at 88 bits an element, element 0 lies at 1688 + 15 * 88 =
  // 3008.
  EXPECT_EQ(ecf.AGU_ECF_SLB_RETAIN_config.Range()[15].Offset(), 1688);
  std::vector<FieldMetadata> fields;
  ecf.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 408u);
  EXPECT_EQ(fields.front().name, "ecf.AGU_ECF_P2P_FIFO_RETAIN_config[7].AGU_ECF_P2P_FIFO_tail");
  EXPECT_EQ(fields.back().name, "ecf.AGU_ECF_VAG_RETAIN_config[0].AGU_ECF_VAG_CC_config[0].CC_count_value");
  // The low 32 bits of this last leaf start at 6508, the other 12 at 6508 + 32 = 6540, and the
  // record ends at bit 6552.
  EXPECT_EQ(fields.back().line * 512 + fields.back().bit, 6540u);  // the high part of the 44-bit value
  EXPECT_EQ(fields.back().width, 12u);
  // The walk calls the visitor once per leaf, whereas a leaf wider than 32 bits takes two
  // registers and two field records. That accounts for the 96 between 312 and 408.
  std::size_t visits = 0;
  ecf.Walk([&](BitsIntegerBase&) { ++visits; });
  EXPECT_EQ(visits, 312u);

  jye::AGU_ECF_VAG_CB_struct cb;
  EXPECT_EQ(Dump(cb), "{\n  CB_init_count_value = [0x0000]/0 0x0\n}\n");
  jye::AGU_ECF_P2P_SLB_struct p2p;
  std::string dump = Dump(p2p);
  std::size_t at = 0;
  for (const char* label : {"AGU_ECF_SLB_pa = ", "AGU_ECF_SLB_vsid = ", "AGU_ECF_SLB_ssize = ",
                            "AGU_ECF_SLB_emac_ch = ", "AGU_ECF_SLB_pshim_ch = ", "AGU_ECF_SLB_valid = "}) {
    // The search resumes at the previous match, so the labels must appear in this order and not
    // merely somewhere in the dump.
    at = dump.find(std::string("\n  ") + label, at);
    ASSERT_NE(at, std::string::npos) << label;
  }

  jye::AGU_ECF_P2P_FIFO_RETAIN_struct fifo;
  std::size_t pos = 0;
  // Ones throughout drive the fields to their maximum: the 32-bit tail reads 2^32 - 1 and the
  // 26-bit base_hi 2^26 - 1. The final pos gives the width of the record, 154 bits.
  fifo.Parse(std::string(154, '1'), &pos);
  EXPECT_EQ(pos, 154u);
  EXPECT_EQ(fifo.AGU_ECF_P2P_FIFO_tail.ToNumber(), 4294967295u);
  EXPECT_EQ(fifo.AGU_ECF_P2P_FIFO_base_hi.ToNumber(), 67108863u);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeAgcuRecords, WholeAgcu) {
  auto agcu = std::make_unique<jye::AGCU_Config_struct>();
  UniqueId counter = 0;
  agcu->SetUniqueId(counter);
  EXPECT_EQ(counter, 7126);
  // The parts keep the id counts they have alone. The ECF record spans 485 ids (4 to 488) and the
  // CSF record 3046 (489 to 3534), so element 0 starts at 3535. The control unit at 7068 adds the
  // 58 ids of the first test and reaches 7126.
  ExpectIds({{"AGCU_AGU_config", agcu->AGCU_AGU_config, 1},
             {"AGCU_AGU_config[1]", agcu->AGCU_AGU_config.Range()[1], 2},
             {"AGCU_AGU_config[1].AGU_ECF_config", agcu->AGCU_AGU_config.Range()[1].AGU_ECF_config, 4},
             {"AGCU_AGU_config[1].AGU_CSF_config", agcu->AGCU_AGU_config.Range()[1].AGU_CSF_config, 489},
             {"AGCU_AGU_config[0]", agcu->AGCU_AGU_config.Range()[0], 3535},
             {"AGCU_CU_config", agcu->AGCU_CU_config, 7068},
             {"AGCU_CU_config.CU_CSF_config", agcu->AGCU_CU_config.CU_CSF_config, 7084}});

  BaseConstruct::external_storage_.clear();
  // The counter is kept in a variable because the second registration further down is handed the
  // same one.
  std::uint32_t reg = 0;
  agcu->SetExternalStorage("agcu", nullptr, 0, reg);
  EXPECT_EQ(reg, Find("jye::AGCU_Config_struct").registers);
  // 0x59e4 is 23012, the size of one address generator, and 0xb3c8 is 46024, twice that.
  ExpectOffsets({{"element 1 filler", agcu->AGCU_AGU_config.Range()[1].AGU_padded_flop, 0},
                 {"element 0 filler", agcu->AGCU_AGU_config.Range()[0].AGU_padded_flop, 0x59e4},
                 {"CU_padded_flop", agcu->AGCU_CU_config.CU_padded_flop, 0xb3c8}});
  std::vector<FieldMetadata> fields;
  agcu->CollectFields(fields, false, 0);
  const auto field = [&](const std::string& name) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldMetadata& f) { return f.name == name; });
    EXPECT_NE(it, fields.end()) << name;
    // A name that is not found has failed the test by now; the default record avoids dereferencing
    // end().
    return it == fields.end() ? FieldMetadata{} : *it;
  };
  // 89 * 512 + 456 = 46024 and, for element 0 below, 44 * 512 + 484 = 23012, the same places as
  // the offsets above.
  EXPECT_EQ(field("agcu.AGCU_CU_config.CU_padded_flop").line, 89u);
  EXPECT_EQ(field("agcu.AGCU_CU_config.CU_padded_flop").bit, 456u);
  EXPECT_EQ(field("agcu.AGCU_AGU_config[0].AGU_padded_flop").line, 44u);
  EXPECT_EQ(field("agcu.AGCU_AGU_config[0].AGU_padded_flop").bit, 484u);
  EXPECT_EQ(field("agcu.AGCU_AGU_config[1].AGU_padded_flop").reg, 0u);
  const std::string dump = Dump(*agcu);
  // Element 0 is printed first although element 1 holds offset 0 and register 0.
  EXPECT_NE(dump.find("\n  AGCU_AGU_config = [\n    0: {\n      AGU_padded_flop = [0x59e4:"), std::string::npos);
  EXPECT_NE(dump.find("\n    1: {\n      AGU_padded_flop = [0x0000:0]/4 0x0\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  ]/46024\n  AGCU_CU_config = {\n"), std::string::npos);
  // Registered once: a second filing leaves the counter.
  agcu->SetExternalStorage("again", nullptr, 8, reg);
  EXPECT_EQ(reg, Find("jye::AGCU_Config_struct").registers);

  // The image ends on a byte boundary; one address generator alone does not.
  ConfigBuilder builder;
  agcu->Build(builder);
  EXPECT_EQ(builder.offset(), 46608);
  // 46608 bits make 5826 bytes, all zero because no field was set.
  EXPECT_EQ(builder.to_bytes(), std::vector<std::uint8_t>(5826, 0));

  auto highest = std::make_unique<jye::AGCU_Config_struct>();
  // The last field starts 46606 bits into the record, so this base puts it exactly on 65535, the
  // highest offset accepted. One bit more gives the 65536 of the failing case below.
  EXPECT_EQ(NumberAndRegister(*highest, 0, "", 18929), Find("jye::AGCU_Config_struct").registers);
  EXPECT_EQ(highest->AGCU_CU_config.CU_CSF_config.AGU_PLN_port_select.Offset(), 65535);
  BaseConstruct::external_storage_.clear();

  ExpectCheckFail(RunToDeath([] {
                    auto record = std::make_unique<jye::AGCU_Config_struct>();
                    (void)NumberAndRegister(*record, 0, "", 18930);
                  }),
                  "Offset out of bounds (65536 > 65535)");
  ExpectCheckFail(RunToDeath([] {
                    auto record = std::make_unique<jye::AGU_CSF_ECF_Config_struct>();
                    ConfigBuilder image;
                    // 23012 leaves a remainder of 4 when divided by 8. Two address generators
                    // together cancel it, which is why the whole AGCU can be turned into bytes.
                    record->Build(image);
                    (void)image.to_bytes();
                  }),
                  "Size must be a multiple of 8, got 23012");
}

}  // namespace
}  // namespace jye_agcu_examples
}  // namespace qv::spec::testing
