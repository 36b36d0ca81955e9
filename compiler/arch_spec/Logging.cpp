#include "compiler/arch_spec/Logging"

#include "compiler/arch_spec/internal/CheckFail"
#include "qvbase/log/Log"

namespace qv::spec {

namespace {
// A location without a file or a line is recorded as the unknown location.
qv::SourceLocation usable(qv::SourceLocation location) {
  const bool named = location.has_value() && location.record()->file_name != nullptr &&
                     location.record()->file_name[0] != '\0';
  return named ? location : qv::SourceLocation();
}
}  // namespace

void check(bool condition, std::string_view message, qv::SourceLocation location) {
  if (condition) return;
  // No format arguments: the message is taken verbatim, braces included.
  spec_internal::check_failed(usable(location), message);
}

void unreachable(std::string_view message, qv::SourceLocation location) {
  qv::log(qv::Logger::kFatal, usable(location)).message(message);
  __builtin_trap();  // should the logger ever return
}

void error(std::string_view message, qv::SourceLocation location) {
  qv::log(qv::Logger::kError, usable(location)).message(message);
}

}  // namespace qv::spec
