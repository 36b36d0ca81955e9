/*
 * Parses version texts strictly from left to right: the helpers consume what they accept from the
 * front of a shared view, so their call order is the grammar, and leftover text makes the result
 * invalid.
 */
#include "platform/downgrade/parse_version.h"

#include <optional>

namespace downgrade {
namespace {

// Reads one decimal number from the front of `text` and removes it.
std::optional<uint32_t> take_number(std::string_view& text) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    // Checked after each digit, so `value` is at most 0xFFFFFFFF before the next multiplication
    // and can't overflow 64 bits, however many digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return static_cast<uint32_t>(value);
}

bool take_dot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Version parse_version(std::string_view text) {
  if (text == "LATEST") return Version{0, 0, 0};
  std::optional<uint32_t> major = take_number(text);
  if (!major || !take_dot(text)) return kInvalidVersion;
  std::optional<uint32_t> minor = take_number(text);
  if (!minor || !take_dot(text)) return kInvalidVersion;
  std::optional<uint32_t> patch = take_number(text);
  if (!patch || !text.empty()) return kInvalidVersion;
  return Version{*major, *minor, *patch};
}

}  // namespace downgrade
