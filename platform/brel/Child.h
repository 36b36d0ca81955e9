// The tools that turn preface code into a loadable object (wasm2c, tcc) run
// as bounded child processes: at most a given address space, and a budget of
// seconds, of processor time and of waiting, shared by the tools of one
// compile. Internal to libBrelCompiler.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brel::child {

// A private directory under /tmp, removed with its files when it ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }  // empty when it could not be made

 private:
  std::string path_;
};

// The bounds of one compile: its address space per tool, and its deadline.
struct Budget {
  uint64_t memory_bytes = 0;
  uint32_t seconds = 0;  // the whole budget, for messages
  std::chrono::steady_clock::time_point deadline;
};
Budget start_budget(uint64_t memory_bytes, uint32_t seconds);

// How a tool ended.
struct Outcome {
  bool started = false;
  bool succeeded = false;    // exited with status 0
  bool past_time = false;    // stopped at the deadline or by the processor-time limit
  int signal = 0;            // the signal that ended it, if one did
  std::string output;        // what it wrote on its standard output and error
};

// Runs `tool` (found on PATH) with `args` (args[0] is its name) under the
// budget, its output collected through `output_path`. When it cannot start,
// `started` is false and `output` says why (the system's reason).
Outcome run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& output_path,
                 const Budget& budget);

// Whether a file is at `path`.
bool exists(const std::string& path);

}  // namespace brel::child
