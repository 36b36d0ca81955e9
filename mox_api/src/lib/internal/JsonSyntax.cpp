/*
 * Checks that a text is JSON without building a document from it, and throws the same kinds of
 * nlohmann::json exceptions as a parse would. Control runs in three layers: parse_value() pulls
 * tokens through get_token(), scan() picks the helper for each token, and the helpers pull bytes
 * through get(). All three share the position counters and the token range, which the error
 * messages are built from. Numbers go through json_number(), which decides between integer and
 * float. ill_formed_utf8_stop() repeats a failed check to learn where a bad UTF-8 sequence began.
 */
#include "mox_api/src/lib/internal/JsonSyntax"

#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "mox_api/src/lib/internal/JsonErrors"

namespace kivo::mox_api::json_internal {
namespace {

using json = nlohmann::json;
using TokenType = nlohmann::detail::lexer_base<json>::token_type;

// Bytes are widened through unsigned char to 0..255, so this negative value cannot be confused
// with a byte, not even 0xFF.
constexpr int kEof = std::char_traits<char>::eof();

// The lexer's texts for a control character inside a string, by character.
constexpr std::array<const char*, 32> kControlCharacterErrors = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

// The library's messages show each byte below 0x20 of the input they quote
// as "<U+00XX>".
void append_escaped(std::string& out, std::string_view bytes) {
  for (char const c : bytes) {
    auto const byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchanged here, so the result may still hold ill-formed UTF-8.
    if (byte > 0x1F) {
      out.push_back(c);
      continue;
    }
    // "<U+000A>" is eight characters, and the ninth place holds the terminator that snprintf
    // writes.
    std::array<char, 9> escaped{};
    (void)std::snprintf(escaped.data(), escaped.size(), "<U+%.4X>", byte);
    out += escaped.data();
  }
}

// `input` as the library quotes it, then `after` (the rest of the message),
// cut as cut_quoted_input cuts the whole message, without copying more of
// the input than the cut keeps.
std::string quoted_input(std::string_view input, std::string_view after) {
  // A short input can still grow past the limit, since each control byte becomes eight characters
  // and `after` is added. So the size is tested again once the whole text is built.
  if (input.size() <= kQuotedWhole) {
    std::string rest;
    append_escaped(rest, input);
    rest += after;
    return rest.size() <= kQuotedWhole ? rest : cut_rest(rest, rest.size(), rest);
  }
  // The length the full message part would have, needed for the count of cut bytes. An escaped
  // byte takes eight characters instead of one, hence 7 more each: two newlines in the input add
  // 14.
  uint64_t length = input.size() + after.size();
  for (char const c : input) length += static_cast<unsigned char>(c) <= 0x1F ? 7 : 0;
  std::string head;
  // One byte more than the head keeps, because cut_rest() looks at head[kQuotedHead] to see
  // whether the cut would split a UTF-8 sequence.
  append_escaped(head, input.substr(0, kQuotedHead + 1));
  std::string tail;
  // Escaping only lengthens, so these bytes give at least the kQuotedTail characters that
  // cut_rest() reads back from the end. With `after` appended, the end of the message survives the
  // cut.
  append_escaped(tail, input.substr(input.size() - kQuotedTail));
  tail += after;
  return cut_rest(head, length, tail);
}

// The library's parser and lexer (nlohmann/detail/input/parser.hpp and
// lexer.hpp), step for step, on the same counters, reading the text in
// place. What the library's lexer keeps of its input (the token it scans,
// and everything read since the last string or number began, for its
// messages) is a range of the text here; a number is converted only to see
// whether it overflows.
class SyntaxChecker {
 public:
  // Only a view is kept, so the text must outlive the checker. Nothing sets the counters back, so
  // one checker serves one run().
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  // After run() threw a parse error: where the sequence the lexer stopped
  // at begins when that sequence is not UTF-8, and the error's position.
  std::optional<size_t> ill_formed_lead() const { return ill_formed_lead_; }
  // Counts bytes read, so it is the 1-based place of the byte last read. A stop at the end of the
  // text gives its size plus one.
  size_t error_byte() const { return position_.chars_read_total; }

