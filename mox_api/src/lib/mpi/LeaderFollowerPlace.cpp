// The leader-follower communicator as the session's start-up sees it: its
// size, this process's rank and the barrier where the leader meets the
// followers.
#include <mpi.h>

#include <atomic>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/ScaleOut"
#include "qvbase/sys/PollBackoff"

namespace kivo::mox_api::scale_out_internal {

CommunicatorPlace leader_follower_place() {
  auto dispatcher = mpi_dispatcher.read();
  return CommunicatorPlace{dispatcher->world_size(), dispatcher->rank()};
}

// The followers may still be starting their sessions, for seconds: the
// barrier is polled with the pauses of a follower's wait for a request, not
// waited for in MPI's own wait, which would spin on a core meanwhile.
void leader_follower_barrier() {
  // Written once by ensure_mpi_init, published with release.
  const MPI_Comm comm = std::atomic_ref<int>(mpi_util::MPI_COMM_LEADER_FOLLOWER).load(std::memory_order_acquire);
  MPI_Request request;
  MPI_Ibarrier(comm, &request);
  qv::PollBackoff backoff(job_wait(kRequestBackoff));
  for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), done == 0;) backoff.pause();
}

}  // namespace kivo::mox_api::scale_out_internal
