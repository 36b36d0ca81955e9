/*
 * Builds tiny WebAssembly modules byte by byte and checks how they are read, merged and written.
 * Each input is loaded by a reader and handed to a merger that feeds one writer; the writer's
 * bytes are then loaded again, so the merge is judged by what a reader gets back. Malformed bytes
 * must make load() throw.
 */
#include "platform/brel/Wasm.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> Module(std::initializer_list<uint8_t> sections) {
  // The magic "\0asm", then version 1 as a little-endian 32-bit number.
  std::vector<uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  m.insert(m.end(), sections);
  return m;
}

TEST(WasmTest, MergedModuleCarriesEveryInputAndReadsBack) {
  const auto a = Module({0x01, 0x04, 0x01, 0x60, 0x00, 0x00});  // a type section
  const auto b = Module({});
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  for (const auto* input : {&a, &b}) {
    brel::WasmBinReader reader(input->data(), input->size());
    reader.load();
    // 300 does not fit in one byte and -2 is negative, so a narrowed or unsigned offset would show
    // when read back.
    merger.merge_wasm(reader, input == &a ? 0 : 1, input == &a ? 0 : 300, input == &a ? 0 : -2);
  }
  std::vector<uint8_t> bytes;
  writer.to_bytes(bytes);

  brel::WasmBinReader reader(bytes.data(), bytes.size());
  reader.load();
  ASSERT_EQ(reader.sections().size(), 2u);
  for (const auto& s : reader.sections()) {
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.name, brel::kMergedSectionName);
  }
  const auto first = brel::parse_merged_input(reader.sections()[0].payload);
  const auto second = brel::parse_merged_input(reader.sections()[1].payload);
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(first.module, a);
  EXPECT_EQ(second.index, 1);
  EXPECT_EQ(second.argin_offset, 300);
  EXPECT_EQ(second.preface_offset, -2);
  EXPECT_EQ(second.module, b);
}

TEST(WasmTest, ReaderRefusesMalformedModules) {
  // In the fifth case the section's 2 bytes hold a name claiming 9. A fifth LEB128 byte has room
  // for only 4 more bits, so 0x7f there overflows, as does a continuation bit in the last case. In
  // the seventh, id and size take bytes 8 and 9, and 0x80 promises a byte 10.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{0x00, 0x61}, "length 8 runs past the end of the module"},
      {{0x00, 0x61, 0x73, 0x6e, 0x01, 0x00, 0x00, 0x00}, "not a WebAssembly module of version 1"},
      {Module({0x0d, 0x00}), "unknown section id 13"},
      {Module({0x01, 0x05, 0x00}), "length 5 runs past the end of the module"},
      {Module({0x00, 0x02, 0x09, 0x41}), "length 9 runs past the end of the module"},
      {Module({0x01, 0xff, 0xff, 0xff, 0xff, 0x7f}), "LEB128 value too large for 32 bits"},
      {Module({0x01, 0x80}), "unexpected end of the module at byte 10"},
      {Module({0x01, 0x82, 0x82, 0x82, 0x82, 0x82, 0x82, 0x82}), "LEB128 value too large for 32 bits"},
  };
  for (const auto& [bytes, message] : cases) {
    brel::WasmBinReader reader(bytes.data(), bytes.size());
    try {
      reader.load();
      // Reached only when load() accepts the bytes.
      ADD_FAILURE() << message;
    } catch (const brel::WasmFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(WasmTest, EmptyWriterGivesTheBareHeader) {
  brel::WasmBinWriter writer;
  std::vector<uint8_t> bytes;
  writer.to_bytes(bytes);
  EXPECT_EQ(bytes, Module({}));
  brel::WasmBinReader reader(bytes.data(), bytes.size());
  reader.load();
  EXPECT_TRUE(reader.sections().empty());
}

}  // namespace
