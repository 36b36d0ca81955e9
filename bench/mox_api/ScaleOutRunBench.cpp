// A scale-out job on the simulated device against one process running the
// same program, and a job whose two ranks share one core against the same job
// on two cores. Started alone (scripts/bench.sh runs it so), it is the
// driver: it starts the management-service stand-in, runs itself as each
// case's processes and compares what they report in the same run.
//
//   job/<MiB>        a run of one input of 4 or 16 MiB and the read of its
//                    output, by a 2-rank job (mpiexec.mpich -n 2, the follower
//                    program on rank 1, one virtual node each)
//   alone/<MiB>      its peer: one process running both nodes (information:
//                    the job does work one process does not), and a
//                    4 -> 16 MiB growth at most 1.15x the peer's own
//   small/one core   a run of 8 floats and its read, the 2-rank job pinned to
//                    one core (taskset), as on a laptop or a CI machine
//   small/two cores  its peer: the same job pinned to two cores   limit 5x
//
// Each case's process prints "RUN_US <case> <microseconds per call>": the
// median of several batches, after a warm-up.
#include <fcntl.h>
#include <mpi.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/ChildCases.h"
#include "bench/common/RunTimes.h"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "testing/mox_fixtures/PlanProgram.h"

namespace {

using namespace kivo::mox_api;
namespace mox_fixtures = kivo::mox_fixtures;

constexpr uint32_t kNodes = 2;  // one per rank of the job
constexpr size_t kSizes[] = {4, 16};
constexpr uint32_t kSmallElements = 4;  // per node

// The program: y<n> = x<n> + w<n> node by node (the simulated device's
// float32 add), for each size and for the small run.
void add_graph(mox_fixtures::PlanProgramSpec& spec, const std::string& n, uint32_t elements, const std::string& name) {
  for (const char* symbol : {"x", "w", "y"}) spec.symbols.push_back({symbol + n, kNodes, true, elements});
  mox_fixtures::PlanGraph graph{name, {"x" + n}, {"y" + n}, {}};
  for (uint32_t k = 0; k < kNodes; ++k) {
    const std::string shard = "#" + std::to_string(k);
    graph.reads.push_back({"x" + n + shard, "w" + n + shard});
    graph.writes.push_back({"y" + n + shard});
  }
  spec.graphs.push_back(graph);
  spec.parameters.push_back({"w" + n, {{"w" + n, "symbol"}}});
}

mox_fixtures::PlanProgramSpec program_spec() {
  mox_fixtures::PlanProgramSpec spec;
  spec.vsnodes = kNodes;
  spec.section = "add_f32";
  for (size_t mib : kSizes) {
    const std::string n = std::to_string(mib);
    add_graph(spec, n, static_cast<uint32_t>((mib << 20) / 4 / kNodes), "fwd" + n);
  }
  add_graph(spec, "s", kSmallElements, "small");
  return spec;
}

std::string work_directory() { return (std::filesystem::temp_directory_path() / "scaleout_run_bench").string(); }
std::string program_path() { return work_directory() + "/m.dbn"; }

// ---- A case's leader, or its one process ---------------------------------

struct Session {
  std::unique_ptr<MLApp> app;
  std::unique_ptr<MoxMemoryManager> manager;
  MLApp::CheckpointLock checkpoint;
};

bool start(Session& session) {
  session.app = std::make_unique<MLApp>(program_path(), false, false);
  qv::Result<MoxMemoryManager> started = initialize();
  if (!started.is_ok()) return false;
  session.manager = std::make_unique<MoxMemoryManager>(std::move(*started));
  qv::Result<MLApp::CheckpointLock> created = session.app->create_dummy_checkpoint(*session.manager);
  if (!created.is_ok()) return false;
  session.checkpoint = std::move(*created);
  return true;
}

// One run of schedule `schedule` on input x<n> and the read of output y<n>.
class RunAndRead {
 public:
  RunAndRead(Session& session, const std::string& n, size_t floats, std::string schedule)
      : session_(session), schedule_(std::move(schedule)), output_name_("y" + n), input_(floats, 0.5f), out_(floats) {
    const uint64_t shape[] = {floats};
    layout_ = kivo::runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
    inputs_.emplace("x" + n, MLAppImpl::UserTensor{layout_, reinterpret_cast<std::byte*>(input_.data())});
  }

