// The scale-out entry points in one process, each case in a child (they read
// the environment and switch process-wide state): follower launch, the
// scale-out switch outside a job and on a follower rank, MPI started by
// someone else with too little thread support.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {
namespace {

namespace fs = std::filesystem;

struct Env {
  const char* name;
  const char* value;  // null: unset
};

void set_env(const std::vector<Env>& env) {
  for (const Env& e : env) {
    if (e.value == nullptr) {
      ::unsetenv(e.name);
    } else {
      ::setenv(e.name, e.value, 1);
    }
  }
}

// The text of what `body` throws in a child with `env`; "" when it threw
// nothing, "exec" when the process image was replaced.
qv::testing::ChildResult run_with(const std::vector<Env>& env, const std::function<void()>& body) {
  return qv::testing::RunInChild([&] {
    set_env(env);
    try {
      body();
    } catch (const std::exception& e) {
      std::printf("%s", e.what());
    }
    std::fflush(stdout);
    std::exit(::testing::Test::HasFailure() ? 3 : 0);
  });
}

class LaunchFollower : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("launch_follower_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    plain_ = (dir_ / "plain").string();
    std::ofstream(plain_) << "not a program\n";
    ::chmod(plain_.c_str(), 0644);
    // The follower under the installation root: a script that says it ran.
    std::ofstream(dir_ / "bin" / "mox-follower") << "#!/bin/sh\necho follower ran as $0\n";
    ::chmod((dir_ / "bin" / "mox-follower").c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string plain_;
};

TEST_F(LaunchFollower, RefusalsAndTheExec) {
  const std::string root = dir_.string();
  const std::string installed = root + "/bin/mox-follower";
  const std::string missing = root + "/nowhere";
  struct Case {
    const char* what;
    std::vector<Env> env;
    std::string path;
    std::string out;
  };
  const std::string prefix = "[mox_api][error]: ";
  const std::vector<Case> cases = {
      {"rank 0 first, whatever else is set",
       {{"PMI_RANK", "0"}, {"PMI_SIZE", "2"}, {"INSTALL_ROOT", nullptr}},
       "",
       prefix + "launch_follower() should only be called on non-leader ranks"},
      {"PMI_RANK unset reads as 0",
       {{"PMI_RANK", nullptr}, {"PMI_SIZE", "2"}},
       installed,
       prefix + "launch_follower() should only be called on non-leader ranks"},
      {"a single rank", {{"PMI_RANK", "1"}, {"PMI_SIZE", "1"}}, installed,
       prefix + "launch_follower() should only be called in multirank mode"},
      {"empty path without INSTALL_ROOT",
       {{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}, {"INSTALL_ROOT", nullptr}},
       "",
       prefix + "INSTALL_ROOT not set and no follower_path provided"},
      {"missing file", {{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}, missing,
       prefix + "Mox-follower binary not found at: " + missing},
      {"no execute bit", {{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}, plain_,
       prefix + "Mox-follower binary is not executable: " + plain_},
      {"the program under INSTALL_ROOT",
       {{"PMI_RANK", "2"}, {"PMI_SIZE", "3"}, {"INSTALL_ROOT", root.c_str()}},
       "",
       "follower ran as " + installed + "\n"},
  };
  for (const Case& c : cases) {
    qv::testing::ChildResult r = run_with(c.env, [&] { launch_follower(c.path); });
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST_F(LaunchFollower, SaysWhereFromAtVerbosityTwo) {
  const std::string installed = dir_.string() + "/bin/mox-follower";
  qv::testing::ChildResult r = run_with({{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}, [&] {
    ::kivo::logging::verbose_level = 2;
    launch_follower(installed);
  });
  EXPECT_EQ(r.err, "[mox_api][debug]: Launching follower from: " + installed + "\n");
  EXPECT_EQ(r.out, "follower ran as " + installed + "\n");
}

bool mpi_initialized() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  return initialized != 0;
}

TEST(ScaleOut, OutsideAJobOnlySetsTheFlag) {
  qv::testing::ChildResult r = run_with({{"PMI_SIZE", nullptr}, {"PMI_RANK", nullptr}}, [] {
    mpi_util::enable_scale_out();
    EXPECT_TRUE(mpi_dispatcher.read()->enabled);
    EXPECT_FALSE(mpi_dispatcher.read()->receive_thread_started);
    EXPECT_FALSE(mpi_initialized());
    // Not in scale-out mode: a single process answers for itself.
    std::future<qv::Result<void>> configs = mpi_util::sync_configs();
    EXPECT_EQ(configs.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(configs.get().is_ok());
    qv::Result<void> killed = mpi_util::kill_followers();
    ASSERT_FALSE(killed.is_ok());
    EXPECT_EQ(killed.error()->messages().front(), "Not in scale out mode!");
    EXPECT_FALSE(mpi_util::test_mpi_command().is_ok());
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ScaleOut, EnvironmentNumbers) {
  qv::testing::ChildResult r = run_with({{"PMI_SIZE", "4x"}, {"PMI_RANK", "abc"}}, [] {
    EXPECT_EQ(mpi_util::world_size(), 4);
    EXPECT_EQ(mpi_util::rank(), 0);
    EXPECT_TRUE(mpi_util::is_multirank());
    ::unsetenv("PMI_SIZE");
    EXPECT_EQ(mpi_util::world_size(), 0);
    EXPECT_FALSE(mpi_util::is_multirank());
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Where a job's ranks on this host outnumber the CPUs a rank may run on
// (a job pinned to one core, four ranks on two cores), every wait yields
// from its first poll: a rank that spins keeps the rank it waits for off
// their shared core for a time slice per hand-off. Elsewhere the waits keep
// their polls back to back.
TEST(ScaleOut, WaitsYieldAtOnceWhereRanksShareCores) {
  const struct {
    const char* what;
    const char* local_ranks;  // MPI_LOCALNRANKS
    const char* job_ranks;    // PMI_SIZE
    int cpus;                 // of the affinity mask; 0: as given
    bool shared;
  } cases[] = {
      {"two ranks pinned to one core", "2", "2", 1, true},
      {"two ranks on two cores", "2", "2", 2, false},
      {"four ranks on two cores", "4", "4", 2, true},
      {"the job's size without the launcher's count", nullptr, "3", 2, true},
      {"ranks on other hosts do not count", "1", "8", 1, false},
      {"no job", nullptr, nullptr, 1, false},
      {"a count that is no number", "x2", nullptr, 1, false},
  };
  for (const auto& c : cases) {
    qv::testing::ChildResult r =
        run_with({{"MPI_LOCALNRANKS", c.local_ranks}, {"PMI_SIZE", c.job_ranks}}, [&] {
          cpu_set_t set;
          CPU_ZERO(&set);
          ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
          if (CPU_COUNT(&set) < c.cpus) GTEST_SKIP() << "needs " << c.cpus << " CPUs";
          cpu_set_t narrowed;
          CPU_ZERO(&narrowed);
          for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < c.cpus; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            CPU_SET(cpu, &narrowed);
            ++kept;
          }
          ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
          EXPECT_EQ(ranks_share_cores(), c.shared);
          for (const qv::PollBackoffSteps& steps : {kRequestBackoff, kAnswerBackoff, kTransferBackoff}) {
            const qv::PollBackoffSteps used = job_wait(steps);
            EXPECT_EQ(used.at_once, c.shared ? std::chrono::microseconds(0) : steps.at_once);
            EXPECT_EQ(used.yielding, steps.yielding);
            EXPECT_EQ(used.longest, steps.longest);
          }
        });
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out << r.err;
  }
}

// A follower rank refuses before MPI is touched, so it can still become the
// follower program.
TEST(ScaleOut, FollowerRankRefusedBeforeMpi) {
  qv::testing::ChildResult r = run_with({{"PMI_SIZE", "2"}, {"PMI_RANK", "1"}}, [] {
    EXPECT_THROW(mpi_util::enable_scale_out(), std::runtime_error);
    EXPECT_FALSE(mpi_initialized());
    EXPECT_FALSE(mpi_dispatcher.read()->enabled);
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(ScaleOut, RefusesMpiWithoutFullThreadSupport) {
  qv::testing::ChildResult r = run_with({{"PMI_SIZE", nullptr}}, [] {
    int provided = 0;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
    try {
      mpi_util::ensure_mpi_init();
    } catch (const std::exception& e) {
      std::printf("%s", e.what());
    }
    EXPECT_FALSE(mpi_dispatcher.read()->receive_thread_started);
    MPI_Finalize();
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("needs MPI_THREAD_MULTIPLE"), std::string::npos) << r.out;
}

// The receive thread is detached and may still be using the dispatcher while
// the process ends: the dispatcher must outlive the static destructors.
TEST(ScaleOut, DispatcherOutlivesStaticDestruction) {
  qv::testing::ChildResult r = qv::testing::RunInChild([] {
    for (int i = 0; i < 4; ++i) {
      std::thread([] {
        for (;;) {
          auto dispatcher = mpi_dispatcher.read();
          if (dispatcher->receive_thread_started) std::abort();
        }
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace kivo::mox_api::test
