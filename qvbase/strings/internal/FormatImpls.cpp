#include "qvbase/strings/internal/FormatImpls"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "qvbase/types/Crash"

namespace qv::format_internal {

// ---------------------------------------------------------------------------
// Buffer

void Buffer::write(std::string_view text) {
  while (!text.empty()) {
    std::size_t const newline = text.find('\n');
    std::string_view const piece = text.substr(0, newline);
    if (!piece.empty()) {
      write_indent();
      target->append(piece);
    }
    if (newline == std::string_view::npos) return;
    target->push_back('\n');
    at_line_start = true;
    text.remove_prefix(newline + 1);
  }
}

void Buffer::write_indent() {
  if (!at_line_start) return;
  if (depth > 0) target->append(static_cast<std::size_t>(depth) * 4, ' ');
  at_line_start = false;
}

std::string Buffer::to_string() {
  if (target == &own) {
    std::string out = std::move(own);
    own.clear();
    return out;
  }
  if (target->size() < base) {
    throw std::out_of_range("qv::format_internal::Buffer::to_string: target shorter than where writing began");
  }
  std::string out = target->substr(base);
  target = &own;
  base = 0;
  return out;
}

// ---------------------------------------------------------------------------
// Interpolation

namespace {

[[noreturn]] void invalid_index(std::string_view content, SourceLocation where) {
  std::string message = "invalid index: `";
  message.append(content);
  message.push_back('`');
  qvbase_internal::crash(message, where);
}

// The whole content must be decimal digits whose value fits in 64 bits.
std::uint64_t parse_index(std::string_view content, SourceLocation where) {
  for (char c : content) {
    if (c < '0' || c > '9') invalid_index(content, where);
  }
  std::uint64_t index = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), index, 10);
  if (ec != std::errc() || end != content.data() + content.size()) invalid_index(content, where);
  return index;
}

