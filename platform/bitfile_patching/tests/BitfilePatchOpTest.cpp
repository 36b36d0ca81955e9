// Placing register values in a bitfile image, and the records that are
// refused without a write.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/bitfile_patching/dbn_bitfile_patch.h"

namespace {

BitfilePatchOp Op(uint64_t bit_offset, uint16_t size, uint64_t byte_offset, uint64_t next_byte_offset,
                  uint32_t value) {
  BitfilePatchOp op{};
  op.field_meta.bit_offset = bit_offset;
  op.field_meta.size = size;
  op.value = value;
  op.byte_offset = byte_offset;
  op.next_byte_offset = next_byte_offset;
  // Wraps modulo 2^64, so records with kNoChunk can be built too. For byte offset 64 and bit
  // offset 13 it is 512 + 512 - 13 = 1011.
  op.bit_position = 8 * byte_offset + 512 - bit_offset;
  return op;
}

// Reads `size` bits starting at image bit `first` (lowest first), up to 64.
uint64_t Bits(const std::vector<uint8_t>& image, uint64_t first, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    const uint64_t bit = first + i;
    // Widened before the shift, since i passes 31 for the 40-bit field below. The caller must keep
    // first + size inside the image.
    v |= uint64_t{(image[bit / 8] >> (bit % 8)) & 1u} << i;
  }
  return v;
}

TEST(BitfilePatchOp, WritesTheFieldAndLeavesItsNeighbours) {
  std::vector<uint8_t> image(256, 0xA5);
  const auto before = image;
  // The field takes chunk bits 13 to 44. The neighbour checks cover bits 0 to 12 and 45 to 63, the
  // rest of the chunk's first 8 bytes, so the loop may skip bytes 64 to 71.
  auto op = Op(/*bit_offset=*/13, /*size=*/32, /*byte_offset=*/64, /*next=*/128, 0xDEADBEEF);
  ASSERT_EQ(dbn_bitfile_patch_op_checked(image.data(), image.size(), &op), DBN_SUCCESS);
  EXPECT_EQ(Bits(image, 64 * 8 + 13, 32), 0xDEADBEEFu);
  EXPECT_EQ(Bits(image, 64 * 8, 13), Bits(before, 64 * 8, 13));
  EXPECT_EQ(Bits(image, 64 * 8 + 45, 19), Bits(before, 64 * 8 + 45, 19));
  for (size_t i = 0; i < image.size(); ++i) {
    if (i < 64 || i >= 64 + 8) {
      EXPECT_EQ(image[i], before[i]) << "byte " << i;
    }
  }
}

TEST(BitfilePatchOp, FieldsContinueInTheNextChunkAndWideFieldsAreZeroExtended) {
  // 32 bits from chunk bit 495: 17 bits at the end of the chunk at 0, the
  // other 15 at the start of the chunk at 192 (not adjacent).
  std::vector<uint8_t> image(256, 0xFF);
  auto op = Op(495, 32, 0, 192, 0x12345678);
  ASSERT_EQ(dbn_bitfile_patch_op(image.data(), &op), DBN_SUCCESS);
  // The low 17 bits, 0x5678, end the first chunk; the rest, 0x12345678 >> 17 = 0x91A, starts at
  // byte 192.
  EXPECT_EQ(Bits(image, 495, 17), 0x12345678u & 0x1FFFFu);
  EXPECT_EQ(Bits(image, 192 * 8, 15), 0x12345678u >> 17);
  EXPECT_EQ(image[64], 0xFF);  // what follows the first chunk is not the next chunk

  // Bits 394 to 433 still hold ones from the fill, so the upper 8 read as zero only if the write
  // clears them.
  auto wide = Op(394, 40, 0, 64, 0xFFFFFFFF);
  ASSERT_EQ(dbn_bitfile_patch_op(image.data(), &wide), DBN_SUCCESS);
  EXPECT_EQ(Bits(image, 394, 40), 0xFFFFFFFFull);
}

TEST(BitfilePatchOp, RefusedRecordsWriteNothing) {
  struct Case {
    const char* name;
    BitfilePatchOp op;
    size_t image_size;
    int status;
  };
  // 511 + 514 = 1025 is one bit past two chunks, 64 needs 7 bits, and chunk bit 480 at byte offset
  // 200 lands on byte 260 of 256. The last offset is not the kNoChunk marker, so the image bounds
  // must refuse it although its bit position overflows 64 bits.
  const Case cases[] = {
      {"size 0", Op(0, 0, 0, 64, 1), 256, DBN_ERR_EMPTY_FIELD},
      {"no chunk", Op(0, 32, kNoChunk, kNoChunk, 1), 256, DBN_ERR_NO_CHUNK},
      {"continues into no chunk", Op(500, 32, 0, kNoChunk, 1), 256, DBN_ERR_NO_CHUNK},
      {"bit offset 512", Op(512, 8, 0, 64, 1), 256, DBN_ERR_BAD_FIELD},
      {"past the next chunk", Op(511, 514, 0, 64, 1), 256, DBN_ERR_BAD_FIELD},
      {"value wider than the field", Op(0, 6, 0, 64, 64), 256, DBN_ERR_VALUE_TOO_WIDE},
      {"chunk past the image", Op(0, 32, 256, kNoChunk, 1), 256, DBN_ERR_OUTSIDE_IMAGE},
      {"last byte past the image", Op(480, 32, 200, kNoChunk, 1), 256, DBN_ERR_OUTSIDE_IMAGE},
      {"next chunk past the image", Op(500, 32, 0, 255, 1), 256, DBN_ERR_OUTSIDE_IMAGE},
      {"offset that wraps", Op(0, 32, kNoChunk - 8, 0, 1), 256, DBN_ERR_OUTSIDE_IMAGE},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image(c.image_size, 0x5A);
    EXPECT_EQ(dbn_bitfile_patch_op_checked(image.data(), image.size(), &c.op), c.status) << c.name;
    EXPECT_EQ(image, std::vector<uint8_t>(c.image_size, 0x5A)) << c.name;
  }
  // A valid record, so the null image is the only ground for refusal.
  auto op = Op(0, 32, 0, 64, 1);
  EXPECT_EQ(dbn_bitfile_patch_op(nullptr, &op), DBN_ERR_NULL_ARGUMENT);
  std::vector<uint8_t> image(64);
  EXPECT_EQ(dbn_bitfile_patch_op(image.data(), nullptr), DBN_ERR_NULL_ARGUMENT);
}

TEST(BitfilePatchOp, TheLastBytesOfTheImageMayBeWritten) {
  std::vector<uint8_t> image(128, 0);
  // The field ends at 480 + 32 = 512, so the missing next chunk is not needed. It fills bytes 124
  // to 127 of 128.
  auto op = Op(480, 32, 64, kNoChunk, 0xCAFEF00D);
  ASSERT_EQ(dbn_bitfile_patch_op_checked(image.data(), image.size(), &op), DBN_SUCCESS);
  EXPECT_EQ(Bits(image, 64 * 8 + 480, 32), 0xCAFEF00Du);
}

}  // namespace