  // parse_value() expects its first token already fetched and leaves the last token of the value
  // in last_token_. The next get_token() must therefore give the end, which is how "1 2" is
  // refused. The final note_run() measures the last run, which no later reset() would close.
  JsonSyntaxFacts run() {
    get_token();
    parse_value();
    if (get_token() != TokenType::end_of_input) fail(TokenType::end_of_input, "value");
    note_run();
    return facts_;
  }

 private:
  // ---- the parser (sax_parse_internal, then the strict end)

  void parse_value() {
    // The nesting is kept in this vector and not in recursive calls, so deep input costs heap
    // memory and not call stack. For "[1,2]" one true is pushed at "[", both numbers are checked
    // under it, and "]" pops it, after which the empty stack ends the loop.
    std::vector<bool> states;  // per open container: true for an array
    // Set when a container has just closed. The container is then itself a finished value, and
    // last_token_ is its closing bracket, which the switch would reject as the start of a value.
    bool skip_to_state_evaluation = false;
    while (true) {
      if (!skip_to_state_evaluation) {
        switch (last_token_) {
          case TokenType::begin_object:
            // An empty object is complete at once: break leaves the switch for the state
            // evaluation below, with nothing pushed that would need popping.
            if (get_token() == TokenType::end_object) break;
            if (last_token_ != TokenType::value_string) fail(TokenType::value_string, "object key");
            if (get_token() != TokenType::name_separator) fail(TokenType::name_separator, "object separator");
            states.push_back(false);
            // Fetches the first token of the member's value, which the next turn of the loop
            // examines.
            get_token();
            continue;
          case TokenType::begin_array:
            if (get_token() == TokenType::end_array) break;
            states.push_back(true);
            // The test for "]" has already fetched the first element's token, so another
            // get_token() here would skip it.
            continue;
          case TokenType::value_float:
            // A number too large for a double, such as 1e999, is converted to infinity. It is
            // correct syntax, so it raises out_of_range and not a parse error.
            if (!std::isfinite(number_float_)) overflow();
            break;
          case TokenType::literal_false:
          case TokenType::literal_null:
          case TokenType::literal_true:
          case TokenType::value_integer:
          case TokenType::value_string:
          case TokenType::value_unsigned:
            break;
          case TokenType::parse_error:
            // The scanner has already set its own message, so no expected token is named. fail()
            // does not return, so control does not run on into default.
            fail(TokenType::uninitialized, "value");
          default:
            fail(TokenType::literal_or_value, "value");
        }
      } else {
        skip_to_state_evaluation = false;
      }
      // The outermost value is finished. Otherwise the innermost container decides which token may
      // follow.
      if (states.empty()) return;
      if (states.back()) {
        if (get_token() == TokenType::value_separator) {
          // The token after the comma must start a value. In "[1,]" it is "]", which the next turn
          // refuses in the default case.
          get_token();
          continue;
        }
        if (last_token_ != TokenType::end_array) fail(TokenType::end_array, "array");
        states.pop_back();
        skip_to_state_evaluation = true;
        continue;
      }
      if (get_token() == TokenType::value_separator) {
        // After a comma an object needs another key, so "{\"a\":1,}" fails here on the closing
        // brace.
        if (get_token() != TokenType::value_string) fail(TokenType::value_string, "object key");
        if (get_token() != TokenType::name_separator) fail(TokenType::name_separator, "object separator");
        get_token();
        continue;
      }
      if (last_token_ != TokenType::end_object) fail(TokenType::end_object, "object");
      states.pop_back();
      skip_to_state_evaluation = true;
    }
  }

  // The token is stored as well as returned, because exception_message() reads last_token_ to say
  // what was found.
  TokenType get_token() { return last_token_ = scan(); }

  [[noreturn]] void fail(TokenType expected, std::string_view context) {
    throw json::parse_error::create(101, position_, exception_message(expected, context), nullptr);
  }

  [[noreturn]] void overflow() {
    // scan_number() has given back the byte after the number by now, so the quoted range is
    // exactly the number.
    throw json::out_of_range::create(406, "number overflow parsing '" + quoted_input(token_input(), "'"), nullptr);
  }

