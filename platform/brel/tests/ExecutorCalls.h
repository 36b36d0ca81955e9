// A preface call as the tests see it: the outcome of one call of an
// executor's function, for tests that compare executors call by call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/brel/Executor.h"

namespace brel_test {

using Values = std::vector<uint64_t>;

struct Outcome {
  bool ok = false;
  std::string error;
  Values outputs;
  bool operator==(const Outcome& o) const { return ok == o.ok && error == o.error && outputs == o.outputs; }
};

// Calls function `id` with `inputs` and room for `outputs` values; a function
// the executor does not have fails with its message.
inline Outcome Call(brel::Executor& executor, uint32_t id, const Values& inputs, uint32_t outputs) {
  std::string message;
  void* f = executor.get_function(id, message);
  Outcome o;
  if (f == nullptr) {
    o.error = message;
    return o;
  }
  o.outputs.assign(outputs, 0);
  o.ok = executor.run(o.error, f, inputs.data(), inputs.size(), o.outputs.data(), outputs);
  return o;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace brel_test
