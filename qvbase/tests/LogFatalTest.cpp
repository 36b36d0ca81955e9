// Behaviour of the logger that ends the process (Fatal records, check
// failures, unopenable files, failed writes), statements issued while the
// process exits, and the style settings read from the environment at load.
// Every case runs in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "qvbase/log/Log"
#include "qvbase/sys/Process"
#include "qvbase/tests/LogHeader.h"
#include "testing/support/ChildProcess.h"

namespace {

using qv::Logger;

using qv::testing::log_header;

// Writes straight to a descriptor, bypassing stdio buffers that an abrupt end
// of the process would lose.
void say(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

void exit_handler_marker() { say(STDOUT_FILENO, "exit handler ran\n"); }

// Stops a child that hangs, so that a regression fails instead of blocking.
void watchdog() { ::alarm(120); }

// Starts a worker thread that waits until the process begins to exit and then
// runs `statement`; an exit handler wakes it, joins it and writes "joined" to
// stdout. A Fatal from the worker ends the process while the handler waits.
// Once per process.
void join_worker_at_exit(void (*statement)()) {
  // These are static because std::atexit takes a plain function pointer, so the handler below
  // cannot capture them. They are initialised in order: the mutex and the condition variable exist
  // before the worker that waits on them starts.
  static std::mutex mutex;
  static std::condition_variable cv;
  static bool go = false;
  // The initialiser of a static runs once, so a second call would start no worker for its own
  // `statement`.
  static std::thread worker([statement] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [] { return go; });
    lock.unlock();
    statement();
  });
  // Registered after the statics were built, so it runs before they are destroyed. By then join
  // has left `worker` not joinable; destroying a joinable std::thread would call std::terminate.
  std::atexit([] {
    {
      // The flag changes under the mutex, so the worker cannot find it false and then miss the
      // notification before it starts to wait.
      std::lock_guard lock(mutex);
      go = true;
    }
    cv.notify_all();
    worker.join();
    say(STDOUT_FILENO, "joined\n");
  });
}

// A Fatal record is followed by the stack trace of the thread that wrote it.
// Frames are named from the dynamic symbol table, so the trace is recognised
// by the logger's exported entry point that every Fatal record passes.
void expect_fatal(qv::testing::ChildResult const& r, std::string const& record) {
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 1);
  // Nothing may reach stderr before the record. This has to be an ASSERT: if stderr were shorter
  // than the record, the substr below would throw. It leaves only this helper, not the calling
  // test.
  ASSERT_EQ(r.err.substr(0, record.size()), record) << r.err;
  std::string const trace = r.err.substr(record.size());
  EXPECT_NE(trace.find("qv::Logger::log_impl"), std::string::npos) << trace;
}

TEST(LogFatalTest, FatalRecordsEndTheProcessThroughExit) {
  std::string const f = log_header('F');
  // Further lines of a record are padded to the width of the header. With process id 4242 the
  // header "F4242[base] " has 12 characters, so the indent is 12 spaces.
  std::string const indent(f.size(), ' ');
  struct Row {
    char const* what;
    void (*statement)();
    std::string record;
  };
  // The expected texts are built in the parent, so a match requires the child's records to show
  // the parent's qv::kPid value. An empty check message drops the colon as well.
  const Row kRows[] = {
      {"fatal statement", [] { qv::log(Logger::kFatal).message("boom {}", 1); }, f + "boom 1\n"},
      {"fatal without message", [] { qv::log(Logger::kFatal); }, f + "<no message>\n"},
      {"check failure with arguments",
       [] {
         unsigned long const offset = 65536;
         unsigned short const limit = 65535;
         qv::log.check_fail("check-fail", std::tuple<>(), "Offset out of bounds ({} > {})",
                            std::tuple<unsigned long const&, unsigned short const&>(offset, limit));
       },
       f + "check-fail: Offset out of bounds (65536 > 65535)\n"},
      {"check failure without message",
       [] { qv::log.check_fail("check-fail", std::tuple<>(), "", std::tuple<>()); }, f + "check-fail\n"},
      {"check failure with braces but no arguments",
       [] { qv::log.check_fail("check-fail", std::tuple<>(), "a {} b", std::tuple<>()); },
       f + "check-fail: a {} b\n"},
      {"check failure with a further line",
       [] {
         // check_fail returns a builder, and the record goes out only once that builder is done.
         // The extra message therefore joins the same record as an indented second line instead of
         // starting a record of its own.
         qv::log.check_fail("check-fail", std::tuple<>(), "Unique ID not initialized", std::tuple<>())
             .message("while numbering {}", "pmu");
       },
       f + "check-fail: Unique ID not initialized\n" + indent + "while numbering pmu\n"},
      {"check failure located in another component",
       [] {
         // The location travels with the format string and decides the component. This path lies
         // outside qvbase/, so the header reads [unknown] although the call is made from here.
         static constexpr qv::SourceLocation::Record kGen{"compiler/arch_spec/gen/Pmu.cpp", "f", 9, 1};
         qv::log.check_fail("check-fail", std::tuple<>(),
                            Logger::FmtString("External storage not initialized", qv::SourceLocation(&kGen)),
                            std::tuple<>());
       },
       log_header('F', "unknown") + "check-fail: External storage not initialized\n"},
  };
  for (Row const& row : kRows) {
    SCOPED_TRACE(row.what);
    auto r = qv::testing::RunInChild([&] {
      // Registered before the statement, since nothing after a Fatal statement runs. The exact
      // comparison of stdout below then proves two things: the handler ran once, and "returned"
      // was never reached.
      std::atexit(exit_handler_marker);
      row.statement();
      say(STDOUT_FILENO, "returned\n");
    });
    expect_fatal(r, row.record);
    EXPECT_EQ(r.out, "exit handler ran\n");
  }
}