  // There are two forms. After a scanner error it gives error_message_ and the input last read;
  // otherwise it names the unexpected token. The expected token closes both, unless `expected` is
  // uninitialized.
  std::string exception_message(TokenType expected, std::string_view context) const {
    std::string message = "syntax error ";
    if (!context.empty()) message.append("while parsing ").append(context).append(" ");
    message += "- ";
    std::string expecting;
    if (expected != TokenType::uninitialized) {
      expecting.append("; expected ").append(nlohmann::detail::lexer_base<json>::token_type_name(expected));
    }
    if (last_token_ == TokenType::parse_error) {
      message.append(error_message_).append("; last read: '");
      // The closing quote and the expected token are passed in as `after`, so that they count
      // towards the length limit and stay at the end when the input is cut.
      message += quoted_input(token_input(), "'" + expecting);
    } else {
      message.append("unexpected ").append(nlohmann::detail::lexer_base<json>::token_type_name(last_token_));
      message += expecting;
    }
    return message;
  }

  // ---- the lexer's input: the counters of get() and unget(), and the range
  // of the text its token string holds

  int get() {
    // The position counters advance at the end of the text too, while token_end_ does not, so the
    // token range stays inside text_.
    ++position_.chars_read_total;
    ++position_.chars_read_current_line;
    // After unget() the byte in current_ is given a second time and next_ stays where it is.
    if (next_unget_) {
      next_unget_ = false;
    } else {
      current_ = next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : kEof;
    }
    if (current_ != kEof) ++token_end_;
    if (current_ == '\n') {
      ++position_.lines_read;
      position_.chars_read_current_line = 0;
    }
    return current_;
  }

  // Takes back one get(); a second call before the next get() would count back twice for a single
  // byte. For a newline the line count goes back but the column stays 0, and reading the newline
  // again sets both right.
  void unget() {
    next_unget_ = true;
    --position_.chars_read_total;
    if (position_.chars_read_current_line == 0) {
      if (position_.lines_read > 0) --position_.lines_read;
    } else {
      --position_.chars_read_current_line;
    }
    if (current_ != kEof) --token_end_;
  }

  // A string or number begins with the byte just read: the token string
  // starts over there.
  void reset() {
    // The old run must be measured before token_start_ moves. It includes the byte just read, so
    // in the array text "[12, 3]" the run from "1" up to "3" counts as 5 bytes.
    note_run();
    token_start_ = token_end_ - 1;
  }

  void note_run() {
    if (token_end_ - token_start_ > facts_.longest_lexer_run) facts_.longest_lexer_run = token_end_ - token_start_;
  }

  std::string_view token_input() const { return text_.substr(token_start_, token_end_ - token_start_); }

  // ---- the lexer (scan and its helpers)

  TokenType error(const char* message) {
    error_message_ = message;
    return TokenType::parse_error;
  }

  TokenType scan() {
    // The counter is 0 only before the first read, so a byte order mark is accepted only at the
    // very start. Elsewhere its bytes are an invalid literal, unless they stand in a string.
    if (position_.chars_read_total == 0 && !skip_bom()) return error("invalid BOM; must be 0xEF 0xBB 0xBF if given");
    skip_whitespace();
    switch (current_) {
      case '[':
        return TokenType::begin_array;
      case ']':
        return TokenType::end_array;
      case '{':
        return TokenType::begin_object;
      case '}':
        return TokenType::end_object;
      case ':':
        return TokenType::name_separator;
      case ',':
        return TokenType::value_separator;
      case 't':
        return scan_literal("true", TokenType::literal_true);
      case 'f':
        return scan_literal("false", TokenType::literal_false);
      case 'n':
        return scan_literal("null", TokenType::literal_null);
      case '\"':
        return scan_string();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scan_number();
      // A NUL byte outside a string counts as the end of the input, so run() finishes there
      // without looking at what follows it.
      case '\0':
      case kEof:
        return TokenType::end_of_input;
      default:
        return error("invalid literal");
    }
  }

  bool skip_bom() {
    // A first byte of 0xEF commits to the whole mark: if either following byte differs, the text
    // is refused. Any other first byte is given back for skip_whitespace() to read.
    if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
    unget();
    return true;
  }

  void skip_whitespace() {
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
  }

