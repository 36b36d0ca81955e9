// -*- C++ -*-
#pragma once

#include <string>

#include "qvbase/sys/Process"

namespace qv::testing {

// The normal-style header of a log record written by this process for
// `component`: the level letter, the process id and the component in brackets.
inline std::string log_header(char letter, char const* component = "base") {
  return letter + std::to_string(qv::kPid) + "[" + component + "] ";
}

}  // namespace qv::testing