TEST(LogFatalTest, FatalReachesEveryOutputAndLedger) {
  auto r = qv::testing::RunInChild([] {
    // Both are static because the handler cannot capture, and they are built before it is
    // registered, so they are still alive when it runs during exit.
    static std::string memory;
    static qv::vector<Logger::Record> ledger;
    qv::log.add_memory_output(memory);
    qv::log.add_ledger(ledger);
    std::atexit([] {
      bool const traced = memory.find("qv::Logger::log_impl") != std::string::npos;
      // The header and message end at the first newline, which the + 1 keeps. Without any newline,
      // npos + 1 wraps to 0 and an empty text is written.
      say(STDOUT_FILENO, memory.substr(0, memory.find('\n') + 1));
      say(STDOUT_FILENO, traced ? "memory has the trace\n" : "memory lacks the trace\n");
      say(STDOUT_FILENO, "ledger " + std::to_string(ledger.size()) + " " + ledger.at(0).lines.at(0) + "\n");
    });
    qv::log(Logger::kFatal).message("boom");
  });
  expect_fatal(r, log_header('F') + "boom\n");
  EXPECT_EQ(r.out, log_header('F') + "boom\nmemory has the trace\nledger 1 boom\n");
}

TEST(LogFatalTest, FatalOnAnotherLoggerEndsTheProcessThroughTheProcessLogger) {
  auto r = qv::testing::RunInChild([] {
    static Logger other;
    other.add_file_output(stdout, false);
    char address[32];
    std::snprintf(address, sizeof address, "%p\n", static_cast<void const*>(&other));
    say(STDERR_FILENO, address);
    other(Logger::kFatal).message("own");
  });
  std::size_t const newline = r.err.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string const address = r.err.substr(0, newline);
  EXPECT_EQ(r.out, log_header('F') + "own\n") << "its own record goes to its own outputs, without a trace";
  qv::testing::ChildResult rest = r;
  rest.err = r.err.substr(newline + 1);
  expect_fatal(rest, log_header('F') + "encountered fatal error in logger at " + address + "\n");
}

// Opening fails in a directory that does not exist, whatever rights the user has. The second child
// shows that a private logger reports this in the same words as the process logger.
TEST(LogFatalTest, UnopenableFileIsFatal) {
  auto r = qv::testing::RunInChild([] { qv::log.add_file_output(std::string_view("/nonexistent-dir/x.log")); });
  expect_fatal(r, log_header('F') + "failed to open file for logging: \"No such file or directory\"\n");
  auto other = qv::testing::RunInChild([] {
    Logger logger;
    logger.add_file_output(std::string_view("/nonexistent-dir/x.log"));
  });
  expect_fatal(other, log_header('F') + "failed to open file for logging: \"No such file or directory\"\n");
}

