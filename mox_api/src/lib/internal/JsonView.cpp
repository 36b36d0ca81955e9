#include "mox_api/src/lib/internal/JsonView"

#include <algorithm>
#include <map>
#include <utility>

#include "mox_api/src/lib/internal/JsonSyntax"

namespace kivo::mox_api::json_internal {
namespace {

using json = nlohmann::json;

// Every function here reads a text check_json_syntax accepted: it trusts
// the text's form and never looks past the value it starts on (a number may
// end the text: nothing follows it).

size_t skip_space(std::string_view text, size_t at) {
  while (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r') ++at;
  return at;
}

// The next quote or backslash of a string from `at` on.
size_t next_special(std::string_view text, size_t at) {
  while (text[at] != '"' && text[at] != '\\') ++at;
  return at;
}

// Past the closing quote of the string whose opening quote is at `at`.
size_t string_end(std::string_view text, size_t at) {
  size_t i = at + 1;
  while (true) {
    i = next_special(text, i);
    if (text[i] == '"') return i + 1;
    i += 2;  // the escaped character; the digits of \uXXXX are plain ones
  }
}

bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Past the value that starts at `at`, however deep: one count, no stack.
size_t value_end(std::string_view text, size_t at) {
  switch (text[at]) {
    case '"':
      return string_end(text, at);
    case 't':
    case 'n':
      return at + 4;
    case 'f':
      return at + 5;
    case '{':
    case '[':
      break;
    default:  // a number, which may end the text
      while (at < text.size() && number_byte(text[at])) ++at;
      return at;
  }
  uint64_t depth = 0;
  size_t i = at;
  while (true) {
    char const c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
}

unsigned hex4(std::string_view text, size_t at) {
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char const c = text[i];
    unsigned const digit = c <= '9' ? static_cast<unsigned>(c - '0')
                           : c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                      : static_cast<unsigned>(c - 'a' + 10);
    value = (value << 4) | digit;
  }
  return value;
}

void append_utf8(std::string& out, unsigned codepoint) {
  if (codepoint < 0x80) {
    out.push_back(static_cast<char>(codepoint));
  } else if (codepoint <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0u | (codepoint >> 6u)));
    out.push_back(static_cast<char>(0x80u | (codepoint & 0x3Fu)));
  } else if (codepoint <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0u | (codepoint >> 12u)));
    out.push_back(static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (codepoint & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (codepoint >> 18u)));
    out.push_back(static_cast<char>(0x80u | ((codepoint >> 12u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (codepoint & 0x3Fu)));
  }
}

// The text of the string whose opening quote is at `at`, escapes read as
// the library's lexer reads them.
std::string decoded(std::string_view text, size_t at) {
  std::string out;
  size_t i = at + 1;
  while (true) {
    size_t const special = next_special(text, i);
    out.append(text.substr(i, special - i));
    if (text[special] == '"') return out;
    char const escaped = text[special + 1];
    i = special + 2;
    switch (escaped) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned codepoint = hex4(text, i);
        i += 4;
        if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {  // a low surrogate follows: "\uDCxx"
          codepoint = (codepoint << 10u) + hex4(text, i + 2) - 0x35FDC00u;
          i += 6;
        }
        append_utf8(out, codepoint);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(escaped);
        break;
    }
  }
}

// The names whose opening quotes are at `a` and `b`, compared as the
// library's object compares them (their bytes, unsigned); in place while
// neither holds an escape.
int compare_names(std::string_view text, size_t a, size_t b) {
  for (size_t i = a + 1, j = b + 1;; ++i, ++j) {
    char const x = text[i];
    char const y = text[j];
    if (x == '\\' || y == '\\') return decoded(text, a).compare(decoded(text, b));
    if (x == '"' || y == '"') return x == y ? 0 : x == '"' ? -1 : 1;
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
}

bool name_is(std::string_view text, size_t at, std::string_view name) {
  for (size_t i = at + 1, k = 0;; ++i, ++k) {
    char const c = text[i];
    if (c == '\\') return decoded(text, at) == name;
    if (c == '"') return k == name.size();
    if (k == name.size() || c != name[k]) return false;
  }
}

// The value of the member whose name's opening quote is at `name`.
size_t member_value(std::string_view text, size_t name) {
  return skip_space(text, skip_space(text, string_end(text, name)) + 1);
}

// Calls `visit(name)` with the opening quote of each member's name, in text
// order.
template <typename Visit>
void for_each_member(std::string_view text, size_t object, Visit visit) {
  size_t at = skip_space(text, object + 1);
  if (text[at] == '}') return;
  while (true) {
    visit(at);
    at = skip_space(text, value_end(text, member_value(text, at)));
    if (text[at] != ',') return;
    at = skip_space(text, at + 1);
  }
}

}  // namespace

