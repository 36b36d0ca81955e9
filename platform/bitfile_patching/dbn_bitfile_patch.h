// Writes register values into a decompressed section bitfile.
//
// A section bitfile is a sequence of 512-bit chunks. A register is a bit field
// of a chunk: chunk bit c is bit (c % 8) of byte (c / 8) of the chunk, so bit
// 0 is the least significant bit of the chunk's first byte. A field of `size`
// bits starting at chunk bit `bit_offset` holds the value's least significant
// bit there; bits at 512 and above continue at bit 0 of the chunk at
// `next_byte_offset`. Values are 32 bits wide: a wider field is zero-extended,
// a narrower one must hold the whole value.
//
// The functions keep no state and may run at the same time on distinct
// images.
#pragma once

#include <cstddef>
#include <cstdint>

#define DBN_BITFILE_PATCHING_EXPORT __attribute__((visibility("default")))

// Statuses; every one but DBN_SUCCESS means nothing was written.
enum DbnStatus : int {
  DBN_SUCCESS = 0,
  DBN_ERR_NULL_ARGUMENT = 1,   // no image or no record
  DBN_ERR_EMPTY_FIELD = 2,     // field size 0: the register has no field
  DBN_ERR_NO_CHUNK = 3,        // a chunk the field needs has no offset (all bits set)
  DBN_ERR_BAD_FIELD = 4,       // bit offset 512 or above, or the field reaches past the next chunk
  DBN_ERR_VALUE_TOO_WIDE = 5,  // the value does not fit a field narrower than 32 bits
  DBN_ERR_OUTSIDE_IMAGE = 6,   // the field lies (partly) outside the image
};

// One register's place in its unit's chunks: 15 bytes, little-endian, packed.
struct __attribute__((packed)) BitfileFieldMeta {
  uint64_t bit_offset;  // 0-511: first bit inside the chunk
  uint16_t size;        // width in bits; 0: the register id has no field
  uint32_t chunk;       // the unit's chunk that holds the field
  uint8_t half;         // AGCU chunk half (0 or 1)
};
static_assert(sizeof(BitfileFieldMeta) == 15);

// One write: the field, the value and where the chunks sit in the image.
// 43 bytes, little-endian, packed.
struct __attribute__((packed)) BitfilePatchOp {
  BitfileFieldMeta field_meta;
  uint32_t value;
  uint64_t bit_position;      // 8 * byte_offset + 512 - bit_offset, wrapping
  uint64_t byte_offset;       // the field's chunk; all bits set: the unit has no such chunk
  uint64_t next_byte_offset;  // the chunk after it, for fields that continue there
};
static_assert(sizeof(BitfilePatchOp) == 43);

// The byte offset that marks a missing chunk.
inline constexpr uint64_t kNoChunk = ~uint64_t{0};

// Writes `op->value` into the field `op` locates in `image`. The image's
// length is not known here: the caller vouches that both chunks lie inside it.
extern "C" DBN_BITFILE_PATCHING_EXPORT int dbn_bitfile_patch_op(void* image, const BitfilePatchOp* op);

// As above for an image of `image_size` bytes: a field with any bit outside
// the image is refused.
extern "C" DBN_BITFILE_PATCHING_EXPORT int dbn_bitfile_patch_op_checked(void* image, size_t image_size,
                                                                       const BitfilePatchOp* op);