  TokenType scan_literal(std::string_view literal, TokenType type) {
    // Starts at 1 because scan() has already matched the first letter. The byte after the literal
    // is not read, so in "truex" the "x" fails as a token of its own.
    for (size_t i = 1; i < literal.size(); ++i) {
      if (get() != literal[i]) return error("invalid literal");
    }
    return type;
  }

  // Reads four hex digits, highest first, or returns -1 at the first byte that is none, the end of
  // the text included. For "00e9" the digits 0, 0, 14 and 9 give 14 * 16 + 9 = 233, which is
  // U+00E9.
  int get_codepoint() {
    int codepoint = 0;
    for (unsigned const factor : {12u, 8u, 4u, 0u}) {
      get();
      unsigned digit = 0;
      if (current_ >= '0' && current_ <= '9') {
        digit = static_cast<unsigned>(current_) - 0x30u;
      } else if (current_ >= 'A' && current_ <= 'F') {
        digit = static_cast<unsigned>(current_) - 0x37u;
      } else if (current_ >= 'a' && current_ <= 'f') {
        digit = static_cast<unsigned>(current_) - 0x57u;
      } else {
        return -1;
      }
      codepoint += static_cast<int>(digit << factor);
    }
    return codepoint;
  }

  // `ranges` is a flat list of lower and upper bounds, one pair per continuation byte, so its
  // length must be even. The end of the text is below each lower bound, so a sequence cut short is
  // ill-formed too.
  bool next_byte_in_range(std::initializer_list<int> ranges) {
    // Taken before the loop reads on: token_end_ is now just past the lead byte, so this is the
    // lead byte's offset in the text.
    size_t const lead = token_end_ - 1;
    for (auto range = ranges.begin(); range != ranges.end(); range += 2) {
      get();
      if (current_ < range[0] || current_ > range[1]) {
        ill_formed(lead);
        return false;
      }
    }
    return true;
  }

  // The lexer stops inside a string at a byte that cannot go on: the
  // sequence that begins at `lead` is not UTF-8.
  TokenType ill_formed(size_t lead) {
    ill_formed_lead_ = lead;
    return error("invalid string: ill-formed UTF-8 byte");
  }

