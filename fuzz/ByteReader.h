// Reads a fuzz input front to back as small integers; once the input is used
// up every read gives 0, so a short input still decodes to a whole case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzzing {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A byte reduced to [0, n).
  uint8_t below(uint8_t n) { return static_cast<uint8_t>(byte() % n); }

  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace qv::fuzzing
