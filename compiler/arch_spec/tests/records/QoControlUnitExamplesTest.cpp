// Worked examples of the qo control-unit records, which also show the
// generated record methods on a small tree: the dump after numbering and
// registration, parsing and building at an odd cursor, ids, registered
// offsets, patches, field records and the checks that end the process.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
namespace {

// CU_padded_flop 2, every ECF bit 1, every CSF select 1, Enable_State_Reset 1.
std::string ControlUnitText() {
  // Characters run from a field's most significant bit to its least, so "10" gives the two-bit
  // CU_padded_flop the value 2. The 33 ones cover the 32 bits of CU_ECF_pshim_steering and the
  // single bit of CU_ECF_Quiesce_Checkpoint.
  std::string text = "10" + std::string(33, '1');
  // Each of the 17 selects is eight bits wide, and seven zeros before a one make the value 1. The
  // text comes to 2 + 33 + 17 * 8 + 1 = 172 characters.
  for (int i = 0; i < 17; ++i) text += "00000001";
  return text + "1";
}

// A leaf prints as [bit offset in hex:register]/width value. Offsets add up the widths before a
// leaf: 0x0022 is 34 = 2 + 32, and 0x00ab is 171, the last of the 172 bits. Registers count leaves
// alone, 0 to 20, because the nested records take none.
const char kControlUnitDump[] =
    "{\n"
    "  CU_padded_flop = [0x0000:0]/2 0x2\n"
    "  CU_ECF_config = {\n"
    "    CU_ECF_pshim_steering = [0x0002:1]/32 0xffffffff\n"
    "    CU_ECF_Quiesce_Checkpoint = [0x0022:2]/1 0x1\n"
    "  }\n"
    "  CU_CSF_config = {\n"
    "    ControlIn_Program_Done_select = [0x0023:3]/8 0x1\n"
    "    ControlIn_Program_Load_NoMem_Idle_select = [0x002b:4]/8 0x1\n"
    "    ControlIn_Program_Load_NoMem_Exec_select = [0x0033:5]/8 0x1\n"
    "    ControlIn_Program_Load_Mem_Idle_select = [0x003b:6]/8 0x1\n"
    "    ControlIn_Program_Load_Mem_Exec_select = [0x0043:7]/8 0x1\n"
    "    ControlIn_Program_Load_NoMem_Idle_Rtn_ECF_select = [0x004b:8]/8 0x1\n"
    "    ControlIn_Program_Load_NoMem_Exec_Rtn_ECF_select = [0x0053:9]/8 0x1\n"
    "    ControlIn_Program_Load_Mem_Idle_Rtn_ECF_select = [0x005b:10]/8 0x1\n"
    "    ControlIn_Program_Load_Mem_Exec_Rtn_ECF_select = [0x0063:11]/8 0x1\n"
    "    ControlIn_Program_Checkpoint_Idle_select = [0x006b:12]/8 0x1\n"
    "    ControlIn_Program_Checkpoint_Exec_select = [0x0073:13]/8 0x1\n"
    "    ControlIn_Program_Exec_select = [0x007b:14]/8 0x1\n"
    "    ControlIn_Argument_Load_Idle_select = [0x0083:15]/8 0x1\n"
    "    ControlIn_Argument_Load_Exec_select = [0x008b:16]/8 0x1\n"
    "    ControlIn_Program_Quiesce_select = [0x0093:17]/8 0x1\n"
    "    ControlIn_Program_Restart_Token_select = [0x009b:18]/8 0x1\n"
    "    ControlIn_interrupt_select = [0x00a3:19]/8 0x1\n"
    "    Enable_State_Reset = [0x00ab:20]/1 0x1\n"
    "  }\n"
    "}\n";

TEST(QoControlUnitRecords, ParsedRegisteredDump) {
  // The registry is static and outlives a test, while ids start again at 0 here. It is emptied
  // before and after so that entries from one test cannot meet the ids of another.
  BaseConstruct::external_storage_.clear();
  qo::CU_CSF_ECF_Config_struct cu;
  UniqueId counter = 0;
  // Ids have to be set before SetExternalStorage, which ends the process on a record without them.
  cu.SetUniqueId(counter);
  std::uint32_t reg = 0;
  cu.SetExternalStorage("cu", nullptr, 0, reg);
  const std::string text = ControlUnitText() + "xx";  // never read
  std::size_t pos = 0;
  cu.Parse(text, &pos);
  EXPECT_EQ(pos, 172u);
  std::string dump;
  cu.ToString(0, &dump);
  EXPECT_EQ(dump, kControlUnitDump);
  BaseConstruct::external_storage_.clear();
}

// Building has to overwrite exactly 172 bits, zeros included, from a cursor that is not on a byte
// boundary.
TEST(QoControlUnitRecords, BuildAtAnOddCursorKeepsTheRest) {
  qo::CU_CSF_ECF_Config_struct cu;
  const std::string text = ControlUnitText();
  std::size_t pos = 0;
  cu.Parse(text, &pos);
  ConfigBuilder builder;
  // Filling 256 bits with ones first makes both mistakes visible: a zero of the record that is not
  // written stays 1, and a stray write past the record could clear a one.
  for (int word = 0; word < 4; ++word) builder.set(~std::uint64_t{0}, 64);
  // advance takes a relative step, so subtracting the current offset puts the cursor on bit 3
  // wherever the filling left it.
  builder.advance(3 - builder.offset());
  cu.Build(builder);
  EXPECT_EQ(builder.offset(), 175);
  // Bits 0 to 2 and the 81 bits from 175 on keep their ones; the record's text lies between them.
  EXPECT_EQ(Image(builder, 256), "111" + text + std::string(256 - 175, '1'));
}

TEST(QoControlUnitRecords, Ids) {
  qo::CU_CSF_ECF_Config_struct cu;
  UniqueId counter = 0;
  cu.SetUniqueId(counter);
  // Ids are given in preorder and containers take one too: 3 records and 21 leaves use 0 to 23.
  // The counter is left at the last id given, not at the next free one.
  EXPECT_EQ(counter, 23);
  EXPECT_EQ(cu.GetUniqueId(), 0);
  EXPECT_EQ(cu.CU_padded_flop.GetUniqueId(), 1);
  EXPECT_EQ(cu.CU_ECF_config.GetUniqueId(), 2);
  EXPECT_EQ(cu.CU_ECF_config.CU_ECF_pshim_steering.GetUniqueId(), 3);
  EXPECT_EQ(cu.CU_ECF_config.CU_ECF_Quiesce_Checkpoint.GetUniqueId(), 4);
  EXPECT_EQ(cu.CU_CSF_config.GetUniqueId(), 5);
  EXPECT_EQ(cu.CU_CSF_config.ControlIn_Program_Done_select.GetUniqueId(), 6);
  EXPECT_EQ(cu.CU_CSF_config.Enable_State_Reset.GetUniqueId(), 23);

  qo::CU_CSF_struct csf;
  counter = 0;
  csf.SetUniqueId(counter);
  EXPECT_EQ(counter, 18);
  qo::CU_ECF_struct ecf;
  counter = 0;
  ecf.SetUniqueId(counter);
  EXPECT_EQ(counter, 2);
}

TEST(QoControlUnitRecords, RegistrationOffsetsAndRegisters) {
  BaseConstruct::external_storage_.clear();
  qo::CU_CSF_ECF_Config_struct cu;
  UniqueId counter = 0;
  cu.SetUniqueId(counter);
  std::uint32_t reg = 0;
  cu.SetExternalStorage("cu", nullptr, 100, reg);
  EXPECT_EQ(reg, 21u);
  EXPECT_EQ(cu.CU_ECF_config.Offset(), 102);
  EXPECT_EQ(cu.CU_ECF_config.CU_ECF_Quiesce_Checkpoint.Offset(), 134);
  // The offset is the base 100 plus the bits before the record: 2 + 32 + 1 = 35. A nested record
  // shares its offset with its first leaf, here ControlIn_Program_Done_select.
  EXPECT_EQ(cu.CU_CSF_config.Offset(), 135);
  EXPECT_EQ(cu.CU_CSF_config.ControlIn_Program_Done_select.Offset(), 135);
  // 135 + 17 * 8 = 271, one bit short of the record's end at 272.
  EXPECT_EQ(cu.CU_CSF_config.Enable_State_Reset.Offset(), 271);

  // A second registration changes nothing and takes no register.
  cu.SetExternalStorage("again", nullptr, 7, reg);
  EXPECT_EQ(reg, 21u);
  EXPECT_EQ(cu.CU_CSF_config.Enable_State_Reset.Offset(), 271);
  EXPECT_EQ(cu.CU_CSF_config.Enable_State_Reset.Name(), "cu.CU_CSF_config.Enable_State_Reset");
  BaseConstruct::external_storage_.clear();
}

TEST(QoControlUnitRecords, FieldRecordsMoveWithTheOffset) {
  std::vector<FieldMetadata> at0, at40;
  for (std::size_t base : {0u, 40u}) {
    // Both passes number from 0, so the registry must be emptied or the second pass would meet the
    // places stored by the first.
    BaseConstruct::external_storage_.clear();
    qo::CU_CSF_ECF_Config_struct cu;
    UniqueId counter = 0;
    cu.SetUniqueId(counter);
    std::uint32_t reg = 0;
    cu.SetExternalStorage("cu", nullptr, base, reg);
    cu.CollectFields(base == 0 ? at0 : at40, false, 0);
  }
  ASSERT_EQ(at0.size(), 21u);
  EXPECT_EQ(at0.back().name, "cu.CU_CSF_config.Enable_State_Reset");
  EXPECT_EQ(at0.back().bit, 171u);
  EXPECT_EQ(at0.back().width, 1u);
  EXPECT_EQ(at0.back().line, 0u);
  // CU_ECF_pshim_steering is exactly 32 bits: one record at its own offset.
  EXPECT_EQ(at0[1].name, "cu.CU_ECF_config.CU_ECF_pshim_steering");
  EXPECT_EQ(at0[1].bit, 2u);
  EXPECT_EQ(at0[1].width, 32u);
  ASSERT_EQ(at40.size(), 21u);
  for (std::size_t i = 0; i < at0.size(); ++i) {
    EXPECT_EQ(at40[i].bit, at0[i].bit + 40) << at0[i].name;
    EXPECT_EQ(at40[i].reg, at0[i].reg) << at0[i].name;
  }
  BaseConstruct::external_storage_.clear();
}

TEST(QoControlUnitRecords, EcfParsePatches) {
  BaseConstruct::external_storage_.clear();
  qo::CU_ECF_struct ecf;
  // The first 32 characters have ones at both ends, which gives 0x80000001 and would show a
  // reversed bit order. The last character is CU_ECF_Quiesce_Checkpoint.
  const std::string text = "1" + std::string(30, '0') + "11";
  std::size_t pos = 0;
  ecf.Parse(text, &pos);
  EXPECT_EQ(pos, 33u);
  EXPECT_EQ(ecf.CU_ECF_pshim_steering.ToNumber(), 0x80000001u);
  EXPECT_EQ(ecf.CU_ECF_Quiesce_Checkpoint.ToNumber(), 1u);
  ConfigBuilder builder;
  ecf.Build(builder);
  EXPECT_EQ(Image(builder, 40).substr(0, 33), text);

  UniqueId counter = 0;
  ecf.SetUniqueId(counter);
  std::uint32_t reg = 0;
  ecf.SetExternalStorage("ecf", nullptr, 0, reg);
  std::vector<PatchMetadata> patches;
  // The arguments are the patch id, an optional first register and an optional value. With 7
  // given, the leaves take 7 and 8 in place of their registered 0 and 1; with no value, each patch
  // carries what Parse stored.
  ecf.CollectPatches(patches, 9, 7u, {});
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].id, 9u);
  EXPECT_EQ(patches[0].reg, 7u);
  EXPECT_EQ(patches[0].value, 0x80000001u);
  EXPECT_EQ(patches[1].reg, 8u);
  EXPECT_EQ(patches[1].value, 1u);
  patches.clear();
  ecf.CollectPatches(patches, 9, 7u, 5u);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].value, 5u);
  // The given value replaces each leaf's own and is not cut to the leaf's width: 5 stays 5 even
  // for this one-bit field.
  EXPECT_EQ(patches[1].value, 5u);
  BaseConstruct::external_storage_.clear();
}

