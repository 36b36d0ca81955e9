// Worked examples of the qo address-generator CSF records (per-stream
// records, counter chain, control box, one address generator and the CSF
// record of eight): bit positions, ids, registered places and dumps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordTesting.h"

namespace qv::spec::testing {
namespace {

// Both ends are included, so Span(2, 14) gives 13 positions, one for each bit of destID when it
// holds 0x1fff. A first above last gives an empty list.
std::vector<std::uint32_t> Span(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> bits;
  for (std::uint32_t b = first; b <= last; ++b) bits.push_back(b);
  return bits;
}

// Each row sets fields of one record and lists the positions where a one is expected. Position 0
// is the first bit of the record and a field's most significant bit comes first, so value bit k of
// a field at offset o with width w lands at o + w - 1 - k. For len_imm_value, 32 bits wide at
// offset 6, the value 1 lands at 37 and 0x80000000 at 6.
TEST(QoAddressGeneratorRecords, LeavesLandOnTheirBits) {
  // Arrays are laid out from the highest index down. In AGU_Alu_struct the 2-bit stages_result[5]
  // starts at 71 and stages_result[0] ends the 83-bit record at 81 and 82. Arrays of arrays do
  // this at both levels: AGU_Alu_config[7][5] starts at 5648 and [0][0] starts 47 records later,
  // at 5648 + 47 * 83 = 9549, so its last bit is 9631.
  const BitCase cases[] = {
      {"AGU_SelAddrlen_struct", {{"addr_select", 4}}, {0}},
      {"AGU_SelAddrlen_struct", {{"len_select", 1}}, {5}},
      {"AGU_SelAddrlen_struct", {{"len_imm_value", 1}}, {37}},
      {"AGU_SelAddrlen_struct", {{"len_imm_value", 0x80000000}}, {6}},
      {"AGU_Alu_struct", {{"alu_imm_value", 1}}, {51}},
      {"AGU_Alu_struct", {{"alu_imm_value", std::uint64_t{1} << 51}}, {0}},
      {"AGU_Alu_struct", {{"alu_opcode", 8}}, {67}},
      {"AGU_Alu_struct", {{"alu_opcode", 1}}, {70}},
      {"AGU_Alu_struct", {{"stages_result[5]", 2}}, {71}},
      {"AGU_Alu_struct", {{"stages_result[0]", 1}}, {82}},
      {"AGU_Alu_struct", {{"stages_result[0]", 3}}, {81, 82}},
      {"AGU_DestID_struct", {{"SW_Routing", 1}}, {0}},
      {"AGU_DestID_struct", {{"SwitchDest", 1}}, {1}},
      {"AGU_DestID_struct", {{"destID", 1}}, {14}},
      {"AGU_DestID_struct", {{"destID", 0x1000}}, {2}},
      {"AGU_DestID_struct", {{"destID", 0x1fff}}, Span(2, 14)},
      {"AGU_Vcontext_struct", {{"header_mux_value[5]", 4}}, {0}},
      {"AGU_Vcontext_struct", {{"header_mux_value[0]", 7}}, {15, 16, 17}},
      {"AGU_Vcontext_struct", {{"ReadEnable", 1}}, {18}},
      {"AGU_Vcontext_struct", {{"P2PStream_Remote_ch", 0x200}}, {70}},
      {"AGU_Vcontext_struct", {{"P2PStream_Remote_ch", 1}}, {79}},
      {"AGU_Vcontext_struct", {{"P2PStream_Remote_ag", 1}}, {87}},
      {"AGU_Vcontext_struct", {{"ControlIn_ScalarE2E_select", 1}}, {102}},
      {"AGU_Vcontext_struct", {{"EnableScalarDestID", 1}}, {104}},
      {"AGU_CounterChain_struct", {{"useParallel", 1}}, {420}},
      {"AGU_CounterChain_struct", {{"parallelCounter", 5}}, {421, 423}},
      {"AGU_CounterChain_struct", {{"CounterChain_max_value[4]", 1}}, {49}},
      {"AGU_CounterChain_struct", {{"CounterChain_max_value[0]", 1}}, {209}},
      {"AGU_CounterChain_struct", {{"CounterChain_max_value[0]", (std::uint64_t{1} << 40) - 1}}, Span(170, 209)},
      {"AGU_ControlBox_struct", {{"EFCounter_max_value", 0x8000}}, {126}},
      {"AGU_ControlBox_struct", {{"ScalarFifoDQ_select", 1}}, {26}},
      {"AGU_ControlBox_struct", {{"udc_init[2]", 0xfff}}, Span(68, 79)},
      {"AGU_ControlBox_struct", {{"udc_init[0]", 0xfff}}, Span(92, 103)},
      {"AGU_Vag_struct", {{"agu_Counterchain_config.useParallel", 1}}, {562}},
      {"AGU_CSF_struct", {{"AGU_Vag_config[0].agu_Counterchain_config.useParallel", 1}}, {5504}},
      {"AGU_CSF_struct", {{"AGU_Vag_config[7].agu_Counterchain_config.useParallel", 1}}, {562}},
      {"AGU_CSF_struct", {{"ControlOutXbar_select[0]", 1}}, {10319}},
      {"AGU_CSF_struct", {{"ControlOutXbar_select[63]", 32}}, {9936}},
      {"AGU_CSF_struct", {{"AGU_Alu_config[7][5].alu_imm_value", std::uint64_t{1} << 51}}, {5648}},
      {"AGU_CSF_struct", {{"AGU_Alu_config[0][0].stages_result[0]", 1}}, {9631}},
  };
  // Offsets of nested records add up. useParallel is bit 420 of the counter chain, which starts
  // 142 bits into a generator, giving 562. AGU_Vag_config[0] lies behind seven 706-bit elements,
  // giving 4942 + 562 = 5504. A change to a field's width therefore moves the expected positions
  // of the fields laid out after it.
  for (const BitCase& c : cases) CheckBits(c);
}

// Numbered from 0 and registered at 0 with registers from 0 unless stated:
// id, offset and first register (-1: not checked).
TEST(QoAddressGeneratorRecords, RegistrationPlacesLeaves) {
  // A field can take more than one register: the 52-bit alu_imm_value takes 0 and 1, so
  // alu_opA_src starts at 2, and the 40-bit CounterChain_max_value elements take two each, so
  // element 0 starts at 10 + 4 * 2 = 18. An array takes an id but no register: stages_result has
  // id 9, and its element 5 has id 10 and register 9.
  const PlaceCase cases[] = {
      {"AGU_Alu_struct", 0, 0, 0, "alu_imm_value", 1, 0, 0},
      {"AGU_Alu_struct", 0, 0, 0, "alu_opA_src", 2, 52, 2},
      {"AGU_Alu_struct", 0, 0, 0, "alu_opcode", 8, 67, 8},
      {"AGU_Alu_struct", 0, 0, 0, "stages_result[5]", 10, 71, 9},
      {"AGU_Alu_struct", 0, 0, 0, "stages_result[0]", 15, 81, 14},
      {"AGU_Vcontext_struct", 0, 0, 0, "header_mux_value[5]", 2, 0, 0},
      {"AGU_Vcontext_struct", 0, 0, 0, "header_mux_value[0]", 7, 15, 5},
      {"AGU_Vcontext_struct", 0, 0, 0, "ReadEnable", 8, 18, 6},
      {"AGU_Vcontext_struct", 0, 0, 0, "EnableScalarDestID", 37, 104, 35},
      {"AGU_SelAddrlen_struct", 0, 0, 0, "len_imm_value", 3, 6, 2},
      {"AGU_DestID_struct", 0, 0, 0, "destID", 3, 2, 2},
      {"AGU_CounterChain_struct", 0, 0, 0, "CounterChain_chain[4]", 2, 0, 0},
      {"AGU_CounterChain_struct", 0, 0, 0, "CounterChain_chain[0]", 6, 4, 4},
      {"AGU_CounterChain_struct", 0, 0, 0, "CounterChain_max_value[4]", -1, 10, 10},
      {"AGU_CounterChain_struct", 0, 0, 0, "CounterChain_max_value[0]", -1, 170, 18},
      {"AGU_CounterChain_struct", 0, 0, 0, "useParallel", 37, 420, 40},
      {"AGU_ControlBox_struct", 0, 0, 0, "EFCounter_max_value", 56, 126, 44},
      {"AGU_Vag_struct", 0, 1000, 0, "agu_Counterchain_config.useParallel", -1, 1562, -1},
      {"AGU_Vag_struct", 0, 1000, 0, "AGU_ScalarDestID_config.destID", 148, 1693, 133},
      {"AGU_CSF_struct", 0, 0, 0, "AGU_Alu_config[7][5].alu_imm_value", -1, 5648, -1},
      {"AGU_CSF_struct", 0, 0, 0, "AGU_Alu_config[0][0].alu_imm_value", -1, 9549, -1},
      {"AGU_CSF_struct", 0, 0, 0, "AGU_SelAddrlen_config[0].addr_select", -1, 9898, -1},
      {"AGU_CSF_struct", 0, 0, 0, "ControlOutXbar_select[0]", 2068, 10314, 1879},
  };
  // The row for ControlOutXbar_select[0], the last leaf of the CSF record, depends on the register
  // count of everything before it: 8 * 134 for the generators, 48 * 15 for the ALUs, 8 * 3 for the
  // address and length selects and 63 for the other selects, which makes 1879.
  for (const PlaceCase& c : cases) CheckPlace(c);
  // external_storage_ is static and outlives the records, so it is emptied before other tests
  // register theirs.
  BaseConstruct::external_storage_.clear();
}

// The counter is raised before an id is given, so a start of 0 makes the first id 1, and
// afterwards the counter holds the last id used. Arrays and nested records draw their id ahead of
// their contents. The record that SetUniqueId is called on draws none for itself.
TEST(QoAddressGeneratorRecords, ContainerIds) {
  UniqueId counter = 0;
  qo::AGU_Alu_struct alu;
  alu.SetUniqueId(counter);
  EXPECT_EQ(alu.stages_result.GetUniqueId(), 9);

  qo::AGU_Vcontext_struct context;
  // The counter is passed by reference and still holds the last id of the previous record, so it
  // has to go back to 0 here.
  counter = 0;
  context.SetUniqueId(counter);
  EXPECT_EQ(context.header_mux_value.GetUniqueId(), 1);

  qo::AGU_CounterChain_struct chain;
  counter = 0;
  chain.SetUniqueId(counter);
  // A step of six between neighbours is an array's own id plus five elements, as from 1 to 7.
  // useParallel and parallelCounter are single fields and take one id each, 37 and 38.
  const std::vector<int> chain_ids = {
      chain.CounterChain_chain.GetUniqueId(),        chain.CounterChain_max_src.GetUniqueId(),
      chain.CounterChain_max_value.GetUniqueId(),    chain.CounterChain_stride_src.GetUniqueId(),
      chain.CounterChain_stride_value.GetUniqueId(), chain.CounterOrDoneClear_mask.GetUniqueId(),
      chain.useParallel.GetUniqueId(),               chain.parallelCounter.GetUniqueId(),
      chain.CounterChain_init_retained_ecfs.GetUniqueId()};
  EXPECT_EQ(chain_ids, (std::vector<int>{1, 7, 13, 19, 25, 31, 37, 38, 39}));

  qo::AGU_ControlBox_struct box;
  counter = 0;
  box.SetUniqueId(counter);
  // The step to the next id shows the size of each array: 4 to 9 is one id for the array and four
  // elements, 10 to 16 has five elements, 16 to 20 has three, and 48 to 55 has six.
  const std::vector<int> box_ids = {
      box.streamingControlFlow.GetUniqueId(),   box.fifoIn_mask.GetUniqueId(),
      box.tokenIn_mask.GetUniqueId(),           box.DoneChainXbar_select.GetUniqueId(),
      box.ScalarFifoDQ_select.GetUniqueId(),    box.EnableChainXbar_select.GetUniqueId(),
      box.IncrementUdcXbar_select.GetUniqueId(), box.DecrementUdcXbar_select.GetUniqueId(),
      box.udc_init.GetUniqueId(),               box.udc_enable.GetUniqueId(),
      box.udc_init_retained_ecfs.GetUniqueId(), box.udc_doorbell_mask.GetUniqueId(),
      box.udc_token_barrier_mask.GetUniqueId(), box.udc_p_barrier_mask.GetUniqueId(),
      box.EFDoneOR_mask.GetUniqueId(),          box.EFCounter_enable.GetUniqueId(),
      box.EFCounter_max_value.GetUniqueId()};
  EXPECT_EQ(box_ids, (std::vector<int>{1, 2, 3, 4, 9, 10, 16, 20, 24, 28, 32, 36, 40, 44, 48, 55, 56}));

  qo::AGU_Vag_struct vag;
  // Starting at 10 shows that numbering goes on from the caller's counter. A generator uses 148
  // ids: five for its nested records and 56 + 44 + 37 + 3 + 3 inside them, so the counter ends at
  // 158.
  counter = 10;
  vag.SetUniqueId(counter);
  EXPECT_EQ(counter, 158);
  EXPECT_EQ(vag.agu_ControlBox_config.GetUniqueId(), 11);
  EXPECT_EQ(vag.agu_Counterchain_config.GetUniqueId(), 68);
  EXPECT_EQ(vag.AGU_Vcontext_config.GetUniqueId(), 113);
  EXPECT_EQ(vag.AGU_DestID_config.GetUniqueId(), 151);
  EXPECT_EQ(vag.AGU_ScalarDestID_config.GetUniqueId(), 155);

  qo::AGU_CSF_struct csf;
  counter = 0;
  csf.SetUniqueId(counter);
  EXPECT_EQ(counter, 2068);
  EXPECT_EQ(csf.AGU_Vag_config.GetUniqueId(), 1);
  // Range() is indexed by element number, while ids are handed out from the highest index down.
  // Each generator takes its own id plus 148, so element 0 gets 2 + 7 * 149 = 1045 and the next
  // array gets 1045 + 149 = 1194.
  EXPECT_EQ(csf.AGU_Vag_config.Range()[7].GetUniqueId(), 2);
  EXPECT_EQ(csf.AGU_Vag_config.Range()[0].GetUniqueId(), 1045);
  EXPECT_EQ(csf.AGU_Alu_config.GetUniqueId(), 1194);
  EXPECT_EQ(csf.AGU_Alu_config.Range()[7].GetUniqueId(), 1195);
  // Here the inner arrays draw ids as well: 1194 for the outer array, 1195 for [7], 1196 for
  // [7][5]. An ALU record takes 1 + 15 ids and an inner array 1 + 6 * 16 = 97, so the array after
  // this one gets 1194 + 8 * 97 + 1 = 1971.
  EXPECT_EQ(csf.AGU_Alu_config.Range()[7].Range()[5].GetUniqueId(), 1196);
  EXPECT_EQ(csf.AGU_SelAddrlen_config.GetUniqueId(), 1971);
  EXPECT_EQ(csf.ControlOutXbar_select.GetUniqueId(), 2004);
}

TEST(QoAddressGeneratorRecords, AddressGeneratorOffsets) {
  BaseConstruct::external_storage_.clear();
  qo::AGU_Vag_struct vag;
  UniqueId counter = 0;
  vag.SetUniqueId(counter);
  std::uint32_t reg = 0;
  // Registration starts at offset 1000 and advances reg past the last register used: 45 + 47 + 36
  // + 3 + 3 = 134 for the five nested records. Their offsets below step by the widths of the
  // records before them: 142, 429, 105 and 15 bits.
  vag.SetExternalStorage("vag", nullptr, 1000, reg);
  EXPECT_EQ(reg, 134u);
  EXPECT_EQ(vag.agu_ControlBox_config.Offset(), 1000);
  EXPECT_EQ(vag.agu_Counterchain_config.Offset(), 1142);
  EXPECT_EQ(vag.AGU_Vcontext_config.Offset(), 1571);
  EXPECT_EQ(vag.AGU_DestID_config.Offset(), 1676);
  EXPECT_EQ(vag.AGU_ScalarDestID_config.Offset(), 1691);
  BaseConstruct::external_storage_.clear();

  qo::AGU_CSF_struct csf;
  counter = 0;
  csf.SetUniqueId(counter);
  reg = 0;
  csf.SetExternalStorage("csf", nullptr, 0, reg);
  EXPECT_EQ(csf.AGU_Vag_config.Range()[0].Offset(), 4942);
  // An array's offset is that of its highest index, the element laid out first, and not that of
  // index 0. An inner array is 6 * 83 = 498 bits wide, so [0] starts at 5648 + 7 * 498 = 9134.
  EXPECT_EQ(csf.AGU_Alu_config.Offset(), 5648);
  EXPECT_EQ(csf.AGU_Alu_config.Range()[0].Offset(), 9134);
  EXPECT_EQ(csf.AGU_Alu_config.Range()[0].Range()[0].Offset(), 9549);
  EXPECT_EQ(csf.AGU_SelAddrlen_config.Range()[7].Offset(), 9632);
  EXPECT_EQ(csf.ControlOutXbar_select.Offset(), 9936);
  std::vector<FieldMetadata> fields;
  // Names carry the whole path from the name given at registration, even when the fields are
  // collected from an inner element. The emptiness check has to stop the test, because front() on
  // an empty vector is undefined.
  csf.AGU_Alu_config.Range()[7].Range()[5].CollectFields(fields, false, 0);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().name, "csf.AGU_Alu_config[7][5].alu_imm_value");
  BaseConstruct::external_storage_.clear();
}

// These records are neither numbered nor registered, so their fields print as zeros. Array
// elements print from index 0 up, the reverse of their bit order, and the number after a closing
// bracket is the array's width in bits: six 2-bit stages_result elements give 12.
TEST(QoAddressGeneratorRecords, Dumps) {
  const qo::AGU_DestID_struct dest;
  std::string dump;
  dest.ToString(0, &dump);
  EXPECT_EQ(dump,
            "{\n"
            "  SW_Routing = [0x0000]/0 0x0\n"
            "  SwitchDest = [0x0000]/0 0x0\n"
            "  destID = [0x0000]/0 0x0\n"
            "}\n");

  const qo::AGU_Alu_struct alu;
  dump.clear();
  alu.ToString(0, &dump);
  EXPECT_NE(dump.find("\n  stages_result = [\n    0: [0x0000]/0 0x0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n    5: [0x0000]/0 0x0\n  ]/12\n}\n"), std::string::npos) << dump;

  // Eight outer indices at 4 blanks, each with inner indices 0 to 5 at 6
  // blanks; inner arrays close with ]/498, the outer with ]/3984.
  const qo::AGU_CSF_struct csf;
  dump.clear();
  csf.ToString(0, &dump);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(dump.rfind("{\n  AGU_Vag_config = [\n    0: {\n      agu_ControlBox_config = {\n", 0), 0u);
  EXPECT_NE(dump.find("\n  AGU_Alu_config = [\n    0: [\n      0: {\n"), std::string::npos);
  EXPECT_NE(dump.find("\n      5: {\n"), std::string::npos);
  EXPECT_NE(dump.find("\n    ]/498\n    7: [\n"), std::string::npos);
  EXPECT_NE(dump.find("\n    ]/498\n  ]/3984\n  AGU_SelAddrlen_config = [\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  ]/5648\n  AGU_Alu_config = "), std::string::npos);
  // The 384 is 64 selects of 6 bits. Comparing the last ten characters also shows that nothing
  // follows the closing brace.
  EXPECT_EQ(dump.substr(dump.size() - 10), "  ]/384\n}\n");
}

// The text covers the whole record: 5648 + 3984 + 304 + 384 = 10320 bits. Building after parsing
// has to give the text back, but a layout mistake shared by Parse and Build would cancel out, so
// element 7 is also compared with a generator parsed on its own.
TEST(QoAddressGeneratorRecords, CsfParseBuildsTheSameText) {
  std::string text;
  std::uint64_t state = 12345;
  for (int i = 0; i < 10320; ++i) {
    // A linear congruential generator with a fixed start gives the same bits on each run. The
    // unsigned product wraps modulo 2^64 by design of the method, and the top bit is taken because
    // the low bits of such a generator repeat after short periods.
    state = state * 6364136223846793005u + 1442695040888963407u;
    text.push_back((state >> 63) != 0 ? '1' : '0');
  }
  auto csf = std::make_unique<qo::AGU_CSF_struct>();
  std::size_t pos = 0;
  csf->Parse(text, &pos);
  EXPECT_EQ(pos, 10320u);
  // The first 706 characters are element 7 of AGU_Vag_config.
  qo::AGU_Vag_struct first;
  // The first parse left pos at 10320, so it goes back to 0 to read the start of the text.
  pos = 0;
  first.Parse(text, &pos);
  std::vector<std::uint64_t> a, b;
  // Both generators are walked as const BaseConstruct with the same kind of callback, so a and b
  // list their leaves the same way. Comparing the vectors covers the number and order of leaves as
  // well as their values.
  static_cast<const BaseConstruct&>(first).Walk([&](const BitsIntegerBase& leaf) { a.push_back(leaf.ToNumber()); });
  static_cast<const BaseConstruct&>(csf->AGU_Vag_config.Range()[7]).Walk([&](const BitsIntegerBase& leaf) {
    b.push_back(leaf.ToNumber());
  });
  EXPECT_EQ(a, b);
  ConfigBuilder builder;
  csf->Build(builder);
  EXPECT_EQ(Image(builder, 10320), text);
}

}  // namespace
}  // namespace qv::spec::testing
