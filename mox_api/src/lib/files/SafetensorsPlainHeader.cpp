#include "mox_api/src/lib/files/internal/SafetensorsPlainHeader"

#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/files/internal/SafetensorsOffsets"

namespace kivo::mox_api::safetensors_internal {
namespace {

using Entries = std::map<std::string, SafetensorsTensor>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the header text. Every reader returns false at the first
// byte outside the plain form, and the whole scan gives up.
class PlainScan {
 public:
  PlainScan(std::string_view text, uint64_t data_size)
      : at_(text.data()), end_(text.data() + text.size()), data_size_(data_size) {}

  std::optional<Entries> header() {
    Entries entries;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      do {
        std::string_view name;
        if (!string(name) || !take(':')) return std::nullopt;
        if (name == "__metadata__") {
          if (!string_object()) return std::nullopt;
          continue;
        }
        // Writers put names in ascending order, so the hint at the end makes
        // each insertion one comparison.
        size_t const before = entries.size();
        auto const at =
            entries.emplace_hint(entries.end(), std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
        if (entries.size() == before) return std::nullopt;  // a repeated name: the document keeps the last
        if (!entry(at->second)) return std::nullopt;
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_space();
    if (at_ != end_) return std::nullopt;
    return entries;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // Consumes `c` after whitespace, or nothing when the next byte is another.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // A quoted string of printable ASCII, without escapes; a view into the text.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    char const* const start = at_;
    for (; at_ != end_; ++at_) {
      auto const c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  // The library reads a number beyond 64 bits, a fraction or an exponent as
  // a floating-point value and refuses a leading zero; all are left to it.
  bool unsigned_number(uint64_t& out) {
    skip_space();
    if (at_ == end_ || !is_digit(*at_)) return false;
    uint64_t value = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ != end_ && is_digit(*at_); ++at_) {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(*at_ - '0'), &value)) {
          return false;
        }
      }
    }
    out = value;
    return at_ == end_ || !(is_digit(*at_) || *at_ == '.' || *at_ == 'e' || *at_ == 'E');
  }

  // An array of unsigned numbers into numbers_, reused from entry to entry.
  bool number_array() {
    numbers_.clear();
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      uint64_t value = 0;
      if (!unsigned_number(value) || numbers_.size() == kMaxFastArrayLength) return false;
      numbers_.push_back(value);
    } while (take(','));
    return take(']');
  }

  // An object whose values are all strings: what writers put in "__metadata__".
  bool string_object() {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string_view ignored;
    do {
      if (!string(ignored) || !take(':') || !string(ignored)) return false;
    } while (take(','));
    return take('}');
  }

  bool entry(SafetensorsTensor& tensor) {
    if (!take('{')) return false;
    unsigned seen = 0;  // one bit per field
    do {
      std::string_view field;
      if (!string(field) || !take(':')) return false;
      unsigned bit = 0;
      if (field == "dtype") {
        bit = 1;
        std::string_view name;
        if (!string(name)) return false;
        tensor.dtype = dtype_named(name);
        if (tensor.dtype == SafetensorsDtype::Invalid) tensor.dtype_name = name;
      } else if (field == "shape") {
        bit = 2;
        if (!number_array()) return false;
        tensor.shape.assign(numbers_.begin(), numbers_.end());
      } else if (field == "data_offsets") {
        bit = 4;
        if (!number_array() || numbers_.size() != 2) return false;
        tensor.data_offsets = {numbers_[0], numbers_[1]};
      } else {
        return false;
      }
      if ((seen & bit) != 0) return false;  // a repeated field: the document keeps the last
      seen |= bit;
    } while (take(','));
    return take('}') && seen == 7 && offsets_valid(tensor, data_size_);
  }

  // Entries mostly share one dtype: the JSON conversion, which alone knows
  // the names, runs once per change of name.
  SafetensorsDtype dtype_named(std::string_view name) {
    if (!last_dtype_ || name != last_dtype_->first) {
      SafetensorsDtype dtype = SafetensorsDtype::Invalid;
      from_json(nlohmann::json(std::string(name)), dtype);
      last_dtype_.emplace(std::string(name), dtype);
    }
    return last_dtype_->second;
  }

  char const* at_;
  char const* end_;
  uint64_t data_size_;
  std::vector<uint64_t> numbers_;
  std::optional<std::pair<std::string, SafetensorsDtype>> last_dtype_;
};

}  // namespace

std::optional<Entries> read_plain_header(std::string_view text, uint64_t data_size) {
  return PlainScan(text, data_size).header();
}

}  // namespace kivo::mox_api::safetensors_internal
