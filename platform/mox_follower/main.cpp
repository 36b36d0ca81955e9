// mox-follower: a rank other than 0 of a scale-out job, started in place of
// the application by launch_follower. It starts MPI exactly as the leader
// does (full thread support, then its own copy of the world communicator),
// serves the leader's requests until asked to stop, and finalises MPI before
// it exits, so that the launcher sees a normal end. A fatal error aborts the
// whole job with a non-zero status: a rank that vanished without finalising
// would let the others be killed while the launcher still reports success.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/mox_follower/FollowerProgram"

namespace {

[[noreturn]] void abort_job(MPI_Comm comm, const char* why) {
  std::fprintf(stderr, "mox-follower: fatal error: %s\n", why);
  std::fflush(stderr);
  MPI_Abort(comm, 1);
  std::_Exit(1);  // MPI_Abort does not return
}

// Tests ask every rank for proof that it reached its normal end.
void write_completion_marker(int rank) {
  const char* dir = std::getenv("QV_MPI_MARKER_DIR");
  if (dir == nullptr) return;
  const std::string path = std::string(dir) + "/rank" + std::to_string(rank) + ".done";
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

}  // namespace

int main() {
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
    std::fprintf(stderr, "mox-follower: fatal error: MPI_Init_thread failed\n");
    return 1;
  }
  if (provided < MPI_THREAD_MULTIPLE) abort_job(MPI_COMM_WORLD, "MPI does not provide MPI_THREAD_MULTIPLE");
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  if (rank == 0) abort_job(comm, "rank 0 is the leader; the follower runs on the other ranks");
  try {
    kivo::mox_follower::FollowerProgram follower(comm);
    follower.serve();
  } catch (const std::exception& thrown) {
    abort_job(comm, thrown.what());
  } catch (...) {
    abort_job(comm, "unknown exception");
  }
  MPI_Comm_free(&comm);
  MPI_Finalize();
  write_completion_marker(rank);
  return 0;
}
