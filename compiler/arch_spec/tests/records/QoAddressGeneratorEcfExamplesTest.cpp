// Worked examples of the qo address-generator ECF records and of the
// address generator's and the AGCU's top-level records: fields wider than 32
// bits (two registers, two patches, two field records), bit positions, ids,
// registered places, dumps and the AGCU image in one builder.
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

// Checks the qo address-generator records, from single fields up to the full AGCU image, with most
// attention on fields wider than 32 bits, which occupy two registers and yield two patches and two
// field descriptions. Span and Bits build expected positions and input text for the tests. Records
// are numbered, then registered, before ids, places or patches are compared, while parsing and
// building work on records that have neither. The table of registered places is shared, so the
// tests clear it around their registrations.
std::vector<std::uint32_t> Span(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> bits;
  for (std::uint32_t b = first; b <= last; ++b) bits.push_back(b);
  return bits;
}

// `value` as `width` characters, most significant first.
std::string Bits(std::uint64_t value, int width) {
  std::string text;
  // The test steps b down before the body uses it, so the bits run from width - 1 to 0. Bits(3,
  // 12) gives ten zeros and then 11; value bits at or above width are dropped.
  for (int b = width; b-- > 0;) text.push_back((value >> b) & 1 ? '1' : '0');
  return text;
}

