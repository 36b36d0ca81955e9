// A bounds-checked reader of WebAssembly's binary encoding (bytes, LEB128
// numbers, lengths and names) over one module or one of its sections.
// Malformed input throws WasmFormatError naming what ran short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/brel/Wasm.h"

namespace brel::internal {

class WasmCursor {
 public:
  // `unit` names what the cursor reads in messages: "the module", "its section".
  WasmCursor(const uint8_t* data, size_t size, const char* unit) : data_(data), size_(size), unit_(unit) {}
  size_t left() const { return size_ - pos_; }
  size_t pos() const { return pos_; }

  uint8_t byte() {
    if (left() == 0) throw WasmFormatError(std::string("unexpected end of ") + unit_ + " at byte " + std::to_string(pos_));
    return data_[pos_++];
  }
  uint32_t u32() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      // The fifth byte ends the number and holds its top 4 bits only.
      if (shift == 28 && (b & 0xF0) != 0) throw WasmFormatError("LEB128 value too large for 32 bits");
      value |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return static_cast<uint32_t>(value);
  }
  int64_t s64() {
    int64_t value = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (shift >= 70) throw WasmFormatError("LEB128 value too large for 64 bits");
      b = byte();
      if (shift < 64) value |= static_cast<int64_t>(uint64_t{b & 0x7Fu} << shift);
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) value |= static_cast<int64_t>(~uint64_t{0} << shift);
    return value;
  }
  const uint8_t* take(size_t n) {
    if (n > left()) throw WasmFormatError("length " + std::to_string(n) + " runs past the end of " + unit_);
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  std::string name() {
    const uint32_t n = u32();
    return std::string(reinterpret_cast<const char*>(take(n)), n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  const char* unit_;
  size_t pos_ = 0;
};

}  // namespace brel::internal