TEST(QoControlUnitRecords, AllOnesAndWalkedOnes) {
  qo::CU_CSF_struct csf;
  csf.Walk([](BitsIntegerBase& leaf) { leaf = Ones(leaf.SizeInBits()); });
  ConfigBuilder builder;
  csf.Build(builder);
  // 17 * 8 + 1 = 137 ones; the other seven bits of the image lie past the record and read as zero.
  EXPECT_EQ(Image(builder, 144), std::string(137, '1') + "0000000");

  // Every field 1: each field's bits are zeros ending in a single 1.
  qo::CU_CSF_ECF_Config_struct cu;
  cu.Walk([](BitsIntegerBase& leaf) { leaf = 1; });
  ConfigBuilder ones;
  cu.Build(ones);
  // The first 35 characters are rebuilt for the value 1: "01", then 31 zeros and a one, then the
  // checkpoint bit. From character 35 on, ControlUnitText already holds ones as values.
  EXPECT_EQ(Image(ones, 176).substr(0, 172), "01" + std::string(31, '0') + "11" + ControlUnitText().substr(35));
}

TEST(QoControlUnitRecords, FreshDumpShowsNoRegistration) {
  qo::CU_ECF_struct ecf;
  std::string dump;
  ecf.ToString(0, &dump);
  // Before registration a leaf has no register to print, and both its offset and its width show as
  // 0, although the fields are 32 bits and 1 bit wide.
  EXPECT_EQ(dump,
            "{\n"
            "  CU_ECF_pshim_steering = [0x0000]/0 0x0\n"
            "  CU_ECF_Quiesce_Checkpoint = [0x0000]/0 0x0\n"
            "}\n");
}

