#include "kivo/dbn_api/Logging"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "qvbase/sys/Process"

namespace kivo::logging {
namespace {

constexpr char kVerboseVariable[] = "KIVO_RUNTIME_VERBOSE";

// The leading decimal integer of `text` (after white space and one sign), or
// false when there is none or it does not fit in 32 bits.
bool parse_level(char const* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  if (end == text) return false;  // no digits
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  return true;
}

int clamp_level(long value) { return value <= 0 ? 0 : value >= 3 ? 3 : static_cast<int>(value); }

// One whole line per write, so that lines of several threads do not mix.
void write_text(std::string const& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int initial_level() {
  char const* text = std::getenv(kVerboseVariable);
  if (text == nullptr) return 0;
  long value = 0;
  if (!parse_level(text, value)) {
    // A level nobody can read must not take the whole process down while a
    // library loads: say so once and stay quiet.
    write_line(host, rank, "warn",
               qv::format("Ignoring {}=\"{}\": not a decimal integer in the 32-bit range; verbosity "
                          "stays 0",
                          std::string_view(kVerboseVariable), std::string_view(text)));
    return 0;
  }
  return clamp_level(value);
}

}  // namespace

int verbose_default() {
  char const* text = std::getenv(kVerboseVariable);
  long value = 0;
  if (text == nullptr || !parse_level(text, value)) return 0;
  return clamp_level(value);
}

int verbose_level = initial_level();

void write_line(std::string_view host, std::string_view rank, std::string_view level,
                std::string_view message) {
  std::string line;
  line.reserve(32 + host.size() + rank.size() + level.size() + message.size());
  line.append("[kivo_runtime][host:").append(host).append("]").append(rank);
  line.append("[").append(level).append("]: ").append(message).append("\n");
  write_text(line);
}

void write_short_error(std::string_view message) {
  std::string line;
  line.reserve(26 + message.size());
  line.append("[kivo_runtime] [error]: ").append(message).append("\n");
  write_text(line);
}

void fatal(std::string_view message) {
  write_short_error(message);
  qv::abort();
}

void assert_failed(std::string_view file, unsigned line, std::string_view condition,
                   std::string_view message) {
  write_short_error(qv::format("Assert failed: [{}:{}] {}", file, line, condition));
  write_short_error(message);
  qv::abort();
}

}  // namespace kivo::logging
