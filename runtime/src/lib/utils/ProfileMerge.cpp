// The merge of several trace files into one (`Profiler::merge_profiles`).
// Each input is checked whole, then read one event at a time: its events
// are written to the merged text as they are read, so the merge holds the
// texts and one event's document, never a document of a whole file, and
// takes time in proportion to the bytes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo/dbn_api/Logging"
#include "qvbase/sys/Files"
#include "runtime/src/lib/utils/Profiler"
#include "runtime/src/lib/utils/internal/TraceFileWriter"

namespace kivo::runtime::utils {
namespace {

// Deeper than any trace file the profiler writes; copying and writing a
// document recurse once per level, so deeper input would run off the stack.
constexpr int kMaxProfileDepth = 256;

// Reading of text that is valid JSON (checked before): the extents of its
// values, found without building them.
class JsonText {
 public:
  explicit JsonText(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) {
      ++at;
    }
    return at;
  }

  // Where the value that starts at `at` ends.
  std::size_t value_end(std::size_t at) const {
    if (text_[at] == '"') return string_end(at);
    if (text_[at] != '{' && text_[at] != '[') {
      // A number, true, false or null: up to the next delimiter.
      while (at < text_.size() && std::string_view(",]} \t\n\r").find(text_[at]) == std::string_view::npos) ++at;
      return at;
    }
    int depth = 0;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == '"') {
        at = string_end(at);
        continue;
      }
      ++at;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at;
    }
    return at;
  }

  // Whether arrays and objects nest beyond kMaxProfileDepth anywhere.
  bool nests_too_deep() const {
    int depth = 0;
    for (std::size_t at = 0; at < text_.size();) {
      const char c = text_[at];
      if (c == '"') {
        at = string_end(at);
        continue;
      }
      ++at;
      if ((c == '{' || c == '[') && ++depth > kMaxProfileDepth) return true;
      if (c == '}' || c == ']') --depth;
    }
    return false;
  }

  // The elements of the array, or the members of the object, that starts at
  // `at`: `visit(key extent, value extent)`, the key empty for an array.
  template <typename Visit>
  void for_each_element(std::size_t at, Visit&& visit) const {
    const bool object = text_[at] == '{';
    at = skip_space(at + 1);
    while (at < text_.size() && text_[at] != '}' && text_[at] != ']') {
      std::string_view key;
      if (object) {
        const std::size_t key_end = string_end(at);
        key = text_.substr(at, key_end - at);
        at = skip_space(skip_space(key_end) + 1);  // past the colon
      }
      const std::size_t end = value_end(at);
      visit(key, text_.substr(at, end - at));
      at = skip_space(end);
      if (at < text_.size() && text_[at] == ',') at = skip_space(at + 1);
    }
  }

 private:
  // Where the string that starts at `at` (its opening quote) ends.
  std::size_t string_end(std::size_t at) const {
    for (++at; at < text_.size(); ++at) {
      if (text_[at] == '\\') {
        ++at;
      } else if (text_[at] == '"') {
        return at + 1;
      }
    }
    return at;
  }

  std::string_view text_;
};

// The whole of one input, or why it is skipped (a warning logged). Only a
// regular file is read: a FIFO would wait for a writer for ever.
std::optional<std::string> read_profile_text(const std::string& path) {
  qv::RegularFile file = qv::open_regular_file(path.c_str());
  if (file.not_regular) {
    KIVO_WARN("Profile file is not a regular file: {}, skipping", path);
    return std::nullopt;
  }
  std::string text;
  if (!file.fd || qv::read_to_end(file.fd.get(), text) != 0) {
    KIVO_WARN("Failed to open profile file: {}, skipping", path);
    return std::nullopt;
  }
  // A file that is not JSON is skipped whole: a half-merged file would
  // mislead more than a gap. Checked without building it.
  if (!nlohmann::json::accept(text)) {
    KIVO_WARN("Profile file is not valid JSON: {}, skipping", path);
    return std::nullopt;
  }
  if (JsonText(text).nests_too_deep()) {
    KIVO_WARN("Profile file nests deeper than {} levels: {}, skipping", kMaxProfileDepth, path);
    return std::nullopt;
  }
  return text;
}

// The merged events as compact text, each written as soon as it is read.
struct MergedEvents {
  std::string text;
  uint64_t count = 0;
  double min_start = std::numeric_limits<double>::max();
  double max_end = -std::numeric_limits<double>::max();
};