// Appends a run that holds no newline, after any pending indentation.
inline void append_run(Buffer& out, char const* begin, char const* end) {
  if (begin == end) return;
  pending_indent(out);
  out.target->append(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

void interpolate(Buffer& out, std::string_view fmt, span<FnRef<void()> const> args, SourceLocation where) {
  std::uint64_t next_automatic = 0;
  char const* p = fmt.data();
  char const* const end = p + fmt.size();
  // One pass: literal runs are copied whole; a newline ends a run so that the
  // next line gets its indentation, as Buffer::write would give it.
  char const* run = p;
  while (p != end) {
    char const c = *p;
    if (c != '{' && c != '}' && c != '\n') {
      ++p;
      continue;
    }
    append_run(out, run, p);
    if (c == '\n') {
      out.target->push_back('\n');
      out.at_line_start = true;
      run = ++p;
      continue;
    }
    if (c == '}') {
      if (p + 1 == end || p[1] != '}') qvbase_internal::crash("unopened }; use }} instead", where);
      run = p + 1;  // the second brace starts the next run
      p += 2;
      continue;
    }
    // c == '{'
    if (p + 1 != end && p[1] == '{') {
      run = p + 1;
      p += 2;
      continue;
    }
    // Most placeholders are a bare "{}": no library call to find their end.
    char const* close = p + 1 != end && p[1] == '}'
                            ? p + 1
                            : static_cast<char const*>(std::memchr(p + 1, '}', static_cast<std::size_t>(end - (p + 1))));
    if (close == nullptr) qvbase_internal::crash("unclosed {; use {{ instead", where);
    std::string_view const content(p + 1, static_cast<std::size_t>(close - (p + 1)));
    std::uint64_t const index = content.empty() ? next_automatic++ : parse_index(content, where);
    args.at(index, where)();
    run = p = close + 1;
  }
  append_run(out, run, p);
}

// ---------------------------------------------------------------------------
// Structured blocks

void start_struct(Buffer& out, FormatBlockConfig const& config, std::size_t& start) {
  if (!config.name.empty()) out.write(config.name);
  if (config.spaced == 1 && !config.name.empty() && !config.open.empty()) out.write(" ");
  out.write(config.open);
  start = out.position();
  ++out.depth;
}

void write_field(Buffer& out, FormatBlockConfig const& config, bool compact, bool& first, std::string_view name) {
  if (!first) {
    out.write(compact ? ", " : ",\n");
  } else if (!compact) {
    out.write("\n");
  } else if (config.spaced == 1) {
    out.write(" ");
  }
  first = false;
  if (!name.empty()) {
    out.write(name);
    out.write(": ");
  }
}

void end_struct(Buffer& out, FormatBlockConfig const& config, bool compact, std::size_t start) {
  --out.depth;
  if (out.position() != start) {
    if (!compact) {
      out.write(",\n");
    } else if (config.spaced == 1 && !config.close.empty()) {
      out.write(" ");
    }
  }
  out.write(config.close);
}

// ---------------------------------------------------------------------------
// Numbers. Everything goes through std::to_chars / std::from_chars, which never
// consult the C locale.

namespace {

// Copies `text` to out[pos...]; a span too small ends the process with the
// bounds message.
std::size_t put(span<char> out, std::size_t pos, std::string_view text) {
  span<char> const dst = out.subspan(pos, text.size());
  std::memcpy(dst.data(), text.data(), text.size());
  return pos + text.size();
}

// Checks room for `count` more characters at `pos` without letting a huge
// count pass for "up to the end".
span<char> room(span<char> out, std::size_t pos, std::uint64_t count) {
  if (pos > out.size() || count > out.size() - pos) {
    span_internal::bounds_check_fail(out.size(), pos, count, SourceLocation::current());
  }
  return span<char>(out.data() + pos, static_cast<std::size_t>(count));
}

void to_upper(char* begin, char* end) {
  for (char* c = begin; c != end; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
}

bool is_hex(NumberFormat format) {
  return format.kind == NumberFormat::kHexLower || format.kind == NumberFormat::kHexUpper;
}

// Sign, "0x" for the hex forms, then the magnitude's digits, zero-padded on the
// left to `precision` digits.
std::size_t integer_impl(bool negative, unsigned long magnitude, NumberFormat format, span<char> out) {
  // The common case, a plain decimal with room to spare, skips the padding
  // machinery.
  if (format.kind == NumberFormat::kDecimal && format.precision <= 1 && out.size() >= 21) {
    char* p = out.data();
    if (negative) *p++ = '-';
    p = std::to_chars(p, out.data() + out.size(), magnitude).ptr;
    return static_cast<std::size_t>(p - out.data());
  }

  std::size_t pos = 0;
  if (negative) pos = put(out, pos, "-");
  if (is_hex(format)) pos = put(out, pos, "0x");

  char digits[24];
  auto const result = std::to_chars(digits, digits + sizeof digits, magnitude, is_hex(format) ? 16 : 10);
  auto const count = static_cast<std::size_t>(result.ptr - digits);
  if (format.kind == NumberFormat::kHexUpper) to_upper(digits, result.ptr);

  std::uint64_t const width = format.precision > count ? format.precision : count;
  span<char> const dst = room(out, pos, width);
  std::size_t const zeros = dst.size() - count;
  std::memset(dst.data(), '0', zeros);
  std::memcpy(dst.data() + zeros, digits, count);
  return pos + dst.size();
}

// The number of hex fraction digits that can be non-zero for a double.
constexpr std::uint64_t kHexFractionDigits = 13;

std::size_t hex_float(double value, NumberFormat format, span<char> out) {
  std::size_t pos = 0;
  if (std::signbit(value)) {
    pos = put(out, pos, "-");
    value = -value;
  }
  pos = put(out, pos, "0x");

  // "h.hhhp+d" without the prefix. Precisions beyond the digits a double has
  // only add zeros, so those zeros are written here instead of by to_chars.
  char text[64];
  std::to_chars_result result{};
  std::uint64_t extra_zeros = 0;
  if (format.precision == 0) {
    result = std::to_chars(text, text + sizeof text, value, std::chars_format::hex);
  } else {
    std::uint64_t const digits = std::min(format.precision, kHexFractionDigits);
    extra_zeros = format.precision - digits;
    result = std::to_chars(text, text + sizeof text, value, std::chars_format::hex, static_cast<int>(digits));
  }
  if (format.kind == NumberFormat::kHexUpper) to_upper(text, result.ptr);

  std::string_view const all(text, static_cast<std::size_t>(result.ptr - text));
  std::size_t const exponent = all.find_first_of("pP");
  std::string_view const mantissa = all.substr(0, exponent);
  std::string_view const tail = all.substr(exponent);

  pos = put(out, pos, mantissa);
  span<char> const zeros = room(out, pos, extra_zeros);
  std::memset(zeros.data(), '0', zeros.size());
  pos += zeros.size();
  return put(out, pos, tail);
}

// The shortest round-trip digits of a value, read off std::to_chars's
// scientific text ("-d.ddde+XX") by its fixed shape rather than searched.
struct ShortestDigits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
  std::string_view exponent_text;  // "e+XX", within the scientific text
};

template <typename T>
ShortestDigits shortest_digits(T value, char* text, std::size_t size) {
  ShortestDigits s;
  char const* const end = std::to_chars(text, text + size, value, std::chars_format::scientific).ptr;
  // The exponent: its digits at the end, after 'e' and a sign.
  char const* q = end;
  int magnitude = 0;
  int scale = 1;
  while (q[-1] != '+' && q[-1] != '-') {
    magnitude += (*--q - '0') * scale;
    scale *= 10;
  }
  s.exponent = q[-1] == '-' ? -magnitude : magnitude;
  char const* const e = q - 2;
  s.exponent_text = std::string_view(e, static_cast<std::size_t>(end - e));
  // The mantissa: one digit, then optionally a point and the others.
  char const* m = text;
  s.negative = *m == '-';
  if (s.negative) ++m;
  s.digits[s.count++] = *m++;
  if (m != e) {
    for (++m; m != e; ++m) s.digits[s.count++] = *m;
  }
  return s;
}

// A rendered decimal text, and where ".0" was added to give it a decimal
// point (npos when it had one).
struct DecimalText {
  std::size_t length = 0;
  std::size_t point_added_at = std::string_view::npos;
};

// Room that always holds a decimal text: the longest is 24 characters
// ("-1.2345678901234567e-308"), and rounded_general needs two more to add
// ".0". No more than the formatter's size hint for a number and its "{}", so
// that writing into the target does not regrow it.
constexpr std::size_t kDecimalRoom = 26;

// Renders the "%.*g" text of a value from its shortest round-trip digits, for
// a precision of at least their count: rounding to that precision gives the
// same digits, and "%g" drops trailing zeros. A text without a decimal point
// gets ".0" (before the exponent).
DecimalText general_from_digits(ShortestDigits const& s, int precision, char* out) {
  DecimalText r;
  char* p = out;
  if (s.negative) *p++ = '-';
  int const n = s.count;
  int const exponent = s.exponent;
  auto digit = [&](int i) { return i < n ? s.digits[i] : '0'; };
  auto add_fraction = [&](int from) {
    *p++ = '.';
    if (from >= n) {
      r.point_added_at = static_cast<std::size_t>(p - 1 - out);
      *p++ = '0';
    }
    for (int i = from; i < n; ++i) *p++ = s.digits[i];
  };
  if (exponent >= -4 && exponent < precision) {
    if (exponent >= 0) {
      for (int i = 0; i <= exponent; ++i) *p++ = digit(i);
      add_fraction(exponent + 1);
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
      for (int i = 0; i < n; ++i) *p++ = s.digits[i];
    }
  } else {
    *p++ = s.digits[0];
    add_fraction(1);
    std::memcpy(p, s.exponent_text.data(), s.exponent_text.size());
    p += s.exponent_text.size();
  }
  r.length = static_cast<std::size_t>(p - out);
  return r;
}

// The "%.{short}g" text when it reads back exactly (checked by reading it
// back), else the "%.{long}g" one, with ".0" added as above.
template <typename T>
DecimalText rounded_general(T value, bool full_precision, int short_digits, int long_digits, char* out) {
  auto const wide = static_cast<double>(value);
  char* const limit = out + kDecimalRoom - 2;  // room for ".0"
  bool exact = false;
  std::to_chars_result r{};
  if (!full_precision) {
    r = std::to_chars(out, limit, wide, std::chars_format::general, short_digits);
    T back{};
    auto const parsed = std::from_chars(out, r.ptr, back);
    exact = parsed.ec == std::errc() && back == value;
  }
  if (!exact) r = std::to_chars(out, limit, wide, std::chars_format::general, long_digits);
  DecimalText text{static_cast<std::size_t>(r.ptr - out)};
  std::string_view const all(out, text.length);
  if (all.find('.') != std::string_view::npos) return text;
  std::size_t const at = std::min(all.find('e'), text.length);
  std::memmove(out + at + 2, out + at, text.length - at);
  std::memcpy(out + at, ".0", 2);
  text.length += 2;
  text.point_added_at = at;
  return text;
}

// The shorter of two fixed significant-digit counts ("%.6g"/"%.9g" for float,
// "%.15g"/"%.17g" for double) that reads back exactly, with ".0" added when
// the text has no decimal point, into kDecimalRoom bytes at `out`. For normal
// values the short form reads back exactly precisely when the shortest
// round-trip digits fit in it, and it then shows those digits, so it is built
// from them instead of rounding and reading back.
template <typename T>
DecimalText decimal_text(T value, char* out) {
  constexpr int kShort = std::is_same_v<T, float> ? 6 : 15;
  constexpr int kLong = std::is_same_v<T, float> ? 9 : 17;
  char scientific[kDecimalRoom];
  ShortestDigits const s = shortest_digits(value, scientific, sizeof scientific);
  bool const full_precision = value == 0 || std::fpclassify(value) == FP_NORMAL;
  if (full_precision && s.count <= kShort) return general_from_digits(s, kShort, out);
  // Subnormals carry fewer digits than the argument above assumes, so they
  // are rounded and read back.
  return rounded_general(value, full_precision, kShort, kLong, out);
}

template <typename T>
std::size_t decimal_float(T value, span<char> out) {
  if (out.size() >= kDecimalRoom) return decimal_text(value, out.data()).length;
  // A short span gets the text piece by piece, so that the bounds failure
  // names the piece that does not fit.
  char text[kDecimalRoom];
  DecimalText const r = decimal_text(value, text);
  std::string_view const all(text, r.length);
  if (r.point_added_at == std::string_view::npos) return put(out, 0, all);
  std::size_t pos = put(out, 0, all.substr(0, r.point_added_at));
  pos = put(out, pos, ".0");
  std::string_view const tail = all.substr(r.point_added_at + 2);
  if (!tail.empty()) pos = put(out, pos, tail);
  return pos;
}

template <typename T>
std::size_t float_impl(T value, NumberFormat format, span<char> out) {
  if (std::isnan(value)) return put(out, 0, "NaN");
  if (std::isinf(value)) return put(out, 0, value > 0 ? "Infinity" : "-Infinity");
  // The hex forms render the value as a double, as the C library's "%a" does
  // for a float argument.
  if (is_hex(format)) return hex_float(static_cast<double>(value), format, out);
  return decimal_float(value, out);
}

// The renderers behind num2str, called directly so that the library's own
// calls neither go through its exported entry points nor miss inlining.
std::size_t render(long value, NumberFormat format, span<char> out) {
  // The magnitude is taken in unsigned arithmetic so that the most negative
  // value needs no special case.
  auto const magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  return integer_impl(value < 0, magnitude, format, out);
}
std::size_t render(unsigned long value, NumberFormat format, span<char> out) {
  return integer_impl(false, value, format, out);
}
std::size_t render(float value, NumberFormat format, span<char> out) { return float_impl(value, format, out); }
std::size_t render(double value, NumberFormat format, span<char> out) { return float_impl(value, format, out); }

bool is_plain_decimal(NumberFormat format) { return format.kind == NumberFormat::kDecimal && format.precision <= 1; }

// The number of decimal digits of `v`.
std::size_t decimal_width(unsigned long v) {
  static constexpr unsigned long kPowers[] = {1ul,
                                              10ul,
                                              100ul,
                                              1000ul,
                                              10000ul,
                                              100000ul,
                                              1000000ul,
                                              10000000ul,
                                              100000000ul,
                                              1000000000ul,
                                              10000000000ul,
                                              100000000000ul,
                                              1000000000000ul,
                                              10000000000000ul,
                                              100000000000000ul,
                                              1000000000000000ul,
                                              10000000000000000ul,
                                              100000000000000000ul,
                                              1000000000000000000ul,
                                              10000000000000000000ul};
  // log10(2) ~ 1233 / 4096: a guess from the bit width, one below or exact.
  // Setting the low bit changes no digit count but gives 0 its one digit.
  unsigned long const odd = v | 1;
  auto const guess = static_cast<std::size_t>(std::bit_width(odd) * 1233) >> 12;
  return guess + (odd >= kPowers[guess] ? 1 : 0);
}

// A plain decimal integer is written straight into the text, sized first.
void write_plain_decimal(Buffer& out, bool negative, unsigned long magnitude) {
  pending_indent(out);
  std::string& t = *out.target;
  std::size_t const old = t.size();
  std::size_t const width = (negative ? 1 : 0) + decimal_width(magnitude);
  t.resize(old + width);
  char* p = t.data() + old;
  if (negative) *p = '-';
  // Last digit first, from the end of the sized room.
  char* d = t.data() + old + width;
  do {
    *--d = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
}

template <typename T>
void write_number_impl(Buffer& out, T value, NumberFormat format, std::size_t reservation) {
  pending_indent(out);
  if (reservation <= 64) {
    char text[64];
    std::size_t const n = render(value, format, span<char>(text, reservation));
    out.target->append(text, n);
    return;
  }
  // Large precisions: render in place.
  std::string& t = *out.target;
  std::size_t const old = t.size();
  t.resize(old + reservation);
  std::size_t const n = render(value, format, span<char>(t.data() + old, reservation));
  t.resize(old + n);
}

}  // namespace

std::size_t num2str(long value, NumberFormat format, span<char> out) { return render(value, format, out); }
std::size_t num2str(unsigned long value, NumberFormat format, span<char> out) { return render(value, format, out); }
std::size_t num2str(float value, NumberFormat format, span<char> out) { return render(value, format, out); }
std::size_t num2str(double value, NumberFormat format, span<char> out) { return render(value, format, out); }

void write_number(Buffer& out, long value, NumberFormat format) {
  if (is_plain_decimal(format)) {
    auto const magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    return write_plain_decimal(out, value < 0, magnitude);
  }
  write_number_impl(out, value, format, number_reservation(format));
}
void write_number(Buffer& out, unsigned long value, NumberFormat format) {
  if (is_plain_decimal(format)) return write_plain_decimal(out, false, value);
  write_number_impl(out, value, format, number_reservation(format));
}
// A decimal floating-point text is written straight into the target's room
// for the longest one.
template <typename T>
void write_floating(Buffer& out, T value, NumberFormat format) {
  if (is_hex(format) || std::isnan(value) || std::isinf(value)) {
    return write_number_impl(out, value, format, is_hex(format) ? number_reservation(format) : kDecimalRoom);
  }
  pending_indent(out);
  std::string& t = *out.target;
  std::size_t const old = t.size();
  t.resize(old + kDecimalRoom);
  t.resize(old + decimal_text(value, t.data() + old).length);
}

void write_number(Buffer& out, float value, NumberFormat format) { write_floating(out, value, format); }
void write_number(Buffer& out, double value, NumberFormat format) { write_floating(out, value, format); }

// ---------------------------------------------------------------------------
// Quoting

void write_quoted(Buffer& out, std::string_view text) {
  out.write("\"");
  std::string& t = *out.target;
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '\0':
        t.append("\\0");
        break;
      case '\t':
        t.append("\\t");
        break;
      case '\n':
        t.append("\\n");
        break;
      case '"':
        t.append("\\\"");
        break;
      case '\\':
        t.append("\\\\");
        break;
      default:
        // Signed comparison: bytes from 128 up are escaped too.
        if (static_cast<signed char>(c) < 32) {
          auto const byte = static_cast<unsigned char>(c);
          char const escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
          t.append(escape, 4);
        } else {
          t.push_back(c);
        }
    }
  }
  t.push_back('"');
}

}  // namespace qv::format_internal
