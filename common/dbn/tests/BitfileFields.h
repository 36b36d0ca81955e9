// Reads and writes register fields of a bitfile image in tests, located by
// the library's own patch-metadata lookup (compiled into the test binary,
// see PatchMetaSources.cmake) and placed by a bit loop of the test's own:
// chunk bit c is bit c % 8 of byte c / 8 of the chunk, bits from 512 on
// continue in the next chunk.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dbn/src/lib/patching/internal/BitfilePatchMeta"

namespace dbn_utils::testing {

struct FieldPlace {
  uint64_t byte_offset, next_byte_offset, bit_offset;
  unsigned size;
};

inline FieldPlace Place(uint16_t target, uint32_t component, uint32_t reg) {
  BitfilePatchOp op{};
  if (get_bitfile_patch_meta(target, component, reg, &op) != 0 || op.field_meta.size == 0) {
    throw std::invalid_argument("no field for register " + std::to_string(reg));
  }
  return {op.byte_offset, op.next_byte_offset, op.field_meta.bit_offset, op.field_meta.size};
}

inline uint64_t ImageBit(const FieldPlace& p, unsigned i) {
  const uint64_t c = p.bit_offset + i;
  return c < 512 ? p.byte_offset * 8 + c : p.next_byte_offset * 8 + (c - 512);
}

// The field's value (its low 64 bits).
inline uint64_t ReadRegister(uint16_t target, const uint8_t* image, uint32_t component, uint32_t reg) {
  const FieldPlace p = Place(target, component, reg);
  uint64_t v = 0;
  for (unsigned i = 0; i < p.size && i < 64; ++i) {
    const uint64_t bit = ImageBit(p, i);
    v |= uint64_t{(image[bit / 8] >> (bit % 8)) & 1u} << i;
  }
  return v;
}

inline void WriteRegister(uint16_t target, uint8_t* image, uint32_t component, uint32_t reg, uint64_t value) {
  const FieldPlace p = Place(target, component, reg);
  for (unsigned i = 0; i < p.size; ++i) {
    const uint64_t bit = ImageBit(p, i);
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (i < 64 && ((value >> i) & 1u)) {
      image[bit / 8] |= mask;
    } else {
      image[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

}  // namespace dbn_utils::testing
