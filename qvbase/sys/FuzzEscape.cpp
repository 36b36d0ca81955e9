#include "qvbase/sys/FuzzEscape"

#if defined(QV_FUZZ)

#include <atomic>

namespace qv::fuzz {
namespace {

thread_local int g_depth = 0;
std::atomic<bool> g_ever_armed{false};

}  // namespace

bool escape_armed() { return g_depth > 0; }

void escape_if_armed() {
  if (escape_armed()) throw Escape{};
}

bool escapes_in_process() { return g_ever_armed.load(std::memory_order_relaxed); }

EscapeScope::EscapeScope() {
  ++g_depth;
  g_ever_armed.store(true, std::memory_order_relaxed);
}
EscapeScope::~EscapeScope() { --g_depth; }

}  // namespace qv::fuzz

#endif  // QV_FUZZ
