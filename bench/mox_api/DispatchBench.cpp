// The leader-follower dispatcher against raw MPI in the same job, run under
// `mpiexec.mpich -n 2` and `-n 4` (scripts/bench.sh). Rank 0 runs the cases;
// the other ranks serve every request until the last case stops them.
//
//   BM_DispatchRoundTrip     a request without payload, one answer per follower
//   BM_RawRoundTrip          its peer: MPI_Ibcast of 8,512 bytes, one 4,128-byte
//                            reply per follower                 limit 1.3x
//   BM_PackDispatch/<MiB>    serialize_tensors of one input and its dispatch
//   BM_RawBcast/<MiB>        its peer: MPI_Bcast of the same bytes  limit 1.5x,
//                            and a 16 -> 64 MiB growth at most 1.15x the
//                            peer's own
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "qvbase/sys/PollBackoff"

namespace {

using namespace kivo::mox_api;

// Bench-only request kinds, outside FuncId: the raw peers' announcements.
constexpr auto kRawPing = static_cast<FuncId>(2000);   // reply with a bare 4,128 bytes, tag 1
constexpr auto kRawBcast = static_cast<FuncId>(2001);  // then MPI_Bcast of payload_size bytes
constexpr int kRawReplyTag = 1;

MPI_Comm comm() { return mpi_util::MPI_COMM_LEADER_FOLLOWER; }

int followers() {
  int size = 0;
  MPI_Comm_size(comm(), &size);
  return size - 1;
}

void BM_DispatchRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::future<qv::Result<void>> answers;
    {
      auto dispatcher = mpi_dispatcher.write();
      answers = dispatcher->dispatch_mpi_broadcast(FuncId::kTestCommand, NoParams{}, {});
    }
    if (!answers.get().is_ok()) state.SkipWithError("a follower failed");
  }
}

