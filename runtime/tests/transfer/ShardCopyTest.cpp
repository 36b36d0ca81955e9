// Gathering shards out of a full host tensor and scattering them back.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/utils/TensorUtils"

namespace kivo::runtime::test {
namespace {

using utils::copy_shard;
using utils::is_trivial_shard;

// These tests check shard copies against results written out by hand or by formula. copy_shard
// moves a shard out of a full host tensor or back into it, depending on a flag, and
// is_trivial_shard gives the shard's address inside the full tensor when its elements already lie
// together there. Full tensors are mostly filled with their own element numbers, so each value
// tells where it came from. The tests also fix which shapes, offsets and memory orders are
// refused, with the exact message, and that empty shards and scalars work.
class ShardCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  }
};

// A full tensor of 32-bit elements numbered 0, 1, 2, ... in storage order.
std::vector<uint32_t> IotaU32(size_t n) {
  // Element k holds k, so a gathered value is also its storage index.
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// Offsets added to the result count bytes, which is why the tests multiply element numbers by 4.
std::byte* Bytes(std::vector<uint32_t>& v) { return reinterpret_cast<std::byte*>(v.data()); }

// Owns its shape: keep the pointer while the layout is used.
std::shared_ptr<const ContiguousTensorLayout> Fp32(const std::vector<uint64_t>& shape,
                                                   tensor_morder_t order = TENSOR_MORDER_RM) {
  return ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, order);
}

// Turns success into "ok", so a single comparison covers both outcomes and a failing check prints
// the real message.
std::string ErrorText(const qv::Result<void>& r) {
  return r.is_ok() ? std::string("ok") : r.error()->messages().front();
}

// The shard's extents must multiply to gathered.size(), because the shard buffer is sized from
// that list.
struct Case {
  const char* what;
  std::vector<uint64_t> full, shard, offsets;
  std::vector<uint32_t> gathered;  // element numbers of the shard, row-major
  ptrdiff_t trivial;               // element offset of the trivial address, -1 for null
};

