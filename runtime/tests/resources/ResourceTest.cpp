// The chip generation and device memory sizes, from the mock variables or a
// scripted management service. Every case runs in a child of its own: the
// generation is fixed once per process, and the management-service channel
// is made once per process too.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "compiler/arch_spec/ArchSpec"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/utils/ResourceUtils"
#include "testing/support/ChildProcess.h"

// Checks how a process settles its chip generation and memory sizes by running the calls in a
// child and comparing the child's exit code, output and error text. The child is steered through
// environment variables: mock values, or the address of a server process that plays a named
// scenario. The server must be listening before the child starts and must live until the child
// ends, so tests create it first and let it go out of scope last.
extern char** environ;

namespace kivo::runtime::utils {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The scenario server, started for one test and stopped with it.
class Server {
 public:
  // Starts the server with its standard input and output on pipes and returns after it has
  // reported that it is listening, so a child started next does not race with the socket.
  explicit Server(const std::string& scenario) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qvml-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/qvml.sock";
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The server ends when its input closes. If it kept its own copy of the write end, it would
    // not see that end of input.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = QV_SCENARIO_SERVER;
    char* argv[] = {program.data(), socket_.data(), const_cast<char*>(scenario.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the ends that belong to the server. With the write end of the output
    // pipe still open here, the read below would hang if the server exited early, instead of
    // returning 0.
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    // Five letters and a terminating zero, which the comparison as a C string needs.
    char ready[6] = {};
    EXPECT_EQ(read(from_child[0], ready, 5), 5);
    EXPECT_STREQ(ready, "ready");
    close(from_child[0]);
  }
  // The order matters: closing the pipe makes the server leave its read loop, waiting then reaps
  // it, and the socket file has to go before rmdir, which removes nothing but empty directories.
  ~Server() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
  }
  std::string target() const { return "unix://" + socket_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = 0;
  int stdin_ = -1;
};

// Runs the generation choice and both size queries in a child, with the
// given mock variables, and prints "<mock> <arch> <ddr GiB> <hbm GiB>".
qv::testing::ChildResult Query(const std::string& target, std::optional<std::string> torch,
                               std::optional<std::string> kivo_mock) {
  return qv::testing::RunInChild([&] {
    // Both variables are cleared first, so values from the environment of the test run cannot
    // choose the generation. A value given as nullopt then stays unset, which differs from an
    // empty string.
    unsetenv("TORCH_LVU_JIT_MOCK");
    unsetenv("KIVO_RUNTIME_MOCK");
    if (torch) setenv("TORCH_LVU_JIT_MOCK", torch->c_str(), 1);
    if (kivo_mock) setenv("KIVO_RUNTIME_MOCK", kivo_mock->c_str(), 1);
    setenv("QVML_SERVER", target.c_str(), 1);
    const bool mock = set_arch_info();
    const uint64_t ddr = available_ddr_per_vsnode();
    const uint64_t hbm = available_hbm_per_pool();
    std::printf("%d %s %llu %llu", mock ? 1 : 0, qv::format("{}", qv::spec::ArchSpec::arch()).c_str(),
                static_cast<unsigned long long>(ddr / kGiB), static_cast<unsigned long long>(hbm / kGiB));
    // Output to a pipe is buffered, so it is flushed here and does not depend on how the child
    // ends.
    std::fflush(stdout);
  });
}

std::string ShortError(const std::string& message) { return "[kivo_runtime] [error]: " + message + "\n"; }

TEST(ResourceTest, BadMockValueIsReportedWithItsVariable) {
  const std::string nowhere = "unix:///nonexistent/qvml.sock";
  struct Case {
    std::optional<std::string> torch, kivo_mock;
    std::string err;
  };
  // In the last case KIVO_RUNTIME_MOCK holds a valid chip name, yet the run fails: a bad value in
  // the first variable is an error and does not fall through to the second.
  const Case cases[] = {
      {"qv9", std::nullopt, ShortError("TORCH_LVU_JIT_MOCK names no chip: Invalid architecture version in --arch: \"qv9\"")},
      {std::nullopt, "lvu", ShortError("KIVO_RUNTIME_MOCK names no chip: Invalid architecture version in --arch: \"lvu\"")},
      {"native", "qv2",
       ShortError("TORCH_LVU_JIT_MOCK names no chip: Architecture autodetection is not supported. Please specify --arch "
                  "explicitly (e.g., --arch qv2, --arch qv3, etc.)")},
  };
  for (const Case& c : cases) {
    auto r = Query(nowhere, c.torch, c.kivo_mock);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ResourceTest, MockValueNamesTheChipWithoutAskingTheService) {
  // An unreachable service: any query would fail.
  const std::string nowhere = "unix:///nonexistent/qvml.sock";
  struct Case {
    std::optional<std::string> torch, kivo_mock;
    std::string out;
  };
  const Case cases[] = {
      {"qv4", std::nullopt, "1 qv4 512 4"},
      {std::nullopt, "qv2", "1 qv2 768 0"},
      {"QV3", "qv2", "1 qv3 768 4"},  // TORCH_LVU_JIT_MOCK first
  };
  for (const Case& c : cases) {
    auto r = Query(nowhere, c.torch, c.kivo_mock);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ResourceTest, ServiceNamesThePlatformAndSizesTheMemory) {
  Server server("qv3");
  // An empty TORCH_LVU_JIT_MOCK still wins over KIVO_RUNTIME_MOCK: no mock mode.
  auto r = Query(server.target(), "", "qv4");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0 qv3 128 16");  // two 64 GiB DIMMs per LVU; 64 GiB modules / 4
}

TEST(ResourceTest, ArchitectureTwoOneHalvesTheMeasuredDdr) {
  Server server("qv2");
  auto r = Query(server.target(), std::nullopt, std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two DIMMs of 512 GiB make 1024 GiB, of which half is reported. The scenario has no HBM
  // modules, so the last number is 0.
  EXPECT_EQ(r.out, "0 qv2 512 0");
}

TEST(ResourceTest, FailedInventoryWarnsAndFallsBackToDefaults) {
  Server server("inventory-fails");
  auto r = Query(server.target(), std::nullopt, std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The platform call still works, so the generation is qv4 without mock mode. The sizes 512 and 4
  // equal those of a mocked qv4. Code 14 in the message is gRPC's UNAVAILABLE.
  EXPECT_EQ(r.out, "0 qv4 512 4");
  EXPECT_NE(r.err.find("[error]: Failed to retrieve static resources from QVML (14): down\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[warn]: QVML query failed; falling back to default DDR size per vsnode.\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[warn]: QVML query failed; falling back to default HBM size per pool.\n"),
            std::string::npos);
}

TEST(ResourceTest, DdrSumBeyondSixtyFourBitsIsNotBelieved) {
  // Summed modulo 2^64 the first LVU would match the second at 64 GiB; the
  // inventory cannot be real, so the default is used as for a failed query.
  Server server("ddr-wraps");
  auto r = Query(server.target(), std::nullopt, std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first LVU's DIMMs are 2^63 + 2^63 + 64 GiB, which wraps to 64 GiB. The DDR size is
  // therefore the qv3 default of 768, while HBM reads 0 and not the default 4: the inventory lists
  // no modules and that query did not fail.
  EXPECT_EQ(r.out, "0 qv3 768 0");
  EXPECT_NE(r.err.find("[warn]: QVML query failed; falling back to default DDR size per vsnode.\n"),
            std::string::npos)
      << r.err;
}

// What the service-side failures add: the target asked, and how to name
// another or run in mock mode.
std::string Advice(const std::string& target) {
  // The target is a parameter because the socket lies in a fresh temporary directory for each
  // server.
  return " (the management service was asked at \"" + target +
         "\"; QVML_SERVER names its target, as host:port or unix:///path/to/socket, and KIVO_RUNTIME_MOCK set to a "
         "chip name (qv1, qv2, qv3 or qv4) runs in mock mode, without the service or a device)";
}

struct NoGeneration {
  const char* scenario;
  std::string reason;
};
// Shared by the next two tests, which expect the same reason and advice, once as an error line
// from an ending process and once as a returned message.
const NoGeneration kNoGeneration[] = {
    {"lowercase", "Unsupported hardware platform: \"stackform qv3-16\""},
    {"platform-fails", "Failed to detect hardware architecture: QVML GetSystemPlatformInfo failed (14): down"},
};

TEST(ResourceTest, NoGenerationEndsTheProcess) {
  for (const NoGeneration& c : kNoGeneration) {
    Server server(c.scenario);
    auto r = Query(server.target(), std::nullopt, std::nullopt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, ShortError(c.reason + Advice(server.target())));
  }
}

// The fallible form returns the same text, fixes nothing and leaves the
// process running; a mock value then fixes the generation as usual.
TEST(ResourceTest, NoGenerationIsReturnedByTheFallibleForm) {
  for (const NoGeneration& c : kNoGeneration) {
    Server server(c.scenario);
    auto r = qv::testing::RunInChild([&] {
      unsetenv("TORCH_LVU_JIT_MOCK");
      unsetenv("KIVO_RUNTIME_MOCK");
      setenv("QVML_SERVER", server.target().c_str(), 1);
      qv::Result<bool> fixed = try_set_arch_info();
      std::printf("%s|%d|", fixed.is_ok() ? "fixed" : fixed.error()->messages().front().c_str(),
                  qv::spec::ArchSpec::is_arch_set() ? 1 : 0);
      // The second attempt runs in the same process, so it also shows that the earlier failure was
      // not remembered. The output ends in "|0|1 qv3": no generation set after the failure, then
      // mock mode with qv3.
      setenv("KIVO_RUNTIME_MOCK", "qv3", 1);
      fixed = try_set_arch_info();
      std::printf("%d %s", fixed.is_ok() && *fixed ? 1 : 0, qv::format("{}", qv::spec::ArchSpec::arch()).c_str());
      std::fflush(stdout);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.reason + Advice(server.target()) + "|0|1 qv3");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ResourceTest, InconsistentInventoriesEndTheProcess) {
  struct Case {
    const char* scenario;
    bool hbm_only;
    std::string tail;
  };
  // The "unequal" scenario differs in both kinds of memory, DDR 64 against 32 GiB and HBM 16
  // against 32 GiB, so hbm_only decides which check is reached.
  const Case cases[] = {
      {"unequal", false,
       "] lvu_ddr_size.value() == physical_ddr\n" +
           ShortError("Unsupported HW configuration: not all LVUs have the same amount of DDR!")},
      {"unequal", true,
       "] hbm_module_size.value() == hbm.capacity()\n" +
           ShortError("Unsupported HW configuration: not all HBM modules are the same size!")},
      {"absent-lvu", false, "] lvu_ddr_size.has_value()\n" + ShortError("No LVUs reported by QVML!")},
  };
  for (const Case& c : cases) {
    Server server(c.scenario);
    const std::string target = server.target();
    auto r = qv::testing::RunInChild([&] {
      unsetenv("TORCH_LVU_JIT_MOCK");
      unsetenv("KIVO_RUNTIME_MOCK");
      setenv("QVML_SERVER", target.c_str(), 1);
      if (c.hbm_only) {
        available_hbm_per_pool();
      } else {
        available_ddr_per_vsnode();
      }
    });
    EXPECT_EQ(r.exit_code, 1) << c.scenario;
    // Guards the subtraction below, which would wrap around for an error text shorter than the
    // tail. Just the end is compared, leaving out whatever comes before the failed condition.
    ASSERT_GE(r.err.size(), c.tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << r.err;
  }
}

}  // namespace
}  // namespace kivo::runtime::utils
