#include "qvbase/types/internal/Error"

#include <string>
#include <tuple>
#include <vector>

#include "qvbase/log/Log"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/types/Crash"
#include "qvbase/types/Error"
#include "qvbase/types/Result"

namespace qv {

namespace error_internal {

namespace {

constexpr SourceLocation::Record kSentinelLocation{"qvbase/types/internal/Error", "", 20, 0};

// Causes printed after the head of a chain; older ones are left out.
constexpr int kMaxPrintedCauses = 19;

void print_node(format_internal::Buffer& out, Untyped const& node) {
  // The payload's text goes in unchanged; the location line goes through the
  // buffer so that it is indented like the rest of a nested dump.
  node.ops->print(*out.target, node);
  char const* const file = node.location.file_name();
  unsigned long const line = node.location.line();
  auto quoted_file = [&] { format_internal::write_quoted(out, file); };
  auto line_number = [&] { format_internal::write_number(out, line, NumberFormat{}); };
  FnRef<void()> const args[] = {quoted_file, line_number};
  format_internal::interpolate(out, "\n  at {}:{}", args, SourceLocation::current());
}

}  // namespace

constinit Untyped Untyped::kMovedStorage{nullptr, SourceLocation(&kSentinelLocation), &Untyped::kMovedStorage};

Untyped::~Untyped() {
  Untyped* next = cause;
  while (next != &kMovedStorage && next != nullptr) {
    Untyped* const node = next;
    next = node->cause;
    node->cause = &kMovedStorage;  // so that its own destructor leaves the chain alone
    node->ops->destroy(node, true);
  }
}

void bad_error_word(Untyped const* word, SourceLocation where) {
  std::string_view const message = word == nullptr
                                       ? "zero-initialized qv::Error detected; this indicates undefined behavior"
                                       : "attempted to manipulate moved-from qv::Error";
  log.check_fail("check-fail", std::tuple<>(), Logger::FmtString(message, where), std::tuple<>());
  // The Fatal record above ends the process when its builder dies.
  qvbase_internal::crash(message, where);
}

void print_error(format_internal::Buffer& out, Error const& error) {
  if (error.is_moved_from()) {
    out.write("<moved-from qv::Error>");
    return;
  }
  Untyped const* node = error.meta();
  out.write("error: ");
  print_node(out, *node);
  Untyped const* cause = node->cause;
  for (int printed = 0; cause != &Untyped::kMovedStorage && printed < kMaxPrintedCauses; ++printed) {
    out.write("\ncaused by: ");
    print_node(out, *cause);
    cause = cause->cause;
  }
}

}  // namespace error_internal

std::vector<std::string> Error::messages() const {
  std::vector<std::string> texts;
  for (error_internal::Untyped const* node = meta(); node != moved_word(); node = node->cause) {
    node->ops->print(texts.emplace_back(), *node);
  }
  return texts;
}

namespace result_internal {

void accessed_failed(Error const& error, SourceLocation where) {
  qvbase_internal::crash(qv::format("accessed failed qv::Result: {}", error), where);
}

}  // namespace result_internal

}  // namespace qv