  TokenType scan_escape() {
    switch (get()) {
      case '\"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return TokenType::value_string;
      case 'u': {
        int const codepoint1 = get_codepoint();
        if (codepoint1 == -1) return error("invalid string: '\\u' must be followed by 4 hex digits");
        if (0xD800 <= codepoint1 && codepoint1 <= 0xDBFF) {
          // The && stops at the first mismatch, so the counters and the quoted input end at the
          // byte that broke the pair.
          if (!(get() == '\\' && get() == 'u')) {
            return error("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          }
          int const codepoint2 = get_codepoint();
          if (codepoint2 == -1) return error("invalid string: '\\u' must be followed by 4 hex digits");
          if (!(0xDC00 <= codepoint2 && codepoint2 <= 0xDFFF)) {
            return error("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          }
        } else if (0xDC00 <= codepoint1 && codepoint1 <= 0xDFFF) {
          return error("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        }
        return TokenType::value_string;
      }
      default:
        return error("invalid string: forbidden character after backslash");
    }
  }

  // One character of a string after its first byte; value_string when it is
  // good, parse_error when not, end_of_input at the closing quote.
  TokenType scan_string_character() {
    int const c = get();
    // This test must come before the one for control characters: the end value is negative, would
    // pass c <= 0x1F, and would then index far outside the table.
    if (c == kEof) return error("invalid string: missing closing quote");
    if (c == '\"') return TokenType::end_of_input;
    if (c == '\\') return scan_escape();
    if (c <= 0x1F) return error(kControlCharacterErrors[static_cast<size_t>(c)]);
    if (c <= 0x7F) return TokenType::value_string;
    bool good = true;
    if (c >= 0xC2 && c <= 0xDF) {
      good = next_byte_in_range({0x80, 0xBF});
    } else if (c == 0xE0) {
      // The narrower first ranges here and below shut out overlong forms (0xE0, 0xF0), surrogates
      // (0xED) and code points past U+10FFFF (0xF4). For example 0xE0 0x80 fails, because the
      // second byte must be at least 0xA0.
      good = next_byte_in_range({0xA0, 0xBF, 0x80, 0xBF});
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      good = next_byte_in_range({0x80, 0xBF, 0x80, 0xBF});
    } else if (c == 0xED) {
      good = next_byte_in_range({0x80, 0x9F, 0x80, 0xBF});
    } else if (c == 0xF0) {
      good = next_byte_in_range({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
    } else if (c >= 0xF1 && c <= 0xF3) {
      good = next_byte_in_range({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
    } else if (c == 0xF4) {
      good = next_byte_in_range({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
    } else {
      // Left over are 0x80..0xC1 and 0xF5..0xFF, which cannot begin a sequence, so the byte just
      // read is itself the lead to report.
      return ill_formed(token_end_ - 1);
    }
    return good ? TokenType::value_string : TokenType::parse_error;
  }

  // Reads the run of printable ASCII bytes next in a string (no quote, no
  // backslash) at once: get() for each would do the same.
  void skip_plain_run() {
    // With a byte given back, get() would return that one first, so reading ahead from next_ would
    // break the order.
    if (next_unget_) return;
    size_t end = next_;
    while (end < text_.size()) {
      auto const c = static_cast<unsigned char>(text_[end]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++end;
    }
    size_t const run = end - next_;
    if (run == 0) return;
    // These updates stand for `run` calls of get(). The line count needs none, because a newline
    // is below 0x20 and ends the run.
    position_.chars_read_total += run;
    position_.chars_read_current_line += run;
    token_end_ += run;
    next_ = end;
    current_ = static_cast<unsigned char>(text_[end - 1]);
  }

  TokenType scan_string() {
    reset();
    while (true) {
      skip_plain_run();
      // The plain run stops at a byte that needs a decision or at the end of the text, and this
      // call handles either. On an error the range ends with the last byte read, so the message
      // shows the one that failed.
      TokenType const step = scan_string_character();
      if (step == TokenType::end_of_input) return TokenType::value_string;
      if (step == TokenType::parse_error) return step;
    }
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  // The number's states, as the library's goto labels.
  enum class NumberState { kMinus, kZero, kAny1, kDecimal1, kDecimal2, kExponent, kSign, kAny2, kDone };

  // Walks the JSON number grammar one byte at a time. "-12.5e3" goes through kMinus, kAny1,
  // kDecimal1, kDecimal2, kExponent and kAny2 to kDone. An error returns before unget(), so the
  // offending byte stays in the quoted input.
  TokenType scan_number() {
    reset();
    TokenType type = TokenType::value_unsigned;
    NumberState state = current_ == '-' ? NumberState::kMinus : current_ == '0' ? NumberState::kZero : NumberState::kAny1;
    while (state != NumberState::kDone) {
      switch (state) {
        case NumberState::kMinus:
          type = TokenType::value_integer;
          get();
          if (!digit(current_)) return error("invalid number; expected digit after '-'");
          state = current_ == '0' ? NumberState::kZero : NumberState::kAny1;
          break;
        case NumberState::kZero:
        case NumberState::kAny1:
          get();
          // More digits are taken only in kAny1. After a leading zero the number ends, so "01"
          // gives the token 0 followed by a second number, which the parser refuses.
          if (state == NumberState::kAny1 && digit(current_)) break;
          state = current_ == '.'                     ? NumberState::kDecimal1
                  : current_ == 'e' || current_ == 'E' ? NumberState::kExponent
                                                        : NumberState::kDone;
          break;
        case NumberState::kDecimal1:
          type = TokenType::value_float;
          get();
          if (!digit(current_)) return error("invalid number; expected digit after '.'");
          state = NumberState::kDecimal2;
          break;
        case NumberState::kDecimal2:
          get();
          if (digit(current_)) break;
          state = current_ == 'e' || current_ == 'E' ? NumberState::kExponent : NumberState::kDone;
          break;
        case NumberState::kExponent:
          type = TokenType::value_float;
          get();
          if (current_ == '+' || current_ == '-') {
            state = NumberState::kSign;
          } else if (digit(current_)) {
            state = NumberState::kAny2;
          } else {
            return error("invalid number; expected '+', '-', or digit after exponent");
          }
          break;
        case NumberState::kSign:
          get();
          if (!digit(current_)) return error("invalid number; expected digit after exponent sign");
          state = NumberState::kAny2;
          break;
        case NumberState::kAny2:
          get();
          if (!digit(current_)) state = NumberState::kDone;
          break;
        case NumberState::kDone:
          break;
      }
    }
    // The end of a number shows only in the byte after it. That byte belongs to the next token and
    // must leave the range before the conversion.
    unget();
    json const value = json_number(token_input());
    // Asks the converted value and not the spelling: an integer too large for 64 bits comes back
    // as a float and is reported as one, so that parse_value() tests it for overflow.
    if (!value.is_number_float()) return type;
    number_float_ = value.get<double>();
    return TokenType::value_float;
  }

  std::string_view text_;
  size_t next_ = 0;  // the next byte the input gives
  int current_ = kEof;
  bool next_unget_ = false;
  nlohmann::detail::position_t position_{};
  size_t token_start_ = 0;  // the token string: text_[token_start_, token_end_)
  size_t token_end_ = 0;
  const char* error_message_ = "";
  TokenType last_token_ = TokenType::uninitialized;
  double number_float_ = 0;
  // Set only by ill_formed(), that is, for a stop inside a string. A non-ASCII byte outside a
  // string is an invalid literal and leaves this empty.
  std::optional<size_t> ill_formed_lead_;
  JsonSyntaxFacts facts_;
};

}  // namespace

JsonSyntaxFacts check_json_syntax(std::string_view text) { return SyntaxChecker(text).run(); }

// `text` must be the same text whose parse failed, and `error_byte` the position from that error.
// The text is checked again from the start, so the cost is that of another full check up to the
// stop.
std::optional<uint64_t> ill_formed_utf8_stop(std::string_view text, size_t error_byte) {
  SyntaxChecker checker(text);
  try {
    (void)checker.run();
  } catch (json::parse_error const&) {
    // Answers only if this run stopped at the same byte; a different stop says nothing about the
    // caller's error. A number overflow or a clean run gives nothing either.
    if (checker.error_byte() == error_byte) return checker.ill_formed_lead();
  } catch (json::exception const&) {
  }
  return std::nullopt;
}

// Tries an integer first and falls back to double: "18446744073709551615" fits in uint64_t, while
// one more gives a float of about 1.8e19. The token must be a complete, non-empty JSON number,
// since front() is read and the end of the conversion is not checked.
json json_number(std::string_view token) {
  // The library converts a copy of the token whose '.' is the locale's
  // decimal point.
  std::array<char, 64> small{};
  std::string large;
  char* copy = small.data();
  // The copy also supplies the terminator that the strto functions need, as the token is a view
  // into a longer text. 63 characters plus the terminator fit in `small`; from 64 on the string is
  // used.
  if (token.size() >= small.size()) {
    large.assign(token);
    copy = large.data();
  } else {
    std::memcpy(copy, token.data(), token.size());
    copy[token.size()] = '\0';
  }
  bool integral = true;
  for (size_t i = 0; i < token.size(); ++i) {
    if (copy[i] == '.') {
      lconv const* locale = std::localeconv();
      copy[i] = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    }
    // Looks at the token and not at the copy, where the point may just have been replaced by the
    // locale's character.
    integral = integral && token[i] != '.' && token[i] != 'e' && token[i] != 'E';
  }
  char* end = nullptr;
  // The strto functions set errno on overflow but do not clear it, so an old value would look like
  // an overflow.
  errno = 0;
  // The sign is tested because strtoull accepts a minus and wraps the value without an error: "-1"
  // would become the largest unsigned number.
  if (integral && token.front() != '-') {
    unsigned long long const value = std::strtoull(copy, &end, 10);
    if (errno == 0) return json(static_cast<uint64_t>(value));
  } else if (integral) {
    long long const value = std::strtoll(copy, &end, 10);
    if (errno == 0) return json(static_cast<int64_t>(value));
  }
  // Reached by fractions, exponents and integers that did not fit. A value beyond the range of
  // double becomes infinity here without an error, and the caller has to test for it.
  return json(std::strtod(copy, &end));
}

}  // namespace kivo::mox_api::json_internal