TEST(QoAddressGeneratorEcfRecords, LeavesLandOnTheirBits) {
  // The highest array element comes first and each value starts with its most significant bit.
  // That puts bit 39 of a 40-bit count at position 0, and bit 0 of FIFO entry 0 at 32 * 36 - 1 =
  // 1151. SLB elements are 74 bits wide, so the same field of elements 0 and 15 lies 15 * 74 =
  // 1110 bits apart, at 2303 and 1193.
  const BitCase cases[] = {
      {"AGU_ECF_VAG_struct", {{"AGU_ECF_VAG_sfifo_config.vag_sfifo_value[0]", 1}}, {213}},
      {"AGU_ECF_VAG_struct", {{"AGU_ECF_VAG_upper_sfifo_config.vag_upper_sfifo_value[3]", 1}}, {19}},
      {"AGU_ECF_VAG_CC_struct", {{"CC_count_value", std::uint64_t{1} << 39}}, {0}},
      {"AGU_ECF_IIF_sfifo_struct", {{"iif_sfifo_value[31]", std::uint64_t{1} << 35}}, {0}},
      {"AGU_ECF_IIF_sfifo_struct", {{"iif_sfifo_value[0]", 1}}, {1151}},
      {"AGU_ECF_SLB_struct", {{"AGU_ECF_SLB_pshim_ch", 2}, {"AGU_ECF_SLB_ssize", 1}}, {2, 8}},
      {"AGU_ECF_P2P_FIFO_RETAIN_struct", {{"AGU_ECF_P2P_FIFO_base_hi", 0xfffff}}, Span(96, 115)},
      {"AGU_ECF_struct", {{"AGU_ECF_SLB_RETAIN_config[0].AGU_ECF_SLB_valid", 1}}, {2303}},
      {"AGU_ECF_struct", {{"AGU_ECF_SLB_RETAIN_config[15].AGU_ECF_SLB_valid", 1}}, {1193}},
      {"AGCU_Config_struct", {{"AGCU_AGU_config[1].AGU_padded_flop", 0xf}}, Span(0, 3)},
      {"AGCU_Config_struct", {{"AGCU_AGU_config[0].AGU_padded_flop", 0xf}}, Span(17504, 17507)},
      {"AGCU_Config_struct", {{"AGCU_CU_config.CU_CSF_config.Enable_State_Reset", 1}}, {35179}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

// Numbered from 0 and registered at 0 with registers from 5: a field wider
// than 32 bits takes two register numbers.
TEST(QoAddressGeneratorEcfRecords, WideFieldsTakeTwoRegisters) {
  // The 36-bit FIFO entries step the register by two: entry 31 has 5, entry 30 has 7 and entry 0
  // has 5 + 31 * 2 = 67. The narrow pointers after them take one each, 69 and 70. Ids still
  // advance by one per entry, since a wide field is a single construct. A -1 marks a column the
  // row leaves open.
  const PlaceCase cases[] = {
      {"AGU_ECF_IIF_sfifo_struct", 0, 0, 5, "iif_sfifo_value[31]", 2, 0, 5},
      {"AGU_ECF_IIF_sfifo_struct", 0, 0, 5, "iif_sfifo_value[30]", 3, 36, 7},
      {"AGU_ECF_IIF_sfifo_struct", 0, 0, 5, "iif_sfifo_value[0]", 33, 1116, 67},
      {"AGU_ECF_IIF_sfifo_struct", 0, 0, 5, "iif_sfifo_rptr", 34, 1152, 69},
      {"AGU_ECF_IIF_sfifo_struct", 0, 0, 5, "iif_sfifo_wptr", 35, 1158, 70},
      {"AGU_ECF_VAG_RETAIN_struct", 0, 0, 5, "AGU_ECF_VAG_CB_config[2].CB_init_count_value", 3, 0, 5},
      {"AGU_ECF_VAG_RETAIN_struct", 0, 0, 5, "AGU_ECF_VAG_CB_config[0].CB_init_count_value", 7, 24, 7},
      {"AGU_ECF_VAG_RETAIN_struct", 0, 0, 5, "AGU_ECF_VAG_CC_config[4].CC_count_value", 10, 36, 8},
      {"AGU_ECF_VAG_RETAIN_struct", 0, 0, 5, "AGU_ECF_VAG_CC_config[3].CC_count_value", 12, 76, 10},
      {"AGU_ECF_VAG_RETAIN_struct", 0, 0, 5, "AGU_ECF_VAG_CC_config[0].CC_count_value", 18, 196, 16},
      {"AGU_ECF_struct", 0, 0, 5, "AGU_ECF_SLB_RETAIN_config[15].AGU_ECF_SLB_p2p", -1, 1184, -1},
      {"AGU_ECF_struct", 0, 0, 5, "AGU_ECF_SLB_RETAIN_config[0].AGU_ECF_SLB_p2p", -1, 2294, -1},
      {"AGU_ECF_struct", 0, 0, 5, "AGU_ECF_VAG_RETAIN_config[0].AGU_ECF_VAG_CB_config[2].CB_init_count_value", -1,
       4020, -1},
      {"AGU_ECF_struct", 0, 0, 5, "AGU_ECF_VAG_config[0].AGU_ECF_VAG_upper_sfifo_config.vag_upper_sfifo_value[3]",
       -1, 5796, -1},
      {"AGU_ECF_struct", 0, 0, 5, "AGU_ECF_IIF_sfifo_config.iif_sfifo_wptr", 504, 7174, 422},
  };
  for (const PlaceCase& c : cases) CheckPlace(c);
  BaseConstruct::external_storage_.clear();
}

// Three 12-bit CB elements holding 1, 2 and 3 and five 40-bit CC elements
// holding 0x100000005 to 0x500000045, registered at 0 with registers from 0.
TEST(QoAddressGeneratorEcfRecords, RetainDumpWithWideFields) {
  BaseConstruct::external_storage_.clear();
  qo::AGU_ECF_VAG_RETAIN_struct retain;
  UniqueId counter = 0;
  retain.SetUniqueId(counter);
  // The record is 0. The CB array takes one id plus two for each of its three elements, up to 7,
  // and the CC array one plus two for each of its five, up to 18.
  EXPECT_EQ(counter, 18);
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.GetUniqueId(), 1);
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.Range()[2].GetUniqueId(), 2);
  EXPECT_EQ(retain.AGU_ECF_VAG_CB_config.Range()[0].GetUniqueId(), 6);
  EXPECT_EQ(retain.AGU_ECF_VAG_CC_config.GetUniqueId(), 8);
  EXPECT_EQ(retain.AGU_ECF_VAG_CC_config.Range()[4].GetUniqueId(), 9);
  EXPECT_EQ(retain.AGU_ECF_VAG_CC_config.Range()[0].GetUniqueId(), 17);
  std::uint32_t reg = 0;
  retain.SetExternalStorage("retain", nullptr, 0, reg);
  // Three 12-bit fields use one register each and five 40-bit fields use two each: 3 + 5 * 2.
  EXPECT_EQ(reg, 13u);

  // The text has to start with the highest element, so the CB values go in as 3, 2, 1 to leave 1
  // in element 0.
  std::string text = Bits(3, 12) + Bits(2, 12) + Bits(1, 12);
  // k is unsigned, so it is tested and lowered in one step and the body sees 4 down to 0. For k =
  // 4 the value is 5 << 32 with 16 * 4 + 5 = 0x45 in the low word, so the two halves of each
  // element can be told apart.
  for (std::uint64_t k = 5; k-- > 0;) text += Bits(((k + 1) << 32) | (16 * k + 5), 40);
  std::size_t pos = 0;
  retain.Parse(text, &pos);
  EXPECT_EQ(pos, 236u);
  std::string dump;
  retain.ToString(0, &dump);
  // A wide field shows its register pair as low-high, for example 11-12, where a narrow one shows
  // a single number. Element 0 is printed first but has the highest offset, 0x00c4 = 196, because
  // elements are stored from the highest index down.
  EXPECT_EQ(dump,
            "{\n"
            "  AGU_ECF_VAG_CB_config = [\n"
            "    0: {\n"
            "      CB_init_count_value = [0x0018:2]/12 0x1\n"
            "    }\n"
            "    1: {\n"
            "      CB_init_count_value = [0x000c:1]/12 0x2\n"
            "    }\n"
            "    2: {\n"
            "      CB_init_count_value = [0x0000:0]/12 0x3\n"
            "    }\n"
            "  ]/36\n"
            "  AGU_ECF_VAG_CC_config = [\n"
            "    0: {\n"
            "      CC_count_value = [0x00c4:11-12]/40 0x100000005\n"
            "    }\n"
            "    1: {\n"
            "      CC_count_value = [0x009c:9-10]/40 0x200000015\n"
            "    }\n"
            "    2: {\n"
            "      CC_count_value = [0x0074:7-8]/40 0x300000025\n"
            "    }\n"
            "    3: {\n"
            "      CC_count_value = [0x004c:5-6]/40 0x400000035\n"
            "    }\n"
            "    4: {\n"
            "      CC_count_value = [0x0024:3-4]/40 0x500000045\n"
            "    }\n"
            "  ]/200\n"
            "}\n");

  // CC element 4 at bit 36: the low 32 bits 8 bits after its first bit with
  // its low register, then the high 8 bits at its first bit with the high one.
  std::vector<FieldMetadata> fields;
  retain.CollectFields(fields, true, 0);
  // One description per register, so the three CB fields fill indexes 0 to 2 and the first wide
  // field begins at index 3.
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[3].name, "retain.AGU_ECF_VAG_CC_config[4].CC_count_value");
  EXPECT_EQ(fields[3].bit, 44u);
  EXPECT_EQ(fields[3].width, 32u);
  EXPECT_EQ(fields[3].line, 0u);
  EXPECT_EQ(fields[3].reg, 3u);
  EXPECT_TRUE(fields[3].flag);
  EXPECT_EQ(fields[4].name, fields[3].name);
  EXPECT_EQ(fields[4].bit, 36u);
  EXPECT_EQ(fields[4].width, 8u);
  EXPECT_EQ(fields[4].line, 0u);
  EXPECT_EQ(fields[4].reg, 4u);

  std::vector<PatchMetadata> patches;
  retain.CollectPatches(patches, 2, {}, {});
  ASSERT_EQ(patches.size(), 13u);
  EXPECT_EQ(patches[3].reg, 3u);
  // The patches split the value as the field descriptions do: 0x500000045 gives 0x45 for the low
  // register and 5 for the high one.
  EXPECT_EQ(patches[3].value, 0x45u);
  EXPECT_EQ(patches[4].reg, 4u);
  EXPECT_EQ(patches[4].value, 5u);
  BaseConstruct::external_storage_.clear();
}

