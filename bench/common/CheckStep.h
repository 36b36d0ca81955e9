// A set-up or timed step of a benchmark that must succeed: on failure it
// throws, naming the step and the error, and the case stops there.
#pragma once

#include <stdexcept>

#include "qvbase/strings/FormatAdapters"
#include "qvbase/types/Result"

namespace qv::bench {

inline void check(const qv::Result<void>& result, const char* what) {
  if (!result.is_ok()) throw std::runtime_error(qv::format("{}: {}", what, *result.error()));
}

}  // namespace qv::bench
