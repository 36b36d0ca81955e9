// Tensor layouts: byte sizes, the checks of sharded and group layouts with
// their messages, and the serial forms.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/layout/GroupLayout"
#include "runtime/src/lib/layout/TensorLayout"

namespace kivo::runtime::memory_test {
namespace {

using Shape = std::vector<uint64_t>;

// Checks how tensor layouts are sized, validated and turned into bytes, and how groups of layouts
// are validated. The fixture picks the chip generation before each test, because padded sizes
// follow from its vector width. Tests of refusals build a layout through the checking factories
// and compare the error text, so the wording and, where one input breaks two rules, the order of
// the checks are part of what is pinned down. Serial tests write a layout into a byte vector and
// read it back through an offset that moves on success and stays put on failure. Layouts built
// directly by constructor or braces skip the checks, which is how invalid serial input is
// produced.
class LayoutTest : public ::testing::Test {
 protected:
  // Has to run before any size is computed: with 64-byte vectors a vector holds 32 BF16, 16 FP32
  // or 64 INT8 elements, and the expected sizes below round to those counts.
  void SetUp() override { UseChip(); }
};

TEST_F(LayoutTest, ByteSizePerMemoryOrder) {
  // All ones is the result expected when a size does not fit in 64 bits.
  constexpr uint64_t kAll = ~uint64_t{0};
  struct Case {
    Shape shape;
    tensor_dtype_t dtype;
    tensor_morder_t order;
    uint64_t bytes;
  };
  // Each expected size is the product of the extents, after the order's padding, times the element
  // size. For RMVA, {3, 100} in BF16 pads the last extent to 128, giving 3 * 128 * 2 = 768; for
  // CVRM it pads the first to 32, giving 32 * 100 * 2 = 6400. The two UINT16 and UINT32 rows with
  // 2^62 elements sit on either side of the limit: 2^63 bytes still fit, 2^64 do not.
  const std::vector<Case> cases = {
      {{5, 7}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, 140},
      {{3, 100}, TENSOR_DTYPE_BF16, TENSOR_MORDER_CVRM, 6400},   // 3 rounded up to 32
      {{3, 100}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA, 768},    // 100 rounded up to 128
      {{3, 100}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RVCM, 768},
      {{3, 100}, TENSOR_DTYPE_BF16, TENSOR_MORDER_CMVA, 6400},
      {{3, 5}, TENSOR_DTYPE_BF16, TENSOR_MORDER_COL_PWCVRM, 192},  // 3 doubled to 6, up to 32; 5 halved to 3
      {{4, 10}, TENSOR_DTYPE_INT8, TENSOR_MORDER_CM, 40},
      {{2, 3, 5}, TENSOR_DTYPE_FP32, TENSOR_MORDER_DVDM, 960},  // 2 rounded up to 16
      {{2, 3, 5, 7}, TENSOR_DTYPE_INT8, TENSOR_MORDER_CINVCOMVA_CONV2D, 2 * 64 * 5 * 7},
      {{}, TENSOR_DTYPE_UINT64, TENSOR_MORDER_RM, 8},  // a scalar is one element
      {{}, TENSOR_DTYPE_BF16, TENSOR_MORDER_CVRM, 2},
      // A size past 64 bits must not wrap to a small number, which would let
      // a small allocation pass for the whole tensor: it reads as all ones
      // (and stays uncached); an extent of 0 still makes it 0.
      {{uint64_t{1} << 32, uint64_t{1} << 32}, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM, kAll},  // 2^64
      {{uint64_t{1} << 62, 3}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, kAll},                   // the element size
      {{2, kAll}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA, kAll},  // rounding up to whole vectors
      {{3, kAll / 2 + 1}, TENSOR_DTYPE_BF16, TENSOR_MORDER_COL_PWCVRM, kAll},  // doubling the vector dimension
      {{uint64_t{1} << 40, uint64_t{1} << 40, 0}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, 0},
      {{0, uint64_t{1} << 40, uint64_t{1} << 40}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, 0},
      {{uint64_t{1} << 31, uint64_t{1} << 31}, TENSOR_DTYPE_UINT16, TENSOR_MORDER_RM, uint64_t{1} << 63},  // fits
      {{uint64_t{1} << 31, uint64_t{1} << 31}, TENSOR_DTYPE_UINT32, TENSOR_MORDER_RM, kAll},
  };
  // The order of the checks matters: the pure calculation comes first, while the cache is still
  // empty, and only then byte_size(), which fills it.
  for (const Case& c : cases) {
    auto layout = ContiguousTensorLayout::owned(c.shape, c.dtype, c.order);
    EXPECT_EQ(layout->size_in_bytes.load(), kSizeNotComputed);
    // Naming the layout in the failure text is harmless to the test, since printing does not
    // compute the size.
    EXPECT_EQ(layout->calculate_size_in_bytes(), c.bytes) << qv::format_compact(*layout);
    EXPECT_EQ(layout->size_in_bytes.load(), kSizeNotComputed);  // calculate leaves the cache alone
    EXPECT_EQ(layout->byte_size(), c.bytes);
    // The marker for an uncomputed size is itself all ones, so for the overflowing rows this holds
    // although the cache still reads as empty; the other rows show a real value being stored.
    EXPECT_EQ(layout->size_in_bytes.load(), c.bytes);
  }
}

// Eight threads ask one fresh layout for its size at once. Whichever of them fills the cache, each
// must see the full value, 3 * 128 * 2 = 768, and never a partial or unset one.
TEST_F(LayoutTest, CacheIsFilledOnceFromManyThreads) {
  auto layout = ContiguousTensorLayout::owned(Shape{3, 100}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RMVA);
  std::vector<std::thread> readers;
  // Sized before the threads start, so that no element moves while they write; each thread touches
  // only its own slot.
  std::vector<uint64_t> seen(8);
  // The index is captured by value because the loop goes on changing it while earlier threads may
  // not have run yet.
  for (size_t t = 0; t < seen.size(); ++t) readers.emplace_back([&, t] { seen[t] = layout->byte_size(); });
  for (auto& reader : readers) reader.join();
  for (uint64_t bytes : seen) EXPECT_EQ(bytes, 768u);
}

// An owned layout must not follow later changes to the vector it was made from, and equality must
// look at shape and element type but not at the cached size.
TEST_F(LayoutTest, OwnedLayoutsKeepTheirOwnShape) {
  Shape shape = {4, 6};
  auto owned = ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  // Changes both the rank and the extents, so a layout still referring to the caller's vector
  // would fail the next two checks.
  shape = {9, 9, 9};
  EXPECT_EQ(owned->shape.size(), 2u);
  EXPECT_EQ(owned->shape[1], 6u);
  const Shape same = {4, 6};
  // Built with its size given, 4 * 6 * 4 = 96, while the owned layout has an empty cache; the two
  // must still compare equal.
  const ContiguousTensorLayout view(same, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, 96);
  EXPECT_EQ(*owned, view);  // the cache takes no part
  EXPECT_FALSE(*owned == ContiguousTensorLayout(same, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM));
  EXPECT_TRUE(full_slices(qv::span<const uint64_t>()).empty());
  // One slice per dimension, running from 0 to the extent in steps of 1 and keeping the dimension.
  // A scalar has no dimensions and so gives an empty list.
  EXPECT_EQ(full_slices(same), (std::vector<Slice>{{0, 4, 1, 4, false}, {0, 6, 1, 6, false}}));
}

// One shard of a test layout: shape, offsets, element type and pool.
struct Shard {
  Shape shape;
  Shape offsets;
  // FP32 matches the logical element type that Sharded() uses, so a test names a type or pool only
  // when it is about one.
  tensor_dtype_t dtype = TENSOR_DTYPE_FP32;
  MemoryPool pool = Ddr(0);
};

// Turns a compact shard list into the three parallel lists the factory takes. The last two
// parameters cut the offset or pool list short, to provoke a count mismatch; by default both stay
// whole.
qv::Result<std::shared_ptr<TensorLayout>> Sharded(const Shape& logical, const std::vector<Shard>& shards,
                                                  size_t offset_lists = SIZE_MAX, size_t pools = SIZE_MAX) {
  std::vector<TensorLayout::ShardSpec> specs;
  std::vector<qv::span<const uint64_t>> offsets;
  std::vector<MemoryPool> shard_pools;
  for (const Shard& s : shards) {
    specs.emplace_back(s.shape, s.dtype, TENSOR_MORDER_RM);
    // Only a span is stored, pointing into the caller's shard, which outlives the factory call.
    offsets.emplace_back(s.offsets);
    shard_pools.push_back(s.pool);
  }
  // The minimum makes this a cut only: a limit above the shard count leaves the list alone instead
  // of adding empty entries.
  offsets.resize(std::min(offset_lists, offsets.size()));
  shard_pools.resize(std::min(pools, shard_pools.size()));
  return TensorLayout::sharded_layout(logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, specs, offsets, shard_pools);
}

// Each refused case is built to reach the check it is about, and the full text is compared
// wherever it does not end with a printed layout.
TEST_F(LayoutTest, ShardedLayoutChecksInOrder) {
  const std::string a = "Attempted to create a TensorLayout with ";
  EXPECT_EQ(Message(Sharded({4, 4}, {{{2, 4}, {0, 0}}, {{2, 4}, {2, 0}}}, 1)),
            a + "2 shard layouts and 1 shard offsets. These two lists must have the same size!");
  EXPECT_EQ(Message(Sharded({4, 4}, {{{2, 4}, {0, 0}}, {{2, 4}, {2, 0}}}, 2, 1)),
            a + "2 shard layouts and 1 shard pools. These two lists must have the same size!");

  // The rank is checked before the offset count; the message ends with the layout.
  auto rank = Sharded({4, 4}, {{{2, 4, 1}, {0}}});
  // This shard breaks two rules, with three extents and one offset for a two-dimensional tensor,
  // so the message shows which check runs first.
  ASSERT_FALSE(rank.is_ok());
  const std::string rank_text = Message(rank);
  const std::string rank_head =
      a + "2 logical dimensions, but shard 0 was given 3 physical dimensions. All logical and physical shapes in a "
          "TensorLayout must have the same number of dimensions!\nTensorLayout {\n    logical_layout: ";
  EXPECT_PRED2(StartsWith, rank_text, rank_head);
  EXPECT_TRUE(rank_text.ends_with("\n}")) << rank_text;
  EXPECT_PRED2(StartsWith, Message(Sharded({4, 4}, {{{2, 4}, {0}}})),
               a + "2 logical dimensions, but shard 0 was given 1 offsets. Each shard must have exactly one offset "
                   "per logical dimension!\nTensorLayout {");

  // Shard 1 starts at row 3 and has 2 rows, so it ends at 5, past the 4 rows of the tensor; shard
  // 0 fits and must not be the one reported.
  const std::string out_of_bounds = Message(Sharded({4, 4}, {{{2, 4}, {0, 0}}, {{2, 4}, {3, 0}}}));
  const std::string oob_head =
      a + "an out-of-bounds shard! On dimension 0, the TensorLayout has size 4 but shard 1 extends from 3 to 5 -- "
          "going past the end of the logical TensorLayout!\nTensorLayout {";
  EXPECT_PRED2(StartsWith, out_of_bounds, oob_head);

  // Both shards lie inside the tensor, so only the order is wrong: the offsets agree on dimension
  // 0 and 4 comes before 2 on dimension 1.
  EXPECT_EQ(Message(Sharded({4, 8}, {{{2, 4}, {0, 4}}, {{2, 2}, {0, 2}}})),
            "Attempted to create a TensorLayout with incorrectly ordered shards. Shard 0 has offsets [0, 4] while "
            "shard 1 has offsets [0, 2]. Shards must be sorted (lexicographically) by offsets!");
  const std::string same_offsets =
      " and these shards have the same offsets. Shards with the same offsets must be sorted (lexicographically) by "
      "ContiguousTensorLayout!";
  // With equal offsets the layouts decide, shape first: [2, 4] may not come before [2, 3].
  EXPECT_EQ(Message(Sharded({4, 8}, {{{2, 4}, {0, 0}}, {{2, 3}, {0, 0}}})),
            "Attempted to create a TensorLayout with incorrectly ordered shards. Shard 0 has [2, 4] while shard 1 has "
            "[2, 3]" + same_offsets);
  // Shapes are equal as well, so the element type decides, and FP32 orders before BF16. The text
  // shows just the shapes, hence [2, 4] twice. The opposite order is among the accepted cases
  // below.
  EXPECT_EQ(Message(Sharded({4, 8}, {{{2, 4}, {0, 0}, TENSOR_DTYPE_BF16}, {{2, 4}, {0, 0}, TENSOR_DTYPE_FP32}})),
            "Attempted to create a TensorLayout with incorrectly ordered shards. Shard 0 has [2, 4] while shard 1 has "
            "[2, 4]" + same_offsets);
  // Offsets and layouts tie, which leaves the pool as the last key: node 1 may not come before
  // node 0.
  EXPECT_EQ(Message(Sharded({4, 8}, {{{2, 4}, {0, 0}, TENSOR_DTYPE_FP32, Ddr(1)}, {{2, 4}, {0, 0}, TENSOR_DTYPE_FP32, Ddr(0)}})),
            "Attempted to create a TensorLayout with incorrectly ordered shards. Shard 0 has MemoryPool { vsnode_id: "
            "1, location: kDDR, hbm_pool_id: 255 } while shard 1 has MemoryPool { vsnode_id: 0, location: kDDR, "
            "hbm_pool_id: 255 } and these shards have the same offsets and ContiguousTensorLayout. Shards with the "
            "same offsets and ContiguousTensorLayout must be sorted by MemoryPool!");

  // Accepted: ascending offsets, identical neighbours, an element type
  // ordering after, a shard ending exactly at the logical extent.
  EXPECT_TRUE(Sharded({4, 8}, {{{2, 2}, {0, 2}}, {{2, 4}, {0, 4}}}).is_ok());
  // Exact duplicates pass, so the order required is non-descending rather than strictly ascending.
  EXPECT_TRUE(Sharded({4, 8}, {{{2, 4}, {0, 4}}, {{2, 4}, {0, 4}}}).is_ok());
  EXPECT_TRUE(Sharded({4, 8}, {{{2, 4}, {0, 0}, TENSOR_DTYPE_FP32}, {{2, 4}, {0, 0}, TENSOR_DTYPE_BF16}}).is_ok());
  // The shard ends at 2 + 2 = 4 and 4 + 4 = 8, exactly the extents; one more column, as in the
  // next case, ends at 9 and is refused.
  EXPECT_TRUE(Sharded({4, 8}, {{{2, 4}, {2, 4}}}).is_ok());
  EXPECT_FALSE(Sharded({4, 8}, {{{2, 5}, {2, 4}}}).is_ok());
  // UINT64_MAX + 1 is 0 in 64 bits, which a plain comparison of the end with the extent would take
  // as in bounds.
  EXPECT_FALSE(Sharded({4, 8}, {{{1, 1}, {0, UINT64_MAX}}}).is_ok());  // the sum would wrap
}

// When the caller passes a tensor name, the error text carries it in quotes. The offset list
// matches the one shard, so the empty pool list is what gets reported.
TEST_F(LayoutTest, NamedLayoutsSayWhichTensor) {
  const Shape logical = {4}, shard = {2}, offsets = {0};
  const ContiguousTensorLayout shards[] = {{shard, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offset_lists[] = {offsets};
  TensorLayout out;
  auto result = TensorLayout::create_tensor_layout(&out, {logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}, shards,
                                                   offset_lists, {}, "weights");
  EXPECT_EQ(Message(result),
            "Attempted to create a TensorLayout for \"weights\" with 1 shard layouts and 0 shard pools. These two "
            "lists must have the same size!");
}

// Pins the byte form of a layout, then reads it back whole and cut at each possible length.
TEST_F(LayoutTest, SerialFormsAndRoundTrips) {
  const Shape shape = {3, 100};
  auto layout = TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_BF16, TENSOR_MORDER_CVRM, Hbm(2, 1));
  ASSERT_EQ(layout->shard_count(), 1u);
  // A contiguous layout is a single shard equal to the logical tensor, at offset zero in each
  // dimension.
  EXPECT_EQ(layout->shard_layouts[0], layout->logical_layout);
  EXPECT_EQ(layout->shard_offsets[0][1], 0u);
  EXPECT_EQ(layout->shard_pools[0], Hbm(2, 1));
  layout->shard_layouts[0].byte_size();  // a filled cache does not travel

  std::vector<std::byte> bytes;
  layout->logical_layout.serialize(bytes);
  // 4 bytes of rank, 8 for each of the two extents, one for the element type and one for the
  // memory order: 4 + 16 + 2 = 22.
  EXPECT_EQ(bytes.size(), 22u);
  // Integers are little-endian, so the rank 2 and the extents 3 and 100 each start with their low
  // byte. The last two bytes are the element type and then the order.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 10, 2};
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]), expected[i]) << i;
  bytes.clear();
  ContiguousTensorLayout(qv::span<const uint64_t>(), TENSOR_DTYPE_UINT64, TENSOR_MORDER_RM).serialize(bytes);
  // A scalar writes no extents, leaving the rank and the two enum bytes.
  EXPECT_EQ(bytes.size(), 6u);

