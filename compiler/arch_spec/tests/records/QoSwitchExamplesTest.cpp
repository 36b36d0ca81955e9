// Worked examples of the qo switch records: bit positions, the element order
// of the port arrays, ids, registered places, dumps and the highest offset at
// which a whole switch record can be registered.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
namespace {

// Both ends are included, so Span(0, 23) yields 24 positions, and a first above last yields none.
// The loop ends only when b passes last, so last must stay below the largest 32-bit value.
std::vector<std::uint32_t> Span(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> bits;
  for (std::uint32_t b = first; b <= last; ++b) bits.push_back(b);
  return bits;
}

TEST(QoSwitchRecords, LeavesLandOnTheirBits) {
  // Positions count from the start of the image. Arrays are laid out highest index first and each
  // leaf highest bit first, so ctlMuxsel[13][7] with 0x80 sets bit 0, while the lowest bit of
  // ctlMuxsel[0][0] is bit 14 * 8 * 8 - 1 = 895. Inside the switch a member adds its own offset:
  // srcport_config[0] starts at 2714 and its last bit is 2714 + 257 = 2971.
  const BitCase cases[] = {
      {"switch_virt_struct", {{"filler", 0xffffff}}, Span(0, 23)},
      {"switch_virt_struct", {{"SouthPortEnable", 1}}, {31}},
      {"switch_config_struct", {{"virt_struct.SouthPortEnable", 1}}, {4336}},
      {"switch_config_struct", {{"xbar_config.Or_mask[0]", 1}}, {4304}},
      {"switch_config_struct", {{"srcport_config[0].bitfile_type", 1}}, {2971}},
      {"switch_config_struct", {{"reserved_config", 1}}, {304}},
      {"Switch_CtlXbar_struct", {{"ctlMuxsel[13][7]", 0x80}}, {0}},
      {"Switch_CtlXbar_struct", {{"ctlMuxsel[0][0]", 1}}, {895}},
      {"Switch_CtlXbar_struct", {{"EnableXbarMuxsel[0]", 1}}, {966}},
      {"Switch_CtlXbar_struct", {{"Or_mask[133]", 1}}, {1031}},
      {"switch_CounterChain_struct", {{"barrier_mask[1][3]", 1}}, {595}},
      {"switch_CounterChain_struct", {{"barrier_mask[0][0]", 1}}, {602}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

TEST(QoSwitchRecords, SourcePortParsesLastEntryFirst) {
  // 32 flowTable entries of 8 bits plus the 2 bits of bitfile_type make 258.
  std::string text(258, '0');
  text.replace(0, 8, "10000001");    // flowTable[31]
  text.replace(248, 8, "00000011");  // flowTable[0]
  text.replace(256, 2, "10");        // bitfile_type
  qo::Switch_source_struct source;
  std::size_t pos = 0;
  // The extra character must stay unread: pos stops at 258, the record's width.
  source.Parse(text + "1", &pos);
  EXPECT_EQ(pos, 258u);
  EXPECT_EQ(source.flowTable.GetData()[0], 3u);
  std::uint64_t last = 0;
  std::size_t visited = 0;
  // The cast selects the const Walk. It visits in image order, so the first leaf is flowTable[31],
  // although GetData() is indexed by element number.
  static_cast<const BaseConstruct&>(source).Walk([&](const BitsIntegerBase& leaf) {
    if (visited++ == 0) last = leaf.ToNumber();
  });
  EXPECT_EQ(last, 0x81u);
  EXPECT_EQ(source.bitfile_type.ToNumber(), 2u);
  ConfigBuilder builder;
  source.Build(builder);
  // Image is asked for whole bytes, so 258 bits round up to 264 and the 6 padding bits are cut off
  // before comparing.
  EXPECT_EQ(Image(builder, 264).substr(0, 258), text);
}

TEST(QoSwitchRecords, DestinationPortDump) {
  // The storage is static and shared by all constructs, so entries left by another test would
  // collide with the ids handed out here.
  BaseConstruct::external_storage_.clear();
  qo::Switch_dest_struct dest;
  UniqueId counter = 1;
  dest.SetUniqueId(counter);
  EXPECT_EQ(dest.GetUniqueId(), 1);
  EXPECT_EQ(dest.hopCreditLimit.GetUniqueId(), 2);
  // The counter is left on the last id given out, not on the next free one: record 1, array 2,
  // elements 3 to 5.
  EXPECT_EQ(counter, 5);
  std::vector<int> element_ids;
  dest.Walk([&](BitsIntegerBase& leaf) { element_ids.push_back(leaf.GetUniqueId()); });
  EXPECT_EQ(element_ids, (std::vector<int>{3, 4, 5}));

  std::uint32_t reg = 0;
  dest.SetExternalStorage("dest", nullptr, 0, reg);
  std::size_t pos = 0;
  // Seven bits per element, highest index first: 0000001 is element 2, then 0000011 for elements 1
  // and 0. The dump lists them by rising index, so offsets and registers run downwards there:
  // element 0 has offset 14 and register 2.
  dest.Parse("000000100000110000011", &pos);
  std::string dump;
  dest.ToString(1, &dump);
  EXPECT_EQ(dump,
            "{\n"
            "    hopCreditLimit = [\n"
            "      0: [0x000e:2]/7 0x3\n"
            "      1: [0x0007:1]/7 0x3\n"
            "      2: [0x0000:0]/7 0x1\n"
            "    ]/21\n"
            "  }\n");
  BaseConstruct::external_storage_.clear();
}

TEST(QoSwitchRecords, SwitchIdsAndPlaces) {
  BaseConstruct::external_storage_.clear();
  qo::switch_config_struct sw;
  UniqueId counter = 0;
  sw.SetUniqueId(counter);
  EXPECT_EQ(counter, 688);
  EXPECT_EQ(sw.ecf_udc_config.GetUniqueId(), 1);
  EXPECT_EQ(sw.ecf_counterchain_config.GetUniqueId(), 6);
  EXPECT_EQ(sw.ecf_quiesce_checkpoint.GetUniqueId(), 15);
  EXPECT_EQ(sw.reserved_config.GetUniqueId(), 16);
  EXPECT_EQ(sw.CounterChain_struct.GetUniqueId(), 17);
  // A source port uses 35 ids: itself, the flowTable array, 32 entries and bitfile_type. Element 7
  // is numbered first, so element 0 gets 91 + 7 * 35 = 336, and the next member starts at 336 + 35
  // = 371.
  EXPECT_EQ(sw.srcport_config.GetUniqueId(), 90);
  EXPECT_EQ(sw.srcport_config.Range()[7].GetUniqueId(), 91);
  EXPECT_EQ(sw.srcport_config.Range()[0].GetUniqueId(), 336);
  EXPECT_EQ(sw.destport_config.GetUniqueId(), 371);
  EXPECT_EQ(sw.xbar_config.GetUniqueId(), 412);
  EXPECT_EQ(sw.virt_struct.GetUniqueId(), 681);

  std::uint32_t reg = 0;
  sw.SetExternalStorage("switch", nullptr, 0, reg);
  // Fewer registers than ids are used, because records and arrays take an id but no register.
  EXPECT_EQ(reg, 635u);
  EXPECT_EQ(sw.CounterChain_struct.Offset(), 305);
  EXPECT_EQ(sw.srcport_config.Offset(), 908);
  EXPECT_EQ(sw.srcport_config.Range()[7].Offset(), 908);
  // 908 + 7 * 258 = 2714. The destination ports follow at 2714 + 258 = 2972, with 21 bits each.
  EXPECT_EQ(sw.srcport_config.Range()[0].Offset(), 2714);
  EXPECT_EQ(sw.destport_config.Range()[7].Offset(), 2972);
  EXPECT_EQ(sw.destport_config.Range()[0].Offset(), 3119);
  EXPECT_EQ(sw.xbar_config.Offset(), 3140);
  EXPECT_EQ(sw.virt_struct.Offset(), 4305);

  std::vector<FieldMetadata> fields;
  sw.srcport_config.Range()[7].CollectFields(fields, false, 0);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().name, "switch.srcport_config[7].flowTable[31]");

  // Registering the array again relinks only the array: its elements keep
  // their names and offsets, and no register is taken.
  sw.srcport_config.SetExternalStorage("other", &sw.xbar_config, 5, reg);
  EXPECT_EQ(reg, 635u);
  EXPECT_EQ(sw.srcport_config.Range()[0].Offset(), 2714);
  // Entries are keyed by unique id: 90 is srcport_config, and its parent is now xbar_config, 412.
  EXPECT_EQ(*BaseConstruct::external_storage_.at(90).parent_id, 412);
  fields.clear();
  sw.srcport_config.Range()[7].CollectFields(fields, false, 0);
  // The full name is put together from the parent links when fields are collected, so the new
  // parent shows up even though the elements were not registered again.
  EXPECT_EQ(fields.front().name, "switch.xbar_config.srcport_config[7].flowTable[31]");
  BaseConstruct::external_storage_.clear();
}

TEST(QoSwitchRecords, PortArrayDump) {
  // Never numbered or registered, so leaves print offset 0 and width 0 with no register, while the
  // array totals still hold: 8 * 21 = 168 and 8 * 258 = 2064.
  const qo::switch_config_struct sw;
  std::string dump;
  sw.ToString(0, &dump);
  EXPECT_NE(dump.find("\n  destport_config = [\n    0: {\n      hopCreditLimit = [\n"
                      "        0: [0x0000]/0 0x0\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\n      ]/21\n    }\n  ]/168\n  xbar_config = {\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n    7: {\n      flowTable = [\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n  ]/2064\n  destport_config = "), std::string::npos) << dump;
}

// The last field of a switch record, virt_struct.SouthPortEnable, sits at
// the record's offset + 4336.
TEST(QoSwitchRecords, HighestOffset) {
  BaseConstruct::external_storage_.clear();
  qo::switch_config_struct sw;
  UniqueId counter = 0;
  sw.SetUniqueId(counter);
  std::uint32_t reg = 0;
  // 61199 + 4336 = 65535, the largest offset accepted.
  sw.SetExternalStorage("switch", nullptr, 61199, reg);
  EXPECT_EQ(reg, 635u);
  EXPECT_EQ(sw.virt_struct.SouthPortEnable.Offset(), 65535);
  BaseConstruct::external_storage_.clear();

  const Death death = RunToDeath([] {
    BaseConstruct::external_storage_.clear();
    qo::switch_config_struct record;
    UniqueId ids = 0;
    record.SetUniqueId(ids);
    std::uint32_t registers = 0;
    // One higher puts SouthPortEnable at 65536, and the message reports that field's offset rather
    // than the record's.
    record.SetExternalStorage("switch", nullptr, 61200, registers);
  });
  ExpectCheckFail(death, "Offset out of bounds (65536 > 65535)");
}

}  // namespace
}  // namespace qv::spec::testing
