#include "platform/brel/Child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brel::child {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The tool's path, searched before the child is made: a child of a process
// with threads may only make calls that are safe after fork, and a search of
// the path allocates.
std::string find_tool(const std::string& tool) {
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
    const std::string candidate = dir + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return {};
}

// A limit no higher than the one this process has: the child may lower its
// limits, not raise them.
rlimit lowered(int resource, uint64_t value) {
  rlimit current{};
  ::getrlimit(resource, &current);
  const rlim_t bound = static_cast<rlim_t>(value);
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? bound : std::min(bound, current.rlim_max);
  return {hard, hard};
}

uint32_t seconds_left(const Budget& budget) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(budget.deadline - std::chrono::steady_clock::now());
  return static_cast<uint32_t>(std::max<int64_t>(left.count(), 1));
}

// Starts the tool under the bounds, its output going to `output`; -1 with
// the errno in `error` when it cannot start.
pid_t start(const std::string& path, char* const argv[], int output, const Budget& budget, int& error) {
  const rlimit memory = lowered(RLIMIT_AS, budget.memory_bytes);
  const uint32_t seconds = seconds_left(budget);
  rlimit cpu = lowered(RLIMIT_CPU, seconds);
  // The soft limit sends SIGXCPU; the hard one, a second later, ends it.
  if (cpu.rlim_max == static_cast<rlim_t>(seconds)) cpu.rlim_max += 1;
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
    ::execve(path.c_str(), argv, environ);
    ::_exit(127);
  }
  return pid;
}

// Waits for the child until the deadline, then stops it. True when it was
// stopped at the deadline.
bool wait_until_deadline(pid_t pid, const Budget& budget, int& status) {
  auto pause = std::chrono::microseconds(200);
  while (true) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) return false;
    if (std::chrono::steady_clock::now() >= budget.deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/brel-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (DIR* dir = ::opendir(path_.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink((path_ + "/" + name).c_str());
  }
  ::rmdir(path_.c_str());
}

Budget start_budget(uint64_t memory_bytes, uint32_t seconds) {
  return {memory_bytes, seconds, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
}

Outcome run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& output_path,
                 const Budget& budget) {
  Outcome outcome;
  const std::string path = find_tool(tool);
  if (path.empty()) {
    outcome.output = std::strerror(ENOENT);
    return outcome;
  }
  if (std::chrono::steady_clock::now() >= budget.deadline) {
    outcome.started = true;
    outcome.past_time = true;
    return outcome;
  }
  const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) {
    outcome.output = std::strerror(errno);
    return outcome;
  }
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int error = 0;
  const pid_t pid = start(path, argv.data(), output, budget, error);
  ::close(output);
  if (pid < 0) {
    outcome.output = std::strerror(error);
    return outcome;
  }
  outcome.started = true;
  int status = 0;
  const bool timed_out = wait_until_deadline(pid, budget, status);
  outcome.output = read_text(output_path);
  outcome.succeeded = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.past_time = timed_out || outcome.signal == SIGXCPU || outcome.signal == SIGKILL;
  return outcome;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace brel::child