TEST_F(ShardCopyTest, GathersScattersAndFindsTrivialShards) {
  const std::vector<Case> cases = {
      {"row block: one chunk", {4, 6}, {2, 6}, {2, 0}, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, 12},
      {"column block: one chunk per row", {4, 6}, {4, 3}, {0, 3}, {3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23}, -1},
      {"single row piece", {4, 6}, {1, 3}, {2, 3}, {15, 16, 17}, 15},
      {"rank 1", {6}, {2}, {3}, {3, 4}, 3},
      {"3-d inner block", {2, 2, 3}, {2, 1, 2}, {0, 1, 1}, {4, 5, 10, 11}, -1},
      {"ends at the full extent", {4, 6}, {1, 6}, {3, 0}, {18, 19, 20, 21, 22, 23}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> full_shape = c.full, shard_shape = c.shard;
    size_t n = 1;
    for (uint64_t e : full_shape) n *= e;
    std::vector<uint32_t> full = IotaU32(n);
    // The filler is not an element number in any case here, so a position the copy missed is
    // visible.
    std::vector<uint32_t> shard(c.gathered.size(), 0xFFFFFFFF);
    // The layouts below are references into these owners, which therefore have to stay in scope
    // for the whole round.
    const auto full_owner = Fp32(full_shape), shard_owner = Fp32(shard_shape);
    const ContiguousTensorLayout &full_layout = *full_owner, &shard_layout = *shard_owner;
    ASSERT_TRUE(copy_shard(full_layout, Bytes(full), shard_layout, Bytes(shard), c.offsets, true, false).is_ok());
    EXPECT_EQ(shard, c.gathered);

    // A shard in one unbroken run can be used in place. The row block at {2, 0} of a [4, 6] tensor
    // starts at element 2 * 6 = 12, which is byte 48, while a block of three columns has gaps
    // between its rows and gives null.
    auto trivial = is_trivial_shard(full_layout, Bytes(full), shard_layout, c.offsets, false);
    ASSERT_TRUE(trivial.is_ok());
    EXPECT_EQ(*trivial, c.trivial < 0 ? nullptr : Bytes(full) + c.trivial * 4);

    // Back into a zeroed tensor: exactly the shard's elements come back.
    std::vector<uint32_t> back(n, 0);
    ASSERT_TRUE(copy_shard(full_layout, Bytes(back), shard_layout, Bytes(shard), c.offsets, false, false).is_ok());
    // Each element found is set back to 0, so the final comparison with all zeros proves that
    // nothing else was written. No case gathers element 0, whose value could not be told from an
    // untouched one.
    for (uint32_t e : c.gathered) {
      EXPECT_EQ(back[e], e);
      back[e] = 0;
    }
    EXPECT_EQ(back, std::vector<uint32_t>(n, 0));
  }
}

TEST_F(ShardCopyTest, TransposedCopiesPlaceElementsInSwappedStorage) {
  // The full [2, 3] tensor is stored as [3, 2]: element (i, j) at j * 2 + i.
  std::vector<uint32_t> shard = {0, 1, 2, 10, 11, 12};  // (i, j) = i * 10 + j
  std::vector<uint32_t> full(6, 0);
  const auto owner = Fp32({2, 3});
  const ContiguousTensorLayout& layout = *owner;
  // Both sides use the same logical [2, 3] layout. The last flag alone says that the full buffer
  // is stored with its dimensions exchanged.
  ASSERT_TRUE(copy_shard(layout, Bytes(full), layout, Bytes(shard), std::vector<uint64_t>{0, 0}, false, true).is_ok());
  // Logical (1, 0), value 10, lands at 0 * 2 + 1 = 1, and logical (0, 1), value 1, at 1 * 2 + 0 =
  // 2.
  EXPECT_EQ(full, (std::vector<uint32_t>{0, 10, 1, 11, 2, 12}));
  std::vector<uint32_t> again(6, 0);
  ASSERT_TRUE(copy_shard(layout, Bytes(full), layout, Bytes(again), std::vector<uint64_t>{0, 0}, true, true).is_ok());
  EXPECT_EQ(again, shard);

  // A shard of a larger transposed tensor, over more leading dimensions.
  const std::vector<uint64_t> full_shape = {2, 40, 70}, shard_shape = {1, 30, 50}, offsets = {1, 5, 7};
  std::vector<uint32_t> big = IotaU32(2 * 40 * 70);  // storage [2, 70, 40]
  std::vector<uint32_t> part(30 * 50);
  // The temporary owners live until the end of this statement, which is long enough for the
  // layouts passed to the call.
  ASSERT_TRUE(copy_shard(*Fp32(full_shape), Bytes(big), *Fp32(shard_shape), Bytes(part), offsets, true, true).is_ok());
  for (uint64_t i = 0; i < 30; ++i) {
    for (uint64_t j = 0; j < 50; ++j) {
      // Leading offset 1 skips one stored matrix of 70 * 40 = 2800 elements. The first shard
      // element is then 2800 + 7 * 40 + 5 = 3085.
      ASSERT_EQ(part[i * 50 + j], 1 * 2800 + (j + 7) * 40 + (i + 5)) << i << "," << j;
    }
  }

  // Rank 1 ignores the flag; a single transposed element is trivial.
  std::vector<uint32_t> line = IotaU32(6);
  auto trivial = is_trivial_shard(*Fp32({6}), Bytes(line), *Fp32({2}), std::vector<uint64_t>{3}, true);
  // Offset 3 times 4 bytes gives 12, just as without the flag.
  EXPECT_EQ(*trivial, Bytes(line) + 12);
  // Only an address is worked out here, so reusing `big` as the buffer for a [4, 6] tensor is
  // enough.
  auto one = is_trivial_shard(*Fp32({4, 6}), Bytes(big), *Fp32({1, 1}), std::vector<uint64_t>{2, 3}, true);
  // Stored as [6, 4], logical (2, 3) is element 3 * 4 + 2 = 14, at byte 56.
  EXPECT_EQ(*one, Bytes(big) + (2 * 1 + 3 * 4) * 4);
}

TEST_F(ShardCopyTest, TransposedCopiesOfEveryElementSizeMatchTheDefinition) {
  // Shapes that cross the copy's tiles in both directions, both ways round.
  const std::vector<uint64_t> full_shape = {300, 70}, shard_shape = {290, 61}, offsets = {7, 5};
  for (tensor_dtype_t dtype : {TENSOR_DTYPE_UINT8, TENSOR_DTYPE_BF16, TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP64}) {
    SCOPED_TRACE(static_cast<int>(dtype));
    const uint64_t e = tensor_dtype_size(dtype);
    std::vector<std::byte> full(300 * 70 * e), shard(290 * 61 * e), back(full.size(), std::byte{0});
    // The b / 7 term keeps the bytes from repeating every 256, which b * 131 alone would do.
    for (size_t b = 0; b < full.size(); ++b) full[b] = static_cast<std::byte>((b * 131 + b / 7) & 0xFF);
    const ContiguousTensorLayout full_layout(full_shape, dtype, TENSOR_MORDER_RM);
    const ContiguousTensorLayout shard_layout(shard_shape, dtype, TENSOR_MORDER_RM);
    ASSERT_TRUE(copy_shard(full_layout, full.data(), shard_layout, shard.data(), offsets, true, true).is_ok());
    // Scatters the shard just gathered into a zeroed tensor, so the loop below can check both
    // directions against the same position in `full`.
    ASSERT_TRUE(copy_shard(full_layout, back.data(), shard_layout, shard.data(), offsets, false, true).is_ok());
    for (uint64_t i = 0; i < 290; ++i) {
      for (uint64_t j = 0; j < 61; ++j) {
        // Logical (i + 7, j + 5) is stored at column-major position.
        const uint64_t at = ((j + 5) * 300 + (i + 7)) * e;
        // Shard element (0, 0) must equal stored element 5 * 300 + 7 = 1507. The shard itself
        // stays row-major, with 61 elements to a row.
        ASSERT_EQ(std::memcmp(shard.data() + (i * 61 + j) * e, full.data() + at, e), 0) << i << "," << j;
        ASSERT_EQ(std::memcmp(back.data() + at, full.data() + at, e), 0);
      }
    }
  }
}

TEST_F(ShardCopyTest, RefusesShardsThatDoNotFit) {
  std::vector<uint32_t> full = IotaU32(24), shard(24);
  const auto full_owner = Fp32({4, 6});
  const ContiguousTensorLayout& full_layout = *full_owner;
  // Rows 3 and 4 are asked for, but the tensor ends after row 3. The end, 3 + 2 = 5, is what is
  // compared with the extent 4.
  EXPECT_EQ(ErrorText(copy_shard(full_layout, Bytes(full), *Fp32({2, 6}), Bytes(shard), std::vector<uint64_t>{3, 0},
                                 true, false)),
            "Cannot copy a shard of shape [2, 6] with starting offsets [3, 0] from a full tensor of shape [4, 6]. In "
            "dimensions 0, the shard extends from 3 to 5 exceeding the full tensor's size 4!");
  // Both shapes hold 24 elements, yet the ranks differ. An equal element count does not make a
  // shard acceptable.
  EXPECT_EQ(ErrorText(copy_shard(full_layout, Bytes(full), *Fp32({24}), Bytes(shard), std::vector<uint64_t>{0},
                                 true, false)),
            "Cannot copy from full tensor of shape [4, 6] to shard of shape [24]. Full tensor has 2 dimensions while "
            "shard has 1 dimensions!");
  // The shard's rank is right here, but one offset is given for two dimensions.
  EXPECT_EQ(ErrorText(copy_shard(full_layout, Bytes(full), *Fp32({2, 6}), Bytes(shard), std::vector<uint64_t>{0},
                                 true, false)),
            "Given shard of shape [2, 6] but starting offsets [0]. These must be the same size, but we have a shard "
            "with 2 dimensions and 1 starting offsets!");
  // Nothing was copied by the failed calls.
  EXPECT_EQ(shard, std::vector<uint32_t>(24, 0));
  // A shard of no elements is still refused where it does not fit.
  EXPECT_EQ(ErrorText(copy_shard(full_layout, Bytes(full), *Fp32({0, 7}), Bytes(shard), std::vector<uint64_t>{4, 0},
                                 true, false)),
            "Cannot copy a shard of shape [0, 7] with starting offsets [4, 0] from a full tensor of shape [4, 6]. In "
            "dimensions 1, the shard extends from 0 to 7 exceeding the full tensor's size 6!");
  // Having no elements and a null buffer does not excuse a wrong rank: the shape checks come
  // before the early success for empty shards.
  EXPECT_EQ(ErrorText(copy_shard(full_layout, Bytes(full), *Fp32({0}), nullptr, std::vector<uint64_t>{0}, true,
                                 false)),
            "Cannot copy from full tensor of shape [4, 6] to shard of shape [0]. Full tensor has 2 dimensions while "
            "shard has 1 dimensions!");
}

// A shard with an extent of 0 has no bytes: every copy of it succeeds and
// touches nothing, even with null buffers, in every storage order.
TEST_F(ShardCopyTest, ShardsOfNoElementsCopyNothing) {
  struct EmptyCase {
    std::vector<uint64_t> full, shard, offsets;
    tensor_morder_t order;
    bool transposed;
  };
  // An offset equal to the full extent is allowed when the shard's extent there is 0, as in {4, 0}
  // on [4, 6], because 4 + 0 does not pass the end. The column-major case covers the whole tensor,
  // since that order accepts no partial shard.
  const EmptyCase cases[] = {
      {{0, 3}, {0, 3}, {0, 0}, TENSOR_MORDER_RM, false}, {{3, 0}, {3, 0}, {0, 0}, TENSOR_MORDER_RM, false},
      {{0}, {0}, {0}, TENSOR_MORDER_RM, false},          {{2, 0, 4}, {2, 0, 4}, {0, 0, 0}, TENSOR_MORDER_RM, false},
      {{4, 6}, {0, 6}, {4, 0}, TENSOR_MORDER_RM, false}, {{4, 6}, {2, 0}, {1, 6}, TENSOR_MORDER_RM, false},
      {{3, 0}, {3, 0}, {0, 0}, TENSOR_MORDER_RM, true},  {{2, 0, 4}, {2, 0, 4}, {0, 0, 0}, TENSOR_MORDER_RM, true},
      {{0, 3}, {0, 3}, {0, 0}, TENSOR_MORDER_CM, false},
  };
  std::vector<uint32_t> full = IotaU32(24), shard(24, 7);
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(qv::format("{} of {} at {}, order {}, transposed {}", c.shard, c.full, c.offsets, c.order,
                            c.transposed));
    const auto full_layout = Fp32(c.full, c.order);
    const auto shard_layout = Fp32(c.shard);
    // Each direction runs once with null buffers and once with real ones. The real ones are
    // compared with their starting contents after the loop.
    for (bool to_shard : {true, false}) {
      EXPECT_EQ(ErrorText(copy_shard(*full_layout, nullptr, *shard_layout, nullptr, c.offsets, to_shard,
                                     c.transposed)),
                "ok");
      EXPECT_EQ(ErrorText(copy_shard(*full_layout, Bytes(full), *shard_layout, Bytes(shard), c.offsets, to_shard,
                                     c.transposed)),
                "ok");
    }
    // Only success is required; whether an empty shard has an address or gives null is left open.
    EXPECT_TRUE(is_trivial_shard(*full_layout, Bytes(full), *shard_layout, c.offsets, c.transposed).is_ok());
  }
  EXPECT_EQ(full, IotaU32(24));
  EXPECT_EQ(shard, std::vector<uint32_t>(24, 7));
}

