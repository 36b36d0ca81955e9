/*
 * Builds the tagged text that log lines and exceptions share: tagged puts the prefix and level
 * before a message, error_text and throw_error use it for exceptions, and write_line sends it to
 * stderr.
 */
#include "mox_api/src/lib/internal/MoxLog"

#include <cstdio>
#include <stdexcept>

namespace kivo::mox_api::log_internal {
namespace {

std::string tagged(std::string_view level, std::string_view message) {
  std::string text;
  text.reserve(12 + level.size() + message.size());
  text.append("[mox_api][").append(level).append("]: ").append(message);
  return text;
}

}  // namespace

// Starts with a space, so the result can be appended straight to a finished sentence. The names
// come out in the map's key order.
std::string known_schedules(const std::map<std::string, std::vector<std::string>>& per_schedule) {
  if (per_schedule.empty()) return " The program has no schedules.";
  std::string text = " The program's schedules: ";
  for (const auto& entry : per_schedule) {
    // Comparing addresses finds the first entry, which takes no separator.
    if (&entry != &*per_schedule.begin()) text.append(", ");
    text.append(double_quoted(entry.first));
  }
  return text + ".";
}

std::string error_text(std::string_view message) { return tagged("error", message); }

void throw_error(std::string_view message) { throw std::runtime_error(error_text(message)); }

void write_line(std::string_view level, std::string_view message) {
  // One fwrite per line, so that lines of several threads do not mix.
  std::string line = tagged(level, message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kivo::mox_api::log_internal