TEST(LogFatalTest, FailedWriteBypassesTheLoggerAndAborts) {
  auto r = qv::testing::RunInChild([] {
    std::FILE* full = std::fopen("/dev/full", "w");
    Logger logger;
    logger.add_file_output(full, true);
    logger(Logger::kError).message("lost");
    say(STDOUT_FILENO, "returned\n");
  });
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "");
  std::string const text =
      "Fatal error while trying to write a log: No space left on device\n"
      "Note: this error intentionally side-steps the logging framework.\n"
      "Logs may be in an incomplete or broken state as a result, sorry.\n"
      "==== Backtrace ====\n";
  ASSERT_EQ(r.err.substr(0, text.size()), text);
  EXPECT_NE(r.err.find("qv::Logger::", text.size()), std::string::npos) << r.err;
}

// A descriptor that was a regular file when the output was added and is later
// moved onto something that cannot be synced (a pipe, /dev/null) is still
// written to: a refused sync is not a failed write.
TEST(LogFatalTest, UnsyncableDescriptorIsNotAWriteFailure) {
  auto r = qv::testing::RunInChild([] {
    watchdog();
    Logger logger;
    logger.add_file_output(stderr, false);  // fd 2 is a regular file here
    logger(Logger::kError).message("to the file");
    int const saved = ::dup(STDERR_FILENO);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    ::dup2(pipe_fds[1], STDERR_FILENO);
    logger(Logger::kError).message("to the pipe");
    int const null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    logger(Logger::kError).message("to /dev/null");
    ::dup2(saved, STDERR_FILENO);
    ::close(pipe_fds[1]);
    char buffer[256];
    // Both write ends are closed by now: descriptor 2 was moved on and pipe_fds[1] was closed. If
    // the record had not arrived, read would return 0 instead of blocking.
    ssize_t const n = ::read(pipe_fds[0], buffer, sizeof buffer);
    say(STDOUT_FILENO, std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
    say(STDOUT_FILENO, "survived\n");
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, log_header('E') + "to the file\n");
  EXPECT_EQ(r.out, log_header('E') + "to the pipe\nsurvived\n");
}

// Statements issued while a Fatal record's exit path runs must neither block
// nor reach freed state.
TEST(LogFatalTest, StatementsFromExitHandlersAfterFatal) {
  struct Row {
    char const* what;
    void (*handler)();
    std::string tail;
  };
  const Row kRows[] = {
      {"error from an exit handler",
       [] { qv::log(Logger::kError).message("from exit handler"); },
       log_header('E') + "from exit handler\n"},
      {"second fatal from an exit handler",
       [] { qv::log(Logger::kFatal).message("second"); },
       log_header('F') + "second\n"},
  };
  for (Row const& row : kRows) {
    SCOPED_TRACE(row.what);
    auto r = qv::testing::RunInChild([&] {
      watchdog();
      // Registered first, so it runs inside the exit that the Fatal record below starts. The
      // second row thus logs a Fatal record during that exit, and the status must still be 1.
      std::atexit(row.handler);
      qv::log(Logger::kFatal).message("first");
    });
    expect_fatal(r, log_header('F') + "first\n");
    EXPECT_NE(r.err.find(row.tail), std::string::npos) << r.err;
  }
}

TEST(LogFatalTest, ExitHandlerJoiningALoggingThreadDoesNotHang) {
  auto r = qv::testing::RunInChild([] {
    watchdog();
    // The handler joins a worker that is itself logging. If the thread that ends the process kept
    // a lock that the worker's statement needs, the join would never return and the alarm would
    // kill the child.
    join_worker_at_exit([] { qv::log(Logger::kError).message("from worker"); });
    qv::log(Logger::kFatal).message("first");
  });
  expect_fatal(r, log_header('F') + "first\n");
  EXPECT_EQ(r.out, "joined\n");
  EXPECT_NE(r.err.find(log_header('E') + "from worker\n"), std::string::npos) << r.err;
}

TEST(LogFatalTest, ThreadsLoggingThroughTheExitPath) {
  auto r = qv::testing::RunInChild([] {
    watchdog();
    // The detached threads refer to this local, which works because the lambda never returns: exit
    // does not unwind the stack of the thread that calls it.
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
      std::thread([&started, i] {
        started.fetch_add(1);
        for (;;) {
          qv::log(Logger::kError).message("spin {}", i);
          if (i == 0) qv::log(Logger::kWarning).message("dropped");
        }
      }).detach();
    }
    while (started.load() < 4) std::this_thread::yield();
    qv::log(Logger::kFatal).message("first");
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(log_header('F') + "first\n"), std::string::npos);
}

TEST(LogFatalTest, FatalFromAnotherThreadDuringExit) {
  auto r = qv::testing::RunInChild([] {
    watchdog();
    // Two threads now want to end the process: the main one is waiting in join inside its exit
    // handler when the worker logs. The status must still be 1.
    join_worker_at_exit([] { qv::log(Logger::kFatal).message("worker fatal"); });
    qv::log(Logger::kFatal).message("first");
  });
  expect_fatal(r, log_header('F') + "first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(log_header('F') + "worker fatal\n"), std::string::npos) << r.err;
}

TEST(LogFatalTest, StatementsAfterANormalExitBegan) {
  auto r = qv::testing::RunInChild([] {
    watchdog();
    std::atexit([] { qv::log(Logger::kError).message("at exit"); });
    std::exit(0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, log_header('E') + "at exit\n");
}

// --- Settings read from the environment at load --------------------------
//
// The settings are fixed when the library loads, so each case re-executes
// this test binary with the environment set and runs one scenario in it.

constexpr char kScenarioVar[] = "QV_LOG_TEST_SCENARIO";

// The child drops both settings it may have inherited, then applies `env`. execl replaces the
// process image, so the library loads again and reads them; it returns only on failure, and 127
// then fails the callers' exit code checks.
qv::testing::ChildResult run_scenario(char const* scenario,
                                      std::vector<std::pair<char const*, char const*>> const& env) {
  return qv::testing::RunInChild([&] {
    ::unsetenv("QV_LOG_COLOR");
    ::unsetenv("QV_LOG_LEGACY_QUIRKS_DO_NOT_USE");
    for (auto const& [name, value] : env) ::setenv(name, value, 1);
    ::setenv(kScenarioVar, scenario, 1);
    ::execl("/proc/self/exe", "qvbase_tests", "--gtest_filter=LogEnvScenario.Run", nullptr);
    ::_exit(127);
  });
}

// The scenario's own report on standard output, after gtest's banner.
std::string report(std::string const& out) {
  std::size_t const at = out.find("REPORT ");
  // With "REPORT tty=1 file=0 memory=0" at offset 100, the newline is at 128, so 128 - 100 - 7 =
  // 21 characters are taken from 107. The 7 is the length of the marker with its space.
  return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
}

// Rewinds first, because a descriptor made by dup shares its offset with the one it came from, and
// writes through it leave that offset at the end of the file.
std::string read_file(int fd) {
  std::string text;
  char buf[256];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

void color_scenario() {
  int master = -1;
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
    std::printf("REPORT no pseudo-terminals\n");
    return;
  }
  char path[] = "/tmp/qv_log_color_XXXXXX";
  int const file_fd = ::mkstemp(path);
  ::unlink(path);
  std::string memory;
  qv::log.add_file_output(::fdopen(slave, "w"), true);
  qv::log.add_file_output(::fdopen(::dup(file_fd), "w"), true);
  qv::log.add_memory_output(memory);
  qv::log(Logger::kError).message("c");

  // The record, and its colour codes when it has them.
  std::string tty;
  char buf[256];
  // An uncoloured record is complete at its newline, but a coloured one has its reset code after
  // it. With only "\033[31mE7[base] c\n" read, the loop goes on until "\033[0m" arrives. tty[0] is
  // read only once a newline was found, so the string is not empty there.
  while (tty.find('\n') == std::string::npos || (tty[0] == '\033' && !tty.ends_with("\033[0m"))) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t const n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    tty.append(buf, static_cast<std::size_t>(n));
  }
  auto colored = [](std::string const& text) { return text.rfind("\033[31m", 0) == 0 ? "1" : "0"; };
  std::printf("REPORT tty=%s file=%s memory=%s\n", colored(tty), colored(read_file(file_fd)), colored(memory));
  // The parent needs this value for the expected header, as its own qv::kPid is not that of the
  // re-executed program.
  std::printf("PID %d\n", static_cast<int>(qv::kPid));
}

void legacy_scenario() {
  qv::log.replace_log_level(Logger::kTrace);
  qv::log.add_trace_pattern("");
  qv::log(Logger::kError).message("a\nb");
  qv::log(Logger::kWarning).message("w");
  qv::log(Logger::kInfo).message("i");
  qv::log(Logger::kTrace).message("t");
  qv::log(Logger::kError);
  // A statement passes when its level is not above the threshold; 10 therefore lets the undefined
  // level 9 through, which prints as empty brackets.
  qv::log.replace_log_level(static_cast<Logger::Level>(10));
  qv::log(static_cast<Logger::Level>(9)).message("odd");
  static constexpr qv::SourceLocation::Record kElsewhere{"runtime/x.cpp", "f", 3, 1};
  qv::log(Logger::kError, qv::SourceLocation(&kElsewhere)).message("elsewhere");
  // Printed under the name "error" in this style. It ends the process with status 1, so the code
  // in Run after the scenario call is not reached.
  qv::log(Logger::kFatal).message("end");
}

TEST(LogEnvScenario, Run) {
  char const* scenario = std::getenv(kScenarioVar);
  if (scenario == nullptr) GTEST_SKIP() << "only runs re-executed by the environment tests";
  std::string_view const name(scenario);
  if (name == "color") color_scenario();
  if (name == "legacy") legacy_scenario();
  // _Exit does not flush stdio, so the report would be lost without this. Nothing may log through
  // qv::log after color_scenario, whose memory output refers to a string that is gone by now.
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(LogEnvTest, ColourModes) {
  struct Row {
    char const* value;  // null: unset
    bool stderr_colored;
    char const* report;
  };
  const Row kRows[] = {
      {nullptr, false, "tty=1 file=0 memory=0"},
      {"never", false, "tty=0 file=0 memory=0"},
      {"always", true, "tty=1 file=1 memory=0"},
      // Standard error is a file here, yet coloured: it is descriptor 2.
      {"stdfd", true, "tty=1 file=0 memory=0"},
      {"Never", false, "tty=1 file=0 memory=0"},  // other letter case: like any other text
      {"", false, "tty=1 file=0 memory=0"},
  };
  for (Row const& row : kRows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    std::vector<std::pair<char const*, char const*>> env;
    if (row.value) env.emplace_back("QV_LOG_COLOR", row.value);
    auto r = run_scenario("color", env);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (report(r.out) == "no pseudo-terminals") GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_EQ(report(r.out), row.report);
    std::size_t const pid_at = r.out.find("PID ");
    ASSERT_NE(pid_at, std::string::npos);
    std::string const pid = r.out.substr(pid_at + 4, r.out.find('\n', pid_at) - pid_at - 4);
    std::string const plain = "E" + pid + "[base] c\n";
    EXPECT_EQ(r.err, row.stderr_colored ? "\033[31m" + plain + "\033[0m" : plain);
  }
}

TEST(LogEnvTest, LegacyStyle) {
  for (char const* value : {"", "1"}) {  // present with any value, even empty
    auto r = run_scenario("legacy", {{"QV_LOG_LEGACY_QUIRKS_DO_NOT_USE", value}});
    // Level names are padded to eight characters inside the brackets: "error" gets three spaces
    // and "warning" one. The header has no process id, so this text can be fixed although another
    // program image wrote it.
    std::string const lines =
        "[error   ] [base]: a\n"
        "b\n"
        "[warning ] [base]: w\n"
        "[info    ] [base]: i\n"
        "[trace   ] [base]: t\n"
        "[error   ] [base]: <no message>\n"
        "[] [base]: odd\n"
        "[error   ] [unknown]: elsewhere\n"
        "[error   ] [base]: end\n";
    expect_fatal(r, lines);
  }
}

TEST(LogEnvTest, SettingsAreReadOnlyAtLoad) {
  auto r = qv::testing::RunInChild([] {
    ::setenv("QV_LOG_LEGACY_QUIRKS_DO_NOT_USE", "1", 1);
    ::setenv("QV_LOG_COLOR", "always", 1);
    qv::log(Logger::kError).message("x");
  });
  EXPECT_EQ(r.err, log_header('E') + "x\n");
}

}  // namespace
