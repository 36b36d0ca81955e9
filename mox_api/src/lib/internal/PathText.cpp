/*
 * Words paths for messages: shown_path quotes one with its NULs escaped, and nul_refusal builds
 * the refusal without checking the path itself.
 */
#include "mox_api/src/lib/internal/PathText"

#include "qvbase/strings/Strings"

namespace kivo::mox_api::path_text_internal {

std::string shown_path(std::string_view path) { return "\"" + qv::nul_escaped(path) + "\""; }

std::string nul_refusal(std::string_view what, std::string_view path) {
  return std::string(what) + " " + shown_path(path) + " holds a NUL character, which no file name can hold";
}

}  // namespace kivo::mox_api::path_text_internal
