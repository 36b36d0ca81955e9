// The leader-follower communicator as the session's start-up sees it: its
// size, this process's rank and the barrier where the leader meets the
// followers.
#include <mpi.h>

#include <atomic>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/src/lib/internal/ScaleOut"

namespace kivo::mox_api::scale_out_internal {

CommunicatorPlace leader_follower_place() {
  auto dispatcher = mpi_dispatcher.read();
  return CommunicatorPlace{dispatcher->world_size(), dispatcher->rank()};
}

void leader_follower_barrier() {
  // Written once by ensure_mpi_init, published with release.
  const MPI_Comm comm = std::atomic_ref<int>(mpi_util::MPI_COMM_LEADER_FOLLOWER).load(std::memory_order_acquire);
  MPI_Barrier(comm);
}

}  // namespace kivo::mox_api::scale_out_internal
