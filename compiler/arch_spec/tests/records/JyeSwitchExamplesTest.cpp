// Worked examples of the jye switch records: ids, registered places and
// names, dumps and the checks that end the process.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
// Named, so that the helpers stay apart when test files compile together.
namespace jye_switch_examples {
namespace {

// Checks numbering, placement, naming and dumping of the jye switch records at three scales: a
// record with one 2-bit field, an array of eight of them, and the whole switch that contains such
// an array. Ids come first, then registration, and only then do dumps, patches and field
// descriptions show real places. Registered places are kept in a static table keyed by id, which
// the tests clear when they are done so that later records can reuse the ids. Failing checks end
// the process, so they run inside callables handed to RunToDeath.
TEST(JyeSwitchRecords, SourcePortRecord) {
  jye::Switch_source_struct source;
  EXPECT_EQ(Dump(source), "{\n  bitfile_type = [0x0000]/0 0x0\n}\n");
  EXPECT_EQ(Dump(source, 1), "{\n    bitfile_type = [0x0000]/0 0x0\n  }\n");
  source.bitfile_type = 2;
  // The helper returns the register counter after registration: one field starting from register 0
  // leaves it at 1.
  EXPECT_EQ(NumberAndRegister(source, 0, "", 0), 1u);
  EXPECT_EQ(source.bitfile_type.GetUniqueId(), 1);
  EXPECT_EQ(Dump(source), "{\n  bitfile_type = [0x0000:0]/2 0x2\n}\n");
  // A numbered record registered again elsewhere keeps its first place.
  std::uint32_t reg = 1;
  source.SetExternalStorage("other", nullptr, 9, reg);
  EXPECT_EQ(reg, 1u);
  EXPECT_EQ(source.bitfile_type.Offset(), 0);

  jye::Switch_source_struct highest;
  // 65535 is the highest accepted offset even though the field is two bits wide, because the check
  // looks at where the field starts.
  EXPECT_EQ(NumberAndRegister(highest, 0, "", 65535), 1u);
  EXPECT_EQ(highest.bitfile_type.Offset(), 65535);
  BaseConstruct::external_storage_.clear();

  ExpectCheckFail(RunToDeath([] {
                    jye::Switch_source_struct record;
                    (void)NumberAndRegister(record, 0, "", 65536);
                  }),
                  "Offset out of bounds (65536 > 65535)");
  // This record has no ids either, yet the offset is what gets reported, so the range check comes
  // before the id check. The next case uses a valid offset to reach the id message.
  ExpectCheckFail(RunToDeath([] {
                    jye::Switch_source_struct record;
                    std::uint32_t next = 0;
                    record.SetExternalStorage("", nullptr, 65536, next);
                  }),
                  "Offset out of bounds (65536 > 65535)");
  ExpectCheckFail(RunToDeath([] {
                    jye::Switch_source_struct record;
                    std::uint32_t next = 0;
                    record.SetExternalStorage("", nullptr, 0, next);
                  }),
                  "Unique ID not initialized");
}

// Each element is a record of its own and takes two ids, one for itself and one for its field.
// Numbering runs from element 7 down, so element i has id 21 + 2 * (7 - i): 21 for element 7 and
// 35 for element 0. With the array's own id that makes 17 ids, 20 to 36.
TEST(JyeSwitchRecords, ArrayOfSourcePorts) {
  ArrayLE<8, jye::Switch_source_struct> ports;
  UniqueId counter = 20;
  ports.SetUniqueId(counter);
  EXPECT_EQ(counter, 36);
  EXPECT_EQ(ports.GetUniqueId(), 20);
  EXPECT_EQ(ports.Range()[7].GetUniqueId(), 21);
  EXPECT_EQ(ports.Range()[7].bitfile_type.GetUniqueId(), 22);
  EXPECT_EQ(ports.Range()[6].GetUniqueId(), 23);
  EXPECT_EQ(ports.Range()[0].GetUniqueId(), 35);
  EXPECT_EQ(ports.Range()[0].bitfile_type.GetUniqueId(), 36);

  // Any registered construct serves as the parent; its empty name adds
  // nothing to the full names.
  jye::switch_virt_struct holder;
  // The parent is numbered from 100 to keep its ids apart from the array's 20 to 36, since both
  // are in the table at the same time. Its registers start at 40 and do not influence the array,
  // which draws from its own counter.
  EXPECT_EQ(NumberAndRegister(holder, 100, "", 0, 40), 49u);
  std::uint32_t reg = 5;
  ports.SetExternalStorage("srcport_config", &holder, 300, reg);
  EXPECT_EQ(reg, 13u);
  EXPECT_EQ(ports.Offset(), 300);
  EXPECT_EQ(ports.Range()[7].Offset(), 300);
  // Seven 2-bit elements come before element 0: 300 + 7 * 2. Range() is indexed by element number,
  // not by position in the image.
  EXPECT_EQ(ports.Range()[0].Offset(), 314);
  EXPECT_EQ(BaseConstruct::external_storage_.at(ports.GetUniqueId()).name, "");
  EXPECT_EQ(ports.Range()[0].bitfile_type.Name(), "srcport_config[0].bitfile_type");
  std::vector<PatchMetadata> patches;
  // One patch per field, in image order: element 7 holds the first register, 5, and element 0 the
  // last, 12.
  ports.CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 8u);
  EXPECT_EQ(patches.front().reg, 5u);
  EXPECT_EQ(patches.back().reg, 12u);