  bytes.assign(3, std::byte{0});  // read from an offset
  layout->serialize(bytes);
  // Of the 70 bytes, 22 are the logical layout and 4 the shard count; the other 44 hold the
  // shard's own 22-byte layout, its offsets and its pool. The 3 leading bytes show that writing
  // appends.
  EXPECT_EQ(bytes.size(), 3u + 70u);
  size_t offset = 3;
  auto read = TensorLayout::deserialize(bytes, offset);
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(offset, bytes.size());
  EXPECT_EQ(**read, *layout);
  // Equality ignores the cached size, so it needs its own check: the shard's cache was filled
  // before writing, yet the copy starts without one.
  EXPECT_EQ((*read)->shard_layouts[0].size_in_bytes.load(), kSizeNotComputed);
  EXPECT_EQ((*read)->logical_layout.size_in_bytes.load(), kSizeNotComputed);

  // Every truncation is an error, never a read past the end.
  for (size_t length = 3; length < bytes.size(); ++length) {
    size_t at = 3;
    auto cut = TensorLayout::deserialize(qv::span<const std::byte>(bytes.data(), length), at);
    EXPECT_FALSE(cut.is_ok()) << length;
    // A failed read must leave the offset where it was, so the caller never resumes in the middle
    // of a record.
    EXPECT_EQ(at, 3u);
  }
}

