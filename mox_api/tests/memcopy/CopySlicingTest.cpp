// Copy slicing on the host: slice counts, stream splits, the chunk refusals,
// names, specs and slice allocations.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/CopySlicing"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::test {
namespace {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;
using runtime::CoAllocationSpec;
using Info = CopySlicing::PoolInfo;

// Block counts in these tests become chunk sizes in bytes through this factor, 512, as the
// alignment refusal's text spells out.
constexpr uint64_t kB = CopySlicing::BLOCK_SIZE;

// Builds the HBM chunk entry for one pool. The 64-bit block count lets the refusal cases ask for
// 2^32 blocks without the byte size wrapping, and a non-zero tag makes a key that differs from the
// untagged one for the same pool.
CoAllocationSpec::ChunkInfo Hbm(unsigned vsnode, unsigned pool, uint64_t blocks, uint8_t tag = 0) {
  return {{MemoryPool{vsnode, MemoryLocation::kHBM, static_cast<uint8_t>(pool)}, tag}, blocks * kB};
}

// Gives "ok" on success, so a table of cases can hold successes and refusals in one string column.
// On failure it takes the first message alone.
std::string ErrorText(const qv::Result<CopySlicing>& r) {
  return r.is_ok() ? "ok" : r.error()->messages().front();
}

// The pool entry of (vsnode, pool).
const Info& PoolOf(const CopySlicing& s, unsigned vsnode, unsigned pool) {
  // Pools lie in one flat list, grouped by vsnode: with 16 pools, pool 15 of vsnode 2 is entry 2 x
  // 16 + 15 = 47. An index past the end throws instead of reading another entry.
  return s.pools.at(vsnode * s.num_hbm_pools + pool);
}

// Stream 0 takes what is left over a multiple of 16, or 16 when nothing is left over, and the
// other streams take multiples of 16. For 5,000 blocks that is 8, then 1,680 + 1,680 + 1,632 =
// 4,992. The 2,048-block pool beside it is split 16 + 1,680 + 336 + 16, so its last stream still
// has blocks to copy.
TEST(CopySlicingTest, SliceCountsCapsAndStreams) {
  struct Case {
    const char* what;
    std::vector<uint64_t> chunk_blocks;  // pool i of vsnode 0
    // The slice count is shared by the pools of a slicing. One slice holds up to 6,291,472 blocks,
    // which is 16 + 3 x 2,097,152; one block more gives two slices.
    uint32_t slices;
    unsigned pool;
    // Blocks divided by slices, rounded up: 6,291,473 in two slices gives 3,145,737, so the two
    // together cover one block twice.
    uint32_t per_slice;
    // Empty streams have a non-zero length here too, 16 in the small cases and 1 for stream 0 of a
    // pool without a chunk.
    std::array<uint32_t, 4> streams;
    // A case written with {} expects four false values, meaning that no stream is empty.
    std::array<bool, 4> empty;
  } const cases[] = {
      {"5,000 of 2,048 and 5,000", {2048, 5000}, 1, 1, 5000, {8, 1680, 1680, 1632}, {}},
      {"2,048 of 2,048 and 5,000", {2048, 5000}, 1, 0, 2048, {16, 1680, 336, 16}, {}},
      {"10,000,000", {10000000}, 2, 0, 5000000, {16, 1666672, 1666672, 1666640}, {}},
      {"6,291,472: one slice", {6291472}, 1, 0, 6291472, {16, 2097152, 2097152, 2097152}, {}},
      {"6,291,473: two slices", {6291473}, 2, 0, 3145737, {9, 1048592, 1048592, 1048544}, {}},
      {"P 5", {5}, 1, 0, 5, {5, 16, 16, 16}, {false, true, true, true}},
      {"P 16", {16}, 1, 0, 16, {16, 16, 16, 16}, {false, true, true, true}},
      {"P 17", {17}, 1, 0, 17, {1, 16, 16, 16}, {false, false, true, true}},
      {"P 40", {40}, 1, 0, 40, {8, 16, 16, 16}, {false, false, false, true}},
      {"P 48", {48}, 1, 0, 48, {16, 16, 16, 16}, {false, false, false, true}},
      {"P 49", {49}, 1, 0, 49, {1, 16, 16, 16}, {}},
      {"no chunk in pool 1", {49}, 1, 1, 0, {1, 16, 16, 16}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoAllocationSpec spec;
    // A chunk's position in the list is its pool number, so the first two cases look at different
    // pools of the same spec.
    for (unsigned pool = 0; pool < c.chunk_blocks.size(); ++pool) spec.chunks.push_back(Hbm(0, pool, c.chunk_blocks[pool]));
    auto s = CopySlicing::create(1, 2, spec);
    ASSERT_TRUE(s.is_ok()) << ErrorText(s);
    EXPECT_EQ(s->num_slices, c.slices);
    const Info& info = PoolOf(*s, 0, c.pool);
    EXPECT_EQ(info.blocks_per_slice, c.per_slice);
    EXPECT_EQ(info.stream_blocks, c.streams);
    EXPECT_EQ(info.stream_empty, c.empty);
    uint64_t covered = 0;
    // Lengths of empty streams must be left out of the sum. For 5 blocks the lengths add up to 5 +
    // 3 x 16 = 53, yet 5 blocks are covered.
    for (unsigned i = 0; i < 4; ++i) covered += info.stream_empty[i] ? 0 : info.stream_blocks[i];
    EXPECT_EQ(covered, c.per_slice);
  }
}

TEST(CopySlicingTest, RefusesChunksItCannotCover) {
  // The largest block count to which kMaxSliceBlocks - 1 can be added, as when rounding a division
  // up, without passing 32 bits.
  const uint64_t kMaxBlocks = 0xFFFFFFFFull - (CopySlicing::kMaxSliceBlocks - 1);
  struct Case {
    const char* what;
    std::vector<CoAllocationSpec::ChunkInfo> chunks;
    // The value "too large" is a marker compared as a substring; other values must match the whole
    // message.
    std::string expected;  // first message, or "ok"
  } const cases[] = {
      {"duplicated pool", {Hbm(0, 1, 4), Hbm(0, 1, 8)}, "The same HBM pool is specified twice in the plan"},
      {"513 bytes", {{Hbm(0, 0, 0).pool_and_id, 513}}, "Chunks must be BLOCK_SIZE (512) aligned"},
      {"same pool, other tag", {Hbm(0, 1, 4), Hbm(0, 1, 8, 1)},
       "HBM chunk MemoryPool { vsnode_id: 0, location: kHBM, hbm_pool_id: 1 } tag 1 is not covered by the "
       "memory-copy streams (2 vsnodes, 16 HBM pools, tag 0)"},
      {"vsnode past the count", {Hbm(2, 0, 4)},
       "HBM chunk MemoryPool { vsnode_id: 2, location: kHBM, hbm_pool_id: 0 } tag 0 is not covered by the "
       "memory-copy streams (2 vsnodes, 16 HBM pools, tag 0)"},
      {"pool past the count", {Hbm(1, 16, 4)},
       "HBM chunk MemoryPool { vsnode_id: 1, location: kHBM, hbm_pool_id: 16 } tag 0 is not covered by the "
       "memory-copy streams (2 vsnodes, 16 HBM pools, tag 0)"},
      {"2^32 blocks", {Hbm(0, 0, 1ull << 32)},
       "HBM chunk MemoryPool { vsnode_id: 0, location: kHBM, hbm_pool_id: 0 } tag 0 of " +
           std::to_string((1ull << 32) * kB) + " bytes is too large for the memory-copy streams (at most " +
           std::to_string(kMaxBlocks) + " blocks)"},
      {"one block past the slice limit", {Hbm(0, 0, kMaxBlocks + 1)}, "too large"},
      {"at the slice limit", {Hbm(0, 0, kMaxBlocks)}, "ok"},
      {"DDR and host chunks are ignored",
       {{{MemoryPool{0, MemoryLocation::kDDR, 255}, 0}, 513}, {{MemoryPool{9, MemoryLocation::kHost, 255}, 3}, 7}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With 2 vsnodes and 16 pools, vsnode 2 and pool 16 are the first indices out of range. The
    // DDR and host chunks pass despite unaligned sizes and vsnode 9, because the checks concern
    // HBM chunks.
    auto r = CopySlicing::create(2, 16, CoAllocationSpec{c.chunks});
    const std::string text = ErrorText(r);
    if (c.expected == "too large") {
      EXPECT_NE(text.find("is too large"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(CopySlicingTest, NoHbmChunkGivesOneSliceOfEmptyPools) {
  auto s = CopySlicing::create(2, 16, CoAllocationSpec{{{{MemoryPool{0, MemoryLocation::kDDR, 255}, 0}, 4096}}});
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s->num_slices, 1u);
  EXPECT_EQ(s->pools.size(), 32u);
  for (const auto& info : s->pools) {
    // A pool without blocks keeps these placeholder lengths, and the empty flags are what tell it
    // apart from a pool of 49 blocks.
    EXPECT_EQ(info.stream_blocks, (std::array<uint32_t, 4>{1, 16, 16, 16}));
    EXPECT_EQ(info.stream_empty, (std::array<bool, 4>{true, true, true, true}));
  }
  EXPECT_EQ(s->total_size_in_bytes(), 0u);
  EXPECT_TRUE(s->create_allocation_spec(CopySlicing::kHbm).chunks.empty());
  // One scratch chunk per vsnode, even though there is nothing to copy, since both have empty
  // streams.
  EXPECT_EQ(s->create_scratch_allocation_spec().chunks.size(), 2u);
}

TEST(CopySlicingTest, NamesAndHostAttributes) {
  // The prefix is joined without a separator, so a caller who wants an underscore puts it in the
  // prefix, as "x_" does below.
  EXPECT_EQ(CopySlicing::host_attribute_name("p", 0, 3, 2), "pS_0_3_2");
  EXPECT_EQ(CopySlicing::tensor_name("dbn_1_", "ddr", 1, 15, 3), "dbn_1_ddr_1_15_3");
  auto s = CopySlicing::create(3, 16, CoAllocationSpec{{Hbm(2, 15, 40)}});
  ASSERT_TRUE(s.is_ok());
  auto attributes = s->get_host_attributes("x_");
  // Four attributes for each of the 3 x 16 pools, including pools without a chunk.
  EXPECT_EQ(attributes.size(), 4u * 3 * 16);
  // 40 blocks split as 8 + 16 + 16, which leaves stream 3 empty but still published with length
  // 16.
  EXPECT_EQ(attributes.at("x_S_2_15_0"), runtime::HostAttribute::int64(8));
  EXPECT_EQ(attributes.at("x_S_2_15_3"), runtime::HostAttribute::int64(16));
  EXPECT_EQ(attributes.at("x_S_0_0_0"), runtime::HostAttribute::int64(1));
}

TEST(CopySlicingTest, SpecsPerSide) {
  // vsnode 0: pool 1 full (no empty stream), pool 0 missing; vsnode 1: pool 2 small.
  auto s = CopySlicing::create(2, 3, CoAllocationSpec{{Hbm(1, 2, 5), Hbm(0, 1, 64)}});
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s->total_size_in_bytes(), 69 * kB);
  const auto hbm = s->create_allocation_spec(CopySlicing::kHbm).chunks;
  // A plan type of 7 comes out as the DDR side.
  const auto ddr = s->create_allocation_spec(static_cast<CopySlicing::PlanType>(7)).chunks;
  ASSERT_EQ(hbm.size(), 2u);
  // Chunks come out in vsnode and pool order, although the spec named vsnode 1 first.
  EXPECT_EQ(hbm[0], (CoAllocationSpec::ChunkInfo{CopySlicing::hbm_key(0, 1), 64 * kB}));
  EXPECT_EQ(hbm[1], (CoAllocationSpec::ChunkInfo{CopySlicing::hbm_key(1, 2), 5 * kB}));
  ASSERT_EQ(ddr.size(), 2u);
  // DDR has one pool number, 255, so the HBM pool number moves into the tag and keeps the staging
  // chunks of one vsnode apart.
  EXPECT_EQ(ddr[0], (CoAllocationSpec::ChunkInfo{{MemoryPool{0, MemoryLocation::kDDR, 255}, 1}, 64 * kB}));
  EXPECT_EQ(ddr[1], (CoAllocationSpec::ChunkInfo{{MemoryPool{1, MemoryLocation::kDDR, 255}, 2}, 5 * kB}));
  // Pool 0 of vsnode 0 is empty, so both vsnodes need scratch, once each.
  const auto scratch = s->create_scratch_allocation_spec().chunks;
  ASSERT_EQ(scratch.size(), 2u);
  // 8,192 bytes are 16 blocks, the longest length an empty stream has in these tests.
  EXPECT_EQ(scratch[0], (CoAllocationSpec::ChunkInfo{CopySlicing::scratch_key(0), 8192}));
  EXPECT_EQ(scratch[1], (CoAllocationSpec::ChunkInfo{CopySlicing::scratch_key(1), 8192}));
  // With every pool full (64 blocks: 16 + 3 x 16) no scratch is needed.
  auto full = CopySlicing::create(1, 1, CoAllocationSpec{{Hbm(0, 0, 64)}});
  ASSERT_TRUE(full.is_ok());
  EXPECT_TRUE(full->create_scratch_allocation_spec().chunks.empty());
}

// Gives each test a fresh allocator with 1 MiB per pool. Allocations held in a test's body are
// released before the fixture destroys the allocator.
class SliceAllocationTest : public ::testing::Test {
 protected:
  runtime::KivoAllocator allocator_{std::unordered_map<MemoryPool, unsigned long>{
      {MemoryPool{0, MemoryLocation::kHBM, 0}, 1 << 20},
      {MemoryPool{0, MemoryLocation::kHBM, 1}, 1 << 20},
      {MemoryPool{0, MemoryLocation::kDDR, 255}, 1 << 20}}};
};

TEST_F(SliceAllocationTest, SevenBlocksInTwoSlicesOverlapAtTheEnd) {
  // Pool 1 with 7 blocks next to a pool 0 large enough for two slices.
  CopySlicing s(1, 2, 2);
  // The counts are set by hand because create() makes two slices only above 6,291,472 blocks, far
  // more than the fixture's pools hold. Pool 1 gets 7 / 2 rounded up, 4 blocks per slice.
  s.for_pools([](unsigned, unsigned char pool, Info& info) {
    info.num_blocks = pool == 1 ? 7 : 20;
    info.blocks_per_slice = pool == 1 ? 4 : 10;
  });
  auto allocation = s.create_allocation_spec(CopySlicing::kHbm).allocate(allocator_);
  ASSERT_TRUE(allocation.is_ok());
  const auto& chunk = (*allocation)->allocations.at((*allocation)->chunk_index.at(CopySlicing::hbm_key(0, 1)));
  // Slice 5 lies past the two slices and gets the same window as slice 1.
  for (unsigned slice : {0u, 1u, 5u}) {
    SCOPED_TRACE(slice);
    auto sub = s.derive_slice_allocation(**allocation, slice, CopySlicing::kHbm);
    ASSERT_TRUE(sub.is_ok());
    const auto& part = (*sub)->allocations.at((*sub)->chunk_index.at(CopySlicing::hbm_key(0, 1)));
    // The start is held back to 7 - 4 = 3 so that a full 4-block window fits: slice 0 covers
    // blocks 0 to 3 and slice 1 covers 3 to 6, sharing block 3.
    EXPECT_EQ(part->address() - chunk->address(), (slice == 0 ? 0 : 3) * kB);
    EXPECT_EQ(part->size(), 4 * kB);
  }
}

TEST_F(SliceAllocationTest, SkipsPoolsWithoutBlocksButNotMissingChunks) {
  auto s = CopySlicing::create(1, 2, CoAllocationSpec{{Hbm(0, 1, 8)}});
  ASSERT_TRUE(s.is_ok());
  auto ddr = s->create_allocation_spec(CopySlicing::kDdr).allocate(allocator_);
  ASSERT_TRUE(ddr.is_ok());
  auto sub = s->derive_slice_allocation(**ddr, 0, CopySlicing::kDdr);
  ASSERT_TRUE(sub.is_ok());
  // Pool 0 has no blocks and is passed over, leaving the chunk of pool 1.
  EXPECT_EQ((*sub)->allocations.size(), 1u);
  EXPECT_EQ((*sub)->chunk_index.count(CopySlicing::ddr_key(0, 1)), 1u);
  // Pool 1 has blocks, but a DDR allocation holds no chunk under its HBM key, so the mismatch is
  // an error rather than a skipped pool.
  auto wrong = s->derive_slice_allocation(**ddr, 0, CopySlicing::kHbm);
  ASSERT_FALSE(wrong.is_ok());
  EXPECT_EQ(wrong.error()->messages().front(), "derive_slice_allocation: incompatible allocation");
}

}  // namespace
}  // namespace kivo::mox_api::test