TEST_F(ShardCopyTest, OtherMemoryOrdersCopyOnlyTheWholeTensor) {
  std::vector<uint32_t> full = IotaU32(24), shard(24, 0);
  const auto cm_owner = Fp32({4, 6}, TENSOR_MORDER_CM);
  const ContiguousTensorLayout& cm = *cm_owner;
  // Full and shard have the same order and shape, so the stored bytes carry over unchanged and the
  // buffers must be equal.
  ASSERT_TRUE(copy_shard(cm, Bytes(full), cm, Bytes(shard), std::vector<uint64_t>{0, 0}, true, false).is_ok());
  EXPECT_EQ(shard, full);
  EXPECT_EQ(ErrorText(copy_shard(cm, Bytes(full), *Fp32({2, 6}), Bytes(shard), std::vector<uint64_t>{2, 0}, true,
                                 false)),
            "Shard copies with full tensor layout TENSOR_MORDER_CM require that the shard occupies the entire full "
            "tensor. However, was given full tensor shape [4, 6], shard tensor shape [2, 6], and shard offsets [2, "
            "0]!");
  // The shard covers the whole tensor, which was accepted above, so the transposed flag alone
  // causes this refusal.
  EXPECT_EQ(ErrorText(copy_shard(cm, Bytes(full), cm, Bytes(shard), std::vector<uint64_t>{0, 0}, true, true)),
            "Transposed shard copies only support full tensor with TENSOR_MORDER_RM, but was given a full tensor "
            "with TENSOR_MORDER_CM!");
}

TEST_F(ShardCopyTest, ScalarsCopyOneElement) {
  // The second array slot is a guard: it must keep its pattern when a single element is copied.
  uint32_t full = 0x12345678, shard[2] = {0, 0xAAAAAAAA};
  // An empty shape means rank 0, whose element count is the empty product, 1. The offsets are
  // empty as well, to match the rank.
  const ContiguousTensorLayout scalar(qv::span<const uint64_t>(), TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  ASSERT_TRUE(copy_shard(scalar, reinterpret_cast<std::byte*>(&full), scalar, reinterpret_cast<std::byte*>(shard),
                         qv::span<const uint64_t>(), true, false)
                  .is_ok());
  EXPECT_EQ(shard[0], 0x12345678u);
  EXPECT_EQ(shard[1], 0xAAAAAAAAu);  // one element only
  auto trivial = is_trivial_shard(scalar, reinterpret_cast<std::byte*>(&full), scalar, qv::span<const uint64_t>(), false);
  // A scalar is its own single element, so its address in the full tensor is the start of the
  // buffer.
  EXPECT_EQ(*trivial, reinterpret_cast<std::byte*>(&full));
}

}  // namespace
}  // namespace kivo::runtime::test
