/*
 * Splits identifiers into words and rebuilds them in another case, and offers small helpers that
 * replace part of a string, format sizes and durations, and spell out NUL bytes. The case
 * functions all run on for_each_word, which passes views into the input to a callback, so text is
 * copied only when the result is built. They differ in how they join words and in what an empty
 * word does. No state is kept between calls.
 */
#include "qvbase/strings/Strings"

#include <charconv>
#include <cstdint>

#include "qvbase/types/Crash"
#include "qvbase/types/SourceLocation"
#include "qvbase/types/Span"

namespace qv {
namespace {

// ASCII-only classification: the locale must not change identifiers.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Every byte outside ASCII letters and digits counts, including each byte of a multi-byte UTF-8
// character.
bool is_separator(char c) { return !is_lower(c) && !is_upper(c) && !is_digit(c); }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `on_word(word)` for every word and `on_word({})` for every empty chunk
// (two separators in a row, or a leading one). The final byte of the text, and
// of what remains after each separator, is never treated as a separator, so a
// trailing separator stays part of the last word.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  std::string_view rest = text;
  for (;;) {
    std::size_t cut = std::string_view::npos;
    // Writing `i + 1 < size` rather than `i < size - 1` keeps an empty text from wrapping the
    // unsigned size. In "a_" only the 'a' is tested, so the whole text is one word.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (is_separator(rest[i])) {
        cut = i;
        break;
      }
    }
    std::string_view chunk = rest.substr(0, cut);
    if (chunk.size() <= 1) {
      on_word(chunk);
    } else {
      enum class Class { kNone, kLower, kUpper };
      Class cls = Class::kNone;
      std::size_t start = 0;
      for (std::size_t i = 1; i < chunk.size(); ++i) {
        char prev = chunk[i - 1];
        char cur = chunk[i];
        // `cls` describes `prev` and `before` the character ahead of it. A digit leaves `cls` as
        // it was, so "ab1C" still splits into "ab1" and "C".
        Class before = cls;
        if (is_lower(prev)) {
          cls = Class::kLower;
        } else if (is_upper(prev)) {
          cls = Class::kUpper;
        }
        if (cls == Class::kLower && is_upper(cur)) {
          on_word(chunk.substr(start, i - start));
          start = i;
          cls = Class::kNone;
        } else if (cls == Class::kUpper && before == Class::kUpper && is_lower(cur)) {
          // A run of capitals followed by a lower-case letter: the last
          // capital starts the next word ("XMLParser" -> "XML", "Parser").
          on_word(chunk.substr(start, i - 1 - start));
          start = i - 1;
          cls = Class::kNone;
        }
      }
      on_word(chunk.substr(start));
    }
    if (cut == std::string_view::npos) return;
    rest = rest.substr(cut + 1);
  }
}

void append_mapped(std::string& out, std::string_view word, char (*map)(char)) {
  for (char c : word) out.push_back(map(c));
}

// Only the first letter changes; the rest keeps its case, so "XML" stays "XML".
void append_capitalised(std::string& out, std::string_view word) {
  if (word.empty()) return;
  out.push_back(to_upper(word[0]));
  out.append(word.substr(1));
}

std::string to_snake_like(std::string_view text, char (*map)(char)) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  // Empty words still get their underscore, so "a__b" keeps both and "_a" keeps its leading one.
  for_each_word(text, [&](std::string_view word) {
    if (!first) out.push_back('_');
    first = false;
    append_mapped(out, word, map);
  });
  return out;
}

// Appends `value` in fixed notation with two decimals, independent of locale.
void append_fixed2(std::string& out, double value) {
  char buf[400];  // holds any finite double in fixed notation
  // The largest double has 309 digits before the point; a sign, the point and two decimals make
  // 313 characters, so the buffer cannot run out and the error code is not consulted.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

}  // namespace

std::string to_pascal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view word) { append_capitalised(out, word); });
  return out;
}

std::string to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_word(text, [&](std::string_view word) {
    // Skipping empty words before looking at `first` keeps a leading separator from using it up:
    // "_foo_bar" becomes "fooBar". The first real word is copied with its case unchanged.
    if (word.empty()) return;
    if (first) {
      out.append(word);
      first = false;
    } else {
      append_capitalised(out, word);
    }
  });
  return out;
}

std::string to_snake(std::string_view text) { return to_snake_like(text, to_lower); }

std::string to_screaming_snake(std::string_view text) { return to_snake_like(text, to_upper); }

std::string& replace_substring_in_place(std::string& buf, std::string_view replacement,
                                        std::size_t pos, std::size_t count) {
  std::size_t const size = buf.size();
  bool const to_end = count == std::string::npos;
  // Testing `pos` first keeps `size - pos` from wrapping, and comparing against that difference
  // avoids an overflowing `pos + count`. `pos == size` is allowed and appends.
  if (pos > size || (!to_end && count > size - pos)) {
    span_internal::bounds_check_fail(size, pos, count, SourceLocation::current());
  }
  // An empty replacement is let through wherever it points, as it has no bytes to overlap with
  // `buf`.
  if (!replacement.empty() && replacement.data() >= buf.data() &&
      replacement.data() < buf.data() + size) {
    qvbase_internal::crash("cannot pass substring of buf as the replacement",
                           SourceLocation::current());
  }
  buf.replace(pos, to_end ? size - pos : count, replacement);
  return buf;
}

std::string readable_bytes(unsigned long bytes) {
  double const kb = static_cast<double>(bytes) / 1024;
  double const mb = kb / 1024;
  double const gb = mb / 1024;
  std::string out;
  // The comparisons are strict, so an exact unit stays in the smaller one: 1024 gives "1024 B",
  // 1536 gives "1.50 KB", and 1048576 gives "1024.00 KB".
  if (gb > 1.0) {
    append_fixed2(out, gb);
    out += " GB";
  } else if (mb > 1.0) {
    append_fixed2(out, mb);
    out += " MB";
  } else if (kb > 1.0) {
    append_fixed2(out, kb);
    out += " KB";
  } else {
    out += std::to_string(bytes);
    out += " B";
  }
  return out;
}

std::string readable_duration(double seconds) {
  auto emit = [](double value, char const* unit) {
    std::string out;
    append_fixed2(out, value);
    out += unit;
    return out;
  };
  // Units are tried from largest to smallest with strict comparisons: 90 gives "1.50 min", but 60
  // gives "60.00 sec". Zero passes every test and ends as "0.00 ns".
  if (seconds / 3600 > 1.0) return emit(seconds / 3600, " hr");
  if (seconds / 60 > 1.0) return emit(seconds / 60, " min");
  if (seconds > 1.0) return emit(seconds, " sec");
  if (seconds * 1000 > 1.0) return emit(seconds * 1000, " ms");
  if (seconds * 1000000 > 1.0) return emit(seconds * 1000000, " us");
  return emit(seconds * 1000000000, " ns");
}

// Each NUL grows from one byte to six characters, so the three bytes 'a', NUL, 'b' become eight
// and the result can outgrow the reserved size. Existing backslashes are not escaped, so the
// original cannot always be recovered.
std::string nul_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\\u0000";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv
