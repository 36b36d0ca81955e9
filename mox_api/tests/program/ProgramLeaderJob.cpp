// Program construction on a scale-out leader in a real job: started by
// run_mpi_job.py under `mpiexec.mpich -n N`. Rank 0 leads, constructs
// programs and checks what it forwarded; every other rank becomes the
// scripted follower, which refuses a program whose path names "refuse".
// Each rank writes its completion marker at its normal end.
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kivo/mox_api/MPIUtil"
#include "mox_api/tests/mpi/Script.h"
#include "mox_api/tests/program/ProgramFixture.h"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api::test {
namespace {

// What `body` writes to standard error (a child process cannot be forked
// safely once MPI runs).
template <typename Body>
std::string stderr_of(const fx::TempDir& dir, Body&& body) {
  const std::string path = dir.File("stderr.txt");
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* capture = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(capture), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(capture);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// One directory for the whole job: the session the last program test
// starts merges every program constructed before it.
const fx::TempDir& JobDir() {
  static const fx::TempDir dir;
  return dir;
}

TEST(ProgramLeader, ProgramsGetConsecutiveIdsAndFollowersAnswer) {
  const fx::TempDir& dir = JobDir();
  const std::string a_path = WriteExpert(dir.File("a.dbn"), ExpertProgramSpec());
  const std::string b_path = WriteExpert(dir.File("b.dbn"), ExpertProgramSpec());
  const std::string err = stderr_of(dir, [&] {
    const MLApp a(a_path, false, false);
    const MLApp b(b_path, true, false);
    EXPECT_EQ(a.application_id(), 0u);
    EXPECT_EQ(b.application_id(), 1u);
  });
  EXPECT_NE(err.find("[mox_api][warn]: [Leader]: MLApp Constructed!\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("was not constructed"), std::string::npos) << err;
  EXPECT_EQ(global_session.next_application_id.load(), 2u);
}

// The leader keeps its program, and says which followers have none.
TEST(ProgramLeader, FollowerRefusalIsWarnedNotThrown) {
  const fx::TempDir& dir = JobDir();
  const std::string path = WriteExpert(dir.File("refuse.dbn"), ExpertProgramSpec());
  std::string thrown = "not run";
  const std::string err = stderr_of(dir, [&] { thrown = thrown_text([&] { MLApp app(path, false, false); }); });
  EXPECT_EQ(thrown, "");
  EXPECT_NE(err.find("[mox_api][warn]: [Leader]: MLApp " + path + " was not constructed on every follower: "),
            std::string::npos)
      << err;
  for (int rank = 1; rank < mpi_util::world_size(); ++rank) {
    const std::string r = std::to_string(rank);
    EXPECT_NE(err.find("Error on Rank " + r + ": error: rank " + r + " cannot open " + path), std::string::npos) << err;
  }
}

// Load and dummy announcements reach every follower with the program's id,
// the whole 64-bit checkpoint id and, for a load, the path.
TEST(ProgramLeader, CheckpointAnnouncementsCarryTheWholeId) {
  const fx::TempDir& dir = JobDir();
  MLApp app(WriteExpert(dir.File("c.dbn"), ExpertProgramSpec()), false, false);
  const uint64_t id = (uint64_t{1} << 40) + 5;
  const struct {
    qv::Result<void> answer;
    std::string record;
  } cases[] = {
      {app.scale_out_load_checkpoints(id, "ckpt/dir"),
       qv::format("kind 2 app {} checkpoint {} path ckpt/dir", app.application_id(), id)},
      {app.scale_out_create_dummy_checkpoints(id),
       qv::format("kind 4 app {} checkpoint {} path ", app.application_id(), id)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer.is_ok()) << c.record;
    const std::string text = qv::format("{}", *c.answer.error());
    for (int rank = 1; rank < mpi_util::world_size(); ++rank) {
      EXPECT_NE(text.find("Error on Rank " + std::to_string(rank) + ": error: " + c.record), std::string::npos)
          << text;
    }
  }
}

// Concatenation is asked of the followers first; the leader's own result
// stands, and a follower's refusal is warned about. Starts the session: no
// program can be constructed after this test.
TEST(ProgramLeader, ConcatenationIsForwardedAndRefusalsAreWarned) {
  const fx::TempDir& dir = JobDir();
  ExpertProgramSpec spec;
  spec.graphs = {{"A", {"x"}, {"y"}}, {"B", {"y"}, {"z"}}};
  MLApp app(WriteExpert(dir.File("cat.dbn"), spec), false, false);
  auto manager = qv::testing::mox::StartRegisteredMoxSession(dir.File("merged.dbn"), /*mock=*/true);
  ASSERT_TRUE(manager.is_ok()) << qv::format("{}", *manager.error());
  qv::Result<std::string> first = qv::Error("not run"), second = qv::Error("not run");
  const std::string quiet = stderr_of(dir, [&] { first = app.concatenate_schedules(**manager, {"A"}); });
  ASSERT_TRUE(first.is_ok()) << qv::format("{}", *first.error());
  EXPECT_EQ(*first, "combined_schedule_0");
  EXPECT_EQ(quiet.find("failed on a follower"), std::string::npos) << quiet;
  const std::string err = stderr_of(dir, [&] { second = app.concatenate_schedules(**manager, {"A", "B"}); });
  ASSERT_TRUE(second.is_ok()) << qv::format("{}", *second.error());
  EXPECT_EQ(*second, "combined_schedule_1");
  EXPECT_NE(err.find("[mox_api][warn]: [Leader]: concatenating schedules of " + app.dbn_path() +
                     " failed on a follower: "),
            std::string::npos)
      << err;
  const std::string id = std::to_string(app.application_id());
  for (int rank = 1; rank < mpi_util::world_size(); ++rank) {
    const std::string r = std::to_string(rank);
    EXPECT_NE(err.find("rank " + r + " program " + id + " cannot join A|B|"), std::string::npos) << err;
  }
}

TEST(ProgramLeader, KillFollowersCompletes) { EXPECT_TRUE(mpi_util::kill_followers().is_ok()); }

int run_follower_rank() {
  const char* follower = std::getenv("QV_SCRIPTED_FOLLOWER");
  launch_follower(follower == nullptr ? "" : follower);
}

}  // namespace
}  // namespace kivo::mox_api::test

int main(int argc, char** argv) {
  using namespace kivo::mox_api;
  if (mpi_util::rank() != 0) return test::run_follower_rank();
  ::testing::InitGoogleTest(&argc, argv);
  test::UseMockMode();
  mpi_util::enable_scale_out();
  const int result = RUN_ALL_TESTS();
  MPI_Finalize();
  if (result == 0) test::write_completion_marker(0);
  return result;
}
