#include "platform/brel/Executor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace brel {
namespace {

// Why in a child process: the packaged libtcc is a non-PIC archive, which
// cannot be linked into a shared library, while the tcc driver can write a
// shared object that we load ourselves. The child also carries the bounds.
constexpr const char* kCompiler = "tcc";

std::mutex& compiler_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A private directory removed with its files when the scope ends.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/brel-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    for (const char* name : {"/preface.c", "/preface.so", "/errors.txt"}) ::unlink((path_ + name).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

CExecutor::Bounds& current_bounds() {
  static CExecutor::Bounds bounds;
  return bounds;
}

// The compiler's path, searched before the child is made: a child of a
// process with threads may only make calls that are safe after fork, and a
// search of the path allocates.
std::string find_compiler() {
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
    const std::string candidate = dir + "/" + kCompiler;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return {};
}

// A limit no higher than the one this process has: the child may lower
// its limits, not raise them.
rlimit lowered(int resource, uint64_t value) {
  rlimit current{};
  ::getrlimit(resource, &current);
  const rlim_t bound = static_cast<rlim_t>(value);
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? bound : std::min(bound, current.rlim_max);
  return {hard, hard};
}

// How the compiler's child ended.
struct Ended {
  int status = 0;
  bool timed_out = false;  // stopped by the wait's deadline
};

// Starts the compiler under the bounds, its output going to `output`;
// -1 with the errno in `error` when it cannot start.
pid_t start_compiler(const std::string& compiler, char* const argv[], int output, const CExecutor::Bounds& bounds,
                     int& error) {
  const rlimit memory = lowered(RLIMIT_AS, bounds.memory_bytes);
  rlimit cpu = lowered(RLIMIT_CPU, bounds.seconds);
  // The soft limit sends SIGXCPU; the hard one, a second later, ends it.
  if (cpu.rlim_max == static_cast<rlim_t>(bounds.seconds)) cpu.rlim_max += 1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return -1;
  }
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads.
    if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(compiler.c_str(), argv, environ);
    ::_exit(127);
  }
  return pid;
}

// Waits for the child until the deadline of the bounds, then stops it.
Ended wait_for_compiler(pid_t pid, const CExecutor::Bounds& bounds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.seconds);
  auto pause = std::chrono::microseconds(200);
  Ended ended;
  while (true) {
    const pid_t waited = ::waitpid(pid, &ended.status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) return ended;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  ended.timed_out = true;
  return ended;
}

// Why a compile went past a bound, or empty when it did not: stopped at
// the deadline or by the processor-time limit, or short of memory (the
// compiler says "memory full" when an allocation fails).
std::string past_bound(const Ended& ended, const std::string& output, const CExecutor::Bounds& bounds) {
  const bool signalled = WIFSIGNALED(ended.status);
  if (ended.timed_out || (signalled && (WTERMSIG(ended.status) == SIGXCPU || WTERMSIG(ended.status) == SIGKILL))) {
    return "the C compiler took more than its bound of " + std::to_string(bounds.seconds) + " seconds";
  }
  if (output.find("memory full") != std::string::npos) {
    return "the C compiler took more than its bound of " + std::to_string(bounds.memory_bytes) + " bytes of memory";
  }
  return {};
}

}  // namespace

CExecutor::CExecutor(std::string_view source) : source_(source) {}

CExecutor::~CExecutor() {
  if (module_ != nullptr) ::dlclose(module_);
}

CExecutor::Bounds CExecutor::bounds() {
  std::lock_guard<std::mutex> lock(compiler_mutex());
  return current_bounds();
}

void CExecutor::set_bounds_for_testing(Bounds bounds) {
  std::lock_guard<std::mutex> lock(compiler_mutex());
  current_bounds() = bounds;
}

bool CExecutor::compile(std::string& message) {
  past_bounds_ = false;
  if (blank(source_)) return true;
  std::lock_guard<std::mutex> lock(compiler_mutex());
  const Bounds bounds = current_bounds();
  ScratchDir dir;
  if (dir.path().empty()) {
    message = "cannot create a directory for the compiler's files";
    return false;
  }
  const std::string source = dir.path() + "/preface.c";
  const std::string object = dir.path() + "/preface.so";
  const std::string errors = dir.path() + "/errors.txt";
  {
    std::ofstream out(source, std::ios::binary);
    out << source_;
    if (!out) {
      message = "cannot write the C source for the compiler";
      return false;
    }
  }
  const std::string compiler = find_compiler();
  if (compiler.empty()) {
    message = std::string("cannot start the C compiler tcc: ") + std::strerror(ENOENT);
    return false;
  }
  const int output = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) {
    message = std::string("cannot start the C compiler tcc: ") + std::strerror(errno);
    return false;
  }
  std::string a0 = kCompiler, a1 = "-shared", a3 = "-o";
  char* argv[] = {a0.data(), a1.data(), a3.data(), const_cast<char*>(object.c_str()),
                  const_cast<char*>(source.c_str()), nullptr};
  int error = 0;
  const pid_t pid = start_compiler(compiler, argv, output, bounds, error);
  ::close(output);
  if (pid < 0) {
    message = std::string("cannot start the C compiler tcc: ") + std::strerror(error);
    return false;
  }
  const Ended ended = wait_for_compiler(pid, bounds);
  if (ended.timed_out || !WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != 0) {
    message = read_text(errors);
    if (std::string bound = past_bound(ended, message, bounds); !bound.empty()) {
      past_bounds_ = true;
      message = std::move(bound);
    } else if (message.empty()) {
      message = "the C compiler failed";
    }
    return false;
  }
  void* module = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    message = ::dlerror();
    return false;
  }
  if (module_ != nullptr) ::dlclose(module_);
  module_ = module;
  return true;
}

void* CExecutor::get_function(uint32_t preface_id, std::string& message) {
  const std::string name = "preface_" + std::to_string(preface_id);
  if (module_ == nullptr) {
    message = "no compiled C functions to look up " + name + " in";
    return nullptr;
  }
  void* function = ::dlsym(module_, name.c_str());
  if (function == nullptr) message = "no function named " + name;
  return function;
}

bool CExecutor::run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs,
                    uint64_t* outputs, uint32_t num_outputs) {
  using Preface = int (*)(const uint64_t*, uint64_t, uint64_t*, uint32_t);
  if (function == nullptr) {
    error = "no function to run";
    return false;
  }
  const int status = reinterpret_cast<Preface>(function)(inputs, num_inputs, outputs, num_outputs);
  if (status != 0) {
    error = "the function returned " + std::to_string(status);
    return false;
  }
  return true;
}

WasmExecutor::WasmExecutor(const uint8_t* /*data*/, size_t size, void* /*output_buffer*/) : size_(size) {}

bool WasmExecutor::compile(std::string& message) {
  message = "WebAssembly preface functions are not supported: no WebAssembly runtime is available (module of " +
            std::to_string(size_) + " bytes)";
  return false;
}

void* WasmExecutor::get_function(uint32_t /*preface_id*/, std::string& message) {
  message = "WebAssembly preface functions are not supported";
  return nullptr;
}

bool WasmExecutor::run(std::string& error, void* /*function*/, const uint64_t* /*inputs*/, uint64_t /*num_inputs*/,
                       uint64_t* /*outputs*/, uint32_t /*num_outputs*/) {
  error = "WebAssembly preface functions are not supported";
  return false;
}

}  // namespace brel
