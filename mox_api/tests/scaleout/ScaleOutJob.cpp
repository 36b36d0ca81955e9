// Scale-out end to end under `mpiexec.mpich -n N`, started by
// run_scaleout_job.py in a fresh working directory: rank 0 leads and runs the
// cases of one scenario (QV_SCALEOUT_SCENARIO, a test suite name below);
// every other rank becomes the follower program (QV_MOX_FOLLOWER) through
// launch_follower. Session state is process-wide, so each scenario is a job
// of its own. Each rank writes its completion marker at its normal end.
#include <gtest/gtest.h>
#include <mpi.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "kivo/mox_api/SessionProfiling"
#include "mox_api/tests/mpi/Script.h"
#include "testing/mox_fixtures/ExpertProgram.h"
#include "testing/mox_fixtures/PlanProgram.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_api::test {
namespace {

namespace fs = std::filesystem;

int job_size() { return mpi_util::world_size(); }

// A program of six virtual nodes: every job size of these tests divides it.
std::string write_program(const std::string& name) {
  fs::create_directories("programs");
  mox_fixtures::ExpertProgramSpec spec;
  spec.vsnodes = 6;
  const std::string path = (fs::current_path() / "programs" / name).string();
  EXPECT_TRUE(mox_fixtures::write_expert_program(path, spec)) << path;
  return path;
}

std::string message_of(const qv::Error& error) { return error.messages().front(); }

template <typename P>
auto dispatch_wait(FuncId kind, const P& params) {
  std::future<qv::Result<typename P::Builder::Output>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(kind, params, {});
  }
  return answers.get();
}

