#include "mox_api/src/lib/internal/PathText"

#include "kivo/mox_api/ArgumentError"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::path_text_internal {

std::string shown_path(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\0') {
      out += "\\u0000";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

qv::Result<void> check_path(std::string_view what, std::string_view path) {
  if (!holds_nul(path)) return {};
  return qv::Error(ArgumentError{
      qv::format("{} {} holds a NUL character, which no file name can hold", what, shown_path(path))});
}

}  // namespace kivo::mox_api::path_text_internal
