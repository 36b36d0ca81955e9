/*
 * Serialises profiler events as JSON objects and holds the one steady-clock profiler that `prof`
 * refers to. Ordinary events pass their name, category, arguments and stack frames through
 * json_string, then join the optional parts into one "args" object. Counter events carry a fixed
 * name and a single number instead. Both serialisers return one complete object and add no
 * separator between events.
 */
#include "qvbase/log/Profile"

#include <cmath>

#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/Process"

namespace qv {

template class Profiler<std::chrono::steady_clock>;

namespace {

// The function-local static is built on the first call, so the profiler exists by the time `prof`
// is bound to it.
Profiler<std::chrono::steady_clock>& process_profiler() {
  static Profiler<std::chrono::steady_clock> profiler;
  return profiler;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as malformed
  // and is not read past.
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  // `text` must not be empty, since the first byte is read unchecked. Leads 0x80 to 0xC1 and those
  // above 0xF4 match no range below and give 0.
  unsigned char const lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char const lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char const hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char const lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char const hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// `text` as a JSON string. Well-formed UTF-8 passes through; every other byte
// from 128 up, and every control byte, becomes a \u escape, so the result
// parses whatever bytes the input held.
std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (std::size_t const n = utf8_sequence_length(text.substr(i))) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c >= 0x80) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// No arguments give an empty string rather than an empty object, which is how serialize_event
// knows whether the stack part needs a leading comma.
std::string user_part(std::map<std::string, std::string> const& args) {
  if (args.empty()) return {};
  std::string out = "\"user\": {";
  bool first = true;
  for (auto const& [key, value] : args) {
    if (!first) out += ", ";
    first = false;
    out += json_string(key);
    out += ": ";
    out += json_string(value);
  }
  out += '}';
  return out;
}

// An absent stack writes nothing, while a present but empty one still writes "st": [].
std::string stack_part(optional<vector<std::string>> const& stack, bool after_user) {
  if (!stack.has_value()) return {};
  std::string out = after_user ? ", \"st\": [" : "\"st\": [";
  bool first = true;
  for (std::string const& frame : *stack) {
    if (!first) out += ", ";
    first = false;
    out += json_string(frame);
  }
  out += ']';
  return out;
}

}  // namespace

Profiler<std::chrono::steady_clock>& prof = process_profiler();

std::string_view event_phase_letter(EventPhase phase) {
  switch (phase) {
    case EventPhase::kBegin:
      return "B";
    case EventPhase::kEnd:
      return "E";
    case EventPhase::kInstant:
      return "i";
    case EventPhase::kCounter:
      return "C";
  }
  return "?";
}

namespace profile_internal {

std::string serialize_event(std::string_view name, SoftwareComponent const& category, EventPhase phase,
                            std::int64_t timestamp, int thread_id,
                            std::map<std::string, std::string> const& args,
                            optional<vector<std::string>> const& stack) {
  std::string const user = user_part(args);
  // Doubled braces are literal ones. With neither user arguments nor a stack, both final
  // placeholders are empty and the object ends in "args": {}.
  return format(
      "{{\"name\": {}, \"cat\": {}, \"ph\": \"{}\", \"ts\": {}, \"pid\": {}, \"tid\": {}, "
      "\"args\": {{{}{}}}}}",
      json_string(name), json_string(category.name()), phase, timestamp, kPid, thread_id, user,
      stack_part(stack, !user.empty()));
}

std::string serialize_counter_event(std::int64_t timestamp, int thread_id, float rss) {
  // JSON has no NaN or infinity.
  std::string const value = std::isfinite(rss) ? format(rss) : std::string("null");
  return format(
      "{{\"name\": \"{}\", \"ph\": \"C\", \"ts\": {}, \"pid\": {}, \"tid\": {}, \"args\": {{\"RSS\": {}}}}}",
      "Memory", timestamp, kPid, thread_id, value);
}

}  // namespace profile_internal
}  // namespace qv
