/*
 * Turns a module's text into C by checking its header lines and copying the rest behind a comment
 * and an include of stdint.h. It also supplies the C helpers that such a body can contain. A
 * failure message set through the testing hook is looked up before the source is parsed; it is
 * shared by all threads and guarded by a mutex.
 */
#include "platform/brel/Compiler.h"

#include <algorithm>
#include <mutex>

namespace brel {
namespace {

std::mutex& failure_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Use the reference only while holding failure_mutex().
std::optional<std::string>& forced_failure() {
  static std::optional<std::string> message;
  return message;
}

// The inner comments are part of the emitted C. A full buffer cuts the text: "hello" at position 0
// with capacity 4 leaves "hel" and returns 3. append_int collects digits lowest first and writes
// them backwards; the unsigned magnitude lets INT64_MIN be negated without overflow.
constexpr const char* kUtilsBody = R"(/* preface utilities */
/* Appends the terminated `text` to `buf` of `capacity` bytes at `pos`, keeps
   `buf` terminated, returns the new position. `count` is the length the code
   generator worked out for the literal; generators count differently (with
   or without the terminator, some short), so the terminator decides. */
static int64_t append_str(char* buf, int64_t capacity, int64_t pos, char* text, int64_t count) {
  int64_t k = 0;
  (void)count;
  if (pos < 0) pos = 0;
  while (text[k] != 0 && pos + 1 < capacity) {
    buf[pos] = text[k];
    ++pos;
    ++k;
  }
  if (pos < capacity) buf[pos] = 0;
  return pos;
}

/* Appends `value` in decimal. */
static int64_t append_int(char* buf, int64_t capacity, int64_t pos, int64_t value) {
  char digits[24];
  int n = 0;
  uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  while (n > 0 && pos + 1 < capacity) {
    buf[pos] = digits[--n];
    ++pos;
  }
  if (pos < capacity && pos >= 0) buf[pos] = 0;
  return pos;
}
)";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::string get_preface_utils_code() { return kUtilsBody; }

bool compile_brel_to_c_wasm(const std::string& source, std::string& c_out, std::vector<uint8_t>& wasm_out,
                            std::string& error_out) {
  // Cleared before any return, so old bytes do not survive a failure; c_out is assigned only on
  // success.
  wasm_out.clear();
  {
    std::lock_guard<std::mutex> lock(failure_mutex());
    if (forced_failure()) {
      error_out = *forced_failure();
      return false;
    }
  }
  std::string module;
  std::size_t body_start = 0;
  while (body_start < source.size()) {
    // A last line without a newline gives npos, which min turns into the end of the source.
    const std::size_t end = std::min(source.find('\n', body_start), source.size());
    const std::string line = source.substr(body_start, end - body_start);
    if (starts_with(line, "module ")) {
      if (!module.empty()) {
        error_out = "second module declaration: " + line;
        return false;
      }
      module = line.substr(7);
    } else if (starts_with(line, "import ")) {
      if (module.empty()) {
        error_out = "import before the module declaration: " + line;
        return false;
      }
      if (line.substr(7) != "system") {
        error_out = "unknown module imported: " + line.substr(7);
        return false;
      }
    } else {
      // The first other line, even a blank one, ends the header; body_start still points at it, so
      // it stays in the body.
      break;
    }
    body_start = std::min(end + 1, source.size());
  }
  if (module.empty()) {
    error_out = "missing module declaration";
    return false;
  }
  c_out = "/* module " + module + " */\n#include <stdint.h>\n" + source.substr(body_start);
  return true;
}

namespace testing {
void force_compile_failure(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(failure_mutex());
  forced_failure() = std::move(message);
}
}  // namespace testing

}  // namespace brel
