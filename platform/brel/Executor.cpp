#include "platform/brel/Executor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace brel {
namespace {

// Why in a child process: the packaged libtcc is a non-PIC archive, which
// cannot be linked into a shared library, while the tcc driver can write a
// shared object that we load ourselves.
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

}  // namespace

CExecutor::CExecutor(std::string_view source) : source_(source) {}

CExecutor::~CExecutor() {
  if (module_ != nullptr) ::dlclose(module_);
}

bool CExecutor::compile(std::string& message) {
  if (blank(source_)) return true;
  std::lock_guard<std::mutex> lock(compiler_mutex());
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string a0 = kCompiler, a1 = "-shared", a3 = "-o";
  char* argv[] = {a0.data(), a1.data(), a3.data(), const_cast<char*>(object.c_str()),
                  const_cast<char*>(source.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, kCompiler, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    message = std::string("cannot start the C compiler tcc: ") + std::strerror(spawned);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    message = read_text(errors);
    if (message.empty()) message = "the C compiler failed";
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