  bool operator()() {
    MLApp::OutputLock output;
    {
      auto checkpoint = session_.checkpoint->write();
      qv::Result<MLApp::OutputLock> ran = session_.app->run(*session_.manager, *checkpoint, inputs_, {}, schedule_);
      if (!ran.is_ok()) return false;
      output = std::move(*ran);
    }
    return output->read()->get_output(output_name_, {layout_, reinterpret_cast<std::byte*>(out_.data())}).is_ok();
  }

 private:
  Session& session_;
  std::string schedule_;
  std::string output_name_;
  std::vector<float> input_;
  std::vector<float> out_;
  std::shared_ptr<const kivo::runtime::ContiguousTensorLayout> layout_;
  MLAppImpl::NamedInputs inputs_;
};

// Microseconds per call: the median of batches of at least 50 ms each, after
// a warm-up; negative when a call failed.
double median_us(const std::function<bool()>& once) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) {
    if (!once()) return -1;
  }
  std::vector<double> batches;
  for (int b = 0; b < 7; ++b) {
    const auto begin = Clock::now();
    int calls = 0;
    do {
      if (!once()) return -1;
      ++calls;
    } while (Clock::now() - begin < std::chrono::milliseconds(50));
    batches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / calls);
  }
  std::nth_element(batches.begin(), batches.begin() + 3, batches.end());
  return batches[3];
}

void report(const std::string& name, double us) { std::printf("RUN_US %s %.3f\n", name.c_str(), us); }

// The cases of one session; `prefix` names them ("job", "alone").
bool run_cases(Session& session, const std::string& prefix, bool small_only) {
  if (!small_only) {
    for (size_t mib : kSizes) {
      const std::string n = std::to_string(mib);
      RunAndRead call(session, n, (mib << 20) / 4, "fwd" + n);
      const double us = median_us(call);
      if (us < 0) return false;
      report(prefix + "/" + n, us);
    }
  }
  RunAndRead call(session, "s", kSmallElements * kNodes, "small");
  const double us = median_us(call);
  if (us < 0) return false;
  report(prefix + "/small", us);
  return true;
}

// A case's process: the leader of a job (its other rank becomes the follower
// program) or one process alone.
int case_process(const std::string& prefix, bool small_only) {
  std::filesystem::current_path(work_directory());
  const bool job = mpi_util::world_size() >= 2;
  if (job && mpi_util::rank() != 0) launch_follower(QV_MOX_FOLLOWER_PATH);
  if (job) mpi_util::enable_scale_out();
  int code = 0;
  {
    Session session;
    code = start(session) && run_cases(session, prefix, small_only) ? 0 : 1;
    std::fflush(stdout);
  }
  if (job) {
    (void)mpi_util::kill_followers();
    MPI_Finalize();
  }
  return code;
}

// ---- The driver ----------------------------------------------------------

// The management-service stand-in, stopped by pid when this goes.
class StandIn {
 public:
  explicit StandIn(const std::string& socket) {
    int in[2];
    int out[2];
    // Close-on-exec: neither it nor the case processes hold the ends that
    // tell it to stop or that this reads.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(QV_QVML_SERVER_PATH, QV_QVML_SERVER_PATH, socket.c_str(), "Stackform QV4-16", "64", "16", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char ready[6] = {};
    ready_ = pid_ > 0 && ::read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
    ::close(out[0]);
  }
  ~StandIn() {
    if (pid_ <= 0) return;
    ::close(stdin_);  // it serves until its standard input closes
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) ::kill(pid_, SIGKILL);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// What a command printed, relayed; empty when it failed.
std::optional<std::string> run_command(const std::string& command) {
  std::printf("== %s\n", command.c_str());
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  const int status = ::pclose(pipe);
  std::fputs(out.c_str(), stdout);
  if (status != 0) {
    std::fprintf(stderr, "failed (status %d): %s\n", status, command.c_str());
    return std::nullopt;
  }
  return out;
}

// The first two CPUs this process may run on, for the pinned jobs.
std::optional<std::pair<int, int>> two_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair<int, int>{cpus[0], cpus[1]};
}