// Kind 9's record asking for more than a body can hold, combined without
// allocating that much on the leader.
struct HugeTensorParams {
  using Builder = VoidBuilder;
  static constexpr size_t kWireSize = sizeof(TensorRecord);
  TensorRecord record;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> event_names(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  if (!in.good()) return {};
  std::vector<std::string> names;
  const nlohmann::json trace = nlohmann::json::parse(in);
  for (const auto& event : trace.at("traceEvents")) names.push_back(event.at("name").get<std::string>());
  return names;
}

// Every follower answers with an error for each kind it cannot carry out,
// and stays in step with the leader.
void expect_every_follower_refuses(const qv::Result<void>& result, const std::string& text) {
  ASSERT_FALSE(result.is_ok());
  for (int rank = 1; rank < job_size(); ++rank) {
    EXPECT_NE(message_of(*result.error()).find("Error on Rank " + std::to_string(rank) + ": error: " + text),
              std::string::npos)
        << message_of(*result.error());
  }
}

// --- Session: n = 2 and n = 3 -------------------------------------------------

TEST(Session, SelfTestsAnswerAsPredicted) {
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  const uint64_t shape[] = {16};
  runtime::ContiguousTensorLayout layout(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  std::byte out[16] = {};
  ASSERT_TRUE(mpi_util::test_mpi_get_tensor(layout, out).is_ok());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(int(out[i]), i % (job_size() - 1) + 1) << "byte " << i;
}

TEST(Session, KindsWithoutWorkAreErrorAnswers) {
  expect_every_follower_refuses(dispatch_wait(static_cast<FuncId>(3), NoParams{}), "Unknown request kind 3");
  qv::Result<GetKivoTensorMetaParams> meta = GetKivoTensorMetaParams::make(0, "w");
  ASSERT_TRUE(meta.is_ok());
  qv::Result<VectorBuilder::Output> tensors = dispatch_wait(FuncId::kGetKivoTensorMeta, *meta);
  ASSERT_FALSE(tensors.is_ok());
  EXPECT_NE(message_of(*tensors.error()).find("Checkpoint id 0 names no checkpoint on this follower"),
            std::string::npos);
  HugeTensorParams huge;
  huge.record.size_bytes = uint64_t{1} << 40;
  expect_every_follower_refuses(dispatch_wait(FuncId::kTestGetTensor, huge), "Test tensor of 1099511627776 bytes");
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
}

// The programs reach the followers, the configuration too (the runner finds
// kNone in each follower's configuration line), and each process writes its
// own output directory.
TEST(Session, ProgramsAndStartUpReachEveryFollower) {
  config_mutable().bitfile_strategy = BitfileStrategy::kNone;
  config_mutable().scale_out_error_trunc = 20;
  const MLApp a(write_program("a.dbn"), false, false);
  const MLApp b(write_program("b.dbn"), true, false);
  EXPECT_EQ(b.application_id(), a.application_id() + 1);
  qv::Result<MoxMemoryManager> started = initialize();
  ASSERT_TRUE(started.is_ok()) << message_of(*started.error());
  for (int rank = 0; rank < job_size(); ++rank) {
    const fs::path dir = "_out_" + std::to_string(rank);
    EXPECT_TRUE(fs::is_regular_file(dir / "combined.dbn")) << dir;
    EXPECT_TRUE(fs::is_regular_file(dir / "combined_stripped.dbn")) << dir;
  }
}

// The configured cut of error texts reached the followers with the
// configuration.
TEST(Session, FollowerErrorsAreCutAsConfigured) {
  qv::Result<void> refused = dispatch_wait(static_cast<FuncId>(3), NoParams{});
  ASSERT_FALSE(refused.is_ok());
  const std::string text = message_of(*refused.error());
  EXPECT_NE(text.find("Error on Rank 1: error: Unknown request kind\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("kind 3"), std::string::npos) << text;
}

TEST(Session, ProfilesOfEveryRankAreCollated) {
  const std::string name(300, 'n');
  profiler_ns::start_profile();
  profiler_ns::start_event(name);
  profiler_ns::end_event(name);
  profiler_ns::end_profile();
  fs::create_directories("out");
  profiler_ns::save_profile("out/trace.json");
  const std::vector<std::string> leader = event_names("out/trace.json");
  EXPECT_NE(std::find(leader.begin(), leader.end(), name), leader.end());
  size_t follower_events = 0;
  for (int rank = 1; rank < job_size(); ++rank) {
    const std::vector<std::string> own = event_names("out/trace_rank" + std::to_string(rank) + ".json");
    EXPECT_NE(std::find(own.begin(), own.end(), name.substr(0, 255)), own.end()) << rank;
    EXPECT_EQ(std::find(own.begin(), own.end(), name), own.end()) << rank;
    follower_events += own.size();
  }
  const std::vector<std::string> collated = event_names("out/trace_collate.json");
  ASSERT_FALSE(leader.empty());
  ASSERT_EQ(collated.size(), leader.size() + follower_events);
  EXPECT_TRUE(std::equal(leader.begin(), leader.end(), collated.begin()));
}

// The followers answer, finalise and exit 0 (their markers); the leader goes
// on alone.
TEST(Session, KillFollowersLetsTheLeaderGoOn) {
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
  profiler_local::start_profile();
  profiler_local::end_profile();
}

// --- FollowerStartUpFails: n = 3, rank 2's output directory is a file ------------

// The leader's start-up with rank 2's output directory blocked by a file: the
// combined error text, empty when the start-up succeeded.
std::string start_up_error_with_rank2_blocked() {
  { std::ofstream blocker("_out_2"); }
  const MLApp app(write_program("a.dbn"), false, false);
  qv::Result<MoxMemoryManager> started = initialize();
  return started.is_ok() ? "" : message_of(*started.error());
}

TEST(FollowerStartUpFails, OnlyTheFollowerBannerWithOneEntry) {
  const std::string text = start_up_error_with_rank2_blocked();
  // Printed after "error: ", the report starts with its banner, and has no
  // empty line.
  EXPECT_EQ(text.rfind("================ FOLLOWER ERRORS ================\n", 0), 0u) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find("LEADER ERROR"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "Error on Rank "), 1u) << text;
  EXPECT_NE(text.find("Error on Rank 2: error: [mox_api][error]: Mox API: Cannot remove the DBN file \"./_out_2/"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::is_regular_file("_out_1/combined.dbn"));
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
}

// --- EveryFollowerFailsStartUp: n = 3, rank 1 made to fail kind 0, rank 2 as above

// Both failing followers still meet the leader at the barrier; one entry each.
TEST(EveryFollowerFailsStartUp, OneEntryPerFailingRank) {
  const std::string text = start_up_error_with_rank2_blocked();
  EXPECT_EQ(text.find("LEADER ERROR"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "Error on Rank "), 2u) << text;
  EXPECT_NE(text.find("Error on Rank 1: error: Request kind 0 failed as QV_FOLLOWER_FAIL_KIND asks"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error on Rank 2: error: "), std::string::npos) << text;
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
}

// --- StartUpWait: n = 2, the leader's own start-up takes a while -------------

// The other processes the launcher started on this host: the followers.
std::vector<std::string> follower_pids() {
  const std::string launcher = std::to_string(getppid());
  std::ifstream in("/proc/" + launcher + "/task/" + launcher + "/children");
  std::vector<std::string> pids;
  for (std::string pid; in >> pid;) {
    if (pid != std::to_string(getpid())) pids.push_back(pid);
  }
  return pids;
}

// Nanoseconds the processes' threads ran so far.
uint64_t ran_ns(const std::vector<std::string>& pids) {
  uint64_t ran = 0;
  for (const std::string& pid : pids) {
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task")) {
      std::ifstream stat(task.path() / "schedstat");
      uint64_t task_ran = 0;
      if (stat >> task_ran) ran += task_ran;
    }
  }
  return ran;
}

// The followers start at once and then wait at the barrier for the leader,
// whose own start-up is held here: once their own start-up is done (given
// kSettle, ample even under the sanitizers), they leave the core for the
// rest of the wait.
TEST(StartUpWait, FollowersLeaveTheCoreWhileTheLeaderStarts) {
  constexpr auto kSettle = std::chrono::milliseconds(2000);
  constexpr auto kWindow = std::chrono::milliseconds(2000);
  const MLApp app(write_program("a.dbn"), false, false);
  std::future<qv::Result<void>> followers = mpi_util::sync_configs();
  const std::vector<std::string> pids = follower_pids();
  ASSERT_EQ(pids.size(), static_cast<size_t>(job_size() - 1));
  std::this_thread::sleep_for(kSettle);
  const uint64_t before = ran_ns(pids);
  std::this_thread::sleep_for(kWindow);
  const uint64_t ran = ran_ns(pids) - before;
  qv::Result<MoxMemoryManager> leader = global_session.initialize(0, job_size());
  ASSERT_TRUE(leader.is_ok()) << message_of(*leader.error());
  // The followers meet the leader in a nonblocking barrier, which only a
  // nonblocking one matches.
  MPI_Request barrier;
  MPI_Ibarrier(mpi_util::MPI_COMM_LEADER_FOLLOWER, &barrier);
  MPI_Wait(&barrier, MPI_STATUS_IGNORE);
  qv::Result<void> answers = followers.get();
  EXPECT_TRUE(answers.is_ok()) << message_of(*answers.error());
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count();
  EXPECT_LT(ran, static_cast<uint64_t>(window) / 4) << "the followers ran " << ran << " ns of " << window;
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
}

// --- LeaderMergeFails: n = 2, the leader's stale output cannot be removed -------

TEST(LeaderMergeFails, FollowersAreReleased) {
  fs::create_directories("_out_0/combined.dbn/held");
  const MLApp app(write_program("a.dbn"), false, false);
  EXPECT_THROW((void)initialize(), std::runtime_error);
  EXPECT_TRUE(fs::is_regular_file("_out_1/combined.dbn"));
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
}

// --- FollowerEndProfileFails: n = 3, rank 1 fails kind 18 ------------------------

TEST(FollowerEndProfileFails, EndProfileSucceedsOnTheLeader) {
  profiler_ns::start_profile();
  profiler_ns::start_event("step");
  profiler_ns::end_event("step");
  EXPECT_NO_THROW(profiler_ns::end_profile());
  fs::create_directories("out");
  // Rank 1's profile is still active, so it saves nothing; the collation
  // holds what the others wrote.
  profiler_ns::save_profile("out/trace.json");
  EXPECT_FALSE(fs::exists("out/trace_rank1.json"));
  EXPECT_TRUE(fs::is_regular_file("out/trace_rank2.json"));
  EXPECT_TRUE(fs::is_regular_file("out/trace_collate.json"));
  EXPECT_TRUE(mpi_util::kill_followers().is_ok());
}

// --- Checkpoints: n = 2 and n = 3 ------------------------------------------------

// A program of one graph "fwd" (x -> y, argin "lr") with the weight "w", a
// checkpoint directory "ckpt" that holds it, and the session started on it
// in every process of the job.
struct CheckpointJob {
  std::unique_ptr<MLApp> app;
  std::unique_ptr<MoxMemoryManager> manager;
};

CheckpointJob start_checkpoint_job() {
  // Every symbol has one shard per virtual node, so every process holds part.
  mox_fixtures::PlanProgramSpec spec;
  spec.vsnodes = 6;
  spec.symbols = {{"w", 6}, {"x", 6}, {"y", 6}};
  spec.graphs = {{"fwd", {"x"}, {"y"}, {"w", "x", "y"}, {{"lr", 7}}}};
  spec.parameters = {{"w", {{"w", "symbol"}}}};
  fs::create_directories("programs");
  const std::string path = (fs::current_path() / "programs" / "m.dbn").string();
  EXPECT_TRUE(mox_fixtures::write_plan_program(path, spec));
  fs::create_directories("ckpt");
  std::vector<uint8_t> bytes(6 * 16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_TRUE(mox_fixtures::write_safetensors("ckpt/model.safetensors",
                                              mox_fixtures::packed({{"w", "F32", {24}, bytes, std::nullopt}})));
  config_mutable().checkpoint_loading_threads = 2;
  config_mutable().tensor_loading_threads = 2;
  CheckpointJob job;
  job.app = std::make_unique<MLApp>(path, false, false);
  qv::Result<MoxMemoryManager> started = initialize();
  if (!started.is_ok()) throw std::runtime_error(message_of(*started.error()));
  job.manager = std::make_unique<MoxMemoryManager>(std::move(*started));
  return job;
}

MLApp::CheckpointLock created(qv::Result<MLApp::CheckpointLock> result) {
  if (!result.is_ok()) throw std::runtime_error(message_of(*result.error()));
  return std::move(*result);
}

// Each follower describes its own copy of the checkpoint's weight: the
// follower holds a checkpoint under the leader's id.
void expect_followers_describe(const MLApp::CheckpointLock& checkpoint) {
  auto guard = checkpoint->read();
  qv::Result<std::vector<runtime::KivoTensor::Serialized>> described = guard->scale_out_get_kivo_tensors("w");
  ASSERT_TRUE(described.is_ok()) << message_of(*described.error());
  ASSERT_EQ(described->size(), static_cast<size_t>(job_size()));
  EXPECT_EQ((*described)[0].layout, nullptr);
  const auto leader = guard->kivo_tensor_layout("w");
  ASSERT_NE(leader, nullptr);
  for (int rank = 1; rank < job_size(); ++rank) {
    ASSERT_NE((*described)[rank].layout, nullptr) << rank;
    EXPECT_EQ((*described)[rank].layout->logical_layout, leader->logical_layout) << rank;
  }
}

// Runs "fwd" on `checkpoint` with an input "x" of 24 FP32 values: the
// payload every follower reads.
qv::Result<MLApp::OutputLock> run_fwd(CheckpointJob& job, const MLApp::CheckpointLock& checkpoint) {
  const uint64_t shape[] = {24};
  auto layout = runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  std::vector<float> x(24, 1.5f);
  return job.app->run(*job.manager, *checkpoint->write(),
                      MLAppImpl::NamedInputs{{"x", {layout, reinterpret_cast<std::byte*>(x.data())}}}, {}, "fwd");
}

// The session of a scenario starts once; its tests share it.
CheckpointJob& checkpoint_job() {
  static CheckpointJob job = start_checkpoint_job();
  return job;
}

TEST(Checkpoints, LoadedAndDummyCheckpointsRunOnEveryRank) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock loaded = created(job.app->load_checkpoint(*job.manager, "ckpt"));
  const MLApp::CheckpointLock dummy = created(job.app->create_dummy_checkpoint(*job.manager));
  expect_followers_describe(loaded);
  expect_followers_describe(dummy);

  qv::Result<MLApp::OutputLock> output = run_fwd(job, loaded);
  ASSERT_TRUE(output.is_ok()) << message_of(*output.error());

  loaded->read()->mark_input_valid("x");
  loaded->read()->mark_schedule_inputs_valid(qv::nullopt);
  EXPECT_TRUE(loaded->write()->set_argins({{"lr", 3}}, "fwd").is_ok());
  qv::Result<std::map<std::string, uint64_t>> counters = loaded->read()->get_runtime_counters("fwd", 0, "instr");
  EXPECT_TRUE(counters.is_ok()) << message_of(*counters.error());
}

// A host attribute no schedule has fails on the leader and on every
// follower: both banners, one entry per follower.
TEST(Checkpoints, FailuresOnEveryRankAreReportedTogether) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock dummy = created(job.app->create_dummy_checkpoint(*job.manager));
  qv::Result<void> set = dummy->write()->set_host_attributes({{"no_such_attribute", 5}});
  ASSERT_FALSE(set.is_ok());
  const std::string text = message_of(*set.error());
  EXPECT_NE(text.find("LEADER ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("FOLLOWER ERRORS"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "Error on Rank "), static_cast<size_t>(job_size() - 1)) << text;
}

// Asked for an intermediate tensor by id, a follower answers with nothing
// only when the schedule lacks the tensor (the leader keeps an empty entry);
// a schedule it does not know is its error, not a tensor it may skip.
TEST(Checkpoints, OnlyAMissingTensorIsDescribedByNothing) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock dummy = created(job.app->create_dummy_checkpoint(*job.manager));
  const uint64_t checkpoint_id = dummy->read()->scale_out_id;
  struct Case {
    const char* schedule;
    uint32_t physical_id;
    const char* error;  // none: every follower answers with an empty body
  };
  const Case cases[] = {{"fwd", 1000000, nullptr}, {"no_such_schedule", 0, "Unknown schedule: \"no_such_schedule\"!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    qv::Result<GetIntermediateKivoTensorMetaIdParams> params =
        GetIntermediateKivoTensorMetaIdParams::make(checkpoint_id, c.schedule, c.physical_id);
    ASSERT_TRUE(params.is_ok());
    qv::Result<VectorBuilder::Output> bodies = dispatch_wait(FuncId::kGetIntermediateKivoTensorMetaById, *params);
    if (c.error == nullptr) {
      ASSERT_TRUE(bodies.is_ok()) << message_of(*bodies.error());
      ASSERT_EQ(bodies->size(), static_cast<size_t>(job_size()));
      for (int rank = 1; rank < job_size(); ++rank) EXPECT_TRUE((*bodies)[rank].empty()) << rank;
      continue;
    }
    ASSERT_FALSE(bodies.is_ok());
    const std::string text = message_of(*bodies.error());
    for (int rank = 1; rank < job_size(); ++rank) {
      EXPECT_NE(text.find("Error on Rank " + std::to_string(rank) + ": error: " + c.error), std::string::npos) << text;
    }
  }
}

// What every follower answers when asked to describe weight "w" of checkpoint
// `checkpoint_id`: "described", or the first follower's refusal.
std::string followers_on(uint64_t checkpoint_id) {
  qv::Result<GetKivoTensorMetaParams> params = GetKivoTensorMetaParams::make(checkpoint_id, "w");
  EXPECT_TRUE(params.is_ok());
  qv::Result<VectorBuilder::Output> bodies = dispatch_wait(FuncId::kGetKivoTensorMeta, *params);
  return bodies.is_ok() ? "described" : message_of(*bodies.error());
}

// A follower keeps a copy of a checkpoint only while the leader's lives: a
// job that makes and drops many checkpoints leaves each follower with the
// ones the leader still holds.
TEST(Checkpoints, FollowersDropTheCopiesOfDroppedCheckpoints) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock kept = created(job.app->create_dummy_checkpoint(*job.manager));
  std::vector<uint64_t> dropped;
  for (int i = 0; i < 24; ++i) {
    const MLApp::CheckpointLock checkpoint = created(i % 3 == 0 ? job.app->load_checkpoint(*job.manager, "ckpt")
                                                                : job.app->create_dummy_checkpoint(*job.manager));
    dropped.push_back(checkpoint->read()->scale_out_id);
  }
  for (uint64_t id : dropped) {
    SCOPED_TRACE(id);
    const std::string answer = followers_on(id);
    EXPECT_EQ(count_of(answer, "Error on Rank "), static_cast<size_t>(job_size() - 1)) << answer;
    EXPECT_EQ(count_of(answer, "Checkpoint id " + std::to_string(id) + " names no checkpoint on this follower"),
              static_cast<size_t>(job_size() - 1))
        << answer;
  }
  EXPECT_EQ(followers_on(kept->read()->scale_out_id), "described");
  expect_followers_describe(kept);
}

// Last, whatever the cases before it did: the job ends only when the
// followers stop.
TEST(Checkpoints, FollowersStop) { EXPECT_TRUE(mpi_util::kill_followers().is_ok()); }

// --- FollowerFailsDescriptions: n = 3, rank 1 fails kind 8, rank 2 kind 14 -------

// The leader's run succeeds; only rank 1's failure is reported, without a
// leader block.
TEST(FollowerFailsDescriptions, ARunFailedByOneFollower) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock dummy = created(job.app->create_dummy_checkpoint(*job.manager));
  qv::Result<MLApp::OutputLock> output = run_fwd(job, dummy);
  ASSERT_FALSE(output.is_ok());
  const std::string text = message_of(*output.error());
  EXPECT_EQ(text.find("LEADER ERROR"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "Error on Rank "), 1u) << text;
  EXPECT_NE(text.find("Error on Rank 1: error: Request kind 8 failed as QV_FOLLOWER_FAIL_KIND asks"),
            std::string::npos)
      << text;
}

TEST(FollowerFailsDescriptions, OnlyThatRankIsReported) {
  CheckpointJob& job = checkpoint_job();
  const MLApp::CheckpointLock dummy = created(job.app->create_dummy_checkpoint(*job.manager));
  qv::Result<std::vector<runtime::KivoTensor::Serialized>> described =
      dummy->read()->scale_out_get_kivo_tensors("w");
  ASSERT_FALSE(described.is_ok());
  const std::string text = message_of(*described.error());
  EXPECT_EQ(count_of(text, "Error on Rank "), 1u) << text;
  EXPECT_NE(text.find("Error on Rank 2: error: Request kind 14 failed as QV_FOLLOWER_FAIL_KIND asks"),
            std::string::npos)
      << text;
}

TEST(FollowerFailsDescriptions, FollowersStop) { EXPECT_TRUE(mpi_util::kill_followers().is_ok()); }

[[noreturn]] void become_follower() {
  const char* follower = std::getenv("QV_MOX_FOLLOWER");
  launch_follower(follower == nullptr ? "" : follower);
}

}  // namespace
}  // namespace kivo::mox_api::test

int main(int argc, char** argv) {
  using namespace kivo::mox_api;
  // Before the follower ranks exec the follower: they inherit it.
  ::setenv("KIVO_RUNTIME_MOCK", "qv4", 1);
  if (mpi_util::rank() != 0) test::become_follower();
  ::testing::InitGoogleTest(&argc, argv);
  const char* scenario = std::getenv("QV_SCALEOUT_SCENARIO");
  GTEST_FLAG_SET(filter, std::string(scenario == nullptr ? "Session" : scenario) + ".*");
  mpi_util::enable_scale_out();
  const int result = RUN_ALL_TESTS();
  MPI_Finalize();
  if (result == 0) test::write_completion_marker(0);
  return result;
}