JsonView JsonView::document(std::string_view checked_text) {
  size_t at = 0;
  if (checked_text.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
  return JsonView(checked_text, skip_space(checked_text, at));
}

bool JsonView::is_number() const { return first() == '-' || (first() >= '0' && first() <= '9'); }

std::optional<JsonView> JsonView::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  std::optional<JsonView> found;
  for_each_member(text_, at_, [&](size_t member) {
    if (name_is(text_, member, name)) found = JsonView(text_, member_value(text_, member));
  });
  return found;
}

JsonView JsonView::at(std::string_view name) const {
  if (!is_object()) (void)shallow().at(std::string(name));
  std::optional<JsonView> found = find(name);
  if (!found) (void)json::object().at(std::string(name));
  return *found;
}

JsonView JsonView::at(size_t index) const {
  if (!is_array()) (void)shallow().at(index);
  size_t i = 0;
  for (JsonView element : elements()) {
    if (i++ == index) return element;
  }
  (void)json::array().at(index);
  return *this;  // not reached: the library threw
}

JsonMembers JsonView::members() const {
  if (!is_object()) (void)shallow().get<std::map<std::string, json>>();
  return JsonMembers(text_, at_);
}

JsonElements JsonView::elements() const {
  if (!is_array()) (void)shallow().get<std::vector<json>>();
  return JsonElements(text_, at_);
}

json JsonView::shallow() const {
  switch (first()) {
    case '{':
      return json::object();
    case '[':
      return json::array();
    case '"':
      return json(decoded(text_, at_));
    case 't':
      return json(true);
    case 'f':
      return json(false);
    case 'n':
      return json(nullptr);
    default:
      return json_number(text_.substr(at_, value_end(text_, at_) - at_));
  }
}

std::string JsonView::get_string() const {
  if (!is_string()) (void)shallow().get<std::string>();
  return decoded(text_, at_);
}

std::vector<std::string> JsonView::get_strings() const {
  if (!is_array()) (void)shallow().get<std::vector<std::string>>();
  std::vector<std::string> out;
  for (JsonView element : elements()) out.push_back(element.get_string());
  return out;
}

json JsonView::build() const {
  json root;
  std::vector<json*> open;  // the containers not closed yet, outermost first
  std::string name;         // of the member read next in the innermost object
  // Puts `value` where the text has it.
  auto place = [&](json&& value) -> json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[name];  // a repeated name: the last value wins
    slot = std::move(value);
    return &slot;
  };
  auto read_name = [&](size_t at) {
    name = decoded(text_, at);
    return member_value(text_, at);
  };
  size_t at = at_;
  while (true) {
    // A value starts at `at`.
    char const c = text_[at];
    if (c == '{' || c == '[') {
      open.push_back(place(c == '{' ? json::object() : json::array()));
      at = skip_space(text_, at + 1);
      if (text_[at] != '}' && text_[at] != ']') {
        if (c == '{') at = read_name(at);
        continue;
      }
      open.pop_back();
      ++at;
    } else {
      place(JsonView(text_, at).shallow());
      at = value_end(text_, at);
    }
    // After a value: the containers it ends, then the next value.
    while (true) {
      if (open.empty()) return root;
      at = skip_space(text_, at);
      if (text_[at] == ',') {
        at = skip_space(text_, at + 1);
        if (open.back()->is_object()) at = read_name(at);
        break;
      }
      open.pop_back();
      ++at;
    }
  }
}

JsonMembers::JsonMembers(std::string_view text, size_t object) : text_(text) {
  size_t count = 0;
  for_each_member(text, object, [&](size_t) { ++count; });
  names_.reserve(count);
  for_each_member(text, object, [&](size_t name) { names_.push_back(name); });
  auto const ascending = [&](uint64_t a, uint64_t b) { return compare_names(text, a, b) < 0; };
  // Writers put names in ascending order, each once: then nothing moves.
  if (std::adjacent_find(names_.begin(), names_.end(), [&](uint64_t a, uint64_t b) { return !ascending(a, b); }) ==
      names_.end()) {
    return;
  }
  // By name, then by place; of a repeated name only the last stays.
  std::sort(names_.begin(), names_.end(), [&](uint64_t a, uint64_t b) {
    int const order = compare_names(text, a, b);
    return order != 0 ? order < 0 : a < b;
  });
  size_t kept = 0;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i + 1 < names_.size() && compare_names(text, names_[i], names_[i + 1]) == 0) continue;
    names_[kept++] = names_[i];
  }
  names_.resize(kept);
}

std::string JsonMembers::Member::name() const { return decoded(text_, at_); }

JsonView JsonMembers::Member::value() const { return JsonView(text_, member_value(text_, at_)); }

JsonElements::Iterator JsonElements::begin() const { return Iterator(text_, skip_space(text_, array_ + 1)); }

JsonElements::Iterator& JsonElements::Iterator::operator++() {
  at_ = skip_space(text_, value_end(text_, at_));
  if (text_[at_] == ',') at_ = skip_space(text_, at_ + 1);
  return *this;
}

}  // namespace kivo::mox_api::json_internal
