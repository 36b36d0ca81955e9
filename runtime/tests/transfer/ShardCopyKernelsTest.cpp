// Shard gathers and scatters set against an element-by-element reference, on
// shapes that end the copy's tiles and blocks at odd places, for every
// element size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "runtime/src/lib/utils/TensorUtils"

namespace kivo::runtime::test {
namespace {

using utils::copy_shard;

// The test compares copy_shard with a slow reference that works out where each shard element sits
// in the full tensor's storage. StoragePositions gives those places, and the test then gathers a
// shard, compares it with elements picked one by one, and scatters it back into a filled tensor.
// Shapes and offsets are chosen so that blocked or tiled copying has to deal with leftovers at the
// edges. Every case runs for elements of 1, 2, 4 and 8 bytes.
class ShardCopyKernelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The architecture is shared by the whole process, so it is set only if nothing has set it
    // before.
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  }
};

// An empty shape gives 1, the single element of a scalar, and an extent of 0 gives 0.
uint64_t Count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// Storage position (in elements) of every shard element, in the shard's
// row-major order: logical index plus offset, with the last two dimensions
// exchanged in storage when the full tensor is transposed.
std::vector<uint64_t> StoragePositions(std::vector<uint64_t> full, const std::vector<uint64_t>& shard,
                                       const std::vector<uint64_t>& offsets, bool transposed) {
  const size_t n = full.size();
  const bool swap = transposed && n >= 2;
  // From here on `full` is the shape as stored. A logical [5, 3] becomes [3, 5], so with offsets
  // {1, 1} the first shard element (1, 1) lies at 1 * 5 + 1 = 6 and the next, (1, 2), at 2 * 5 + 1
  // = 11.
  if (swap) std::swap(full[n - 1], full[n - 2]);
  std::vector<uint64_t> positions, index(n, 0);
  for (uint64_t k = 0; k < Count(shard); ++k) {
    std::vector<uint64_t> at(n);
    for (size_t d = 0; d < n; ++d) at[d] = index[d] + offsets[d];
    // The coordinates are swapped only after the offsets are added, because shard and offsets are
    // given in logical order.
    if (swap) std::swap(at[n - 1], at[n - 2]);
    uint64_t position = 0;
    for (size_t d = 0; d < n; ++d) position = position * full[d] + at[d];
    positions.push_back(position);
    // Counts up like an odometer: the last dimension moves fastest and carries into the one before
    // it when it reaches the shard's extent.
    for (size_t d = n; d-- > 0;) {
      if (++index[d] < shard[d]) break;
      index[d] = 0;
    }
  }
  return positions;
}

// Shapes and offsets are logical, also when `transposed` is set. In each dimension offset plus
// shard extent must stay within the full extent, as in 9 + 131 = 140 of 150.
struct KernelCase {
  const char* what;
  std::vector<uint64_t> full, shard, offsets;
  bool transposed;
};

TEST_F(ShardCopyKernelsTest, EveryElementSizeMatchesTheReference) {
  const std::vector<KernelCase> cases = {
      {"transposed, extents off every tile and block size", {150, 300}, {131, 203}, {9, 50}, true},
      {"transposed, exactly one tile of 2-byte elements", {64, 64}, {64, 64}, {0, 0}, true},
      {"transposed, one more than a tile each way", {65, 129}, {65, 129}, {0, 0}, true},
      {"transposed, smaller than one block", {5, 3}, {3, 2}, {1, 1}, true},
      {"transposed rank 3: the last two exchanged", {3, 70, 45}, {2, 67, 41}, {1, 2, 3}, true},
      {"transposed rank 4", {2, 3, 20, 17}, {2, 2, 19, 9}, {0, 1, 1, 8}, true},
      {"transposed 1-row shard", {100, 200}, {1, 200}, {37, 0}, true},
      {"transposed 1-column shard", {100, 200}, {100, 1}, {0, 199}, true},
      {"transposed single element", {100, 200}, {1, 1}, {99, 7}, true},
      {"column shard: short rows, fetched ahead", {50, 300}, {50, 100}, {0, 100}, false},
      {"column shard: rows longer than what is fetched ahead", {10, 3000}, {10, 1100}, {0, 1900}, false},
      {"column shard of two rows", {4, 6}, {2, 3}, {2, 3}, false},
      {"rank 3: rows under an outer counter", {3, 5, 7}, {2, 4, 3}, {1, 1, 4}, false},
      {"1-column shard", {100, 200}, {100, 1}, {0, 199}, false},
  };
  for (tensor_dtype_t dtype : {TENSOR_DTYPE_UINT8, TENSOR_DTYPE_BF16, TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP64}) {
    const uint64_t e = tensor_dtype_size(dtype);
    for (const KernelCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << e << "-byte elements");
      const ContiguousTensorLayout full_layout(c.full, dtype, TENSOR_MORDER_RM);
      const ContiguousTensorLayout shard_layout(c.shard, dtype, TENSOR_MORDER_RM);
      std::vector<std::byte> full(Count(c.full) * e), shard(Count(c.shard) * e, std::byte{0xCD});
      // Takes bits 13 to 20 of the product. The multiplier is odd, so the pattern repeats only
      // after 2,097,152 bytes, more than the largest tensor here, 45,000 elements of 8 bytes, and
      // misplaced rows do not line up with a repeat.
      for (size_t b = 0; b < full.size(); ++b) full[b] = static_cast<std::byte>((b * 2654435761u) >> 13);
      const std::vector<uint64_t> positions = StoragePositions(c.full, c.shard, c.offsets, c.transposed);

      ASSERT_TRUE(copy_shard(full_layout, full.data(), shard_layout, shard.data(), c.offsets, true, c.transposed)
                      .is_ok());
      std::vector<std::byte> expected(shard.size());
      for (size_t k = 0; k < positions.size(); ++k) {
        std::memcpy(expected.data() + k * e, full.data() + positions[k] * e, e);
      }
      // A whole-vector comparison also catches elements the copy skipped, which would still hold
      // the 0xCD fill.
      ASSERT_EQ(shard, expected);

      // Back into a filled tensor: the shard's elements land where they came
      // from and nothing else changes.
      std::vector<std::byte> back(full.size(), std::byte{0xEE}), wanted = back;
      // Only the shard's positions are overwritten in the expected tensor. Everything between them
      // must keep 0xEE, which exposes a scatter that writes past the end of a row or block.
      for (size_t k = 0; k < positions.size(); ++k) {
        std::memcpy(wanted.data() + positions[k] * e, full.data() + positions[k] * e, e);
      }
      ASSERT_TRUE(copy_shard(full_layout, back.data(), shard_layout, shard.data(), c.offsets, false, c.transposed)
                      .is_ok());
      ASSERT_EQ(back, wanted);
    }
  }
}

}  // namespace
}  // namespace kivo::runtime::test
