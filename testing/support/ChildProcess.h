// Runs a piece of code in a forked child so that tests can observe behaviour
// that ends the process: the exact bytes written and the exit status.
#pragma once

#include <functional>
#include <string>

namespace qv::testing {

struct ChildResult {
  bool exited = false;   // true: ended through exit/_exit; false: killed by a signal
  int exit_code = -1;    // valid when exited
  int signal = 0;        // valid when !exited
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Forks, points the child's stdout and stderr at private files, runs `body`,
// and ends the child with status 0 if `body` returns. Environment changes made
// inside `body` stay in the child. Under LeakSanitizer the child skips the
// leak check at exit.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace qv::testing