TEST_F(LayoutTest, ForgedSerialFormsAreRefused) {
  // A rank far beyond the buffer.
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}};
  size_t offset = 0;
  // The rank reads as 4294967295, so the need is 4294967295 * 8 + 2 = 34359738362 bytes. The sum
  // has to be made in 64 bits, and checked before anything is sized by the rank.
  EXPECT_EQ(Message(ContiguousTensorLayout::deserialize(bytes, offset)),
            "Truncated serialized ContiguousTensorLayout: 34359738362 bytes needed at offset 4 of a 4-byte buffer!");
  // An element type without a size.
  bytes = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{200}, std::byte{0}};
  // Rank 0 puts the element type right after the first four bytes. The offset is still 0 because
  // the failed read above did not move it.
  EXPECT_EQ(Message(ContiguousTensorLayout::deserialize(bytes, offset)),
            "Serialized ContiguousTensorLayout has an element type without a size: tensor_dtype_t(200)");
  // Memory orders no size computation knows: refused here rather than ending
  // the process at the first byte_size().
  const std::pair<uint8_t, std::string> orders[] = {{9, "TENSOR_MORDER_CVRM_ROW_INTERLEAVE64"},
                                                    {11, "TENSOR_MORDER_MAX_NUM"},
                                                    {255, "tensor_morder_t(255)"}};
  // Each form is complete, with rank 1, one extent of all ones and a valid element type, so only
  // the order byte can be refused. Having a printable name does not make an order acceptable.
  for (const auto& [order, name] : orders) {
    bytes = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}};
    bytes.insert(bytes.end(), 8, std::byte{0xFF});
    bytes.push_back(std::byte{0});
    bytes.push_back(std::byte{order});
    offset = 0;
    EXPECT_EQ(Message(ContiguousTensorLayout::deserialize(bytes, offset)),
              "Serialized ContiguousTensorLayout has an unsupported memory order: " + name);
    EXPECT_EQ(offset, 0u);
  }
  // Reuses the last refused form with nothing but the order byte changed. That it is now accepted
  // shows the order alone was the cause, and that a huge extent is no reason to refuse.
  bytes.back() = std::byte{TENSOR_MORDER_COL_PWCVRM};
  ASSERT_TRUE(ContiguousTensorLayout::deserialize(bytes, offset).is_ok());
  offset = 0;
  // Shards that fail the layout checks: the error, not the end of the process.
  const Shape logical = {4}, big = {8}, zero = {0};
  const ContiguousTensorLayout shards[] = {{big, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offsets[] = {zero};
  const MemoryPool pools[] = {Ddr(0)};
  // Filled in directly, which skips the factory's checks: a shard of 8 elements in a tensor of 4.
  // Writing does not check either, so the reader has to.
  TensorLayout unchecked{{logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}, shards, offsets, pools};
  bytes.clear();
  unchecked.serialize(bytes);
  offset = 0;
  auto read = TensorLayout::deserialize(bytes, offset);
  ASSERT_FALSE(read.is_ok());
  EXPECT_PRED2(StartsWith, Message(read), "Attempted to create a TensorLayout with an out-of-bounds shard!");
  EXPECT_EQ(offset, 0u);
}

// Dimension indexes are 8-bit: a layout of 255 dimensions is made, written
// and read back whole; one of 256 is refused where it is made and where its
// serial form (as the contiguous layout's own serialiser writes it) is read.
TEST_F(LayoutTest, RanksPast255AreRefusedWhereMadeAndRead) {
  // One shard that is the whole tensor.
  auto whole = [](const Shape& shape, tensor_morder_t order) {
    // One zero offset per dimension, which also satisfies the rule on offset counts at any rank.
    const Shape zeros(shape.size(), 0);
    const TensorLayout::ShardSpec shards[] = {{shape, TENSOR_DTYPE_FP32, order}};
    const qv::span<const uint64_t> offsets[] = {zeros};
    const MemoryPool pools[] = {Ddr(0)};
    return TensorLayout::sharded_layout(shape, TENSOR_DTYPE_FP32, order, shards, offsets, pools);
  };
  // Run for a plain and a vector-aligned order, so the limit cannot depend on the memory order.
  for (tensor_morder_t order : {TENSOR_MORDER_RM, TENSOR_MORDER_RMVA}) {
    SCOPED_TRACE(order);
    Shape widest(255, 1);
    // 64 FP32 elements fill whole 16-element vectors, so the aligned order adds no padding and
    // both orders give 64 * 4 = 256 bytes.
    widest.back() = 64;
    auto made = whole(widest, order);
    ASSERT_TRUE(made.is_ok()) << Message(made);
    std::vector<std::byte> bytes;
    (*made)->serialize(bytes);
    size_t offset = 0;
    auto read = TensorLayout::deserialize(bytes, offset);
    ASSERT_TRUE(read.is_ok()) << Message(read);
    EXPECT_EQ(**read, **made);
    EXPECT_EQ((*read)->shard_layouts[0].byte_size(), 256u);

    const Shape too_wide(256, 1);
    EXPECT_EQ(Message(whole(too_wide, order)),
              "Attempted to create a TensorLayout with 256 logical dimensions, more than the 255 a TensorLayout can "
              "have!");
    bytes.clear();
    // The contiguous layout has no rank limit when constructed or written, so it can supply the
    // input that both readers must refuse.
    ContiguousTensorLayout(too_wide, TENSOR_DTYPE_FP32, order).serialize(bytes);
    const std::string expected =
        "Serialized ContiguousTensorLayout has 256 dimensions, more than the 255 a layout can have";
    offset = 0;
    EXPECT_EQ(Message(ContiguousTensorLayout::deserialize(bytes, offset)), expected);
    EXPECT_EQ(offset, 0u);
    // With a shard count of zero the bytes form a complete tensor layout, so the refusal comes
    // from the rank and not from a truncated buffer.
    bytes.insert(bytes.end(), 4, std::byte{0});  // no shards
    EXPECT_EQ(Message(TensorLayout::deserialize(bytes, offset)), expected);
  }
}

// Covers the rules for packing several tensors into one allocation: at least one member, strictly
// rising offsets, layouts that are present and contiguous, one common pool, and ends within the
// group.
TEST_F(LayoutTest, GroupLayoutChecks) {
  auto member = [](Shape shape, MemoryPool pool = Ddr(0)) {
    return std::shared_ptr<const TensorLayout>(
        TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, pool));
  };
  auto m128 = member({4, 8});  // 128 bytes
  EXPECT_EQ(Message(GroupLayout::make_group_layout(1024, {})), "GroupLayout must have at least one SubTensor");
  // Equal offsets are refused even though the members may overlap in other ways.
  EXPECT_EQ(Message(GroupLayout::make_group_layout(1024, {{0, m128}, {0, m128}})),
            "Tried to create a GroupLayout where SubTensor 0 has offset 0 and SubTensor 1 has offset 0. Each "
            "SubTensor's offset must be strictly larger than the preceding SubTensor's offset!");
  EXPECT_EQ(Message(GroupLayout::make_group_layout(1024, {{0, m128}, {512, nullptr}})),
            "Tried to create a GroupLayout with a null SubTensor layout!");
  // Two ways to be discontiguous: a tensor split into two shards, and a single shard that holds
  // just 2 of the 4 rows. Having one shard is therefore not enough; it must also cover the tensor.
  auto two_shards = Sharded({4, 8}, {{{2, 8}, {0, 0}}, {{2, 8}, {2, 0}}});
  auto partial = Sharded({4, 8}, {{{2, 8}, {0, 0}}});
  for (const auto& bad : {*two_shards, *partial}) {
    EXPECT_EQ(Message(GroupLayout::make_group_layout(1024, {{0, bad}})),
              qv::format("Tried to create a GroupLayout with a discontiguous SubTensor layout: {}", *bad));
  }
  EXPECT_EQ(Message(GroupLayout::make_group_layout(1024, {{0, m128}, {512, member({4, 8}, Ddr(1))}})),
            "Tried to create a GroupLayouts where SubTensors have different MemoryPools! Saw pools MemoryPool { "
            "vsnode_id: 0, location: kDDR, hbm_pool_id: 255 } and MemoryPool { vsnode_id: 1, location: kDDR, "
            "hbm_pool_id: 255 }");
  // 900 + 128 = 1028, which is past 1000; the first member, ending at 128, fits.
  EXPECT_EQ(Message(GroupLayout::make_group_layout(1000, {{0, m128}, {900, m128}})),
            "Tried to create a GroupLayout with an out of bounds SubTensor. SubTensor 1 extends from offset 900 to "
            "1028, but GroupLayout only has size 1000!");
  // Overlapping members pass, and so does one ending exactly at the end.
  auto ok = GroupLayout::make_group_layout(1024, {{0, m128}, {64, m128}, {896, m128}});
  // The member at 64 starts before the first one ends at 128, and the last ends at 896 + 128 =
  // 1024, the group's size.
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok->size, 1024u);
  EXPECT_EQ(ok->sub_tensors.size(), 3u);
  // The group's pool is the one its members share.
  EXPECT_EQ(*ok->pool(), Ddr(0));
}

}  // namespace
}  // namespace kivo::runtime::memory_test
