/*
 * Turns a log record into the text its outputs receive, and maps each level to its letter, legacy
 * tag and colour. The colour stays out of the rendered text; the logger wraps it around
 * afterwards, so one rendering serves coloured and plain outputs alike.
 */
#include "qvbase/log/internal/LineLayout"

#include <charconv>

#include "qvbase/log/internal/Settings"
#include "qvbase/sys/Process"

namespace qv::log_internal {
LevelStyle level_style(Logger::Level level) {
  switch (level) {
    case Logger::kFatal:
      return {"F", "error   ", "\033[31m"};
    case Logger::kError:
      return {"E", "error   ", "\033[31m"};
    case Logger::kWarning:
      return {"W", "warning ", "\033[33m"};
    case Logger::kInfo:
      return {"I", "info    ", ""};
    case Logger::kTrace:
      return {"T", "trace   ", "\033[37m"};
  }
  return {"?", "", ""};
}

std::string render(Logger::Record const& record) {
  LevelStyle const style = level_style(record.level);
  std::string_view const component = record.component.name();
  bool const legacy = settings().legacy;
  std::string text;
  std::size_t body = 0;
  for (std::string const& line : record.lines) body += line.size() + 1;
  // The 64 covers a typical prefix and the doubling leaves room for indentation. This is only a
  // capacity guess: a longer text still grows.
  text.reserve(64 + body * 2);

  if (legacy) {
    text += '[';
    text += style.legacy_tag;
    text += "] [";
    text += component;
    text += "]: ";
  } else {
    text += style.letter;
    char pid[16];
    auto res = std::to_chars(pid, pid + sizeof pid, kPid);
    text.append(pid, res.ptr);
    text += '[';
    text += component;
    text += "] ";
  }

  if (record.lines.empty()) {
    text += "<no message>\n";
    return text;
  }
  // Continuation lines line up under the first line's text in the normal style.
  std::size_t const indent = !legacy && record.lines.size() >= 2 ? text.size() : 0;
  bool first = true;
  for (std::string const& line : record.lines) {
    // With pid 1234 and component "net", the prefix "I1234[net] " is 11 characters, so later lines
    // get 11 spaces.
    if (!first) text.append(indent, ' ');
    first = false;
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace qv::log_internal
