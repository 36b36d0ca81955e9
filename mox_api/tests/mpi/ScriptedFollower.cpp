// A follower for the dispatcher's MPI job tests: it answers the test kinds as
// their parameter bytes script, kinds 7 and 9 as the follower program does,
// kind 1 with a refusal for a path that names "refuse", the checkpoint
// kinds 5, 24, 25 and 26 with success (rank 2 refuses a payload that names
// kFailOnRank2), kinds 2 and 4 with a refusal that repeats the record it
// received, kind 6 with a refusal for names that include "B", kind 1003
// with the last of kinds 5, 24-26 as it arrived,
// and kind 27 with `last` (after QV_SCRIPTED_STOP_DELAY_MS milliseconds when
// set), then finalises MPI and exits 0. The job test's
// follower ranks exec it through launch_follower.
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo/mox_api/MoxTypes"
#include "mox_api/tests/mpi/Script.h"

namespace kivo::mox_api::test {
namespace {

struct Job {
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 0;
};

// As the follower program meets the leader after start-up: polled, so
// that a follower waiting for a slow leader leaves the core.
void meet_at_barrier(const Job& job) {
  MPI_Request request;
  MPI_Ibarrier(job.comm, &request);
  qv::PollBackoff backoff(job_wait(kRequestBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

void send_header(const Job& job, const FollowerResponse& header) {
  MPI_Send(&header, sizeof header, MPI_BYTE, 0, 0, job.comm);
}

void send_body(const Job& job, const std::vector<std::byte>& body, int tag) {
  MPI_Send(body.data(), static_cast<int>(body.size()), MPI_BYTE, 0, tag, job.comm);
}

FollowerResponse answer_to(const FollowerCommand& command) {
  FollowerResponse header;
  header.ok = 1;
  header.request_id = command.request_id;
  return header;
}

void answer_with_body(const Job& job, const FollowerCommand& command, const std::vector<std::byte>& body) {
  FollowerResponse header = answer_to(command);
  header.has_body = 1;
  header.body_tag = kBodyTag;
  header.body_size = body.size();
  send_header(job, header);
  send_body(job, body, kBodyTag);
}

void answer_scripted(const Job& job, const FollowerCommand& command) {
  const Script script = command_params<ScriptParams>(command).script;
  const ScriptedAnswer& a = script.per_rank[job.rank];
  std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
  std::vector<std::byte> body(a.sent < 0 ? 0 : static_cast<size_t>(a.sent));
  for (size_t i = 0; i < body.size(); ++i) body[i] = body_byte(job.rank, i);
  if (a.foreign_first != 0) {
    FollowerResponse foreign = answer_to(command);
    foreign.request_id += 1000;
    foreign.has_body = 1;
    foreign.body_tag = kBodyTag;
    foreign.body_size = 3;
    send_header(job, foreign);
    send_body(job, std::vector<std::byte>(3), kBodyTag);
  }
  FollowerResponse header = answer_to(command);
  header.ok = a.ok;
  header.has_body = a.has_body;
  header.body_tag = a.body_tag;
  header.body_size = a.announced;
  std::memcpy(header.error, a.error, sizeof a.error);
  if (a.unterminated_error != 0) std::memset(header.error, 'x', sizeof header.error);
  for (int copy = 0; copy < (a.twice != 0 ? 2 : 1); ++copy) {
    if (a.header_bytes != 0) {
      MPI_Send(&header, static_cast<int>(a.header_bytes), MPI_BYTE, 0, 0, job.comm);
    } else if (a.header_excess != 0) {
      std::vector<std::byte> oversized(sizeof header + a.header_excess, std::byte{0x5A});
      std::memcpy(oversized.data(), &header, sizeof header);
      MPI_Send(oversized.data(), static_cast<int>(oversized.size()), MPI_BYTE, 0, 0, job.comm);
    } else {
      send_header(job, header);
    }
    if (a.sent >= 0) send_body(job, body, a.body_tag);
  }
}

// Kind 9: byte i is the rank where i mod (N - 1) = rank - 1, so that the OR
// of every follower's body is predictable.
std::vector<std::byte> test_tensor_body(const Job& job, const FollowerCommand& command) {
  const auto params = command_params<GetTensorPropParams>(command);
  std::vector<std::byte> body(params.record.size_bytes);
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<int>(i % static_cast<size_t>(job.size - 1)) == job.rank - 1) body[i] = std::byte(job.rank);
  }
  return body;
}

// Kind 1: a program whose path names "refuse" fails, as a follower that
// cannot open it would.
FollowerResponse construction_answer(const Job& job, const FollowerCommand& command) {
  FollowerResponse header = answer_to(command);
  const auto params = command_params<MLAppConstructParams>(command);
  const std::string path(field_text(params.path));
  if (path.find("refuse") == std::string::npos) return header;
  header.ok = 0;
  const std::string error = "rank " + std::to_string(job.rank) + " cannot open " + path;
  std::memcpy(header.error, error.data(), std::min(error.size(), sizeof header.error - 1));
  return header;
}

bool is_checkpoint_request(FuncId kind) {
  return kind == FuncId::kMarkScheduleInputsValid || kind == FuncId::kMarkInputValid ||
         kind == FuncId::kSetHostAttributes || kind == FuncId::kSetArgins;
}

// Kinds 5, 24, 25 and 26: remembered for kLastRecord, answered with success
// unless the payload (or kind 24's input name) asks rank 2 to fail.
std::vector<std::byte> last_record;

void answer_checkpoint_request(const Job& job, const FollowerCommand& command, const std::vector<std::byte>& payload) {
  last_record.assign(command.params, command.params + kParamsAreaSize);
  last_record.insert(last_record.end(), payload.begin(), payload.end());
  FollowerResponse header = answer_to(command);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const bool names_it = command.func_id == FuncId::kMarkInputValid &&
                        field_text(command_params<RunParams>(command).name) == kFailOnRank2;
  if (job.rank == 2 && (names_it || text.find(kFailOnRank2) != std::string_view::npos)) {
    header.ok = 0;
    const std::string error = "rank 2 refuses kind " + std::to_string(static_cast<uint32_t>(command.func_id));
    std::memcpy(header.error, error.data(), error.size());
  }
  send_header(job, header);
}

// Kinds 2 and 4: refused with "kind K app A checkpoint C path P", so that
// the leader can check every field as it arrived.
FollowerResponse checkpoint_answer(const FollowerCommand& command) {
  FollowerResponse header = answer_to(command);
  const auto params = command_params<LoadCheckpointParams>(command);
  const std::string echo = "kind " + std::to_string(static_cast<uint32_t>(command.func_id)) + " app " +
                           std::to_string(params.app_id) + " checkpoint " + std::to_string(params.checkpoint_id) +
                           " path " + std::string(field_text(params.path));
  header.ok = 0;
  std::memcpy(header.error, echo.data(), std::min(echo.size(), sizeof header.error - 1));
  return header;
}

// Kind 6: names that include "B" are refused, with what arrived (line feeds
// shown as '|') and the program's id, so that the leader can check both.
FollowerResponse concatenation_answer(const Job& job, const FollowerCommand& command) {
  FollowerResponse header = answer_to(command);
  const auto params = command_params<CatScheduleParams>(command);
  std::string names(field_text(params.schedule_names));
  if (names.find('B') == std::string::npos) return header;
  std::replace(names.begin(), names.end(), '\n', '|');
  header.ok = 0;
  const std::string error =
      "rank " + std::to_string(job.rank) + " program " + std::to_string(params.app_id) + " cannot join " + names;
  std::memcpy(header.error, error.data(), std::min(error.size(), sizeof header.error - 1));
  return header;
}

// Handles one request; false after the one that stops the follower.
bool serve(const Job& job, const FollowerCommand& command, const std::vector<std::byte>& payload) {
  if (is_checkpoint_request(command.func_id)) {
    answer_checkpoint_request(job, command, payload);
    return true;
  }
  switch (static_cast<uint32_t>(command.func_id)) {
    case static_cast<uint32_t>(kLastRecord):
      answer_with_body(job, command, last_record);
      return true;
    case static_cast<uint32_t>(FuncId::kMLAppConstruct):
      send_header(job, construction_answer(job, command));
      return true;
    case static_cast<uint32_t>(FuncId::kLoadCheckpoint):
    case static_cast<uint32_t>(FuncId::kCreateDummyCheckpoint):
      send_header(job, checkpoint_answer(command));
      return true;
    case static_cast<uint32_t>(FuncId::kConcatenateSchedules):
      send_header(job, concatenation_answer(job, command));
      return true;
    case static_cast<uint32_t>(FuncId::kTestGetTensor):
      answer_with_body(job, command, test_tensor_body(job, command));
      return true;
    case static_cast<uint32_t>(FuncId::kKillFollowers): {
      // A follower still busy when asked to stop: the leader waits for it.
      if (const char* delay = std::getenv("QV_SCRIPTED_STOP_DELAY_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
      }
      FollowerResponse header = answer_to(command);
      header.last = 1;
      send_header(job, header);
      return false;
    }
    case static_cast<uint32_t>(kScripted):
      answer_scripted(job, command);
      return true;
    case static_cast<uint32_t>(kEchoId): {
      std::vector<std::byte> body(8);
      std::memcpy(body.data(), &command.request_id, 8);
      answer_with_body(job, command, body);
      return true;
    }
    case static_cast<uint32_t>(kEchoPayload):
      answer_with_body(job, command, payload);
      return true;
    case static_cast<uint32_t>(FuncId::kSetConfigs):
      send_header(job, answer_to(command));
      if (const uint32_t meet = command_params<MoxConfigParams>(command).scale_out_error_trunc;
          meet == kMeetAtBarrier || meet == kMeetAtBarrierLate) {
        if (meet == kMeetAtBarrierLate) std::this_thread::sleep_for(std::chrono::milliseconds(kLateStartUpMs));
        meet_at_barrier(job);
      }
      return true;
    default:  // kind 7 succeeds without a body
      send_header(job, answer_to(command));
      return true;
  }
}

int run() {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
  Job job;
  MPI_Comm_dup(MPI_COMM_WORLD, &job.comm);
  MPI_Comm_rank(job.comm, &job.rank);
  MPI_Comm_size(job.comm, &job.size);
  bool serving = true;
  while (serving) {
    FollowerCommand command;
    MPI_Request request;
    MPI_Ibcast(&command, sizeof command, MPI_BYTE, 0, job.comm, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    std::vector<std::byte> payload(command.payload_size);
    if (!payload.empty()) {
      MPI_Ibcast(payload.data(), static_cast<int>(payload.size()), MPI_PACKED, 0, job.comm, &request);
      MPI_Wait(&request, MPI_STATUS_IGNORE);
    }
    serving = serve(job, command, payload);
  }
  MPI_Finalize();
  write_completion_marker(job.rank);
  return 0;
}

}  // namespace
}  // namespace kivo::mox_api::test

int main() { return kivo::mox_api::test::run(); }
