// The dispatcher in a real job: started by run_mpi_job.py under
// `mpiexec.mpich -n N`. Rank 0 leads and runs the tests in order (request ids
// count from the first dispatch of the process); every other rank first
// checks that it may not switch scale-out on, then becomes the scripted
// follower through launch_follower. Each rank writes its completion marker
// at its normal end.
//
// With QV_JOB_MODE=funneled every rank starts MPI with MPI_THREAD_FUNNELED
// and the leader checks that scale-out mode refuses it.
//
// With QV_JOB_MODE=finalize the leader finalises MPI without stopping the
// followers, which answer the stop late (QV_SCRIPTED_STOP_DELAY_MS): its
// finalisation stops them, and no thread but the finalising one may call MPI
// meanwhile, since MPI_Finalize no longer keeps threads' calls apart (a
// thread polling beside it aborted such jobs now and then on a busy machine).
#include <gtest/gtest.h>
#include <mpi.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "kivo/mox_api/SessionProfiling"
#include "mox_api/tests/mpi/Script.h"
#include "testing/mox_session/CheckpointCreation.h"

// The thread that finalises MPI, and the probes other threads made while it
// did: every poll for the followers' answers starts with one.
namespace {
std::atomic<bool> finalizing{false};
std::thread::id finalizing_thread;
std::atomic<int> probes_beside_finalize{0};
}  // namespace

extern "C" int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message, MPI_Status* status) {
  if (finalizing.load() && std::this_thread::get_id() != finalizing_thread) probes_beside_finalize.fetch_add(1);
  return PMPI_Improbe(source, tag, comm, flag, message, status);
}