// The members of the top-level object, by key: the last of a key counts, as
// in a parsed document.
std::map<std::string, std::string_view> top_members(const JsonText& json) {
  std::map<std::string, std::string_view> members;
  json.for_each_element(json.skip_space(0), [&](std::string_view key, std::string_view value) {
    members[nlohmann::json::parse(key).get<std::string>()] = value;
  });
  return members;
}

// A timestamp member: nullopt when absent, and false in `ok` when it is not
// a number.
std::optional<double> timestamp(const std::map<std::string, std::string_view>& members, const char* key, bool& ok) {
  auto found = members.find(key);
  if (found == members.end()) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(found->second);
  if (!value.is_number()) {
    ok = false;
    return std::nullopt;
  }
  return value.get<double>();
}

// Adds one input's events and timestamps; a file whose timestamps are not
// numbers is skipped whole, a document that is no object adds nothing.
void add_profile(const std::string& path, std::string_view text, MergedEvents& merged) {
  // The parser passes over a byte order mark; so does the reading here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const JsonText json(text);
  if (text[json.skip_space(0)] != '{') return;
  const std::map<std::string, std::string_view> members = top_members(json);
  bool ok = true;
  const std::optional<double> start = timestamp(members, "startTimestamp", ok);
  const std::optional<double> end = timestamp(members, "endTimestamp", ok);
  if (!ok) {
    KIVO_WARN("Profile file has a timestamp that is not a number: {}, skipping", path);
    return;
  }
  auto events = members.find("traceEvents");
  if (events != members.end() && events->second.front() == '[') {
    JsonText(events->second).for_each_element(0, [&](std::string_view, std::string_view event) {
      if (merged.count != 0) merged.text += ',';
      merged.text += trace_file_internal::compact(nlohmann::json::parse(event));
      ++merged.count;
    });
  }
  if (start) merged.min_start = std::min(merged.min_start, *start);
  if (end) merged.max_end = std::max(merged.max_end, *end);
}

// As add_profile, the input whole or not at all: the text was checked
// before, so a part that does not parse is a fault of this reading, and it
// costs the input, never the process.
void add_profile_whole(const std::string& path, std::string_view text, MergedEvents& merged) {
  MergedEvents added;
  added.min_start = merged.min_start;
  added.max_end = merged.max_end;
  try {
    add_profile(path, text, added);
  } catch (const nlohmann::json::exception& e) {
    KIVO_WARN("Profile file cannot be read: {}: {}, skipping", path, e.what());
    return;
  }
  if (added.count != 0) {
    if (merged.count != 0) merged.text += ',';
    merged.text += added.text;
  }
  merged.count += added.count;
  merged.min_start = added.min_start;
  merged.max_end = added.max_end;
}

// The merged document's other members as the profiler writes a document
// (keys sorted, so "traceEvents" comes last), up to its empty list, whose
// events are written after it.
std::string merged_head(const MergedEvents& merged) {
  nlohmann::json head = {{"traceEvents", nlohmann::json::array()}, {"displayTimeUnit", "ms"}};
  if (merged.min_start != std::numeric_limits<double>::max()) head["startTimestamp"] = merged.min_start;
  if (merged.max_end != -std::numeric_limits<double>::max()) head["endTimestamp"] = merged.max_end;
  std::string text = trace_file_internal::compact(head);
  // The text ends with the empty list and the closing brace: "[]}".
  text.resize(text.size() - 2);
  return text;
}

}  // namespace

void Profiler::merge_profiles(const std::vector<std::string>& paths, const std::string& output_path) {
  KIVO_INFO("Merging {} profile files into {}", paths.size(), output_path);
  MergedEvents merged;
  for (const std::string& path : paths) {
    if (std::optional<std::string> text = read_profile_text(path)) add_profile_whole(path, *text, merged);
  }
  KIVO_INFO("Merged {} total events from {} files", merged.count, paths.size());
  const std::string head = merged_head(merged);
  // A full or failing disk leaves the file as it was; nothing is saved.
  if (std::optional<TraceFileError> unsaved =
          trace_file_internal::write_whole(output_path, {head, merged.text, "]}"})) {
    KIVO_ERROR("Failed to {} output file: {}", unsaved->opened ? "write" : "open", output_path);
    return;
  }
  KIVO_INFO("Successfully saved merged profile to {}", output_path);
}

}  // namespace kivo::runtime::utils
