#include "testing/support/ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::testing {
namespace {

bool in_child = false;

std::string ReadAll(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

int MakeTempFile() {
  char path[] = "/tmp/qv_child_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  return fd;
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& body) {
  // Files, not pipes: the child may write more than a pipe holds before the
  // parent gets to read, and the parent only reads after the child is gone.
  int out_fd = MakeTempFile();
  int err_fd = MakeTempFile();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    in_child = true;
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildResult r;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.out = ReadAll(out_fd);
  r.err = ReadAll(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return r;
}

}  // namespace qv::testing

// LeakSanitizer asks this at exit. A child ends the process on purpose,
// partway through the code it runs, so what it holds then is no leak; and the
// scan of the whole heap it inherited cost more than the child's own work.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return qv::testing::in_child ? 1 : 0;
}
