/*
 * Writes the value of one bit field into a bitfile image, where a field starts in one 512-bit
 * chunk and may continue in another. The patch record is copied and checked in full before the
 * first write, so a refused patch leaves the image as it was. The field is then written as a head
 * in its own chunk and, if needed, a tail at the start of the next.
 */
#include "platform/bitfile_patching/dbn_bitfile_patch.h"

#include <cstring>

namespace {

constexpr uint64_t kChunkBits = 512;

// The bytes [first, first + count) lie inside an image of `size` bytes.
bool inside(uint64_t first, uint64_t count, uint64_t size) { return first <= size && count <= size - first; }

// Writes bits `from` to `from + count - 1` of `value` (zero above bit 63) at
// chunk bits `first` onwards.
void put_bits(uint8_t* chunk, uint64_t first, uint64_t count, uint64_t value, uint64_t from) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t bit = first + i;
    // Bits count from the lowest of each byte: bit 10 is mask 0x04 in byte 1.
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    const uint64_t source = from + i;
    // The bound comes first because shifting a 64-bit value by 64 or more is undefined.
    if (source < 64 && ((value >> source) & 1u)) {
      chunk[bit / 8] |= mask;
    } else {
      chunk[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

}  // namespace

extern "C" int dbn_bitfile_patch_op_checked(void* image, size_t image_size, const BitfilePatchOp* op) {
  if (image == nullptr || op == nullptr) return DBN_ERR_NULL_ARGUMENT;
  BitfilePatchOp rec;
  std::memcpy(&rec, op, sizeof(rec));
  const uint64_t bit_offset = rec.field_meta.bit_offset;
  const uint64_t size = rec.field_meta.size;
  if (size == 0) return DBN_ERR_EMPTY_FIELD;
  if (bit_offset >= kChunkBits || bit_offset + size > 2 * kChunkBits) return DBN_ERR_BAD_FIELD;
  if (size < 32 && (rec.value >> size) != 0) return DBN_ERR_VALUE_TOO_WIDE;

  // The part in the field's own chunk and the part that continues in the next.
  const uint64_t end = bit_offset + size;
  // Offset 500 and size 20 end at 520: 12 bits go here, and value bits 12 to 19 go to the next
  // chunk.
  const uint64_t head_bits = end > kChunkBits ? kChunkBits - bit_offset : size;
  const uint64_t tail_bits = size - head_bits;
  if (rec.byte_offset == kNoChunk) return DBN_ERR_NO_CHUNK;
  if (tail_bits > 0 && rec.next_byte_offset == kNoChunk) return DBN_ERR_NO_CHUNK;

  const uint64_t head_first = rec.byte_offset + bit_offset / 8;
  // Keeps the sum for head_last from wrapping. A head_first that wrapped is not used before this
  // check.
  if (rec.byte_offset > UINT64_MAX - kChunkBits / 8) return DBN_ERR_OUTSIDE_IMAGE;
  const uint64_t head_last = rec.byte_offset + (bit_offset + head_bits - 1) / 8;
  if (!inside(head_first, head_last - head_first + 1, image_size)) return DBN_ERR_OUTSIDE_IMAGE;
  if (tail_bits > 0 && !inside(rec.next_byte_offset, (tail_bits + 7) / 8, image_size)) {
    return DBN_ERR_OUTSIDE_IMAGE;
  }

  auto* bytes = static_cast<uint8_t*>(image);
  const uint64_t value = rec.value;
  put_bits(bytes + rec.byte_offset, bit_offset, head_bits, value, 0);
  if (tail_bits > 0) put_bits(bytes + rec.next_byte_offset, 0, tail_bits, value, head_bits);
  return DBN_SUCCESS;
}

extern "C" int dbn_bitfile_patch_op(void* image, const BitfilePatchOp* op) {
  // SIZE_MAX stands for an unknown size, so the caller must make sure that the image holds the
  // field's bytes.
  return dbn_bitfile_patch_op_checked(image, SIZE_MAX, op);
}