void summary(const std::string& reported) {
  using qv::bench::ReportedRatio;
  std::printf("\nA 2-rank job on the simulated device vs one process, and on one core vs two:\n");
  constexpr int kWidth = 44;
  for (const char* n : {"4", "16"}) {
    const std::string what = std::string("run + read ") + n + " MiB, 2-rank job vs one process";
    if (auto ratio = ReportedRatio(reported, "RUN_US", std::string("job/") + n, std::string("alone/") + n)) {
      qv::bench::print_information_line(kWidth, what.c_str(), *ratio,
                                        "the job also broadcasts the input to its follower and asks it to run");
    }
  }
  const auto growth = ReportedRatio(reported, "RUN_US", "job/16", "job/4");
  const auto peer_growth = ReportedRatio(reported, "RUN_US", "alone/16", "alone/4");
  if (growth && peer_growth) {
    qv::bench::print_growth_line(kWidth, "run + read growth 4 -> 16 MiB, 2-rank job", *growth, "one process",
                                 *peer_growth);
  }
  if (auto ratio = ReportedRatio(reported, "RUN_US", "job/small", "alone/small")) {
    qv::bench::print_information_line(kWidth, "small run + read, 2-rank job vs one process", *ratio,
                                      "the job's requests to its follower, which one process does not make");
  }
  if (auto ratio = ReportedRatio(reported, "RUN_US", "onecore/small", "twocores/small")) {
    qv::bench::print_ratio_line(kWidth, "small run + read, job on one core vs two", *ratio, 5.0);
  }
}

int driver(const char* self) {
  std::filesystem::create_directories(work_directory());
  if (!mox_fixtures::write_plan_program(program_path(), program_spec())) return 1;
  const std::string socket = work_directory() + "/qvml.sock";
  StandIn stand_in(socket);
  if (!stand_in.ready()) {
    std::fprintf(stderr, "the stand-in %s did not start\n", QV_QVML_SERVER_PATH);
    return 1;
  }
  ::setenv("QVML_SERVER", ("unix://" + socket).c_str(), 1);
  ::unsetenv("KIVO_RUNTIME_MOCK");
  const std::string me = std::string("'") + self + "'";
  std::string reported;
  std::vector<std::string> commands = {"mpiexec.mpich -n 2 " + me + " --case=job",
                                       "env -u PMI_FD -u PMI_RANK -u PMI_SIZE " + me + " --case=alone"};
  if (const auto cpus = two_cpus()) {
    const std::string one = std::to_string(cpus->first);
    const std::string two = one + "," + std::to_string(cpus->second);
    commands.push_back("taskset -c " + one + " mpiexec.mpich -n 2 " + me + " --case=onecore --small");
    commands.push_back("taskset -c " + two + " mpiexec.mpich -n 2 " + me + " --case=twocores --small");
  } else {
    std::printf("fewer than two CPUs to run on: no shared-core figure\n");
  }
  for (const std::string& command : commands) {
    const std::optional<std::string> out = run_command(command);
    if (!out) return 1;
    reported += *out;
  }
  summary(reported);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which;
  bool small_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--case=")) which = arg.substr(7);
    if (arg == "--small") small_only = true;
  }
  if (which.empty()) return driver(std::filesystem::read_symlink("/proc/self/exe").string().c_str());
  return case_process(which, small_only);
}