namespace kivo::mox_api::test {
namespace {

using CheckpointLock = std::shared_ptr<runtime::RwLock<Checkpoint>>;

int job_size() { return mpi_util::world_size(); }

// What the raw callbacks of one request saw.
struct Seen {
  struct Answer {
    uint32_t rank;
    uint64_t size;
    bool ok;
    bool has_array;
    std::string error;
  };
  std::mutex mutex;
  std::vector<Answer> answers;
  int completions = 0;
  std::promise<void> done;
};

// Dispatches `kind` with raw callbacks and waits for its completion.
std::shared_ptr<Seen> dispatch_seen(FuncId kind, const Script& script) {
  auto seen = std::make_shared<Seen>();
  auto done = seen->done.get_future();
  FollowerCommand command;
  command.func_id = kind;
  std::memcpy(command.params, &script, sizeof script);
  {
    auto dispatcher = mpi_dispatcher.write();
    dispatcher->dispatch_mpi_broadcast_internal(
        [seen](uint32_t rank, uint64_t size, ResponseBody response) {
          std::lock_guard<std::mutex> hold(seen->mutex);
          const bool ok = response.is_ok();
          seen->answers.push_back(
              {rank, size, ok, ok && response->get() != nullptr, ok ? "" : response.error()->messages().front()});
        },
        [seen] {
          std::lock_guard<std::mutex> hold(seen->mutex);
          if (++seen->completions == 1) seen->done.set_value();
        },
        command, {});
  }
  done.wait();
  return seen;
}

template <typename P>
auto dispatch_wait(FuncId kind, const P& params, qv::span<const std::byte> payload = {}) {
  std::future<qv::Result<typename P::Builder::Output>> answers;
  {
    auto dispatcher = mpi_dispatcher.write();
    answers = dispatcher->dispatch_mpi_broadcast(kind, params, payload);
  }
  return answers.get();
}

// Empty records: the follower answers these kinds from the header alone.
struct EchoParams {
  using Builder = VectorBuilder;
  static constexpr size_t kWireSize = 0;
};

ScriptParams script_for_all(const ScriptedAnswer& answer) {
  ScriptParams params;
  for (ScriptedAnswer& a : params.script.per_rank) a = answer;
  return params;
}

std::string message_of(const qv::Error& error) { return error.messages().front(); }

TEST(Job, RequestIdsCountFromZero) {
  for (uint64_t expected = 0; expected < 3; ++expected) {
    qv::Result<VectorBuilder::Output> ids = dispatch_wait(kEchoId, EchoParams{});
    ASSERT_TRUE(ids.is_ok()) << message_of(*ids.error());
    ASSERT_EQ(ids->size(), static_cast<size_t>(job_size()));
    EXPECT_TRUE((*ids)[0].empty());
    for (int r = 1; r < job_size(); ++r) {
      uint64_t id = ~uint64_t{0};
      ASSERT_EQ((*ids)[r].size(), 8u);
      std::memcpy(&id, (*ids)[r].data(), 8);
      EXPECT_EQ(id, expected) << "rank " << r;
    }
  }
}

// The last rank answers first: completion waits for every follower, once.
TEST(Job, CompletesAfterEveryFollowerInAnyOrder) {
  Script script;
  for (int r = 1; r < kMaxScriptRanks; ++r) script.per_rank[r].delay_ms = static_cast<uint32_t>(60 * (job_size() - r));
  std::shared_ptr<Seen> seen = dispatch_seen(kScripted, script);
  std::lock_guard<std::mutex> hold(seen->mutex);
  ASSERT_EQ(seen->answers.size(), static_cast<size_t>(job_size() - 1));
  EXPECT_EQ(seen->completions, 1);
  std::set<uint32_t> ranks;
  for (const Seen::Answer& a : seen->answers) ranks.insert(a.rank);
  EXPECT_EQ(ranks.size(), seen->answers.size());
  EXPECT_EQ(*ranks.begin(), 1u);
  EXPECT_EQ(*ranks.rbegin(), static_cast<uint32_t>(job_size() - 1));
  if (job_size() > 2) {
    EXPECT_EQ(seen->answers.front().rank, static_cast<uint32_t>(job_size() - 1));
  }
}

// A request sent while an earlier one still waits for its answers: each
// completes once with its own answers, whichever thread receives them.
TEST(Job, RequestSentWhileAnotherWaitsGetsItsOwnAnswers) {
  ScriptedAnswer late;
  late.delay_ms = 100;
  std::future<qv::Result<void>> slow;
  {
    auto dispatcher = mpi_dispatcher.write();
    slow = dispatcher->dispatch_mpi_broadcast(kScripted, script_for_all(late), {});
  }
  qv::Result<VectorBuilder::Output> first = dispatch_wait(kEchoId, EchoParams{});
  EXPECT_TRUE(slow.get().is_ok());
  qv::Result<VectorBuilder::Output> second = dispatch_wait(kEchoId, EchoParams{});
  ASSERT_TRUE(first.is_ok() && second.is_ok());
  for (int r = 1; r < job_size(); ++r) {
    uint64_t first_id = 0;
    uint64_t second_id = 0;
    ASSERT_EQ((*first)[r].size(), 8u);
    ASSERT_EQ((*second)[r].size(), 8u);
    std::memcpy(&first_id, (*first)[r].data(), 8);
    std::memcpy(&second_id, (*second)[r].data(), 8);
    EXPECT_EQ(second_id, first_id + 1) << "rank " << r;
  }
}

TEST(Job, HasBodyTwoMeansNoBody) {
  ScriptedAnswer answer;
  answer.has_body = 2;
  answer.announced = 9;
  Script script = script_for_all(answer).script;
  std::shared_ptr<Seen> seen = dispatch_seen(kScripted, script);
  std::lock_guard<std::mutex> hold(seen->mutex);
  for (const Seen::Answer& a : seen->answers) {
    EXPECT_TRUE(a.ok);
    EXPECT_FALSE(a.has_array);
    EXPECT_EQ(a.size, 9u);
  }
}

// Each follower answers wrongly in its own way; the stream stays in step, as
// the echo afterwards shows.
TEST(Job, BadAnswersAreThatRanksErrors) {
  ScriptParams params;
  ScriptedAnswer& failed_with_body = params.script.per_rank[1];
  failed_with_body.ok = 0;
  failed_with_body.has_body = 1;
  failed_with_body.announced = 4;
  failed_with_body.sent = 4;
  std::strcpy(failed_with_body.error, "scripted failure");
  ScriptedAnswer& short_body = params.script.per_rank[2];
  short_body.has_body = 1;
  short_body.announced = 8;
  short_body.sent = 4;
  ScriptedAnswer& huge = params.script.per_rank[3];
  huge.has_body = 1;
  huge.announced = uint64_t{1} << 31;
  huge.sent = 4;
  qv::Result<void> result = dispatch_wait(kScripted, params);
  ASSERT_FALSE(result.is_ok());
  const std::string text = message_of(*result.error());
  EXPECT_NE(text.find("Error on Rank 1: error: scripted failure\n"), std::string::npos) << text;
  if (job_size() > 2) {
    EXPECT_NE(text.find("Error on Rank 2: error: The follower announced a body of 8 bytes"), std::string::npos);
  }
  if (job_size() > 3) {
    EXPECT_NE(text.find("Error on Rank 3: error: The follower announced a body of 2147483648"), std::string::npos);
  }
  EXPECT_TRUE(dispatch_wait(kEchoId, EchoParams{}).is_ok());
}

// A body announced with a tag MPI cannot match (negative: a wildcard) is
// refused without a receive that could take another message.
TEST(Job, BodyTagsThatAreNoTagAreRefused) {
  ScriptedAnswer answer;
  answer.has_body = 1;
  answer.body_tag = -1;
  answer.announced = 4;
  qv::Result<void> result = dispatch_wait(kScripted, script_for_all(answer));
  ASSERT_FALSE(result.is_ok());
  EXPECT_NE(message_of(*result.error()).find("Error on Rank 1: error: The follower announced a body with tag -1"),
            std::string::npos);
  EXPECT_TRUE(dispatch_wait(kEchoId, EchoParams{}).is_ok());
}

TEST(Job, UnterminatedErrorIsReadWithinItsField) {
  ScriptedAnswer answer;
  answer.ok = 0;
  answer.unterminated_error = 1;
  qv::Result<void> result = dispatch_wait(kScripted, script_for_all(answer));
  ASSERT_FALSE(result.is_ok());
  const std::string text = message_of(*result.error());
  EXPECT_NE(text.find("Error on Rank 1: error: " + std::string(kErrorTextSize, 'x') + "\n"), std::string::npos);
}

TEST(Job, AnswersToUnknownRequestsAreDropped) {
  ScriptedAnswer answer;
  answer.foreign_first = 1;
  answer.has_body = 1;
  answer.announced = 2;
  answer.sent = 2;
  std::shared_ptr<Seen> seen = dispatch_seen(kScripted, script_for_all(answer).script);
  {
    // Released before the next dispatch: the callbacks take it under the
    // dispatcher's lock of pending requests.
    std::lock_guard<std::mutex> hold(seen->mutex);
    EXPECT_EQ(seen->answers.size(), static_cast<size_t>(job_size() - 1));
    for (const Seen::Answer& a : seen->answers) EXPECT_TRUE(a.ok && a.has_array && a.size == 2);
  }
  EXPECT_TRUE(dispatch_wait(kEchoId, EchoParams{}).is_ok());
}

// A follower that answers one request twice does not answer for another:
// the request waits for every follower, and the later followers' failures
// are reported.
TEST(Job, AFollowerAnsweringTwiceDoesNotCompleteTheRequest) {
  if (job_size() < 3) GTEST_SKIP() << "needs two followers";
  ScriptedAnswer late_failure;
  late_failure.ok = 0;
  late_failure.delay_ms = 100;
  std::strcpy(late_failure.error, "late failure");
  ScriptParams params = script_for_all(late_failure);
  params.script.per_rank[1] = ScriptedAnswer{};
  params.script.per_rank[1].twice = 1;
  qv::Result<void> result = dispatch_wait(kScripted, params);
  ASSERT_FALSE(result.is_ok());
  const std::string text = message_of(*result.error());
  for (int r = 2; r < job_size(); ++r) {
    EXPECT_NE(text.find("Error on Rank " + std::to_string(r) + ": error: late failure\n"), std::string::npos) << text;
  }
  EXPECT_TRUE(dispatch_wait(kEchoId, EchoParams{}).is_ok());
}

// A response header shorter or longer than the protocol's is that follower's
// error on the request it answers: the rest of a short one's slot, an
// earlier answer, is not read as its own, and a long one neither overruns
// the slot nor ends the job.
TEST(Job, AResponseHeaderOfAnotherSizeIsThatRanksError) {
  struct Case {
    uint32_t header_bytes;
    uint32_t header_excess;
    uint64_t sent;
  };
  const Case cases[] = {{3, 0, 3}, {32, 0, 32}, {0, 1, 4129}, {0, 1 << 20, 4128 + (1 << 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ScriptParams params = script_for_all(ScriptedAnswer{});
    params.script.per_rank[1].header_bytes = c.header_bytes;
    params.script.per_rank[1].header_excess = c.header_excess;
    qv::Result<void> result = dispatch_wait(kScripted, params);
    ASSERT_FALSE(result.is_ok());
    const std::string text = message_of(*result.error());
    EXPECT_EQ(text.rfind("Error on Rank 1: error: The follower sent a response header of " + std::to_string(c.sent) +
                             " bytes, not 4128",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("Error on Rank ", 1), std::string::npos) << text;
    EXPECT_TRUE(dispatch_wait(kEchoId, EchoParams{}).is_ok());
  }
}

TEST(Job, PayloadReachesEveryFollower) {
  qv::Result<PackedPayload> packed = serialize_host_attributes({{"seed", 12345}, {"depth", -2}});
  ASSERT_TRUE(packed.is_ok());
  const qv::span<const std::byte> payload = payload_span(*packed);
  qv::Result<VectorBuilder::Output> echoed = dispatch_wait(kEchoPayload, EchoParams{}, payload);
  ASSERT_TRUE(echoed.is_ok());
  for (int r = 1; r < job_size(); ++r) {
    EXPECT_EQ((*echoed)[r], std::vector<std::byte>(payload.begin(), payload.end())) << "rank " << r;
  }
}

TEST(Job, SelfTestsAndConfiguration) {
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  EXPECT_TRUE(mpi_util::sync_configs().get().is_ok());
  const uint64_t shape[] = {16};
  runtime::ContiguousTensorLayout layout(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  std::byte out[16] = {};
  ASSERT_TRUE(mpi_util::test_mpi_get_tensor(layout, out).is_ok());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(int(out[i]), i % (job_size() - 1) + 1) << "byte " << i;
}

// The leader's start-up meets the followers at the barrier after their own
// also when it throws (here: its program cannot be read), then rethrows; the
// followers go on serving.
// A temporary directory and, registered, a program missing from it: the
// leader's start-up then fails after the followers' `meeting`.
std::string RegisterAMissingProgram(uint32_t meeting) {
  char dir[] = "/tmp/mox_job_XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  setenv("SLURM_TMPDIR", dir, 1);
  setenv("KIVO_RUNTIME_MOCK", "qv4", 1);
  config_mutable().scale_out_error_trunc = meeting;
  EXPECT_TRUE(global_session.add_dbn(std::string(dir) + "/missing.dbn", 1, 1, "qv4", qv::nullopt).is_ok());
  return dir;
}

TEST(Job, InitializeReachesTheBarrierWhenStartUpThrows) {
  const std::string dir = RegisterAMissingProgram(kMeetAtBarrier);
  const std::string missing = dir + "/missing.dbn";
  std::string thrown;
  try {
    (void)initialize();
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, "[mox_api][error]: Can't open input dbn file \"" + missing +
                        "\" for merging: No such file or directory");
  EXPECT_FALSE(initialized());
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  std::filesystem::remove_all(dir);
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The leader waits at the barrier for followers whose start-up takes
// longer than its own without spinning on a core meanwhile.
TEST(Job, InitializeWaitsForLateFollowersWithoutSpinning) {
  const std::string dir = RegisterAMissingProgram(kMeetAtBarrierLate);
  const auto wall_start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds cpu_start = thread_cpu_time();
  EXPECT_THROW((void)initialize(), std::runtime_error);
  const std::chrono::nanoseconds cpu = thread_cpu_time() - cpu_start;
  const auto waited = std::chrono::steady_clock::now() - wall_start;
  config_mutable().scale_out_error_trunc = kMeetAtBarrier;
  ASSERT_GE(waited, std::chrono::milliseconds(kLateStartUpMs));
  EXPECT_LT(cpu, std::chrono::milliseconds(kLateStartUpMs) / 4) << "the leader ran " << cpu.count() << " ns";
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
  std::filesystem::remove_all(dir);
}

// A configuration that cannot be sent fails the start-up before the leader
// waits at the barrier for followers that never got it.
TEST(Job, InitializeFailsWhenTheConfigurationCannotBeSent) {
  config_mutable().memcopy_bundle_path = std::string(5000, 'b');
  qv::Result<MoxMemoryManager> started = initialize();
  config_mutable().memcopy_bundle_path = qv::nullopt;
  ASSERT_FALSE(started.is_ok());
  EXPECT_NE(message_of(*started.error()).find("memcopy_bundle_path of 5000 bytes does not fit"), std::string::npos)
      << message_of(*started.error());
  EXPECT_FALSE(initialized());
  EXPECT_TRUE(mpi_util::test_mpi_command().is_ok());
}

// Each profiler call reaches the followers before the leader acts on its own
// profiler; saving collates the files of every rank that wrote one (the
// scripted followers write none and are skipped).
TEST(Job, ProfilerCallsAreForwardedAndSavesCollated) {
  char dir[] = "/tmp/mox_job_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace.json";
  profiler_ns::start_profile();
  profiler_ns::start_event("step");
  profiler_ns::end_event("step");
  profiler_ns::end_profile();
  profiler_ns::save_profile(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::string collated = std::string(dir) + "/trace_collate.json";
  ASSERT_TRUE(std::filesystem::exists(collated));
  std::ifstream in(collated);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"step\""), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// Last: every follower answers with `last` and stops.
// --- The checkpoint facade's forwarded calls --------------------------------
//
// A checkpoint of a program without schedules: the leader's own share
// succeeds (argins of schedule "s0" may name fail_on_rank2) or fails as the
// test chooses, while the scripted followers remember what they were sent.

CheckpointLock bare_checkpoint() {
  static MLAppImpl app;
  app.dbn_info->symbol_prefix = "dbn_0_";
  app.dbn_info->schedule_argins["s0"] = {{"dbn_0_" + std::string(kFailOnRank2), 0}};
  return CheckpointCreationForTests::wrap(app.construct_checkpoint(""));
}

// The parameter area and payload of the last checkpoint request, as every
// follower received it.
std::vector<std::vector<std::byte>> last_records() {
  auto bodies = dispatch_wait(kLastRecord, EchoParams{});
  EXPECT_TRUE(bodies.is_ok());
  return bodies.is_ok() ? *bodies : std::vector<std::vector<std::byte>>{};
}

template <typename P>
P record_of(const std::vector<std::byte>& record) {
  P params;
  EXPECT_GE(record.size(), sizeof params);
  if (record.size() >= sizeof params) std::memcpy(static_cast<void*>(&params), record.data(), sizeof params);
  return params;
}

TEST(Job, InputValidityMarksReachEveryFollowerFirst) {
  const CheckpointLock lock = bare_checkpoint();
  auto c = lock->read();
  c->mark_schedule_inputs_valid(qv::nullopt);
  const std::vector<std::vector<std::byte>> records = last_records();
  ASSERT_EQ(records.size(), static_cast<size_t>(job_size()));
  for (size_t rank = 1; rank < records.size(); ++rank) {
    SCOPED_TRACE(rank);
    const RunParams all = record_of<RunParams>(records[rank]);
    EXPECT_EQ(all.checkpoint_id, c->scale_out_id);
    EXPECT_EQ(field_text(all.name), "");
    EXPECT_EQ(all.all_schedules, 1);
    EXPECT_EQ(all.run_constant, kRunConstant);
  }
  c->mark_schedule_inputs_valid(std::string("s1"));
  const RunParams one = record_of<RunParams>(last_records().at(1));
  EXPECT_EQ(field_text(one.name), "s1");
  EXPECT_EQ(one.all_schedules, 0);
  c->mark_input_valid("x");
  const RunParams input = record_of<RunParams>(last_records().at(1));
  EXPECT_EQ(field_text(input.name), "x");
  EXPECT_EQ(input.all_schedules, 0);
  // A follower that refuses the input is not reported.
  c->mark_input_valid(std::string(kFailOnRank2));
  EXPECT_EQ(field_text(record_of<RunParams>(last_records().at(1)).name), kFailOnRank2);
}

std::string merged_text(const qv::Result<void>& r) { return r.is_ok() ? "ok" : r.error()->messages().front(); }

constexpr std::string_view kLeaderBlock = "================ LEADER ERROR ================\n";
constexpr std::string_view kFollowerBlock = "================ FOLLOWER ERRORS ================\n";

TEST(Job, ArginsAndHostAttributesMergeBothOutcomes) {
  const CheckpointLock lock = bare_checkpoint();
  auto c = lock->write();
  const std::unordered_map<std::string, runtime::KivoArgin> refused_on_rank2 = {{std::string(kFailOnRank2), 1}};
  EXPECT_EQ(merged_text(c->set_argins({}, "s0")), "ok");
  const SetArginsParams sent = record_of<SetArginsParams>(last_records().at(1));
  EXPECT_EQ(sent.checkpoint_id, c->scale_out_id);
  EXPECT_EQ(field_text(sent.schedule), "s0");

  // Only rank 2 fails: the follower block alone, one line for it.
  const std::string followers = merged_text(c->set_argins(refused_on_rank2, "s0"));
  if (job_size() > 2) {
    EXPECT_EQ(followers.rfind(kFollowerBlock, 0), 0u) << followers;
    EXPECT_NE(followers.find("Error on Rank 2: "), std::string::npos) << followers;
    EXPECT_NE(followers.find("rank 2 refuses kind 26"), std::string::npos) << followers;
    EXPECT_EQ(followers.find("Rank 1"), std::string::npos) << followers;
  } else {
    EXPECT_EQ(followers, "ok");
  }
  // Only the leader fails: the leader block alone.
  const std::string leader = merged_text(c->set_argins({}, "nope"));
  EXPECT_EQ(leader.rfind(kLeaderBlock, 0), 0u) << leader;
  EXPECT_NE(leader.find("Schedule nope not found!"), std::string::npos) << leader;
  EXPECT_EQ(leader.find(kFollowerBlock), std::string::npos) << leader;
  // Both: the leader block first.
  const std::string both = merged_text(c->set_host_attributes({{std::string(kFailOnRank2), 1}}));
  EXPECT_EQ(both.rfind(kLeaderBlock, 0), 0u) << both;
  EXPECT_EQ(both.find(kFollowerBlock) != std::string::npos, job_size() > 2) << both;

  EXPECT_EQ(merged_text(c->set_host_attributes({})), "ok");
  EXPECT_EQ(record_of<SetHostAttributesParams>(last_records().at(1)).checkpoint_id, c->scale_out_id);
}

TEST(Job, KillFollowersCompletes) { EXPECT_TRUE(mpi_util::kill_followers().is_ok()); }

// Once every follower has stopped no request can reach one: it is refused
// at once rather than left waiting for answers that never come.
TEST(Job, RequestsAfterTheFollowersStoppedAreRefused) {
  for (auto request : {&mpi_util::test_mpi_command, &mpi_util::kill_followers}) {
    std::string thrown;
    try {
      (void)request();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "[mox_api][error]: Every follower has stopped; no request can reach them");
  }
}

int run_follower_rank() {
  try {
    mpi_util::enable_scale_out();
    std::fprintf(stderr, "enable_scale_out was not refused on a follower rank\n");
    return 2;
  } catch (const std::runtime_error&) {
  }
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized != 0) return 3;
  const char* follower = std::getenv("QV_SCRIPTED_FOLLOWER");
  launch_follower(follower == nullptr ? "" : follower);
}

int run_funneled() {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  int failures = 0;
  if (mpi_util::rank() == 0) {
    try {
      mpi_util::enable_scale_out();
      failures = 1;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("MPI_THREAD_MULTIPLE") == std::string::npos) failures = 1;
    }
    if (mpi_dispatcher.read()->receive_thread_started) failures = 1;
  }
  MPI_Finalize();
  if (failures == 0) write_completion_marker(mpi_util::rank());
  return failures;
}

int run_finalize_stops_followers() {
  mpi_util::enable_scale_out();
  int failures = 0;
  if (!mpi_util::test_mpi_command().is_ok()) {
    std::fprintf(stderr, "the followers did not answer the test command\n");
    failures = 1;
  }
  finalizing_thread = std::this_thread::get_id();
  finalizing.store(true);
  MPI_Finalize();
  finalizing.store(false);
  if (!mpi_dispatcher.read()->followers_stopped()) {
    std::fprintf(stderr, "MPI finalised without stopping the followers\n");
    failures = 1;
  }
  if (const int probes = probes_beside_finalize.load(); probes != 0) {
    std::fprintf(stderr, "another thread probed MPI %d times while MPI finalised\n", probes);
    failures = 1;
  }
  if (failures == 0) write_completion_marker(0);
  return failures;
}

}  // namespace
}  // namespace kivo::mox_api::test

int main(int argc, char** argv) {
  using namespace kivo::mox_api;
  const char* mode = std::getenv("QV_JOB_MODE");
  if (mode != nullptr && std::string(mode) == "funneled") return test::run_funneled();
  if (mode != nullptr && std::string(mode) == "finalize") {
    return mpi_util::rank() == 0 ? test::run_finalize_stops_followers() : test::run_follower_rank();
  }
  if (mpi_util::rank() != 0) return test::run_follower_rank();
  ::testing::InitGoogleTest(&argc, argv);
  mpi_util::enable_scale_out();
  const int result = RUN_ALL_TESTS();
  MPI_Finalize();
  if (result == 0) test::write_completion_marker(0);
  return result;
}