TEST(QoAddressGeneratorEcfRecords, CountValuePatches) {
  BaseConstruct::external_storage_.clear();
  qo::AGU_ECF_VAG_CC_struct cc;
  UniqueId counter = 0;
  cc.SetUniqueId(counter);
  std::uint32_t reg = 0;
  cc.SetExternalStorage("cc", nullptr, 0, reg);
  EXPECT_EQ(reg, 2u);
  EXPECT_EQ(cc.CC_count_value.RegisterLoImpl(), 0u);
  EXPECT_EQ(cc.CC_count_value.RegisterHiImpl(), 1u);
  std::string dump;
  cc.ToString(0, &dump);
  EXPECT_EQ(dump, "{\n  CC_count_value = [0x0000:0-1]/40 0x0\n}\n");

  // Chosen so that both halves are non-zero and differ: the low word is 5 and the high word 1.
  cc.CC_count_value = (std::uint64_t{1} << 32) + 5;
  // base and value are the optional arguments passed to CollectPatches, and the other members are
  // the registers and values expected in the low and the high patch.
  struct Case {
    qv::optional<std::uint32_t> base;
    qv::optional<std::uint32_t> value;
    std::uint32_t lo_reg, hi_reg, lo_value, hi_value;
  };
  // The register base moves the low register only (the construct library's
  // rule): the high patch keeps register 1.
  for (const Case& c : {Case{{}, {}, 0, 1, 5, 1}, Case{100u, {}, 100, 1, 5, 1}, Case{{}, 9u, 0, 1, 9, 9}}) {
    std::vector<PatchMetadata> patches;
    cc.CollectPatches(patches, 7, c.base, c.value);
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].id, 7u);
    EXPECT_EQ(patches[0].reg, c.lo_reg);
    EXPECT_EQ(patches[0].value, c.lo_value);
    EXPECT_EQ(patches[1].id, 7u);
    EXPECT_EQ(patches[1].reg, c.hi_reg);
    EXPECT_EQ(patches[1].value, c.hi_value);
  }
  BaseConstruct::external_storage_.clear();

  // Parse keeps all 40 bits; Build writes the most significant first.
  qo::AGU_ECF_VAG_CC_struct parsed;
  std::size_t pos = 0;
  parsed.Parse("1" + std::string(39, '0'), &pos);
  EXPECT_EQ(parsed.CC_count_value.ToNumber(), std::uint64_t{1} << 39);

  const Death death = RunToDeath([] {
    qo::AGU_ECF_VAG_CC_struct record;
    // This needs 41 bits. The largest value the field takes is one less.
    record.CC_count_value = std::uint64_t{1} << 40;
  });
  ExpectCheckFail(death, "value will not fit in bit field");
}

