// The fixture's text layer: what tests write in Cap'n Proto text must land in
// the same fields, with the same codes, as the typed layer writes.
#include <capnp/serialize-text.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/dbn_fixtures/DbnFixture.h"

namespace qv::testing::dbn {
namespace {

TEST(DbnFixtureTest, EnumerantsInTextAreTheFileCodes) {
  auto message = MessageFromText(R"((
      topologies = (target = jye),  # comments are allowed
      topoInfo = [(hbmInterleaveMode = way8,
                   symbols = [(name = "w", deviceFormat = (dtype = bf16, memoryLayout = rmva))],
                   vsnodeInfo = [(segments = [(vaddr = 0x1000, memLocation = hbm)])])]))");
  auto root = message->getRoot<schema::DbnMain>().asReader();
  auto topo = root.getTopoInfo()[0];
  EXPECT_EQ(static_cast<uint16_t>(root.getTopologies().getTarget()), 4);
  EXPECT_EQ(static_cast<uint16_t>(topo.getHbmInterleaveMode()), 3);
  auto format = topo.getSymbols()[0].getDeviceFormat();
  EXPECT_EQ(format.getDtype(), DbnSymbolObjType::BF16);
  EXPECT_EQ(static_cast<uint16_t>(format.getDtype()), 12);
  EXPECT_EQ(static_cast<uint16_t>(format.getMemoryLayout()), 5);
  auto segment = topo.getVsnodeInfo()[0].getSegments()[0];
  EXPECT_EQ(segment.getVaddr(), 0x1000u);
  EXPECT_EQ(static_cast<uint16_t>(segment.getMemLocation()), 3);
  // Nothing the text does not name is written.
  EXPECT_FALSE(root.hasIdentHeader());
  EXPECT_FALSE(topo.hasArgins());
}

TEST(DbnFixtureTest, TextAfterTheTypedLayerKeepsWhatItDoesNotName) {
  Program p;
  p.symbols.resize(2);
  p.symbols[1].name = "b";
  p.graph_timeout_sec = 7;
  p.text = "(bitfilesCompressed = true)";
  p.topo_text = R"((graphTimeoutSec = 30, symInitData = [(symbolId = 1, data = 0x"0102")]))";
  auto message = NewMessage();
  Build(p, message->initRoot<schema::DbnMain>());
  auto root = message->getRoot<schema::DbnMain>().asReader();
  auto topo = root.getTopoInfo()[0];
  EXPECT_TRUE(root.getBitfilesCompressed());
  EXPECT_EQ(root.getIdentHeader().getVersion().getMinor(), 30u);
  EXPECT_EQ(topo.getGraphTimeoutSec(), 30u);
  ASSERT_EQ(topo.getSymbols().size(), 2u);
  EXPECT_EQ(std::string(topo.getSymbols()[1].getName().cStr()), "b");
  ASSERT_EQ(topo.getSymInitData().size(), 1u);
  EXPECT_EQ(topo.getSymInitData()[0].getSymbolId(), 1u);
  auto data = topo.getSymInitData()[0].getData();
  EXPECT_EQ(std::string(data.asChars().begin(), data.size()), std::string("\x01\x02"));
}

TEST(DbnFixtureTest, BadTextThrowsWithTheParsersMessage) {
  struct Case {
    const char* text;
    const char* names;  // a part of the message
  };
  for (Case c : {Case{"(noSuchField = 1)", "noSuchField"}, Case{"(bitfilesCompressed = )", "DbnMain"},
                 // An unknown enumerant reads as a reference to a constant elsewhere.
                 Case{"(topologies = (target = pdp11))", "External constants not allowed"}}) {
    SCOPED_TRACE(c.text);
    try {
      (void)MessageFromText(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

// Everything the typed layer writes can be said in text: a program printed by
// Cap'n Proto and parsed back is the same message, word for word.
TEST(DbnFixtureTest, TypedProgramSurvivesTheTextRoundTrip) {
  Program p = MakeSyntheticProgram({.symbols = 40, .section_calls = 6, .vsnodes = 2, .segments_per_vsnode = 2,
                                    .sections = 3, .args_per_call = 2, .schedules = 2});
  p.host_fifos = {{1, 2, 3, 4, 0, 5, 6, DbnFifoKind::PRODUCER, "f"}};
  p.host_attrs = {{DbnHostAttrDataType::FLOAT32, 0x3f800000, "scale"}};
  p.tiles = {{{"bits"}}};
  auto typed = NewMessage();
  Build(p, typed->initRoot<schema::DbnMain>());
  const kj::String text = capnp::TextCodec().encode(typed->getRoot<schema::DbnMain>().asReader());
  auto parsed = MessageFromText(text.cStr());
  auto canonical = [](capnp::MessageBuilder& m) {
    auto words = m.getRoot<capnp::AnyStruct>().asReader().canonicalize();
    return std::string(words.asChars().begin(), words.asChars().size());
  };
  EXPECT_EQ(canonical(*parsed), canonical(*typed));
}

}  // namespace
}  // namespace qv::testing::dbn