  // The walk starts at element 7.
  std::vector<UniqueId> ids;
  static_cast<const BaseConstruct&>(ports).Walk([&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  EXPECT_EQ(ids.front(), 22);
  EXPECT_EQ(ids.back(), 36);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeSwitchRecords, WholeSwitch) {
  jye::switch_config_struct config;
  UniqueId counter = 0;
  config.SetUniqueId(counter);
  EXPECT_EQ(counter, 913);
  // The members have different types, so the table refers to them through their common base. It
  // holds references into config and reads the ids only in the loop below.
  const struct {
    const char* what;
    const BaseConstruct& construct;
    int id;
  } ids[] = {{"ecf_instr_config", config.ecf_instr_config, 1},
             {"ecf_udc_config", config.ecf_udc_config, 4},
             {"ecf_counterchain_config", config.ecf_counterchain_config, 13},
             {"ecf_quiesce_checkpoint", config.ecf_quiesce_checkpoint, 22},
             {"reserved_config", config.reserved_config, 23},
             {"CounterChain_struct", config.CounterChain_struct, 24},
             {"CounterChain_struct.barrier_mask", config.CounterChain_struct.barrier_mask, 104},
             {"peu_struct", config.peu_struct, 137},
             {"peu_struct.scaling", config.peu_struct.scaling, 146},
             {"srcport_config", config.srcport_config, 147},
             {"srcport_config[7]", config.srcport_config.Range()[7], 148}};
  for (const auto& c : ids) EXPECT_EQ(c.construct.GetUniqueId(), c.id) << c.what;

  BaseConstruct::external_storage_.clear();
  std::uint32_t reg = 0;
  config.SetExternalStorage("switch", nullptr, 0, reg);
  EXPECT_EQ(config.peu_struct.scaling.Offset(), 1240);
  // The source ports start at 1241, right after scaling, and element 0 is seven 2-bit elements
  // further on. The dump below shows the same offset as 0x04e7.
  EXPECT_EQ(config.srcport_config.Range()[0].Offset(), 1255);
  EXPECT_EQ(config.destport_config.Range()[0].Offset(), 2801);
  EXPECT_EQ(config.flow_table_config.Offset(), 2817);
  // Destination elements are 16 bits each, from 2801 to 2817 for element 0, so element 3 starts at
  // 2801 - 3 * 16 = 2753, and hopCreditLimit is at its very start.
  EXPECT_EQ(config.destport_config.Range()[3].hopCreditLimit.Offset(), 2753);
  std::vector<FieldMetadata> fields;
  config.CollectFields(fields, false, 0);
  // The two 48-bit ECF words take two registers and two descriptions each.
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "switch.ecf_instr_config[1]");
  EXPECT_EQ(fields[0].width, 32u);
  // The low 32 bits are described first although they lie later in the image: in a 48-bit word at
  // offset 0 they start at bit 16. The remaining 16 high bits follow at bit 0 with the next
  // register.
  EXPECT_EQ(fields[0].bit, 16u);
  EXPECT_EQ(fields[1].name, "switch.ecf_instr_config[1]");
  EXPECT_EQ(fields[1].width, 16u);
  EXPECT_EQ(fields[1].bit, 0u);
  EXPECT_EQ(fields[1].reg, 1u);
  EXPECT_EQ(fields.back().name, "switch.flow_table_config.destport_flowIDTable[0][0]");
  // The counter points one past the last register drawn, and the last field description carries
  // that register.
  EXPECT_EQ(fields.back().reg + 1, reg);

  std::string dump = Dump(config);
  EXPECT_NE(dump.find("\n  CounterChain_struct = {\n    counter_stride_value = [\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  srcport_config = [\n    0: {\n      bitfile_type = [0x04e7:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n    }\n  ]/16\n  virt_struct = {\n"), std::string::npos);
  // The tail is 16 characters long, so this pins the very end of the dump: the last array's size
  // and the two closing braces.
  EXPECT_EQ(dump.substr(dump.size() - 16), "    ]/640\n  }\n}\n");
  BaseConstruct::external_storage_.clear();
}

}  // namespace
}  // namespace jye_switch_examples
}  // namespace qv::spec::testing