TEST(QoAddressGeneratorEcfRecords, IifFifoParsesLastEntryFirst) {
  std::string text;
  // The top bit of each 36-bit entry is set, so a loss of the bits above 32 would show, and the
  // low bits hold the entry's index, so a swapped order would show as well.
  for (int i = 31; i >= 0; --i) text += Bits((std::uint64_t{1} << 35) | static_cast<std::uint64_t>(i), 36);
  text += Bits(3, 6) + Bits(60, 6);
  qo::AGU_ECF_IIF_sfifo_struct fifo;
  std::size_t pos = 0;
  fifo.Parse(text, &pos);
  // 32 entries of 36 bits and two 6-bit pointers.
  EXPECT_EQ(pos, 1164u);
  EXPECT_EQ(fifo.iif_sfifo_value.GetData()[31], (std::uint64_t{1} << 35) | 31);
  EXPECT_EQ(fifo.iif_sfifo_value.GetData()[0], std::uint64_t{1} << 35);
  EXPECT_EQ(fifo.iif_sfifo_rptr.ToNumber(), 3u);
  EXPECT_EQ(fifo.iif_sfifo_wptr.ToNumber(), 60u);
  ConfigBuilder builder;
  fifo.Build(builder);
  // Only whole bytes can be read back, so the 1164 bits are taken from an image of 1168 and the
  // four padding bits are left out of the comparison.
  EXPECT_EQ(Image(builder, 1168).substr(0, 1164), text);

  // Entries are listed from index 0 although entry 31 comes first.
  std::string dump;
  fifo.ToString(0, &dump);
  EXPECT_NE(dump.find("\n  iif_sfifo_value = [\n    0: [0x0000]/0 0x800000000\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n    31: [0x0000]/0 0x80000001f\n  ]/1152\n"), std::string::npos) << dump;

  UniqueId counter = 0;
  fifo.SetUniqueId(counter);
  std::vector<int> ids;
  // The walk follows image order and skips the record (0) and the array (1): entries 31 to 0 have
  // ids 2 to 33, then come the two pointers. Assigning through the leaf changes the stored entry,
  // as the last check reads back through GetData.
  fifo.Walk([&](BitsIntegerBase& leaf) {
    ids.push_back(leaf.GetUniqueId());
    leaf = 0;
  });
  ASSERT_EQ(ids.size(), 34u);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids[31], 33);
  EXPECT_EQ(ids.back(), 35);
  EXPECT_EQ(fifo.iif_sfifo_value.GetData()[31], 0u);
}

