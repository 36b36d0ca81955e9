#include "mox_api/src/lib/internal/JsonErrors"

#include <cstdlib>
#include <utility>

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

}  // namespace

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

void rethrow_with_suffix(json::exception const& e, std::string_view suffix) {
  std::string_view const text = e.what();
  if (auto const* parse = dynamic_cast<json::parse_error const*>(&e)) {
    nlohmann::detail::position_t position;
    std::string what;
    if (!split_parse_error(text, parse->byte, position, what)) throw;  // no text of this library's JSON reading
    throw json::parse_error::create(e.id, position, cut_quoted_input(std::move(what)).append(suffix), nullptr);
  }
  size_t const name_end = text.find("] ");
  if (name_end == std::string_view::npos) throw;
  std::string what = cut_quoted_input(std::string(text.substr(name_end + 2)));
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
