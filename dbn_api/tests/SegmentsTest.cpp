// Memory pools and the segments of a DBN.
#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

TEST(MemoryPoolTest, SerialFormIsSixBytesAndRoundTrips) {
  MemoryPool const pool{1, MemoryLocation::kHBM, 3};
  std::vector<std::byte> bytes(10, std::byte{0xEE});
  pool.serialize(bytes);
  ASSERT_EQ(bytes.size(), 16u);
  std::vector<std::byte> const expected = {std::byte{1}, std::byte{0}, std::byte{0},
                                           std::byte{0}, std::byte{2}, std::byte{3}};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 10));
  std::size_t offset = 10;
  EXPECT_EQ(MemoryPool::deserialize(bytes.data(), offset), pool);
  EXPECT_EQ(offset, 16u);
}

TEST(MemoryPoolTest, OrderedByVsnodeThenLocationThenPool) {
  EXPECT_LT((MemoryPool{0, MemoryLocation::kHost, 255}), (MemoryPool{1, MemoryLocation::kUnknown, 0}));
  EXPECT_LT((MemoryPool{1, MemoryLocation::kDDR, 255}), (MemoryPool{1, MemoryLocation::kHBM, 0}));
  EXPECT_LT((MemoryPool{1, MemoryLocation::kHBM, 0}), (MemoryPool{1, MemoryLocation::kHBM, 1}));
  EXPECT_EQ(std::hash<MemoryPool>()(MemoryPool{0x01020304, MemoryLocation::kHBM, 5}), 0x0205'01020304ull);
}

TEST(MemoryPoolTest, PrintedForms) {
  EXPECT_EQ((MemoryPool{3, MemoryLocation::kHBM, 1}).to_string(),
            "MemoryPool { vsnode_id: 3, location: kHBM, hbm_pool_id: 1 }");
  EXPECT_EQ((MemoryPool{0, static_cast<MemoryLocation>(7), 255}).to_string(),
            "MemoryPool { vsnode_id: 0, location: MemoryLocation(7), hbm_pool_id: 255 }");
  EXPECT_EQ(qv::format(MemoryPool{2, MemoryLocation::kDDR, 255}),
            "MemoryPool {\n    vsnode_id: 2,\n    location: kDDR,\n    hbm_pool_id: 255,\n}");
}

TEST(SegmentTest, ReservedFrontIsCutInWholeBlocksOf512) {
  struct Case {
    uint64_t reserved;
    uint64_t cut;
  };
  for (Case c : {Case{0, 0}, Case{1, 512}, Case{512, 512}, Case{513, 1024}}) {
    Segment s(0x10000, 4096, c.reserved, MemoryPool{});
    EXPECT_EQ(s.base, 0x10000 + c.cut) << c.reserved;
    EXPECT_EQ(s.size, 4096 - c.cut) << c.reserved;
  }
  EXPECT_EQ(Segment::mem_align(0, 512), 0);
  EXPECT_EQ(Segment::mem_align(512, 512), 512);
  EXPECT_EQ(Segment::mem_align(513, 512), 1024);
}

// A cut larger than the segment must not wrap its size around to a huge free
// range: nothing is left to allocate.
TEST(SegmentTest, CutLargerThanTheSegmentLeavesItEmpty) {
  for (uint64_t reserved : {uint64_t{4097}, uint64_t{1} << 40, ~uint64_t{0}}) {
    Segment s(0x10000, 4096, reserved, MemoryPool{});
    EXPECT_EQ(s.size, 0u) << reserved;
    EXPECT_EQ(s.base, 0x10000u + 4096u) << reserved;
  }
}

using SegmentsTest = DbnTest;

TEST_F(SegmentsTest, SymbolsWithInitialDataMoveTheBaseOfTheirSegment) {
  fx::Program p;
  p.vsnodes = {Node(0, 2), Node(1, 1)};
  auto symbol = [](uint32_t vsnode, uint32_t segment, uint64_t offset, uint64_t size, uint32_t init) {
    fx::Symbol s;
    s.vsnode_id = vsnode;
    s.segment_id = segment;
    s.segment_offset = offset;
    s.size = size;
    s.init_func_id = init;
    return s;
  };
  p.symbols = {
      symbol(0, 0, 0, 700, 1),     // ends at 700
      symbol(0, 0, 1000, 500, 2),  // ends at 1500: the furthest
      symbol(0, 0, 0, 9000, 0),    // no initial data: not protected
      symbol(0, 1, 0, 100, 0),     // segment 1 of vsnode 0 keeps everything
      symbol(1, 0, 10, 1, 3),      // vsnode 1: one block
      symbol(7, 7, 0, 100, 4),     // names no segment: no effect
  };
  auto segments = Open(p)->get_segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].base, 0x1000000u + 1536);
  EXPECT_EQ(segments[0].size, (1u << 20) - 1536);
  EXPECT_EQ(segments[1].base, 0x2000000u);
  EXPECT_EQ(segments[1].size, 1u << 20);
  EXPECT_EQ(segments[2].base, 0x1000000u + 512);
  EXPECT_EQ(segments[2].pool, (MemoryPool{1, MemoryLocation::kDDR, 255}));
}