TEST(QoAddressGeneratorEcfRecords, EcfArrays) {
  BaseConstruct::external_storage_.clear();
  auto ecf = std::make_unique<qo::AGU_ECF_struct>();
  UniqueId counter = 0;
  ecf->SetUniqueId(counter);
  EXPECT_EQ(counter, 504);
  EXPECT_EQ(ecf->AGU_ECF_P2P_FIFO_RETAIN_config.GetUniqueId(), 1);
  EXPECT_EQ(ecf->AGU_ECF_P2P_FIFO_RETAIN_config.Range()[7].GetUniqueId(), 2);
  std::uint32_t reg = 0;
  ecf->SetExternalStorage("ecf", nullptr, 0, reg);
  EXPECT_EQ(ecf->AGU_ECF_SLB_RETAIN_config.Offset(), 1184);
  // Element 0 is the last of sixteen 74-bit elements: 1184 + 15 * 74.
  EXPECT_EQ(ecf->AGU_ECF_SLB_RETAIN_config.Range()[0].Offset(), 2294);
  EXPECT_EQ(ecf->AGU_ECF_VAG_config.Range()[0].Offset(), 5796);
  EXPECT_EQ(ecf->AGU_ECF_IIF_sfifo_config.Offset(), 6016);

  std::string dump;
  ecf->ToString(0, &dump);
  const std::size_t slb = dump.find("\n  AGU_ECF_SLB_RETAIN_config = [\n    0: {\n      AGU_ECF_SLB_p2p = ");
  ASSERT_NE(slb, std::string::npos);
  // The 1184 here is the array's size, 16 * 74 bits, and only happens to equal its offset.
  // Including the next member's heading ties the match to the end of this array.
  const std::size_t end = dump.find("\n  ]/1184\n  AGU_ECF_VAG_RETAIN_config = [\n", slb);
  ASSERT_NE(end, std::string::npos);
  std::size_t at = slb;
  for (int i = 0; i < 16; ++i) {
    // Each search starts from the previous hit, so the elements must appear in rising order. A
    // missing one gives npos, the largest size_t, which also fails the comparison with end.
    at = dump.find("\n    " + std::to_string(i) + ": {\n", at);
    ASSERT_LT(at, end) << i;
  }
  EXPECT_EQ(dump.find("\n    16: {\n", slb), std::string::npos);
  BaseConstruct::external_storage_.clear();
}