TEST(QoControlUnitRecords, SupportedVersions) {
  const qo::CU_CSF_ECF_Config_struct cu;
  EXPECT_TRUE(cu.IsSupportedVersion(2, 0));
  EXPECT_TRUE(cu.IsSupportedVersion(2, 1));
  // The pairs 1.0, 3.0 and 3.1 have a minor number that passes with major 2, so they fail on the
  // major alone. 2.-1 and 2.2 lie just outside the accepted minors 0 and 1.
  for (const auto& [major, minor] : std::vector<std::pair<int, int>>{{2, 2}, {2, -1}, {1, 0}, {3, 0}, {3, 1}}) {
    EXPECT_FALSE(cu.IsSupportedVersion(major, minor)) << major << "." << minor;
  }
}

// CU_ECF_struct registered at 65535 gets as far as CU_ECF_pshim_steering;
// CU_ECF_Quiesce_Checkpoint lands at 65567. At 65536 the record itself fails.
TEST(QoControlUnitRecords, MisuseEndsTheProcess) {
  struct Case {
    std::size_t offset;
    bool numbered;
    const char* message;
  };
  // The first case passes the record and its first leaf at 65535, then fails on 65535 + 32 =
  // 65567. The limit applies to where a member starts, not to where it ends.
  for (const Case& c : {Case{65535, true, "Offset out of bounds (65567 > 65535)"},
                        Case{65536, true, "Offset out of bounds (65536 > 65535)"},
                        Case{0, false, "Unique ID not initialized"}}) {
    SCOPED_TRACE(c.message);
    const Death death = RunToDeath([&] {
      BaseConstruct::external_storage_.clear();
      qo::CU_ECF_struct ecf;
      UniqueId counter = 0;
      // Without this call the record reaches SetExternalStorage with no ids, which is the third
      // case.
      if (c.numbered) ecf.SetUniqueId(counter);
      std::uint32_t reg = 0;
      ecf.SetExternalStorage("ecf", nullptr, c.offset, reg);
    });
    ExpectCheckFail(death, c.message);
  }
}

}  // namespace
}  // namespace qv::spec::testing
