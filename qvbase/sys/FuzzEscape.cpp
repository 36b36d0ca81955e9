/*
 * In fuzzing builds, throws Escape on request while the calling thread has a live scope, counted
 * so that scopes nest.
 */
#include "qvbase/sys/FuzzEscape"

#if defined(QV_FUZZ)

namespace qv::fuzz {
namespace {

thread_local int g_depth = 0;

}  // namespace

bool escape_armed() { return g_depth > 0; }

void escape_if_armed() {
  if (escape_armed()) throw Escape{};
}

EscapeScope::EscapeScope() { ++g_depth; }
EscapeScope::~EscapeScope() { --g_depth; }

}  // namespace qv::fuzz

#endif  // QV_FUZZ
