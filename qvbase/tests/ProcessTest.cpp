/*
 * Checks the process facts, the memory figures and the abort path of the process library against
 * what the system itself reports. Cases that end the process run in a child, and the parent then
 * compares its exit state and captured output. The parser of the memory figures is fed through a
 * temporary file owned by a fixture, so exact numbers can be expected. The tracer case forks by
 * hand, because the parent has to wait for the child twice.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "qvbase/log/Log"
#include "qvbase/sys/Process"
#include "testing/support/ChildProcess.h"

namespace {

TEST(ProcessTest, ValuesCapturedAtLoad) {
  EXPECT_EQ(qv::kPid, ::getpid());
  EXPECT_EQ(qv::kBytesPerPage, ::sysconf(_SC_PAGESIZE));
}

// The pid is stored once at load and fork copies that memory, so the child still sees the parent's
// number while getpid returns its own. The log line's prefix carries the stored pid too, which the
// last check relies on.
TEST(ProcessTest, ForkedChildKeepsTheParentsPid) {
  auto r = qv::testing::RunInChild([] {
    std::printf("%d %d\n", static_cast<int>(qv::kPid), static_cast<int>(::getpid()));
    qv::log(qv::Logger::kError).message("child");
  });
  int pid = 0;
  int real = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &pid, &real), 2);
  EXPECT_EQ(pid, ::getpid());
  EXPECT_NE(real, ::getpid());
  EXPECT_EQ(r.err, "E" + std::to_string(::getpid()) + "[base] child\n");
}

TEST(ProcessTest, ThreadIds) {
  EXPECT_EQ(qv::tid(), ::getpid());  // the main thread's id is the process id
  std::int32_t other = 0;
  // Joining before other is read makes the write in the thread visible here without a lock.
  std::thread([&] { other = qv::tid(); }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, qv::tid());
}

TEST(ProcessTest, MemoryUsageOfThisProcess) {
  qv::MemoryUsage const usage = qv::MemoryUsage::stat();
  auto const page = static_cast<std::uint64_t>(qv::kBytesPerPage);
  EXPECT_GT(usage.resident, 0u);
  EXPECT_GE(usage.size, usage.resident);
  for (std::uint64_t figure : {usage.resident, usage.size, usage.shared, usage.text, usage.data}) {
    // The figures are page counts turned into bytes, so each must be a whole multiple of the page
    // size.
    EXPECT_EQ(figure % page, 0u);
  }
}

class StatFileTest : public ::testing::Test {
 protected:
  // Opening with "w" drops earlier content, and closing flushes the text so that the parser sees
  // all of it.
  void write(char const* text) {
    std::FILE* f = std::fopen(path_, "w");
    std::fputs(text, f);
    std::fclose(f);
  }
  ~StatFileTest() override { ::unlink(path_); }

  char path_[32] = "/tmp/qv_statm_XXXXXX";
  // Members are initialised in declaration order, so path_ already holds the template when mkstemp
  // replaces its X's. Declaring fd_ first would hand over an uninitialised buffer.
  int fd_ = ::mkstemp(path_);
};

TEST_F(StatFileTest, FiguresInBytes) {
  ::close(fd_);
  // The fifth and seventh numbers are not reported; data comes from the sixth. With 4096-byte
  // pages, a size of 100 becomes 409600.
  write("100 40 10 5 0 20 0\n");
  qv::MemoryUsage const usage = qv::process_internal::stat_file(path_);
  auto const page = static_cast<std::uint64_t>(qv::kBytesPerPage);
  EXPECT_EQ(usage.size, 100 * page);
  EXPECT_EQ(usage.resident, 40 * page);
  EXPECT_EQ(usage.shared, 10 * page);
  EXPECT_EQ(usage.text, 5 * page);
  EXPECT_EQ(usage.data, 20 * page);
}

TEST_F(StatFileTest, UnreadableFilesEndTheProcess) {
  ::close(fd_);
  // Four figures are too few, since data is the sixth, so this counts as a failed read and not as
  // zeros.
  write("100 40 10 5\n");
  std::string const path = path_;
  auto short_file = qv::testing::RunInChild([&] { qv::process_internal::stat_file(path.c_str()); });
  EXPECT_TRUE(short_file.exited);
  EXPECT_EQ(short_file.exit_code, 1);
  std::string const read_prefix = "fatal error: Can't read " + path + ": ";
  EXPECT_EQ(short_file.err.substr(0, read_prefix.size()), read_prefix);
  EXPECT_NE(short_file.err.find("\nat: qvbase/sys/Process.cpp:"), std::string::npos) << short_file.err;

  auto missing = qv::testing::RunInChild([] { qv::process_internal::stat_file("/nonexistent/statm"); });
  EXPECT_TRUE(missing.exited);
  EXPECT_EQ(missing.exit_code, 1);
  std::string const open_prefix =
      "fatal error: Can't open /nonexistent/statm: No such file or directory\nat: qvbase/sys/Process.cpp:";
  EXPECT_EQ(missing.err.substr(0, open_prefix.size()), open_prefix);
}

TEST(ProcessAbortTest, WithoutDebuggerExitsWithStatusOne) {
  auto r = qv::testing::RunInChild([] {
    // The handler would leave text on stdout if the process ended through exit. Empty output shows
    // that abort skips exit handlers.
    std::atexit([] { std::fputs("exit handler ran\n", stdout); });
    qv::abort();
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST(ProcessAbortTest, UnderATracerRaisesTheAbortSignal) {
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This test process becomes the tracer, as a debugger would.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
    qv::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "tracing is not permitted here";
  ASSERT_TRUE(WIFSTOPPED(status)) << status;  // the tracer sees the signal first
  EXPECT_EQ(WSTOPSIG(status), SIGABRT);
  ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGABRT)));
  // Continuing the child with SIGABRT delivers the signal that the stop had held back. This second
  // wait then sees the child killed by it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