// A symbol with initial data whose end lies past the top of the address space
// covers the rest of its segment: its end must not wrap around to a small
// number that leaves the segment free over the data.
TEST_F(SegmentsTest, SymbolWhoseEndWrapsAroundCoversTheRestOfItsSegment) {
  fx::Program p;
  p.vsnodes = {Node(0, 1)};
  fx::Symbol s;
  s.segment_offset = 0x100;
  s.size = ~uint64_t{0} - 0x7F;  // ends at 0x80 when the sum wraps
  s.init_func_id = 1;
  p.symbols = {s};
  auto segments = Open(p)->get_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].size, 0u);
  EXPECT_EQ(segments[0].base, 0x1000000u + (1u << 20));
}

TEST_F(SegmentsTest, PoolOfEachMemoryLocation) {
  using Stored = fx::DbnMemoryLocation;
  struct Case {
    Stored location;
    MemoryLocation expected;
    uint8_t pool;
  };
  fx::Program p;
  p.vsnodes = {Node(4, 5)};
  std::vector<Case> const cases = {{Stored::HOST, MemoryLocation::kHost, 255},
                                   {Stored::DDR, MemoryLocation::kDDR, 255},
                                   {Stored::REMOTE, MemoryLocation::kUnknown, 255},
                                   {Stored::HBM, MemoryLocation::kHBM, 6},
                                   {static_cast<Stored>(9), MemoryLocation::kUnknown, 255}};
  for (size_t i = 0; i < cases.size(); ++i) {
    p.vsnodes[0].segments[i].mem_location = cases[i].location;
    p.vsnodes[0].segments[i].pool_id = 6;
  }
  auto segments = Open(p)->get_segments();
  ASSERT_EQ(segments.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(segments[i].pool, (MemoryPool{4, cases[i].expected, cases[i].pool}))
        << static_cast<int>(cases[i].location);
  }
}

// Records written before the memory location existed read as host segments.
TEST_F(SegmentsTest, ShortSegmentRecordsAreHostSegments) {
  fx::Program p;
  p.vsnodes = {Node(0, 1)};
  p.raw_edit = [](fx::schema::DbnMain::Builder root) {
    auto node = root.getTopoInfo()[0].getVsnodeInfo()[0];
    auto list = fx::raw::StructList(node, fx::raw::slot::kVsnodeSegments, 5, 1, 1);
    fx::raw::Put<uint64_t>(list[0], 0, 0x4000);  // base address
    fx::raw::Put<uint64_t>(list[0], 8, 2048);    // size
    fx::raw::Put<uint32_t>(list[0], 16, 9);      // vsnode id
  };
  auto segments = Open(p)->get_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].base, 0x4000u);
  EXPECT_EQ(segments[0].size, 2048u);
  EXPECT_EQ(segments[0].pool, (MemoryPool{9, MemoryLocation::kHost, 255}));
}

}  // namespace
}  // namespace kivo::dbn_api::test
