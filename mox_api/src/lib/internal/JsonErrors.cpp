#include "mox_api/src/lib/internal/JsonErrors"

#include <cstdlib>
#include <optional>
#include <utility>

#include "mox_api/src/lib/internal/JsonSyntax"

namespace kivo::mox_api::json_internal {
namespace {

using json = nlohmann::json;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the quoted input of a library message starts, or npos.
size_t quoted_input_at(std::string_view message) {
  for (std::string_view opening : {std::string_view("; last read: '"), std::string_view("number overflow parsing '")}) {
    if (size_t const at = message.find(opening); at != std::string_view::npos) return at + opening.size();
  }
  return std::string_view::npos;
}

// Reads the decimal number at `at` in `text` and moves past it.
bool read_count(std::string_view text, size_t& at, size_t& out) {
  size_t const start = at;
  out = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') out = out * 10 + static_cast<size_t>(text[at++] - '0');
  return at > start;
}

// A parse error's position and what follows it: "... parse error at line L,
// column C: <what>".
bool split_parse_error(std::string_view text, size_t byte, nlohmann::detail::position_t& position, std::string& what) {
  constexpr std::string_view kLine = "parse error at line ";
  constexpr std::string_view kColumn = ", column ";
  size_t at = text.find(kLine);
  if (at == std::string_view::npos) return false;
  at += kLine.size();
  size_t line = 0;
  size_t column = 0;
  if (!read_count(text, at, line) || line == 0 || text.substr(at, kColumn.size()) != kColumn) return false;
  at += kColumn.size();
  if (!read_count(text, at, column) || text.substr(at, 2) != ": ") return false;
  position.chars_read_total = byte;
  position.chars_read_current_line = column;
  position.lines_read = line - 1;
  what = text.substr(at + 2);
  return true;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF).
size_t utf8_sequence(std::string_view text, size_t at) {
  auto const byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char const lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(text[at + i])) return 0;
  }
  return length;
}

std::string hex_byte(unsigned char value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xF];
}

// "; the byte 0xFF at offset N of the file is not UTF-8" when the parse error
// at `byte` of `text` is the lexer's stop inside a string at a sequence that
// is not UTF-8; else nothing. Decided by where the parse stopped and why,
// never by the message: that quotes the file's own bytes, which can spell
// any of the library's words.
std::string ill_formed_utf8_note(std::string_view text, size_t byte, uint64_t text_offset) {
  std::optional<uint64_t> const lead = ill_formed_utf8_stop(text, byte);
  if (!lead) return "";
  return "; the byte " + hex_byte(static_cast<unsigned char>(text[*lead])) + " at offset " +
         std::to_string(text_offset + *lead) + " of the file is not UTF-8";
}

}  // namespace

std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t const length = utf8_sequence(text, at);
    if (length == 0) {
      out += "<" + hex_byte(static_cast<unsigned char>(text[at])) + ">";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string cut_rest(std::string_view head, uint64_t length, std::string_view tail) {
  size_t h = kQuotedHead;
  while (h > 0 && continuation(head[h])) --h;
  size_t t = kQuotedTail;
  while (t > 0 && continuation(tail[tail.size() - t])) --t;
  std::string out(head.substr(0, h));
  out += "... <" + std::to_string(length - h - t) + " bytes cut> ...";
  out += tail.substr(tail.size() - t);
  return out;
}

std::string cut_text(std::string_view text) {
  if (text.size() <= kQuotedWhole) return std::string(text);
  return cut_rest(text, text.size(), text);
}

std::string quoted_name(std::string_view text) { return "\"" + cut_text(text) + "\""; }

std::string cut_quoted_input(std::string message) {
  size_t const at = quoted_input_at(message);
  if (at == std::string::npos || message.size() - at <= kQuotedWhole) return message;
  std::string_view const rest = std::string_view(message).substr(at);
  return message.substr(0, at) + cut_rest(rest, rest.size(), rest);
}

void rethrow_with_suffix(json::exception const& e, std::string_view suffix, std::string_view json_text,
                         uint64_t text_offset) {
  std::string_view const text = e.what();
  if (auto const* parse = dynamic_cast<json::parse_error const*>(&e)) {
    nlohmann::detail::position_t position;
    std::string what;
    if (!split_parse_error(text, parse->byte, position, what)) throw;  // no text of this library's JSON reading
    std::string const note = ill_formed_utf8_note(json_text, parse->byte, text_offset);
    what = well_formed_utf8(cut_quoted_input(std::move(what)));
    throw json::parse_error::create(e.id, position, what.append(note).append(suffix), nullptr);
  }
  size_t const name_end = text.find("] ");
  if (name_end == std::string_view::npos) throw;
  std::string what = well_formed_utf8(cut_quoted_input(std::string(text.substr(name_end + 2))));
  what.append(suffix);
  if (dynamic_cast<json::type_error const*>(&e) != nullptr) throw json::type_error::create(e.id, what, nullptr);
  if (dynamic_cast<json::out_of_range const*>(&e) != nullptr) throw json::out_of_range::create(e.id, what, nullptr);
  if (dynamic_cast<json::invalid_iterator const*>(&e) != nullptr) {
    throw json::invalid_iterator::create(e.id, what, nullptr);
  }
  if (dynamic_cast<json::other_error const*>(&e) != nullptr) throw json::other_error::create(e.id, what, nullptr);
  throw;
}

}  // namespace kivo::mox_api::json_internal