void BM_RawRoundTrip(benchmark::State& state) {
  FollowerCommand command;
  command.func_id = kRawPing;
  std::vector<FollowerResponse> replies(static_cast<size_t>(followers()));
  for (auto _ : state) {
    MPI_Request request;
    MPI_Ibcast(&command, sizeof command, MPI_BYTE, 0, comm(), &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    for (int r = 1; r <= followers(); ++r) {
      MPI_Recv(&replies[r - 1], sizeof(FollowerResponse), MPI_BYTE, r, kRawReplyTag, comm(), MPI_STATUS_IGNORE);
    }
  }
}

std::vector<std::byte>& input_bytes(size_t mib) {
  static std::vector<std::byte> bytes;
  bytes.assign(mib << 20, std::byte{0x5a});
  return bytes;
}

void BM_PackDispatch(benchmark::State& state) {
  const auto mib = static_cast<size_t>(state.range(0));
  std::vector<std::byte>& data = input_bytes(mib);
  const uint64_t shape[] = {static_cast<uint64_t>(data.size())};
  auto layout = kivo::runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  const std::unordered_map<std::string, UserTensor> inputs = {{"input", {layout, data.data()}}};
  const auto pack_and_dispatch = [&] {
    qv::Result<PackedPayload> packed = serialize_tensors(inputs, 1);
    if (!packed.is_ok()) return false;
    std::future<qv::Result<void>> answers;
    {
      auto dispatcher = mpi_dispatcher.write();
      answers = dispatcher->dispatch_mpi_broadcast(FuncId::kTestCommand, NoParams{}, payload_span(*packed));
    }
    return answers.get().is_ok();
  };
  // Untimed: the first request of a size faults in fresh buffers on every
  // rank, which on a virtual machine can outlast the minimum time and leave
  // that one iteration as the figure. BM_RawBcast, run later, finds the
  // serving ranks' buffers grown.
  if (!pack_and_dispatch()) return state.SkipWithError("the warm-up request failed");
  for (auto _ : state) {
    if (!pack_and_dispatch()) state.SkipWithError("packing failed or a follower failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The packing step alone, to tell it from the broadcast.
void BM_PackOnly(benchmark::State& state) {
  std::vector<std::byte>& data = input_bytes(static_cast<size_t>(state.range(0)));
  const uint64_t shape[] = {static_cast<uint64_t>(data.size())};
  auto layout = kivo::runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM);
  const std::unordered_map<std::string, UserTensor> inputs = {{"input", {layout, data.data()}}};
  for (auto _ : state) {
    qv::Result<PackedPayload> packed = serialize_tensors(inputs, 1);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_RawBcast(benchmark::State& state) {
  const auto mib = static_cast<size_t>(state.range(0));
  std::vector<std::byte>& data = input_bytes(mib);
  FollowerCommand command;
  command.func_id = kRawBcast;
  command.payload_size = data.size();
  for (auto _ : state) {
    MPI_Request request;
    MPI_Ibcast(&command, sizeof command, MPI_BYTE, 0, comm(), &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    MPI_Bcast(data.data(), static_cast<int>(data.size()), MPI_BYTE, 0, comm());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

BENCHMARK(BM_DispatchRoundTrip)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->UseRealTime();
BENCHMARK(BM_PackDispatch)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackOnly)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBcast)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

class DispatchSummary : public qv::bench::SummaryReporter {
 public:
  DispatchSummary() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}
  void Summary() const override {
    std::printf("\nDispatch vs raw MPI with %d followers:\n", followers());
    qv::bench::print_ratios(
        times_, 36,
        {{"round trip vs raw Ibcast + replies", "BM_DispatchRoundTrip/real_time", "BM_RawRoundTrip/real_time", 1.3},
         {"pack+dispatch 16 MiB vs MPI_Bcast", "BM_PackDispatch/16/real_time", "BM_RawBcast/16/real_time", 1.5},
         {"pack+dispatch 64 MiB vs MPI_Bcast", "BM_PackDispatch/64/real_time", "BM_RawBcast/64/real_time", 1.5}});
    qv::bench::print_growths(times_, 36,
                             {{"pack+dispatch growth 16 -> 64 MiB", "BM_PackDispatch/64/real_time",
                               "BM_PackDispatch/16/real_time", "MPI_Bcast", "BM_RawBcast/64/real_time",
                               "BM_RawBcast/16/real_time"}});
    // Both sizes pack into a buffer that the previous call gave back.
    qv::bench::print_information(times_, 36,
                                 {{"pack only growth 16 -> 64 MiB", "BM_PackOnly/64/real_time",
                                   "BM_PackOnly/16/real_time", "the packing's own part of the growth above"}});
  }
};

// A follower program's wait for the next request, with its pauses between
// polls; a raw peer's is MPI's own.
void wait_for(MPI_Request& request, bool as_follower) {
  if (!as_follower) {
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    return;
  }
  qv::PollBackoff backoff(job_wait(kRequestBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

// The other ranks: answer until asked to stop, as a follower program would.
// A case repeats one kind of request: after a dispatcher's request they wait
// for the next as the follower program does, after a raw peer's as raw MPI.
int serve() {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm job;
  MPI_Comm_dup(MPI_COMM_WORLD, &job);
  std::vector<std::byte> payload;
  bool as_follower = false;
  for (;;) {
    FollowerCommand command;
    MPI_Request request;
    MPI_Ibcast(&command, sizeof command, MPI_BYTE, 0, job, &request);
    wait_for(request, as_follower);
    as_follower = command.func_id != kRawPing && command.func_id != kRawBcast;
    payload.resize(command.payload_size);
    FollowerResponse reply;
    reply.ok = 1;
    reply.request_id = command.request_id;
    if (command.func_id == kRawBcast) {
      MPI_Bcast(payload.data(), static_cast<int>(payload.size()), MPI_BYTE, 0, job);
      continue;
    }
    if (!payload.empty()) {
      MPI_Ibcast(payload.data(), static_cast<int>(payload.size()), MPI_PACKED, 0, job, &request);
      MPI_Wait(&request, MPI_STATUS_IGNORE);
    }
    if (command.func_id == kRawPing) {
      MPI_Send(&reply, sizeof reply, MPI_BYTE, 0, kRawReplyTag, job);
      continue;
    }
    reply.last = command.func_id == FuncId::kKillFollowers ? 1 : 0;
    MPI_Send(&reply, sizeof reply, MPI_BYTE, 0, 0, job);
    if (reply.last != 0) break;
  }
  MPI_Finalize();
  return 0;
}

void prepare() {}

}  // namespace

int main(int argc, char** argv) {
  if (mpi_util::world_size() < 2) {
    std::fprintf(stderr, "run under mpiexec.mpich -n 2 (or more): %s\n", argv[0]);
    return 2;
  }
  if (mpi_util::rank() != 0) return serve();
  mpi_util::enable_scale_out();
  DispatchSummary reporter;
  const int result = qv::bench::RunWithSummary(argc, argv, prepare, reporter);
  (void)mpi_util::kill_followers();
  MPI_Finalize();
  return result;
}