TEST(QoAddressGeneratorEcfRecords, AgcuIdsAndPlaces) {
  BaseConstruct::external_storage_.clear();
  auto agcu = std::make_unique<qo::AGCU_Config_struct>();
  UniqueId counter = 0;
  agcu->SetUniqueId(counter);
  EXPECT_EQ(counter, 5177);
  EXPECT_EQ(agcu->AGCU_AGU_config.GetUniqueId(), 1);
  EXPECT_EQ(agcu->AGCU_AGU_config.Range()[1].GetUniqueId(), 2);
  // Each of the two elements takes 2576 ids including its own, so element 0 follows element 1 at 2
  // + 2576 and the next member comes at 5154.
  EXPECT_EQ(agcu->AGCU_AGU_config.Range()[0].GetUniqueId(), 2578);
  EXPECT_EQ(agcu->AGCU_CU_config.GetUniqueId(), 5154);
  EXPECT_EQ(agcu->AGCU_AGU_config.SizeInBits(), 35008u);

  std::uint32_t reg = 0;
  agcu->SetExternalStorage("agcu", nullptr, 0, reg);
  EXPECT_EQ(reg, 4619u);
  const qo::AGU_CSF_ECF_Config_struct& agu0 = agcu->AGCU_AGU_config.Range()[0];
  EXPECT_EQ(agcu->AGCU_AGU_config.Offset(), 0);
  EXPECT_EQ(agu0.Offset(), 17504);
  EXPECT_EQ(agu0.AGU_ECF_config.Offset(), 17508);
  // Inside an element, 4 bits of AGU_padded_flop come first and then the 7180-bit ECF part, so the
  // CSF part starts at 17504 + 4 + 7180. Element 1 starts at 0, which gives 7184 for the same
  // member.
  EXPECT_EQ(agu0.AGU_CSF_config.Offset(), 24688);
  EXPECT_EQ(agcu->AGCU_AGU_config.Range()[1].AGU_CSF_config.Offset(), 7184);
  EXPECT_EQ(agcu->AGCU_CU_config.Offset(), 35008);
  EXPECT_EQ(agcu->AGCU_CU_config.CU_ECF_config.Offset(), 35010);
  EXPECT_EQ(agcu->AGCU_CU_config.CU_CSF_config.Offset(), 35043);
  EXPECT_EQ(agu0.AGU_padded_flop.Name(), "agcu.AGCU_AGU_config[0].AGU_padded_flop");
  BaseConstruct::external_storage_.clear();
}

TEST(QoAddressGeneratorEcfRecords, AgcuImageInOneBuilder) {
  auto agcu = std::make_unique<qo::AGCU_Config_struct>();
  std::string text(35180, '0');
  text.replace(0, 4, "1111");  // element 1's AGU_padded_flop comes first
  text[17507] = '1';           // element 0's, its last bit
  std::size_t pos = 0;
  agcu->Parse(text, &pos);
  EXPECT_EQ(pos, 35180u);
  EXPECT_EQ(agcu->AGCU_AGU_config.Range()[1].AGU_padded_flop.ToNumber(), 15u);
  EXPECT_EQ(agcu->AGCU_AGU_config.Range()[0].AGU_padded_flop.ToNumber(), 1u);

  ConfigBuilder builder;
  agcu->Build(builder);
  EXPECT_EQ(builder.offset(), 35180);
  // to_bytes accepts only whole bytes. Four more bits bring 35180 to 35184, which is 4398 bytes.
  builder.advance(4);
  const std::vector<std::uint8_t> bytes = builder.to_bytes();
  ASSERT_EQ(bytes.size(), 4398u);
  std::string image;
  bytes2bits(bytes, &image);
  EXPECT_EQ(image.substr(0, 35180), text);

  // The same record without the padding step: 35180 leaves a remainder of 4 when divided by 8, and
  // the conversion ends the process. Build itself does not require alignment, as the first half of
  // the test shows.
  const Death death = RunToDeath([] {
    auto record = std::make_unique<qo::AGCU_Config_struct>();
    ConfigBuilder unaligned;
    record->Build(unaligned);
    (void)unaligned.to_bytes();
  });
  ExpectCheckFail(death, "Size must be a multiple of 8, got 35180");
}

}  // namespace
}  // namespace qv::spec::testing
