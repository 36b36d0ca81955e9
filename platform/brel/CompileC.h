// The C compile that both executors share: tcc writes a shared object from C
// files in a bounded child, one compile at a time. Internal to
// libBrelCompiler.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/brel/Child.h"

namespace brel::internal {

// Held for the whole of a compile: tcc and the loading of what it wrote.
std::mutex& compile_mutex();

struct CompileResult {
  bool compiled = false;
  bool past_bounds = false;  // failed by going past a bound
  std::string message;       // why it failed
};

// Compiles `sources` with `flags` into the shared object `object` under
// `budget`.
CompileResult compile_c_files(const std::vector<std::string>& sources, const std::vector<std::string>& flags,
                              const std::string& object, const child::Budget& budget);

}  // namespace brel::internal
