/*
 * Tracks the write position of a bit image held in 64-bit words and exports that image as bytes.
 * Positions fill each word from its low bit, while the exported bytes put the earliest position in
 * the high bit, so to_bytes reverses every byte. bytes2bits then renders bytes as '0' and '1'
 * characters, high bit first, which restores position order in the text.
 */
#include "compiler/arch_spec/ConfigBuilder"

#include "compiler/arch_spec/internal/CheckFail"

namespace qv::spec {

// Moves the position by count, which may be negative, and keeps it from 0 up to but not including
// kAdvanceLimit. From offset 10, a count of -10 is accepted and -11 fails.
void ConfigBuilder::advance(std::int64_t count) {
  // Compared without forming offset_ + count, which could overflow.
  if (count < -offset_ || count >= kAdvanceLimit - offset_) {
    // Unsigned addition wraps where signed overflow would be undefined, so the message can be
    // built for any count.
    const std::int64_t target = static_cast<std::int64_t>(static_cast<std::uint64_t>(offset_) +
                                                          static_cast<std::uint64_t>(count));
    spec_internal::check_failed(qv::SourceLocation::current(),
                                "Can't advance offset to illegal position {}", target);
  }
  offset_ += count;
}

void ConfigBuilder::set_out_of_bounds(std::int64_t width) const {
  spec_internal::check_failed(qv::SourceLocation::current(),
                              "Can't write {} bits at position {} of an image of {} bits", width,
                              offset_, kCapacityBits);
}

std::vector<std::uint8_t> ConfigBuilder::to_bytes() const {
  if (offset_ % 8 != 0) {
    spec_internal::check_failed(qv::SourceLocation::current(),
                                "Size must be a multiple of 8, got {}", offset_);
  }
  // The length follows the current position, so bits beyond it are not exported.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(offset_ / 8));
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // Position 8k is the low bit of its word's byte but the high bit of the
    // exported byte.
    const auto raw = static_cast<std::uint8_t>(words_[k / 8] >> (8 * (k % 8)));
    // Reversing all 64 bits leaves the reversed byte in the top eight, hence the shift by 56: 0x01
    // becomes 0x80.
    bytes[k] = static_cast<std::uint8_t>(spec_internal::reverse_bits64(raw) >> 56);
  }
  return bytes;
}

namespace {
constexpr std::array<std::array<char, 8>, 256> make_bytes2bits_cache() {
  std::array<std::array<char, 8>, 256> table{};
  for (int value = 0; value < 256; ++value) {
    for (int bit = 0; bit < 8; ++bit) table[value][bit] = (value >> (7 - bit)) & 1 ? '1' : '0';
  }
  return table;
}
}  // namespace

const std::array<std::array<char, 8>, 256> BYTES2BITS_CACHE = make_bytes2bits_cache();

// Appends eight characters per byte and keeps what out already holds; byte 5 adds "00000101".
void bytes2bits(const std::vector<std::uint8_t>& bytes, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + 8 * bytes.size());
  // Taken after the resize, which may move the string's storage.
  char* dst = out->data() + start;
  for (std::uint8_t byte : bytes) {
    std::memcpy(dst, BYTES2BITS_CACHE[byte].data(), 8);
    dst += 8;
  }
}

}  // namespace qv::spec
